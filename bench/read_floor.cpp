// The floor for reading a corpus: every "*.jsonl" file below the given folders, one thread per
// core, one reused buffer per thread, and a substring search for the usage needle. No JSON
// work at all: whatever a usage report does beyond this is its own cost.
//
//   read_floor <folder>...
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  std::vector<fs::path> files;
  for (int i = 1; i < argc; ++i) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(argv[i], ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
      if (it->is_regular_file() && it->path().extension() == ".jsonl") files.push_back(it->path());
  }
  auto start = std::chrono::steady_clock::now();
  std::atomic<std::size_t> next{0}, hits{0}, bytes{0};
  constexpr std::string_view needle = "\"usage\":{";
  unsigned workers = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::jthread> threads;
  for (unsigned w = 0; w < workers; ++w)
    threads.emplace_back([&] {
      std::vector<char> buffer(1 << 20);
      std::size_t my_hits = 0, my_bytes = 0;
      for (std::size_t i; (i = next.fetch_add(1)) < files.size();) {
        int fd = ::open(files[i].c_str(), O_RDONLY);
        if (fd < 0) continue;
        std::size_t carry = 0;
        for (ssize_t got; (got = ::read(fd, buffer.data() + carry, buffer.size() - carry)) > 0;) {
          std::string_view view(buffer.data(), carry + static_cast<std::size_t>(got));
          my_bytes += static_cast<std::size_t>(got);
          for (std::size_t pos = 0; (pos = view.find(needle, pos)) != std::string_view::npos; pos += needle.size())
            ++my_hits;
          // Keep the last few bytes so that a needle split between two reads is found.
          carry = std::min(view.size(), needle.size() - 1);
          std::memmove(buffer.data(), view.data() + view.size() - carry, carry);
        }
        ::close(fd);
      }
      hits += my_hits;
      bytes += my_bytes;
    });
  threads.clear();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%zu files, %zu MB, %zu usage needles, %.3f s\n", files.size(), bytes.load() >> 20,
              hits.load(), seconds);
  return 0;
}
