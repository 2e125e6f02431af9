// What the fuzz targets of the insights readers share: a scratch file for the scanners, which
// read files, and the promise every reader of hourly activity keeps.
#pragma once
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "insights/activity.h"

namespace insights_fuzz {

// A private file: each input is written to it before the scan, and the file is removed when the
// target's process ends.

class Scratch {
 public:
  explicit Scratch(std::string_view name)
      : path_(std::filesystem::temp_directory_path() /
              (std::string(name) + "-" + std::to_string(::getpid()) + ".jsonl")) {}
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  const std::filesystem::path& with(std::string_view bytes) {
    if (std::FILE* f = std::fopen(path_.c_str(), "wb")) {
      std::fwrite(bytes.data(), 1, bytes.size(), f);
      std::fclose(f);
    }
    return path_;
  }

 private:
  std::filesystem::path path_;
};

// Every hour holds at most 10 finite, non-negative numbers; aborts otherwise.
inline void check_hours(const insights::activity::Map& map) {
  for (const auto& [hour, values] : map) {
    if (values.size() > 10) std::abort();
    for (double v : values)
      if (!std::isfinite(v) || v < 0) std::abort();
  }
}

}  // namespace insights_fuzz
