// The registry of paired devices (`devices.json` in the data directory) with the lock file that
// serialises every change to it across both programs, the process-wide cache that makes reading
// it cheap, the merge rule by which records are saved, the authorisation of a device on one more
// machine, the subnet the device lines were written for (`routes.json`) and device removal.
#pragma once
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/fsutil/lock.h"
#include "core/machine/catalogue.h"
#include "core/machine/errors.h"

namespace machine::devices {

struct Device {
  std::string fp;                 // fingerprint of the device's key; the record's identity
  std::string name;               // shown to users and written at the end of its lines
  std::string pubkey;             // "ssh-ed25519 ..."; empty for a record paired before keys were kept
  std::vector<Machine> machines;  // machines carrying the device line
  std::vector<Machine> pending;   // started and not confirmed, or not yet stripped by a removal
  bool revoking = false;          // a removal has started: the record takes no changes and no lines
  bool adopted_local = false;     // adopted from a line already standing in this Mac's authorized_keys

  bool operator==(const Device&) const = default;
};

// `devices.lock` held exclusively: taken with a non-blocking attempt every 25 ms for up to 3 s
// ("device registry lock: ..." when that fails); released when the value goes away.
std::expected<fsutil::FileLock, mulvo::Error> lock();

// The records in file order, read through a cache that follows the file's stamp. A missing file
// is an empty list.
std::expected<std::vector<Device>, mulvo::Error> devices();

// Replaces `devices.json` atomically (mode 0600). The caller holds `lock()`.
std::expected<void, mulvo::Error> save_devices(const std::vector<Device>& list);

// Merges `device` into the file by its fp (see the merge rule in devices.cpp); refuses a record
// being removed with "device removal is pending". The caller holds `lock()`.
std::expected<void, mulvo::Error> save_device_unlocked(const Device& device);
// As above, taking and releasing the lock itself.
std::expected<void, mulvo::Error> save_device(const Device& device);

// Installs the device's line on one more machine: marks it pending under the lock, installs the
// line with the lock released, then moves it to `machines` under the lock. When the record was
// removed or marked for removal meanwhile, the line just installed is stripped again and the
// record stays as the removal left it; when that strip fails, the record stays (or comes back)
// marked for removal with the machine pending, for the next removal pass.
std::expected<void, mulvo::Error> authorize(std::string_view fp, const Machine& machine);

// The subnet of `routes.json`, or none.
std::optional<std::string> saved_subnet();

// Rewrites every managed line for a new local subnet (install the new line, then strip the old
// one) and records the subnet in `routes.json` once every step on this Mac succeeded.
std::expected<void, mulvo::Error> sync_lines(const std::optional<std::string>& subnet);

// "<data dir>/resumable/<sha256 hex of fp>/generation".
std::filesystem::path transport_generation_path(std::string_view fp);
// The device's transport generation (64 hexadecimal digits), empty when never written.
std::expected<std::string, mulvo::Error> transport_generation(std::string_view fp);

// Removes a paired device: marks it revoking, writes a new transport generation, revokes its push
// registration, strips its lines from every machine and drops the record. When some step fails
// the record stays revoking with the machines still carrying its line in `pending`, and a later
// call finishes the work ("still pending: ...").
std::expected<void, mulvo::Error> remove_device(std::string_view fp);

// Marks a device as waiting for `machine` only: under the lock its approved machines are emptied
// and its pending list becomes [machine]; nothing is installed anywhere. Errors "no device <fp>",
// "device removal is pending" (the record is left as it is) and those of the lock and registry.
std::expected<void, mulvo::Error> defer(std::string_view fp, Machine machine);

// One pass over the removals that stopped half-way: `remove_device` again for every record marked
// revoking, in file order, its outcome ignored (a failure stays marked for the next pass). Fails
// only when the registry cannot be read.
std::expected<void, mulvo::Error> retry_revocations();

}  // namespace machine::devices
