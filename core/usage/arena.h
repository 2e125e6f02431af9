// Bulk memory for the readers of years of logs. A reader touches tens of megabytes of fresh
// memory per report, and with 4 KiB pages every page costs a fault; here memory comes in large
// chunks mapped with transparent huge pages requested (one fault per 2 MiB), carved by the
// thread that holds the chunk, kept alive by whatever was carved from it, and handed to the next
// thread when its holder ends. Nothing is returned to the system while anything carved from a
// chunk is alive.
#pragma once
#include <cstddef>
#include <memory>
#include <memory_resource>

namespace usage::arena {

class Chunk;

// Memory carved from a chunk: `data` stays valid while `chunk` (or a copy) is held.
struct Block {
  std::shared_ptr<Chunk> chunk;
  std::byte* data = nullptr;
};

// A growing run of memory of the calling thread, for one list written once, element after
// element: the list stays contiguous, and when the chunk is full the run so far moves to a
// fresh chunk (by `relocate`, which moves `used` bytes).
class Run {
 public:
  // Room for `size` more bytes, aligned to `align`; the run's start may move, with the bytes
  // already written moved by `relocate(from, to, used)`.
  template <class Relocate>
  std::byte* grow(std::size_t size, std::size_t align, Relocate&& relocate) {
    if (used_ + size > room_) {
      std::shared_ptr<Chunk> old = chunk_;  // keeps the run so far in place while it moves
      std::byte* from = start_;
      std::size_t used = used_;
      open(used + size, align);
      if (used > 0) relocate(from, start_, used);
    }
    std::byte* at = start_ + used_;
    used_ += size;
    return at;
  }
  // Closes the run; its memory stays with the returned block. Later runs of this thread carve
  // after it.
  Block finish();
  std::byte* start() const { return start_; }

 private:
  // Starts the run in the thread's chunk with at least `size` bytes of room.
  void open(std::size_t size, std::size_t align);

  std::shared_ptr<Chunk> chunk_;
  std::byte* start_ = nullptr;
  std::size_t used_ = 0;
  std::size_t room_ = 0;
};

// The size of a huge page, the unit `huge_pages` maps.
inline constexpr std::size_t HUGE_PAGE = 2u << 20;

// The upstream of the monotonic resources that hold one step's tables (de-duplication, report
// rows): mappings of whole huge pages with transparent huge pages requested. A mapping given
// back is kept for the next request of the process instead of being returned to the system, so
// a later step reuses memory that is already faulted in (up to a bound, beyond which mappings
// are unmapped). A request smaller than a huge page gets ordinary memory.
std::pmr::memory_resource* huge_pages();

}  // namespace usage::arena
