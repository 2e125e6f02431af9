// Fast reading of agents' line-oriented logs: a substring finder that runs over whole blocks
// of a file, and a block reader that hands out runs of complete lines from one reused buffer
// per thread, so that reading thousands of files allocates nothing per file.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace usage::scan {

// Bytes readable after the end of every block handed out by `read_blocks`, so that a JSON
// parser needing padding can parse a line in place.
inline constexpr std::size_t PADDING = 64;

// A prepared substring search; safe to share between threads.
class Finder {
 public:
  explicit Finder(std::string_view needle);
  // The position of the first occurrence at or after `from`, or npos.
  std::size_t find(std::string_view haystack, std::size_t from = 0) const;
  std::size_t size() const { return needle_.size(); }

 private:
  std::string needle_;
  // Two positions of the needle whose bytes are rare in JSON logs: the search compares them at
  // 16 places at once and checks the whole needle only where both match.
  std::size_t first_ = 0, second_ = 0;
};

// Finds the first occurrence of any of several needles in one pass. When the needles share a
// byte (the rarest such byte in JSON logs is taken), only that byte is looked for, 32 positions
// at a time, and the needles are compared around each occurrence of it.
class AnyFinder {
 public:
  AnyFinder(std::initializer_list<std::string_view> needles);
  // The position of the first occurrence of any needle at or after `from`, or npos.
  std::size_t find(std::string_view haystack, std::size_t from = 0) const;

 private:
  struct Needle {
    std::string text;
    std::size_t anchor_at;  // where the shared byte first stands in the needle
  };
  std::vector<Needle> needles_;
  bool anchored_ = false;  // whether the needles share a byte, `anchor_`
  char anchor_ = 0;
  std::size_t most_ = 0;   // the largest `anchor_at`
};

// The longest line the block readers hold: far beyond any line a usage record or a transcript
// entry needs, short of what a damaged file (a run of NUL bytes left by a crash or a full disk)
// would make them hold.
inline constexpr std::size_t MAX_LINE = std::size_t{64} << 20;

// Reads an open file descriptor in reads of about `chunk` bytes and calls `on_block` with runs of
// complete lines: every block ends just after a line feed, except the last one, which holds the
// final line when the file does not end with a line feed. A line longer than `max_line` bytes
// (without its line feed) is never handed out: it is dropped while it is read, up to its line
// feed, never held whole, so the buffer grows to no more than about `max_line` + `chunk` bytes. A
// read error ends the reading; what was handed out stays handed out. The buffer is owned by the
// calling thread, reused by its next call, and handed on to a later thread when this one ends.
void read_blocks(int fd, std::size_t chunk, const std::function<void(std::string_view)>& on_block,
                 std::size_t max_line = MAX_LINE);

// `read_blocks` over the lines of an open regular file that begin at a byte offset in
// [begin, end), whole, read with pread (the descriptor's offset is left alone, so that several
// threads may read ranges of one descriptor at once). Ranges that tile the file hand out every
// line exactly once, whatever the lines' lengths (a line dropped for its length is dropped by the
// range that owns it).
void read_range(int fd, std::uint64_t begin, std::uint64_t end, std::size_t chunk,
                const std::function<void(std::string_view)>& on_block, std::size_t max_line = MAX_LINE);

// Splits a file of `size` bytes into ranges of about `piece` bytes for `read_range`, in order;
// one range [0, size) when the file is no larger than a piece (none when it is empty).
std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges(std::uint64_t size, std::uint64_t piece);

// Calls `on_line` for every line of `block` (without its line feed), in order.
template <class F>
void each_line(std::string_view block, F&& on_line) {
  std::size_t pos = 0;
  while (pos < block.size()) {
    std::size_t end = block.find('\n', pos);
    if (end == std::string_view::npos) end = block.size();
    on_line(block.substr(pos, end - pos));
    pos = end + 1;
  }
}

// Calls `on_line` for every line of `block` (without its line feed) that contains an occurrence
// found by `finder`, in order, each line once.
template <class Search, class F>
void lines_with(std::string_view block, const Search& finder, F&& on_line) {
  std::size_t pos = 0;
  while (pos < block.size()) {
    std::size_t hit = finder.find(block, pos);
    if (hit == std::string_view::npos) return;
    const void* nl = memrchr(block.data() + pos, '\n', hit - pos);
    std::size_t start =
        nl == nullptr ? pos : static_cast<std::size_t>(static_cast<const char*>(nl) - block.data()) + 1;
    std::size_t end = block.find('\n', hit);
    if (end == std::string_view::npos) end = block.size();
    on_line(block.substr(start, end - start));
    pos = end + 1;
  }
}

}  // namespace usage::scan
