#include "secrets/registry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include "fsutil/fd.h"
#include "jsonio.h"
#include "paths.h"

namespace fs = std::filesystem;

namespace secrets::registry {

namespace {

const std::string kUnavailable = "storage_unavailable";

constexpr std::size_t kMaxBytes = 65536;
constexpr std::size_t kMaxRecords = 200;

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Whether the mode and owner of an entry make it private to this user.
bool private_stat(const struct stat& st, bool folder) {
  if (S_ISLNK(st.st_mode)) return false;
  if (folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) return false;
  return st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

}  // namespace

std::expected<void, std::string> ensure() {
  fs::path dir = paths::data_dir();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(kUnavailable);
  fs::path folder = dir / "secrets";
  // Made private at once: there is no moment in which the folder is open to others.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(kUnavailable);
  return private_entry(folder, true);
}

fs::path path() { return paths::data_dir() / "secrets" / "registry.json"; }

std::expected<void, std::string> private_entry(const fs::path& p, bool folder) {
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0 || !private_stat(st, folder)) return std::unexpected(kUnavailable);
  return {};
}

std::optional<std::vector<state::Secret>> parse(std::string_view bytes) {
  auto parsed = jsonio::parse(bytes);
  if (!parsed || !parsed->is_array()) return std::nullopt;
  if (parsed->size() > kMaxRecords) return std::nullopt;
  std::vector<state::Secret> out;
  std::set<std::string> ids;
  for (const auto& r : *parsed) {
    if (!r.is_object()) return std::nullopt;
    state::Secret s;
    auto id = r.find("id");
    auto name = r.find("name");
    auto version = r.find("version");
    if (id == r.end() || !id->is_string()) return std::nullopt;
    if (name == r.end() || !name->is_string()) return std::nullopt;
    if (version == r.end() || !version->is_number_unsigned()) {
      if (version == r.end() || !version->is_number_integer() || version->get<std::int64_t>() < 0) return std::nullopt;
    }
    s.id = id->get<std::string>();
    s.name = name->get<std::string>();
    s.version = version->get<std::uint64_t>();
    if (auto p = r.find("project"); p != r.end() && !p->is_null()) {
      if (!p->is_string()) return std::nullopt;
      s.project = p->get<std::string>();
    }
    if (auto p = r.find("provider"); p != r.end() && !p->is_null())
      s.provider = p->is_string() ? p->get<std::string>() : jsonio::compact(*p);
    if (!uuid_text(s.id) || !valid_label(s.name, 80) || s.version == 0) return std::nullopt;
    if (s.project && !valid_label(*s.project, 240)) return std::nullopt;
    if (!ids.insert(s.id).second) return std::nullopt;
    out.push_back(std::move(s));
  }
  return out;
}

std::optional<std::vector<state::Secret>> load() {
  if (!ensure()) return std::nullopt;
  fs::path file = path();
  struct stat st;
  if (::lstat(file.c_str(), &st) != 0) return std::vector<state::Secret>{};
  if (!private_entry(file, false)) return std::nullopt;
  // Opened without following a link and checked again on the descriptor, so the file read is
  // the file checked.
  int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  fsutil::Fd owned(fd);
  struct stat opened;
  if (::fstat(fd, &opened) != 0 || !private_stat(opened, false)) return std::nullopt;
  std::string bytes(kMaxBytes + 1, '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > kMaxBytes) return std::nullopt;
  bytes.resize(got);
  return parse(bytes);
}

// Hyphenated (8-4-4-4-12), simple (32 digits), braced and "urn:uuid:" forms of a UUID.
bool uuid_text(std::string_view s) {
  if (s.starts_with("urn:uuid:")) s.remove_prefix(9);
  else if (s.size() == 38 && s.front() == '{' && s.back() == '}') s = s.substr(1, 36);
  if (s.size() == 32) {
    for (char c : s)
      if (!is_hex(c)) return false;
    return true;
  }
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < 36; ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : !is_hex(s[i])) return false;
  }
  return true;
}

}  // namespace secrets::registry
