// Device removal.
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>

#include "core/fsutil/atomic.h"
#include "core/fsutil/dirs.h"
#include "core/machine/authkeys.h"
#include "core/machine/devices.h"
#include "core/notify/store.h"
#include "core/paths.h"

namespace machine::devices {

namespace fs = std::filesystem;

namespace {

// Fingerprints of the removals running in this process.
std::mutex REMOVING_MU;
// `std::less<>` lets `contains` take the `string_view` as it is, without building a string.
std::set<std::string, std::less<>> REMOVING;

// Holds one fingerprint in REMOVING for the life of one removal.
class RemoveGuard {
 public:
  explicit RemoveGuard(std::string fp) : fp_(std::move(fp)) {}
  // Runs on every way out of the removal, so a failed attempt does not block the next one with the
  // busy error.
  ~RemoveGuard() {
    std::lock_guard g(REMOVING_MU);
    REMOVING.erase(fp_);
  }
  RemoveGuard(const RemoveGuard&) = delete;
  RemoveGuard& operator=(const RemoveGuard&) = delete;

 private:
  std::string fp_;
};

// Creates `folder` when missing, refuses a symbolic link and makes it private.
std::expected<void, mulvo::Error> private_folder(const fs::path& folder) {
  if (auto made = fsutil::create_private_dirs(folder); !made) return std::unexpected(io_err(made.error()));
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return std::unexpected(errno_err());
  // `lstat` looks at the link itself, and the check must come before `chmod`, which would follow
  // the link and change the mode of its target.
  if (S_ISLNK(st.st_mode)) return std::unexpected(err("invalid transport directory"));
  if (::chmod(folder.c_str(), 0700) != 0) return std::unexpected(errno_err());
  return {};
}

// Replaces the device's generation file with 32 fresh random bytes written as 64 hex digits, so
// each removal attempt that gets this far leaves a new value there.
std::expected<void, mulvo::Error> write_generation(std::string_view fp) {
  fs::path file = transport_generation_path(fp);
  // The outer folder is checked first, so the inner one is not created beneath a symbolic link.
  if (auto ok = private_folder(file.parent_path().parent_path()); !ok) return ok;
  if (auto ok = private_folder(file.parent_path()); !ok) return ok;
  unsigned char bytes[32];
  if (::getentropy(bytes, sizeof bytes) != 0)
    return std::unexpected(err(fmt::format("random source failed: {}", std::strerror(errno))));
  std::string hex;
  // The two-digit padding keeps the length fixed: byte 10 gives "0a", not "a".
  for (unsigned char b : bytes) hex += fmt::format("{:02x}", b);
  auto written = fsutil::atomic_write(file, hex, 0600);
  if (!written) return std::unexpected(io_err(written.error()));
  return {};
}

// Joins `machines` and `pending` without repeating an id; the first record wins. With machines {a,
// b} and pending {b, c} the result is a, b, c, and b's target comes from `machines`.
std::vector<Machine> visit_list(const Device& d) {
  std::vector<Machine> out;
  auto add = [&](const Machine& m) {
    for (const auto& seen : out)
      if (seen.id == m.id) return;
    out.push_back(m);
  };
  for (const auto& m : d.machines) add(m);
  for (const auto& m : d.pending) add(m);
  return out;
}

}  // namespace

// Works in three phases: mark the record under the lock, revoke and strip without it, then take
// the lock again to erase the record or keep what is left. A failed removal can be repeated,
// because the record stays with `revoking` set and names the machines still to visit.
std::expected<void, mulvo::Error> remove_device(std::string_view fp) {
  {
    // The mutex covers only the test and the insertion, which must be one step so that two callers
    // cannot both start. The guard is built only after a successful insertion, so a refused caller
    // does not erase the running removal's mark.
    std::lock_guard g(REMOVING_MU);
    if (REMOVING.contains(fp)) return std::unexpected(err("device removal already in progress", fault::Kind::busy));
    REMOVING.emplace(fp);
  }
  RemoveGuard guard{std::string(fp)};

  std::vector<Machine> visit;
  {
    auto held = lock();
    if (!held) return std::unexpected(held.error());
    auto list = devices();
    if (!list) return std::unexpected(list.error());
    Device* found = nullptr;
    for (auto& d : *list)
      if (d.fp == fp) {
        found = &d;
        break;
      }
    if (found == nullptr) return std::unexpected(err(fmt::format("no device {}", fp), fault::Kind::not_found));
    // The device's lines are stripped by its tag: a record whose tag is not one this system
    // writes is refused before anything changes.
    if (auto checked = authkeys::check_strip_text(authkeys::device_tag(fp)); !checked)
      return std::unexpected(checked.error());
    // The mark is saved before any key is stripped. `approved_fleet` refuses a revoking device,
    // and if the process stops midway the record still lists its machines for the next attempt.
    found->revoking = true;
    visit = visit_list(*found);
    if (auto saved = save_devices(*list); !saved) return std::unexpected(saved.error());
    if (auto gen = write_generation(fp); !gen) return std::unexpected(gen.error());
  }

  std::vector<std::string> failures;
  // The store's own sentence already says that the revocation is pending (or why the grants
  // could not be read).
  if (auto revoked = notify::store::revoke_device(fp); !revoked) failures.push_back(revoked.error());

  std::string pattern = authkeys::device_tag(fp);
  std::vector<Machine> still_carrying;
  // One failing machine does not stop the others; each failure is collected and its machine kept
  // for a retry. The local machine is passed as an empty target.
  for (const auto& m : visit) {
    std::optional<std::string> target;
    if (m.id != LOCAL_ID) target = m.target;
    if (auto stripped = authkeys::strip(target, pattern); !stripped) {
      failures.push_back(text(stripped.error()));
      still_carrying.push_back(m);
    }
  }

  {
    auto held = lock();
    if (!held) return std::unexpected(held.error());
    // The list is read again because the lock was released meanwhile, and saving the first copy
    // would undo changes made since.
    auto list = devices();
    if (!list) return std::unexpected(list.error());
    auto it = std::find_if(list->begin(), list->end(), [&](const Device& d) { return d.fp == fp; });
    if (it != list->end()) {
      if (failures.empty()) {
        list->erase(it);
      } else {
        // Only the machines that failed remain, so a retry skips those already stripped. If only
        // the grant revocation failed, `pending` becomes empty and the retry visits no machine but
        // revokes again.
        it->machines.clear();
        it->pending = still_carrying;
      }
      if (auto saved = save_devices(*list); !saved) return std::unexpected(saved.error());
    }
  }

  if (failures.empty()) return {};
  std::string joined;
  for (const auto& f : failures) joined += (joined.empty() ? "" : "; ") + f;
  return std::unexpected(err("still pending: " + joined));
}

}  // namespace machine::devices
