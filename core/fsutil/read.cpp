#include "core/fsutil/read.h"

#include <algorithm>
#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fsutil {

namespace {

struct RefusalCategory : std::error_category {
  const char* name() const noexcept override { return "file refusal"; }
  std::string message(int value) const override {
    switch (static_cast<Refusal>(value)) {
      case Refusal::not_regular: return "not a regular file";
      case Refusal::too_large: return "larger than the limit for its kind";
    }
    return "refused";
  }
};

// The size of the open regular file, refused when over `cap`.
std::expected<std::size_t, std::error_code> measured(int fd, std::size_t cap) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(last_error());
  if (static_cast<unsigned long long>(st.st_size) > cap) return std::unexpected(make_error_code(Refusal::too_large));
  return static_cast<std::size_t>(st.st_size);
}

}  // namespace

const std::error_category& refusal_category() {
  static const RefusalCategory category;
  return category;
}

std::error_code make_error_code(Refusal refusal) { return {static_cast<int>(refusal), refusal_category()}; }

std::expected<Fd, std::error_code> open_regular(const std::filesystem::path& path, Links links,
                                                std::optional<mode_t> create_mode) {
  // Never blocking: opening a FIFO waits for the other end otherwise.
  int flags = O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  flags |= create_mode ? O_WRONLY | O_APPEND | O_CREAT : O_RDONLY;
  if (links == Links::refuse) flags |= O_NOFOLLOW;
  Fd file;
  for (;;) {
    file.reset(::open(path.c_str(), flags, create_mode.value_or(0)));
    if (file || errno != EINTR) break;
  }
  // ENXIO is the answer of a socket file, and of a FIFO without a reader opened for writing.
  if (!file) return std::unexpected(errno == ENXIO ? make_error_code(Refusal::not_regular) : last_error());
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return std::unexpected(last_error());
  // A folder gives the system's own error, as reading it would.
  if (S_ISDIR(st.st_mode)) return std::unexpected(std::make_error_code(std::errc::is_a_directory));
  if (!S_ISREG(st.st_mode)) return std::unexpected(make_error_code(Refusal::not_regular));
  return file;
}

std::expected<std::size_t, std::error_code> read_regular_into(const std::filesystem::path& path, std::size_t cap,
                                                              std::string& buffer, std::size_t padding,
                                                              Links links) {
  auto file = open_regular(path, links);
  if (!file) return std::unexpected(file.error());
  auto size = measured(file->get(), cap);
  if (!size) return std::unexpected(size.error());
  // Room for one byte more than measured, so that the end is seen without growing; a file that
  // has grown since is read on, up to one byte past the cap.
  std::size_t len = 0, room = *size + 1;
  for (;;) {
    if (buffer.size() < len + room + padding) buffer.resize(len + room + padding);
    ssize_t n = ::read(file->get(), buffer.data() + len, room);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (n == 0) break;
    len += static_cast<std::size_t>(n);
    if (len > cap) return std::unexpected(make_error_code(Refusal::too_large));
    room -= static_cast<std::size_t>(n);
    if (room == 0) room = std::min(std::max<std::size_t>(len, 1 << 16), (cap - len) + 1);
  }
  std::fill_n(buffer.data() + len, padding, '\0');
  return len;
}

std::expected<std::string, std::error_code> read_regular(const std::filesystem::path& path, std::size_t cap,
                                                         Links links) {
  std::string bytes;
  auto size = read_regular_into(path, cap, bytes, 0, links);
  if (!size) return std::unexpected(size.error());
  bytes.resize(*size);
  return bytes;
}

bool refused(const std::error_code& ec) { return ec.category() == refusal_category(); }

bool process_ended(pid_t pid) {
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  auto stat = read_regular("/proc/" + std::to_string(pid) + "/stat", 4096);
  if (!stat) return false;
  // "pid (comm) state ...": the name may hold any character, the state follows its last ')'.
  const size_t close = stat->rfind(')');
  return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] == 'Z';
}

std::string describe(const std::filesystem::path& path, const std::error_code& ec) {
  return path.string() + ": " + ec.message();
}

std::string error_text(const std::filesystem::path& path, const std::error_code& ec) {
  return refused(ec) ? describe(path, ec) : ec.message();
}

}  // namespace fsutil
