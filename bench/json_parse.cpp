// The JSON reader on large objects against its floor: `jsonio::parse` of one object of n members
// ("member-<i>": <i>) compared with the same keys and values read as one flat array of 2n
// elements, which builds a tree of the same size with no key to place. Prints the median of each
// and their ratio for every n; a reader that places each key by searching the object grows with
// the square of n, the floor with n.
//
//   json_parse [runs] [members...]
//
// Defaults: 5 runs, 10000 100000 300000 members. A size whose first parse takes more than ten
// seconds is parsed once.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/jsonio.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string object_text(std::size_t members, bool as_array) {
  std::string text = as_array ? "[" : "{";
  char buf[64];
  for (std::size_t i = 0; i < members; ++i) {
    if (i > 0) text += ',';
    std::snprintf(buf, sizeof buf, "\"member-%zu\"%c%zu", i, as_array ? ',' : ':', i);
    text += buf;
  }
  text += as_array ? "]" : "}";
  return text;
}

// The median wall time of `runs` parses, in seconds; exits when the text does not parse to a
// container of `size` elements.
double median_parse(const std::string& text, std::size_t size, int runs) {
  std::vector<double> times;
  for (int run = 0; run < runs; ++run) {
    auto start = Clock::now();
    auto value = jsonio::parse(text);
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!value || value->size() != size) {
      std::fprintf(stderr, "the text of %zu elements did not parse to them\n", size);
      std::exit(1);
    }
    times.push_back(seconds);
    if (run == 0 && seconds > 10) break;
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 5;
  std::vector<std::size_t> sizes;
  for (int i = 2; i < argc; ++i) sizes.push_back(std::strtoull(argv[i], nullptr, 10));
  if (sizes.empty()) sizes = {10000, 100000, 300000};
  if (runs < 1) runs = 1;
  std::printf("%10s %10s %14s %14s %8s\n", "members", "MB", "object ms", "array ms", "ratio");
  for (std::size_t n : sizes) {
    const std::string object = object_text(n, false), array = object_text(n, true);
    double object_s = median_parse(object, n, runs), array_s = median_parse(array, 2 * n, runs);
    std::printf("%10zu %10.1f %14.2f %14.2f %8.2f\n", n, object.size() / 1e6, object_s * 1e3, array_s * 1e3,
                object_s / array_s);
    std::fflush(stdout);
  }
}
