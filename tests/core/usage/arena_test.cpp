#include "core/usage/arena.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

namespace usage::arena {
namespace {

// A run written past the end of its chunk moves to a fresh chunk with everything written so
// far; the memory stays valid while the block is held, after the run and its thread are gone.
TEST(ArenaRun, GrowsPastAChunkKeepingWhatWasWritten) {
  constexpr std::size_t MB = 1u << 20;
  Block block;
  std::byte* start = nullptr;
  std::jthread writer([&] {
    arena::Run small;
    std::memset(small.grow(100, 8, [](std::byte*, std::byte*, std::size_t) {}), 1, 100);
    Block first = small.finish();
    arena::Run run;
    std::size_t moves = 0;
    auto relocate = [&](std::byte* from, std::byte* to, std::size_t used) {
      std::memcpy(to, from, used);
      ++moves;
    };
    for (int i = 0; i < 40; ++i) std::memset(run.grow(MB, 64, relocate), i, MB);
    EXPECT_GE(moves, 1u);
    start = run.start();
    block = run.finish();
    EXPECT_EQ(static_cast<unsigned char>(first.data[99]), 1);
  });
  writer.join();
  ASSERT_NE(block.chunk, nullptr);
  EXPECT_EQ(block.data, start);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(start) % 64, 0u);
  for (int i = 0; i < 40; ++i) {
    EXPECT_EQ(static_cast<int>(start[i * MB]), i);
    EXPECT_EQ(static_cast<int>(start[i * MB + MB - 1]), i);
  }
}

// Memory given back to the huge-page resource is handed out again rather than mapped anew.
TEST(ArenaHugePages, ReusesMemoryGivenBack) {
  std::pmr::memory_resource* r = huge_pages();
  void* a = r->allocate(3u << 20, 64);
  std::memset(a, 7, 3u << 20);
  r->deallocate(a, 3u << 20, 64);
  void* b = r->allocate(3u << 20, 64);
  EXPECT_EQ(a, b);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(b) % (2u << 20), 0u);
  r->deallocate(b, 3u << 20, 64);
}

}  // namespace
}  // namespace usage::arena
