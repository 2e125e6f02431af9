/*
 * Decides from this user's authorized_keys whether a device's line stands here, and registers such
 * a device. `managed_line` is the one test of a line, used by `adopt_local`, `active` and `ended`
 * alike. The last two get the text through `read_authorized_keys`, which keeps the last text in a
 * process-wide cache guarded by its own mutex. `adopt_local` bypasses that cache and does its
 * reading, checking and saving while holding the registry lock.
 */
#include "core/machine/devices_adopt.h"

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include "core/fsutil/read.h"
#include "core/fsutil/stamp.h"
#include "core/machine/authkeys.h"
#include "core/machine/identity.h"
#include "core/machine/utf8.h"
#include "core/paths.h"
#include "core/text.h"

namespace machine::devices::adopt {

namespace fs = std::filesystem;

namespace {

// The authorized_keys text as last read, with the stamp taken before that read.
struct CachedKeys {
  // Part of the cache key beside the stamp, so a changed home folder is a miss.
  fs::path path;
  fsutil::FileStamp stamp;
  std::string text;
};
std::mutex CACHE_MU;
std::optional<CachedKeys> CACHE;

std::optional<fs::path> authorized_keys_path() {
  const fs::path home = paths::home();
  // An empty home would turn the path into ".ssh/authorized_keys" relative to the working folder.
  if (home.empty()) return std::nullopt;
  return home / ".ssh" / "authorized_keys";
}

// The cap of authorized_keys: one line per key.
constexpr std::size_t MAX_AUTHORIZED_KEYS = std::size_t{16} << 20;

Machine this_machine(std::string session) {
  return Machine{LOCAL_ID, local_label(), "", std::move(session), true, false};
}

bool has_local(const std::vector<Machine>& list) {
  for (const auto& m : list)
    if (m.id == LOCAL_ID) return true;
  return false;
}

}  // namespace

bool managed_line(std::string_view text, std::string_view pubkey, std::string_view fp) {
  auto blank = pubkey.find(' ');
  // The key type is compared apart from the data, so only what follows the first blank is kept.
  std::string_view key_data = blank == std::string_view::npos ? std::string_view{} : pubkey.substr(blank + 1);
  std::string tag = "vossaline:" + std::string(fp);
  std::size_t start = 0;
  // `<=` lets a text ending in a newline yield one last empty line, which has too few fields to
  // match; the loop then breaks on the missing newline.
  while (start <= text.size()) {
    auto nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto f = text::fields(line);
    // Options, type, data, tag and name. A name with blanks gives more fields, and the name itself
    // is not compared.
    if (f.size() >= 5) {
      std::string_view opts = f[0];
      constexpr std::string_view prefix = "restrict,from=\"";
      // The prefix is 15 characters and itself ends in a quote. At least 16 means the closing
      // quote is a second one; with 15, the length below would wrap round and the bare prefix
      // would pass. The inner search turns down further quoted options, such as
      // `restrict,from="a",command="b"`.
      bool options_ok = opts.starts_with(prefix) && opts.size() >= 16 && opts.back() == '"' &&
                        opts.substr(prefix.size(), opts.size() - prefix.size() - 1).find('"') == std::string_view::npos;
      if (options_ok && f[1] == "ssh-ed25519" && f[2] == key_data && f[3] == tag) return true;
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return false;
}

std::optional<std::string> read_authorized_keys() {
  auto path = authorized_keys_path();
  if (!path) return std::nullopt;
  // Stamped before reading: if the file changes in between, new text is stored under the old stamp
  // and the next call reads again. The other order could keep old text under a new stamp.
  auto st = fsutil::stamp(*path);
  if (!st) return std::nullopt;
  {
    std::lock_guard g(CACHE_MU);
    if (CACHE && CACHE->path == *path && CACHE->stamp == *st) return CACHE->text;
  }
  auto text = fsutil::read_regular(*path, MAX_AUTHORIZED_KEYS);
  // Text that fails here is not cached, so the next call reads the file again.
  if (!text || !utf8::decode(*text)) return std::nullopt;
  std::lock_guard g(CACHE_MU);
  CACHE = CachedKeys{*path, *st, *text};
  return std::move(*text);
}

bool active(const Device& device) {
  if (device.revoking) return false;
  if (!device.adopted_local) return true;
  auto key = authkeys::parse_pubkey(device.pubkey);
  if (!key) return false;
  auto fp = authkeys::fingerprint(*key);
  // The fingerprint is worked out afresh from the stored key, so a record whose key and fp
  // disagree is not active.
  if (!fp || *fp != device.fp) return false;
  auto text = read_authorized_keys();
  if (!text) return false;
  return managed_line(*text, *key, device.fp);
}

bool ended(const Device& device) {
  if (!device.adopted_local) return false;
  if (device.revoking) return true;
  auto key = authkeys::parse_pubkey(device.pubkey);
  if (!key) return true;
  auto fp = authkeys::fingerprint(*key);
  if (!fp) return false;
  if (*fp != device.fp) return true;
  auto path = authorized_keys_path();
  if (!path) return false;
  if (auto text = read_authorized_keys()) return !managed_line(*text, *key, device.fp);
  std::error_code ec;
  // For a missing file `exists` returns false and leaves `ec` clear, giving true; a failed lookup
  // sets `ec` and gives false.
  return !fs::exists(*path, ec) && !ec;  // no file holds no line
}

std::expected<Device, mulvo::Error> adopt_local(std::string_view pubkey, std::string_view name) {
  auto key = authkeys::parse_pubkey(pubkey);
  if (!key) return std::unexpected(key.error());
  if (auto named = authkeys::validate_name(name); !named) return std::unexpected(named.error());
  auto fp = authkeys::fingerprint(*key);
  if (!fp) return std::unexpected(fp.error());

  // Held until return, so no other holder can change the registry between `devices()` and
  // `save_devices`.
  auto held = lock();
  if (!held) return std::unexpected(held.error());
  auto path = authorized_keys_path();
  if (!path) return std::unexpected(err("HOME is not set"));
  auto read = fsutil::read_regular(*path, MAX_AUTHORIZED_KEYS);
  if (!read) return std::unexpected(io_err(read.error()));
  std::string text = std::move(*read);
  auto session = mulvo::app_session();
  if (!session) return std::unexpected(session.error());
  Machine local = this_machine(*session);
  auto list = devices();
  if (!list) return std::unexpected(list.error());
  if (!managed_line(text, *key, *fp)) return std::unexpected(err("this device key is not installed for Quillmore on this Mac"));

  Device* stored = nullptr;
  for (auto& d : *list)
    if (d.fp == *fp) {
      stored = &d;
      break;
    }
  if (stored != nullptr) {
    if (stored->revoking) return std::unexpected(err("device removal is pending", fault::Kind::busy));
    // A record without a key gets this one filled in below; a different key is refused rather than
    // replaced.
    if (!stored->pubkey.empty() && stored->pubkey != *key)
      return std::unexpected(err("device key does not match saved record"));
    stored->name = name;
    stored->pubkey = *key;
    // Must come before the push below, after which `has_local` is true. A record that already
    // lists this Mac keeps its flag, so a device paired here does not start to depend on its line.
    if (!has_local(stored->machines)) stored->adopted_local = true;
    std::erase_if(stored->pending, [](const Machine& m) { return m.id == LOCAL_ID; });
    if (!has_local(stored->machines)) stored->machines.push_back(local);
  } else {
    list->push_back(Device{*fp, std::string(name), *key, {local}, {}, false, true});
    // Taken after the push, which may move the elements.
    stored = &list->back();
  }
  Device result = *stored;
  if (auto saved = save_devices(*list); !saved) return std::unexpected(saved.error());
  return result;
}

}  // namespace machine::devices::adopt
