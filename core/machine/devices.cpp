#include "core/machine/devices.h"

#include <algorithm>

#include <sys/stat.h>

#include <fmt/format.h>
#include <openssl/sha.h>

#include <cerrno>
#include <mutex>

#include "core/fsutil/atomic.h"
#include "core/fsutil/dirs.h"
#include "core/fsutil/read.h"
#include "core/fsutil/stamp.h"
#include "core/machine/authkeys.h"
#include "core/machine/catalogue_json.h"
#include "core/machine/devices_json.h"
#include "core/machine/read_json.h"
#include "core/paths.h"
#include "core/text.h"

namespace machine::devices {

using jsonio::Json;
namespace fs = std::filesystem;
namespace jr = read_json;

namespace {

constexpr std::string_view REMOVAL_PENDING = "device removal is pending";

fs::path registry_file() { return paths::data_dir() / "devices.json"; }
fs::path routes_file() { return paths::data_dir() / "routes.json"; }

std::expected<void, mulvo::Error> make_data_dir() {
  if (auto made = fsutil::make_private_dir(paths::data_dir()); !made) return std::unexpected(io_err(made.error()));
  return {};
}

// The registry as last read, following the file by its stamp.
struct Cached {
  fs::path path;
  fsutil::FileStamp stamp;
  std::vector<Device> list;
};
std::mutex CACHE_MU;
std::optional<Cached> CACHE;

bool has_machine(const std::vector<Machine>& list, std::string_view id) {
  for (const auto& m : list)
    if (m.id == id) return true;
  return false;
}

std::optional<std::string> read_text(const fs::path& file, std::error_code& ec);

}  // namespace

Json to_json(const Device& d) { return jsonio::record::write(d); }

Json to_json(const std::vector<Device>& list) { return jsonio::record::write(list); }

Device device_from_json(const Json& v) { return jr::read_or_throw<Device>(v); }

std::expected<std::vector<Device>, mulvo::Error> parse_devices(std::string_view text) {
  return jr::parse<std::vector<Device>>(text, "devices");
}

namespace {

// State files of this area: read without blocking, regular files only, at most 16 MiB.
std::optional<std::string> read_text(const fs::path& file, std::error_code& ec) {
  auto bytes = fsutil::read_regular(file, std::size_t{16} << 20);
  if (!bytes) {
    ec = bytes.error();
    return std::nullopt;
  }
  return std::move(*bytes);
}

}  // namespace

std::expected<fsutil::FileLock, mulvo::Error> lock() {
  if (auto made = make_data_dir(); !made) return std::unexpected(made.error());
  auto file = fsutil::FileLock::open(paths::data_dir() / "devices.lock", 0666);
  if (!file) return std::unexpected(io_err(file.error()));
  auto held = fsutil::FileLock::lock(std::move(*file), fsutil::LockRetry{std::chrono::milliseconds(25),
                                                                         std::chrono::milliseconds(3000)});
  if (!held) {
    const bool busy = fsutil::FileLock::busy(held.error());
    const char* why =
        busy ? "lock acquisition failed because the operation would block" : "lock acquisition failed due to I/O error";
    return std::unexpected(
        err(fmt::format("device registry lock: {}", why), busy ? fault::Kind::busy : fault::Kind::storage_failed));
  }
  return std::move(*held);
}

std::expected<std::vector<Device>, mulvo::Error> devices() {
  fs::path file = registry_file();
  auto st = fsutil::stamp(file);
  if (!st) {
    std::lock_guard g(CACHE_MU);
    if (CACHE && CACHE->path == file) CACHE.reset();
    return std::vector<Device>{};
  }
  {
    std::lock_guard g(CACHE_MU);
    if (CACHE && CACHE->path == file && CACHE->stamp == *st) return CACHE->list;
  }
  std::error_code ec;
  auto text = read_text(file, ec);
  if (!text) {
    if (ec == std::errc::no_such_file_or_directory) return std::vector<Device>{};
    return std::unexpected(err(fsutil::describe(file, ec)));
  }
  auto list = parse_devices(*text);
  if (!list) return std::unexpected(err(file.string() + ": " + list.error().message()));
  std::lock_guard g(CACHE_MU);
  CACHE = Cached{file, *st, *list};
  return list;
}

std::expected<void, mulvo::Error> save_devices(const std::vector<Device>& list) {
  if (auto made = make_data_dir(); !made) return std::unexpected(made.error());
  auto written = fsutil::atomic_write(registry_file(), jsonio::pretty(to_json(list)), 0600);
  if (!written) return std::unexpected(io_err(written.error()));
  return {};
}

// Merge rule: a new fp is appended; a known one takes the given name (and key, when given),
// gains the given machines (each leaving `pending`) and the given pending machines not yet
// known, and keeps its fp and revoking mark. A record being removed takes no change.
std::expected<void, mulvo::Error> save_device_unlocked(const Device& device) {
  auto list = devices();
  if (!list) return std::unexpected(list.error());
  Device* stored = nullptr;
  for (auto& d : *list)
    if (d.fp == device.fp) {
      stored = &d;
      break;
    }
  if (stored == nullptr) {
    list->push_back(device);
  } else {
    if (stored->revoking) return std::unexpected(err(std::string(REMOVAL_PENDING), fault::Kind::busy));
    stored->name = device.name;
    if (!device.pubkey.empty()) stored->pubkey = device.pubkey;
    for (const auto& m : device.machines) {
      std::erase_if(stored->pending, [&](const Machine& p) { return p.id == m.id; });
      if (!has_machine(stored->machines, m.id)) stored->machines.push_back(m);
    }
    for (const auto& m : device.pending)
      if (!has_machine(stored->machines, m.id) && !has_machine(stored->pending, m.id))
        stored->pending.push_back(m);
    stored->adopted_local = stored->adopted_local || device.adopted_local;
  }
  return save_devices(*list);
}

std::expected<void, mulvo::Error> defer(std::string_view fp, Machine machine) {
  auto held = lock();
  if (!held) return std::unexpected(held.error());
  auto list = devices();
  if (!list) return std::unexpected(list.error());
  auto found = std::find_if(list->begin(), list->end(), [&](const Device& d) { return d.fp == fp; });
  if (found == list->end()) return std::unexpected(err(fmt::format("no device {}", fp), fault::Kind::not_found));
  if (found->revoking) return std::unexpected(err(std::string(REMOVAL_PENDING), fault::Kind::busy));
  // The merge rule of save_device_unlocked only adds machines; deferring replaces both lists.
  found->machines.clear();
  found->pending = {std::move(machine)};
  return save_devices(*list);
}

std::expected<void, mulvo::Error> retry_revocations() {
  auto list = devices();
  if (!list) return std::unexpected(list.error());
  for (const auto& d : *list)
    if (d.revoking) (void)remove_device(d.fp);
  return {};
}

std::expected<void, mulvo::Error> save_device(const Device& device) {
  auto held = lock();
  if (!held) return std::unexpected(held.error());
  return save_device_unlocked(device);
}

namespace {

std::optional<std::string> target_of(const Machine& m) {
  if (m.id == LOCAL_ID) return std::nullopt;
  return m.target;
}

// The line `authorize` installed on `machine` for a device being removed could not be taken
// away again: the record stays (or comes back) marked for removal with that machine pending, so
// a later removal pass strips it instead of the line standing there unrecorded.
std::unexpected<mulvo::Error> keep_for_removal(const Device& device, const Machine& machine,
                                               const mulvo::Error& failure) {
  std::string message = fmt::format("{}; still pending: {}", REMOVAL_PENDING, machine::text(failure));
  auto held = lock();
  if (!held) return std::unexpected(err(message + "; " + machine::text(held.error())));
  auto list = devices();
  if (!list) return std::unexpected(err(message + "; " + machine::text(list.error())));
  auto it = std::find_if(list->begin(), list->end(), [&](const Device& d) { return d.fp == device.fp; });
  if (it == list->end()) {
    list->push_back(Device{device.fp, device.name, device.pubkey, {}, {}, true, false});
    it = std::prev(list->end());
  }
  it->revoking = true;
  if (!has_machine(it->pending, machine.id)) it->pending.push_back(machine);
  if (auto saved = save_devices(*list); !saved)
    return std::unexpected(err(message + "; " + machine::text(saved.error())));
  return std::unexpected(err(message, fault::Kind::busy));
}

// Whether the record of `fp` is gone from the registry or marked for removal; a registry that
// cannot be read says nothing of the kind.
bool removed_meanwhile(std::string_view fp) {
  auto list = devices();
  if (!list) return false;
  auto it = std::find_if(list->begin(), list->end(), [&](const Device& d) { return d.fp == fp; });
  return it == list->end() || it->revoking;
}

}  // namespace

std::expected<void, mulvo::Error> authorize(std::string_view fp, const Machine& machine) {
  std::string line;
  Device device;
  {
    auto held = lock();
    if (!held) return std::unexpected(held.error());
    auto list = devices();
    if (!list) return std::unexpected(list.error());
    const Device* found = nullptr;
    for (const auto& d : *list)
      if (d.fp == fp) {
        found = &d;
        break;
      }
    if (found == nullptr) return std::unexpected(err(fmt::format("no device {}", fp), fault::Kind::not_found));
    if (found->revoking) return std::unexpected(err(std::string(REMOVAL_PENDING), fault::Kind::busy));
    if (found->pubkey.empty())
      return std::unexpected(
          err(fmt::format("{} was paired before keys were kept; pair it again", text::printable(found->name))));
    Device marked = *found;
    marked.machines.clear();
    marked.pending = {machine};
    if (auto saved = save_device_unlocked(marked); !saved) return std::unexpected(saved.error());
    line = authkeys::device_line(found->pubkey, found->fp, found->name, saved_subnet());
    device = *found;
  }

  if (auto installed = authkeys::install(target_of(machine), line); !installed)
    return std::unexpected(installed.error());

  auto held = lock();
  if (!held) return std::unexpected(held.error());
  auto list = devices();
  if (!list) return std::unexpected(list.error());
  const Device* now = nullptr;
  for (const auto& d : *list)
    if (d.fp == fp) {
      now = &d;
      break;
    }
  if (now == nullptr || now->revoking) {
    // A removal ran while the line was being installed, and may have visited this machine
    // before the line was there. The removal wins: take the line away again.
    const bool gone = now == nullptr;
    held->unlock();
    if (auto stripped = authkeys::strip(target_of(machine), authkeys::device_tag(fp)); !stripped)
      return keep_for_removal(device, machine, stripped.error());
    if (gone) return std::unexpected(err(fmt::format("no device {}", fp), fault::Kind::not_found));
    return std::unexpected(err(std::string(REMOVAL_PENDING), fault::Kind::busy));
  }
  Device confirmed = *now;
  confirmed.machines = {machine};
  confirmed.pending.clear();
  return save_device_unlocked(confirmed);
}

std::optional<std::string> saved_subnet() {
  std::error_code ec;
  auto text = read_text(routes_file(), ec);
  if (!text) return std::nullopt;
  auto v = jsonio::parse(*text);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::expected<void, mulvo::Error> sync_lines(const std::optional<std::string>& subnet) {
  struct Work {
    Device device;
    std::string old_line, new_line;
  };
  std::vector<Work> work;
  std::optional<std::string> saved;
  {
    auto held = lock();
    if (!held) return std::unexpected(held.error());
    saved = saved_subnet();
    if (saved == subnet) return {};
    auto list = devices();
    if (!list) return std::unexpected(list.error());
    for (const auto& d : *list) {
      if (d.pubkey.empty() || d.revoking) continue;
      work.push_back({d, authkeys::device_line(d.pubkey, d.fp, d.name, saved),
                      authkeys::device_line(d.pubkey, d.fp, d.name, subnet)});
      // Both lines must be of the form this system writes before any script runs.
      for (const auto& line : {work.back().old_line, work.back().new_line})
        if (auto checked = authkeys::check_strip_text(line); !checked) return std::unexpected(checked.error());
    }
  }

  for (const auto& w : work) {
    for (const auto& m : w.device.machines) {
      if (m.id == LOCAL_ID && w.device.adopted_local) continue;
      auto target = target_of(m);
      auto step = authkeys::install(target, w.new_line);
      if (step && removed_meanwhile(w.device.fp)) {
        // A removal began after the list was read and may have visited this machine before the
        // new line was there. The removal wins: every line of the device goes again.
        if (auto stripped = authkeys::strip(target, authkeys::device_tag(w.device.fp)); !stripped)
          step = keep_for_removal(w.device, m, stripped.error());
        if (step) continue;
      }
      if (step) step = authkeys::strip(target, w.old_line);
      if (step) continue;
      if (!target) return std::unexpected(step.error());
      // The label comes from the catalogue: it never reaches the terminal raw.
      std::fprintf(stderr, "quillmore: %s keeps its old from= list: %s\n", text::printable(m.label).c_str(),
                   machine::text(step.error()).c_str());
    }
  }

  auto held = lock();
  if (!held) return std::unexpected(held.error());
  if (auto made = make_data_dir(); !made) return std::unexpected(made.error());
  std::string body = subnet ? jsonio::string_literal(*subnet) : std::string("null");
  // Written whole through a temporary file like every other state file, so a crash never
  // leaves a torn subnet behind.
  auto written = fsutil::atomic_write(routes_file(), body, 0600);
  if (!written) return std::unexpected(io_err(written.error()));
  return {};
}

fs::path transport_generation_path(std::string_view fp) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(fp.data()), fp.size(), digest);
  std::string hex;
  for (unsigned char b : digest) hex += fmt::format("{:02x}", b);
  return paths::data_dir() / "resumable" / hex / "generation";
}

std::expected<std::string, mulvo::Error> transport_generation(std::string_view fp) {
  std::error_code ec;
  auto text = read_text(transport_generation_path(fp), ec);
  if (!text) {
    if (ec == std::errc::no_such_file_or_directory) return std::string();
    return std::unexpected(err("invalid transport generation", fault::Kind::invalid_input));
  }
  bool ok = text->size() == 64;
  for (char c : *text) ok = ok && std::isxdigit(static_cast<unsigned char>(c));
  if (!ok) return std::unexpected(err("invalid transport generation", fault::Kind::invalid_input));
  return *text;
}

}  // namespace machine::devices
