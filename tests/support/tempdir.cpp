/*
 * Gives tests throwaway folders, file fixtures and temporary changes to process-wide state. The
 * scope classes save the old state in their constructors and put it back in their destructors, so
 * nested scopes over the same variable or limit must end in reverse order. The environment, the
 * file size limit and the signal handler belong to the whole process, so other threads see the
 * changes too.
 */
#include "tests/support/tempdir.h"

#include <chrono>
#include <csignal>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace testing_support {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "quillmore-test-XXXXXX").string();
  // mkdtemp replaces the six X characters in place, so tmpl holds the real folder name afterwards.
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  // Resolves symbolic links in the temporary path, so it compares equal to paths that a program
  // has canonicalised.
  path_ = std::filesystem::canonical(tmpl);
}

TempDir::~TempDir() {
  std::error_code ec;
  // Make read-only folders removable before removing the tree.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // is_directory follows links, so without the second test the chmod could reach a folder
    // outside the tree. Permissions are added before the iterator advances, which is when it opens
    // the folder.
    if (it->is_directory(ec) && !it->is_symlink(ec))
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
  }
  std::filesystem::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // Copied at once, because setenv or unsetenv may invalidate the pointer from getenv.
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  if (value)
    setenv(name_.c_str(), value->c_str(), 1);
  else
    unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
  if (old_)
    setenv(name_.c_str(), old_->c_str(), 1);
  else
    unsetenv(name_.c_str());
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const std::filesystem::path& path, const std::string& text) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

void place_oddity(const std::filesystem::path& path, Oddity kind, std::uint64_t size) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  switch (kind) {
    case Oddity::fifo:
      if (::mkfifo(path.c_str(), 0600) != 0) throw std::runtime_error("mkfifo " + path.string());
      break;
    case Oddity::folder:
      std::filesystem::create_directory(path);
      break;
    case Oddity::oversized:
      // resize_file needs an existing file.
      write_file(path, "");
      std::filesystem::resize_file(path, size);
      break;
  }
}

std::string name_of(Oddity kind) {
  switch (kind) {
    case Oddity::fifo: return "a FIFO";
    case Oddity::folder: return "a folder";
    case Oddity::oversized: return "an oversized file";
  }
  return "?";
}

std::filesystem::path tests_dir() { return QUILLMORE_TESTS_DIR; }
std::filesystem::path quillmore_binary() { return QUILLMORE_BINARY; }
std::filesystem::path mulvo_binary() { return QUILLMORE_MULVO_BINARY; }

FileSizeLimit::FileSizeLimit(rlim_t bytes) : old_signal_(std::signal(SIGXFSZ, SIG_IGN)) {
  ::getrlimit(RLIMIT_FSIZE, &old_);
  rlimit capped = old_;
  // Only the soft limit drops; the hard limit stays, so an unprivileged process can raise it
  // again.
  capped.rlim_cur = bytes;
  EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &capped), 0);
}

FileSizeLimit::~FileSizeLimit() {
  ::setrlimit(RLIMIT_FSIZE, &old_);
  std::signal(SIGXFSZ, old_signal_);
}

mode_t mode_of(const std::filesystem::path& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // Drops the file type bits: 0100644 becomes 0644.
  return st.st_mode & 07777;
}

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace testing_support
