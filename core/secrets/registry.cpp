/*
 * Keeps the records of stored secrets in a private JSON file and their values in the platform
 * keyring. Loading and saving both check the folder and an existing file for privacy first, and
 * parse is the gate for the bytes read. The two halves are tied by a binary prefix: envelope puts
 * a record's identity before its value, and credential compares that prefix with the record before
 * it hands the value out, so both must follow one layout. The keychain functions move the item
 * data and turn store failures into fixed codes.
 */
#include "core/secrets/registry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include "core/fsutil/dirs.h"
#include "core/fsutil/fd.h"
#include "core/jsonio.h"
#include "core/fsutil/atomic.h"
#include "core/paths.h"
#include "core/platform/keychain.h"
#include "core/secrets/wire.h"

namespace fs = std::filesystem;

namespace secrets::registry {

namespace {

const std::string kUnavailable = "storage_unavailable";

constexpr std::size_t kMaxBytes = 65536;
constexpr std::size_t kMaxRecords = 200;


// Whether the mode and owner of an entry make it private to this user.
bool private_stat(const struct stat& st, bool folder) {
  // A link can show up only in an lstat result; fstat describes the opened file itself.
  if (S_ISLNK(st.st_mode)) return false;
  if (folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) return false;
  // The mask covers all group and other bits: 0600 and 0700 pass, 0640 does not.
  return st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

}  // namespace

std::expected<void, std::string> ensure() {
  fs::path dir = paths::data_dir();
  fs::path folder = dir / "secrets";
  // Made private at once: there is no moment in which the folder is open to others.
  if (!fsutil::create_private_dirs(folder)) return std::unexpected(kUnavailable);
  // A folder that existed already may have a wider mode or another owner, so creation succeeding
  // is not enough.
  return private_entry(folder, true);
}

fs::path path() { return paths::data_dir() / "secrets" / "registry.json"; }

// A missing entry fails like a bad one, so load and save, which both accept a missing registry
// file, call lstat themselves first.
std::expected<void, std::string> private_entry(const fs::path& p, bool folder) {
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0 || !private_stat(st, folder)) return std::unexpected(kUnavailable);
  return {};
}

// All or nothing: one bad record refuses the whole list, so a caller never works with part of a
// registry.
std::optional<std::vector<state::Secret>> parse(std::string_view bytes) {
  auto parsed = jsonio::parse_strict(bytes, {"id", "name", "provider", "project", "version"});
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
    // A number held as signed passes too if it is not negative; a missing version, a text or a
    // fraction such as 1.5 refuses the file.
    if (version == r.end() || !version->is_number_unsigned()) {
      if (version == r.end() || !version->is_number_integer() || version->get<std::int64_t>() < 0) return std::nullopt;
    }
    s.id = id->get<std::string>();
    s.name = name->get<std::string>();
    s.version = version->get<std::uint64_t>();
    // A missing project and a null one both mean "no project"; any other value must be a string.
    if (auto p = r.find("project"); p != r.end() && !p->is_null()) {
      if (!p->is_string()) return std::nullopt;
      s.project = p->get<std::string>();
    }
    auto provider = r.find("provider");
    if (provider == r.end() || !provider->is_string()) return std::nullopt;
    auto known = service_from(provider->get<std::string>());
    if (!known) return std::nullopt;
    s.provider = *known;
    // Version 0 passes the type check above and is refused here, so a loaded record has at least
    // version 1.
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
  // A link put in place since the check fails the open, and O_NONBLOCK keeps a FIFO from blocking
  // it; the fstat below then refuses the FIFO.
  if (fd < 0) return std::nullopt;
  // Owned from here on, so each return below closes the descriptor.
  fsutil::Fd owned(fd);
  struct stat opened;
  if (::fstat(fd, &opened) != 0 || !private_stat(opened, false)) return std::nullopt;
  // One byte more than the limit shows an oversized file without relying on its reported size:
  // 65536 bytes leave got at the limit and pass, a longer file fills all 65537 and is refused.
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
  // Cuts the zero bytes the buffer was filled with, which parse would otherwise see after the
  // JSON.
  bytes.resize(got);
  return parse(bytes);
}

bool uuid_text(std::string_view s) { return valid_id(s); }

std::expected<void, std::string> save(const std::vector<state::Secret>& list) {
  if (auto ok = ensure(); !ok) return ok;
  fs::path file = path();
  struct stat st;
  if (::lstat(file.c_str(), &st) == 0 && !private_entry(file, false)) return std::unexpected(kUnavailable);
  std::string text = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) text += ',';
    text += secret_json(list[i]);
  }
  text += ']';
  // Checked before the write, so a list that is too long leaves the old file in place rather than
  // one that load would refuse.
  if (text.size() > kMaxBytes) return std::unexpected(kUnavailable);
  if (!fsutil::atomic_write(file, text, 0600)) return std::unexpected(kUnavailable);
  return {};
}

std::string envelope(const state::Secret& record, std::string_view value, const std::vector<Operation>& allowed) {
  // With a 36-byte id the offsets are: mark 0, id 4, provider 40, version 41, operations 49,
  // project length 50, project 52, then the value. credential reads by these numbers, so a change
  // here needs the same change there.
  std::string out = "QS01";
  out += record.id;
  out += static_cast<char>(static_cast<int>(record.provider) + 1);
  // Highest byte first: version 258 becomes six zero bytes, then 1 and 2.
  for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((record.version >> shift) & 0xff);
  unsigned char ops = 0;
  // Adding one yields separate bits only for the enumerator values 0 and 1 (bits 1 and 2); a value
  // of 2 would give 3 and overlap both.
  for (auto o : allowed) ops |= static_cast<unsigned char>(static_cast<int>(o) + 1);
  out += static_cast<char>(ops);
  // Two bytes hold the length, so 300 is written as 1 and 44. No project and an empty one both
  // give 0.
  const std::size_t n = record.project ? record.project->size() : 0;
  out += static_cast<char>((n >> 8) & 0xff);
  out += static_cast<char>(n & 0xff);
  if (record.project) out += *record.project;
  out += value;
  return out;
}

std::expected<Credential, std::string> credential(const state::Secret& record, std::string_view data,
                                                  std::optional<Operation> operation) {
  const std::string mismatch = "storage_mismatch";
  const std::size_t n = record.project ? record.project->size() : 0;
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(data[i]); };
  // Must come first, as byte() checks no bounds. n is taken from the record, not the item: a
  // 10-byte project needs at least 62 bytes, and exactly 62 means an empty value.
  if (data.size() < 52 + n || data.substr(0, 4) != "QS01") return std::unexpected(mismatch);
  if (record.id.size() != 36 || data.substr(4, 36) != record.id) return std::unexpected(mismatch);
  if (byte(40) != static_cast<int>(record.provider) + 1) return std::unexpected(mismatch);
  if (((std::size_t{byte(50)} << 8) | byte(51)) != n) return std::unexpected(mismatch);
  if (n && data.substr(52, n) != *record.project) return std::unexpected(mismatch);
  const unsigned char ops = byte(49);
  if (ops > 3) return std::unexpected(mismatch);
  std::vector<Operation> allowed;
  for (auto o : {Operation::github_user, Operation::stripe_balance})
    if (ops & (static_cast<int>(o) + 1)) allowed.push_back(o);
  // The application never allows an operation of another provider, so an item that does was not
  // written for this record (a github token must never be offered to the Stripe operation).
  for (auto o : allowed)
    if (!operation_fits(o, record.provider)) return std::unexpected(mismatch);
  // Asked only after the item has proved to fit its record, so a foreign item reports a mismatch
  // and not a missing permission. Without an operation, as when only information is wanted, the
  // question is skipped.
  if (operation && !(ops & (static_cast<int>(*operation) + 1))) return std::unexpected(std::string("permission_required"));
  std::string_view value = data.substr(52 + n);
  if (!valid_utf8(value)) return std::unexpected(mismatch);
  Credential c;
  c.value.assign(value);
  c.allowed = std::move(allowed);
  // The stored version is handed back, not compared with the record's. Bytes 41 to 48 shift in
  // from the highest, so a trailing 1 and 2 give 258.
  for (int i = 41; i < 49; ++i) c.version = (c.version << 8) | byte(static_cast<std::size_t>(i));
  return c;
}

}  // namespace secrets::registry

namespace secrets::registry {
// The declared copy operations and destructor leave no implicit move, so passing a Credential on
// copies it, and each copy wipes its own bytes.
Credential::~Credential() { keychain::wipe(value); }
}  // namespace secrets::registry

namespace secrets::keychain {

namespace {
const std::string kUnavailable = "storage_unavailable";
platform::keychain::Item item(std::string_view account) { return {service, account, std::nullopt}; }
}  // namespace

// Writing through volatile keeps the compiler from dropping stores that nothing reads afterwards.
// The text ends up empty, so take what is needed from it first.
void wipe(std::string& text) {
  volatile char* p = text.data();
  for (std::size_t i = 0; i < text.size(); ++i) p[i] = 0;
  text.clear();
}

std::expected<std::optional<std::string>, std::string> read(std::string_view account) {
  if (account.find('\0') != std::string_view::npos) return std::unexpected(std::string("invalid_input"));
  auto got = platform::keychain::read(item(account));
  if (!got) return std::unexpected(kUnavailable);
  // No item is a success with an empty optional; callers must test both levels.
  if (!*got) return std::optional<std::string>();
  if ((*got)->empty() || (*got)->size() > 65536) {
    // Refused data may still hold a value, so it is wiped before it is dropped.
    wipe(**got);
    return std::unexpected(kUnavailable);
  }
  return std::move(*got);
}

std::expected<void, std::string> write(std::string_view account, std::string_view data) {
  if (data.size() > 65536 || account.find('\0') != std::string_view::npos)
    return std::unexpected(std::string("invalid_input"));
  if (!platform::keychain::write(item(account), data)) return std::unexpected(kUnavailable);
  // A store may report a write it did not keep: only an item that reads back as written counts,
  // so that no submission is answered "saved" while the keyring still holds the old value.
  auto back = platform::keychain::read(item(account));
  // Compared before the wipe, which empties the text read back.
  const bool kept = back && *back && **back == data;
  if (back && *back) wipe(**back);
  // A failure here does not promise that the old item is still there, since the store may already
  // have changed it.
  if (!kept) return std::unexpected(kUnavailable);
  return {};
}

std::expected<void, std::string> remove(std::string_view account) {
  if (account.find('\0') != std::string_view::npos) return std::unexpected(std::string("invalid_input"));
  if (!platform::keychain::remove(item(account))) return std::unexpected(kUnavailable);
  return {};
}

}  // namespace secrets::keychain
