#include "core/usage/arena.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

namespace usage::arena {

namespace {

constexpr std::size_t CHUNK = 32u << 20;
// A thread's first chunk: most threads of a short report read a few small files. A chunk this
// small is mapped as it is, with no huge-page alignment or advice: each of those is one more
// change to the process's memory map, which holds up the page faults of every other thread.
constexpr std::size_t FIRST_CHUNK = HUGE_PAGE;

}  // namespace

// One mapping, unmapped when the last block carved from it is gone.
class Chunk {
 public:
  explicit Chunk(std::size_t size) : size_(size), mapped_(size > HUGE_PAGE ? size + HUGE_PAGE : size) {
    // A large chunk is over-mapped by one huge page so that it can start on a huge-page boundary.
    void* raw = ::mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (raw == MAP_FAILED) throw std::bad_alloc();
    raw_ = static_cast<std::byte*>(raw);
    if (size_ <= HUGE_PAGE) {
      base_ = raw_;
      return;
    }
    auto address = reinterpret_cast<std::uintptr_t>(raw_);
    base_ = raw_ + ((HUGE_PAGE - address % HUGE_PAGE) % HUGE_PAGE);
    // Huge pages are asked for past the first one only: a thread that reads a few small files
    // touches less than a huge page, and faulting in a whole one (zeroing 2 MiB, compacting
    // memory first when it is fragmented) costs more than the small pages it uses.
    ::madvise(base_ + HUGE_PAGE, size_ - HUGE_PAGE, MADV_HUGEPAGE);
  }
  ~Chunk() { ::munmap(raw_, mapped_); }
  Chunk(const Chunk&) = delete;
  Chunk& operator=(const Chunk&) = delete;

  std::byte* base() const { return base_; }
  std::size_t size() const { return size_; }
  std::size_t used = 0;  // carved so far; only the holding thread changes it

 private:
  std::byte* raw_ = nullptr;
  std::byte* base_ = nullptr;
  std::size_t size_;
  std::size_t mapped_;
};

namespace {

// Chunks with room left whose thread has ended, for the next thread to carve on.
std::mutex SPARE_LOCK;
std::vector<std::shared_ptr<Chunk>> SPARE;

// The calling thread's chunk; handed to the spare list when the thread ends.
struct Held {
  std::shared_ptr<Chunk> chunk;
  ~Held() {
    if (!chunk || chunk->used + (64u << 10) > chunk->size()) return;
    std::lock_guard guard(SPARE_LOCK);
    if (SPARE.size() < 64) SPARE.push_back(std::move(chunk));
  }
};
thread_local Held HELD;
thread_local bool MADE_CHUNK = false;  // whether the calling thread has made a chunk yet

std::shared_ptr<Chunk> spare_or_new(std::size_t need) {
  {
    std::lock_guard guard(SPARE_LOCK);
    while (!SPARE.empty()) {
      std::shared_ptr<Chunk> c = std::move(SPARE.back());
      SPARE.pop_back();
      if (c->used + need <= c->size()) return c;
    }
  }
  const bool first = !std::exchange(MADE_CHUNK, true);
  if (first && need <= FIRST_CHUNK / 2) return std::make_shared<Chunk>(FIRST_CHUNK);
  return std::make_shared<Chunk>(std::max(CHUNK, need + HUGE_PAGE));
}

std::size_t aligned(std::size_t at, std::size_t align) { return (at + align - 1) / align * align; }

}  // namespace

void Run::open(std::size_t size, std::size_t align) {
  std::shared_ptr<Chunk>& held = HELD.chunk;
  // The run so far stays where it is until the caller moved it, so a fresh chunk is needed
  // even when the held one could take the new size after the run.
  if (!held || aligned(held->used, align) + size > held->size() || start_ != nullptr) {
    // The run leaves its chunk: the room it reserved there is free again.
    if (start_ != nullptr && held == chunk_)
      held->used = static_cast<std::size_t>(start_ - held->base());
    held = spare_or_new(size + align);
  }
  std::size_t at = aligned(held->used, align);
  chunk_ = held;
  start_ = held->base() + at;
  room_ = held->size() - at;
  held->used = held->size();  // reserved for this run until it finishes
}

Block Run::finish() {
  Block block{chunk_, start_};
  if (chunk_) chunk_->used = static_cast<std::size_t>(start_ - chunk_->base()) + used_;
  chunk_.reset();
  start_ = nullptr;
  used_ = room_ = 0;
  return block;
}

namespace {

class HugePages final : public std::pmr::memory_resource {
  // Kept mappings, by size; at most KEEP bytes in all.
  static constexpr std::size_t KEEP = 256u << 20;

  // A request smaller than a huge page is ordinary memory: a fresh huge page costs more to
  // clear than such a table saves.
  static bool small(std::size_t bytes) { return bytes < HUGE_PAGE; }

  void* do_allocate(std::size_t bytes, std::size_t align) override {
    if (small(bytes)) return std::pmr::new_delete_resource()->allocate(bytes, align);
    if (align > HUGE_PAGE) throw std::bad_alloc();
    std::size_t size = aligned(std::max<std::size_t>(bytes, 1), HUGE_PAGE);
    {
      std::lock_guard guard(lock_);
      for (auto it = kept_.begin(); it != kept_.end(); ++it)
        if (it->second >= size && it->second <= 2 * size) {
          void* p = it->first;
          kept_bytes_ -= it->second;
          sizes_.emplace_back(p, it->second);
          kept_.erase(it);
          return p;
        }
    }
    void* raw = ::mmap(nullptr, size + HUGE_PAGE, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (raw == MAP_FAILED) throw std::bad_alloc();
    // Trim the mapping to a huge-page boundary at both ends.
    auto address = reinterpret_cast<std::uintptr_t>(raw);
    std::size_t lead = (HUGE_PAGE - address % HUGE_PAGE) % HUGE_PAGE;
    if (lead > 0) ::munmap(raw, lead);
    ::munmap(static_cast<std::byte*>(raw) + lead + size, HUGE_PAGE - lead);
    void* p = static_cast<std::byte*>(raw) + lead;
    ::madvise(p, size, MADV_HUGEPAGE);
    std::lock_guard guard(lock_);
    sizes_.emplace_back(p, size);
    return p;
  }

  void do_deallocate(void* p, std::size_t bytes, std::size_t align) override {
    if (small(bytes)) return std::pmr::new_delete_resource()->deallocate(p, bytes, align);
    std::lock_guard guard(lock_);
    auto it =
        std::find_if(sizes_.begin(), sizes_.end(), [&](const auto& e) { return e.first == p; });
    if (it == sizes_.end()) return;
    std::size_t size = it->second;
    sizes_.erase(it);
    if (kept_bytes_ + size <= KEEP) {
      kept_.emplace_back(p, size);
      kept_bytes_ += size;
    } else {
      ::munmap(p, size);
    }
  }

  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override {
    return this == &other;
  }

  std::mutex lock_;
  std::vector<std::pair<void*, std::size_t>> sizes_;  // mappings handed out
  std::vector<std::pair<void*, std::size_t>> kept_;   // mappings kept for reuse
  std::size_t kept_bytes_ = 0;
};

}  // namespace

std::pmr::memory_resource* huge_pages() {
  // Never destroyed: resources built on it may be released during exit.
  static HugePages* resource = new HugePages;
  return resource;
}

}  // namespace usage::arena
