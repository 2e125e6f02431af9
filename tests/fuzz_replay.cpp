// Drives a fuzz target without libFuzzer: replays every file of the given corpus folders (or
// files), and with "--mutate SECONDS" keeps feeding random mutations of the corpus entries (bit
// flips, inserted, dropped and rewritten bytes, a big-endian length near the limits written at
// bytes 1 to 4, where the session frames keep theirs) until the time is up.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  std::vector<std::vector<std::uint8_t>> corpus;
  double mutate_seconds = 0;
  auto load = [&](const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    corpus.emplace_back((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--mutate") == 0 && i + 1 < argc) {
      mutate_seconds = std::stod(argv[++i]);
    } else if (fs::is_directory(argv[i])) {
      for (const auto& e : fs::recursive_directory_iterator(argv[i]))
        if (e.is_regular_file()) load(e.path());
    } else {
      load(argv[i]);
    }
  }
  for (const auto& c : corpus) LLVMFuzzerTestOneInput(c.data(), c.size());
  std::printf("replayed %zu inputs\n", corpus.size());
  if (corpus.empty()) return 1;
  if (mutate_seconds <= 0) return 0;

  std::mt19937_64 rng(std::random_device{}());
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(mutate_seconds);
  std::size_t runs = 0;
  while (std::chrono::steady_clock::now() < end) {
    std::vector<std::uint8_t> in = corpus[rng() % corpus.size()];
    int edits = 1 + static_cast<int>(rng() % 8);
    for (int e = 0; e < edits; ++e) {
      std::size_t at = in.empty() ? 0 : rng() % in.size();
      switch (rng() % 5) {
        case 0: if (!in.empty()) in[at] ^= static_cast<std::uint8_t>(1u << (rng() % 8)); break;
        case 1: in.insert(in.begin() + static_cast<std::ptrdiff_t>(at), static_cast<std::uint8_t>(rng())); break;
        case 2: if (!in.empty()) in.erase(in.begin() + static_cast<std::ptrdiff_t>(at)); break;
        case 3: if (!in.empty()) in[at] = static_cast<std::uint8_t>(rng()); break;
        case 4:  // a frame header claiming a length near the limits
          if (in.size() > 5) {
            std::uint32_t n = (rng() % 2) ? 1048576u + static_cast<std::uint32_t>(rng() % 3) - 1 : static_cast<std::uint32_t>(rng() % 64);
            in[1] = n >> 24, in[2] = (n >> 16) & 0xFF, in[3] = (n >> 8) & 0xFF, in[4] = n & 0xFF;
          }
          break;
      }
    }
    LLVMFuzzerTestOneInput(in.data(), in.size());
    ++runs;
  }
  std::printf("ran %zu mutated inputs\n", runs);
  return 0;
}
