#include "fsutil/read.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "fsutil/fd.h"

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

}  // namespace

const std::error_category& refusal_category() {
  static const RefusalCategory category;
  return category;
}

std::error_code make_error_code(Refusal refusal) { return {static_cast<int>(refusal), refusal_category()}; }

std::expected<std::string, std::error_code> read_regular(const std::filesystem::path& path, std::size_t cap) {
  Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!file) return std::unexpected(last_error());
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return std::unexpected(last_error());
  // A folder gives the system's own error, as reading it would.
  if (S_ISDIR(st.st_mode)) return std::unexpected(std::make_error_code(std::errc::is_a_directory));
  if (!S_ISREG(st.st_mode)) return std::unexpected(make_error_code(Refusal::not_regular));
  if (static_cast<unsigned long long>(st.st_size) > cap) return std::unexpected(make_error_code(Refusal::too_large));
  auto bytes = read_to_end(file.get(), cap);
  if (!bytes) return std::unexpected(bytes.error());
  // The file may have grown since it was measured.
  if (bytes->size() > cap) return std::unexpected(make_error_code(Refusal::too_large));
  return bytes;
}

bool refused(const std::error_code& ec) { return ec.category() == refusal_category(); }

std::string describe(const std::filesystem::path& path, const std::error_code& ec) {
  return path.string() + ": " + ec.message();
}

}  // namespace fsutil
