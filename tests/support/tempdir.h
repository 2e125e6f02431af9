// Test helpers: a temporary folder removed with its contents, an environment variable set for
// one scope, and small file helpers. Tests never touch the real home folder.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <sys/resource.h>
#include <sys/types.h>

namespace testing_support {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& rel) const { return path_ / rel; }

 private:
  std::filesystem::path path_;
};

// Sets (or, with nullopt, unsets) an environment variable until the end of the scope.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

std::string read_file(const std::filesystem::path& path);
// Writes `text`, creating parent folders.
void write_file(const std::filesystem::path& path, const std::string& text);

// Something that is no readable file, put at `path` (parent folders created) where a reader
// expects one: a FIFO (which a blocking open would wait on for ever), a folder, or a sparse file
// of `size` bytes (beyond a reader's limit, without taking the disk space).
enum class Oddity { fifo, folder, oversized };
void place_oddity(const std::filesystem::path& path, Oddity kind, std::uint64_t size = 0);
std::string name_of(Oddity kind);

// The source folder of the tests, the built command-line program and the built multiplexer.
std::filesystem::path tests_dir();
std::filesystem::path quillmore_binary();
std::filesystem::path mulvo_binary();

// Caps the size of files this process writes at `bytes` until the end of the scope, as a full
// disk would: a write past the cap writes what fits and then fails with EFBIG (SIGXFSZ is ignored
// meanwhile).
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes);
  ~FileSizeLimit();
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit old_{};
  void (*old_signal_)(int) = nullptr;
};

// The permission bits of `path` (a failed stat fails the test).
mode_t mode_of(const std::filesystem::path& path);

// Seconds since the epoch, now.
std::int64_t unix_now();

// What a finished child process left: its exit status (-1 when it could not be run) and output.
struct Ran {
  int status = -1;
  std::string out, err;
};

}  // namespace testing_support
