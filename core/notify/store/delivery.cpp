/*
 * Lists grants and phones, drains queued pushes and retries relay revocations. A push takes three
 * steps: `due_push` decides under the grant lock whether the queued file may go, `send_push` talks
 * to the relay without the lock, and `finish_push` takes the lock again and deletes the file or
 * delays it by the relay's answer. As the file can be replaced between the steps, the copy sent is
 * compared with the stored one. Parsed grants are kept in a cache shared by the threads of the
 * process and checked by file stamp.
 */
#include "core/notify/store/delivery.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>

#include "core/fsutil/stamp.h"
#include "core/jsonio.h"
#include "core/machine/devices.h"
#include "core/codec.h"

namespace notify::store::delivery {

namespace fs = std::filesystem;

namespace {

// Parsed grants by path, with the stamp of the file they were parsed from.
struct GrantCache {
  std::mutex mu;
  std::map<fs::path, std::pair<fsutil::FileStamp, Grant>> entries;
};
GrantCache CACHE;

// The registration id of a folder entry named "<uuid><extension>"; none for any other name.
std::optional<std::string> id_of(const fs::path& file, std::string_view extension) {
  fs::path name = file.filename();
  if (name.extension() != extension) return std::nullopt;
  std::string stem = name.stem().string();
  if (stem.empty()) return std::nullopt;
  auto id = codec::parse_uuid(stem);
  if (!id) return std::nullopt;
  return codec::format_uuid(*id);
}

// `envelope.sent` of a push body; 0 for anything unreadable.
std::int64_t sent_of(const std::string& body) {
  auto value = jsonio::parse(body);
  if (!value || !value->is_object()) return 0;
  auto env = value->find("envelope");
  if (env == value->end() || !env->is_object()) return 0;
  auto sent = env->find("sent");
  if (sent == env->end()) return 0;
  if (sent->is_number_unsigned()) {
    auto n = sent->get<std::uint64_t>();
    // A value past INT64_MAX does not fit the signed result; the 0 given instead makes `due_push`
    // drop the push as too old.
    return n > std::uint64_t(INT64_MAX) ? 0 : std::int64_t(n);
  }
  if (sent->is_number_integer()) return sent->get<std::int64_t>();
  return 0;
}

bool present(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

Result<void> remove_file(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
  if (ec) return bad(ec.message());
  return {};
}

}  // namespace

std::int64_t unix_now() {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
  return std::max<std::int64_t>(secs, 0);
}

Result<std::vector<Grant>> grants() {
  std::vector<Grant> out;
  std::set<fs::path> seen;
  std::error_code ec;
  fs::directory_iterator it(folder(), ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return out;
    return bad(ec.message());
  }
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return bad(ec.message());
    const fs::path& file = it->path();
    fs::path name = file.filename();
    if (name.extension() != ".json" || name.stem().empty() || file == config_path()) continue;
    // Taken before the file is read: if the file is replaced in between, the cache holds the new
    // grant under the old stamp, and the next call sees the difference and reads again.
    std::optional<fsutil::FileStamp> st = fsutil::stamp(file);
    if (st) {
      std::lock_guard lock(CACHE.mu);
      auto hit = CACHE.entries.find(file);
      if (hit != CACHE.entries.end() && hit->second.first == *st) {
        seen.insert(file);
        out.push_back(hit->second.second);
        continue;
      }
    }
    auto grant = load_grant(file);
    if (!grant) {
      // Another process may unregister a phone while the folder is read: a grant that is gone
      // since the listing is no longer one of the folder's, and fails nobody else's list.
      std::error_code gone;
      if (!fs::exists(file, gone) && !gone) continue;
      return std::unexpected(grant.error());
    }
    seen.insert(file);
    if (st) {
      std::lock_guard lock(CACHE.mu);
      CACHE.entries.insert_or_assign(file, std::pair{*st, *grant});
    }
    out.push_back(std::move(*grant));
  }
  if (ec) return bad(ec.message());
  std::lock_guard lock(CACHE.mu);
  const fs::path dir = folder();
  // Drops cached grants whose files have gone. Entries of another data folder stay, since this
  // walk tells nothing about them.
  for (auto e = CACHE.entries.begin(); e != CACHE.entries.end();) {
    if (e->first.parent_path() == dir && !seen.contains(e->first))
      e = CACHE.entries.erase(e);
    else
      ++e;
  }
  return out;
}

// Needs a 204 from the relay; after another status or no reply the file stays for a later try.
// Takes no grant lock, so `exchange` can call it while holding one.
Result<void> pending_revoke(std::string_view id) {
  auto pending = load_pending(pending_path(id));
  if (!pending) return std::unexpected(pending.error());
  auto reply = relay_send("DELETE", endpoint(pending->relay_url, pending->id), pending->secret);
  if (!reply || reply->status != 204) return bad("relay revocation pending");
  return remove_file(pending_path(id));
}

void retry_revokes() {
  std::error_code ec;
  // Ids are collected first because `pending_revoke` deletes files from the folder being walked.
  std::vector<std::string> ids;
  for (fs::directory_iterator it(folder(), ec), end; !ec && it != end; it.increment(ec))
    if (auto id = id_of(it->path(), ".revoke")) ids.push_back(*id);
  for (const auto& id : ids) (void)pending_revoke(id);
}

Due due_push(std::string_view id) {
  // This first look runs without the lock because `mark_unregistered` takes it itself. Pairing is
  // asked again below, as it may change while the lock is waited for.
  if (auto grant = load_grant(grant_path(id))) {
    auto ok = paired(grant->device_fp);
    if (!ok) return ok.error();
    if (!*ok) {
      (void)mark_unregistered(id, grant->device_fp);
      return std::string("device is no longer paired");
    }
  }
  auto lock = GrantLock::take(id);
  if (!lock) return lock.error();
  auto grant = load_grant(grant_path(id));
  std::error_code ec;
  if (present(revoked_path(id))) {
    fs::remove(push_path(id), ec);
    return NothingToSend{};
  }
  if (grant) {
    auto ok = paired(grant->device_fp);
    if (!ok || !*ok) {
      fs::remove(push_path(id), ec);
      return std::string("device is no longer paired");
    }
  }
  auto push = load_push(push_path(id));
  if (!push) {
    if (present(push_path(id))) return push.error();
    return NothingToSend{};
  }
  // A secret that differs shows a push queued for an earlier registration of this id.
  if (!grant || push->secret != grant->secret) {
    if (auto removed = remove_file(push_path(id)); !removed) return removed.error();
    return NothingToSend{};
  }
  std::int64_t now = unix_now();
  // At time 1000 a push sent at 710 still goes and one sent at 709 is dropped.
  if (sent_of(push->body) < now - 290) {
    if (auto removed = remove_file(push_path(id)); !removed) return removed.error();
    return NothingToSend{};
  }
  if (push->retry_at > now) return std::string("relay retry pending");
  return DuePush{push->relay_url, push->secret, push->body, std::string(id)};
}

std::vector<DuePush> due_pushes() {
  std::vector<std::string> ids;
  std::error_code ec;
  for (fs::directory_iterator it(folder(), ec), end; !ec && it != end; it.increment(ec))
    if (auto id = id_of(it->path(), ".push")) ids.push_back(*id);
  std::vector<DuePush> out;
  for (const auto& id : ids)
    if (auto due = due_push(id); auto* push = std::get_if<DuePush>(&due)) out.push_back(std::move(*push));
  return out;
}

Sent send_push(const DuePush& push) {
  auto reply = relay_send("POST", endpoint(push.relay_url, push.id) + "/push", push.secret, push.body, true);
  if (!reply) return bad("relay unavailable");
  if (reply->status < 200 || reply->status > 299)
    std::fprintf(stderr, "notify relay rejected push: HTTP %ld\n", reply->status);
  return reply->status;
}

std::optional<std::string> finish_push(const DuePush& push, const Sent& sent) {
  auto lock = GrantLock::take(push.id);
  if (!lock) return lock.error();
  const bool delivered = sent && *sent >= 200 && *sent <= 299;
  auto stored = load_push(push_path(push.id));
  // The queue may hold a newer push by now. It is left as it is, and only the outcome of the one
  // sent is returned.
  if (!stored || stored->body != push.body || stored->secret != push.secret) {
    if (!sent) return sent.error();
    if (delivered) return std::nullopt;
    return std::string("relay rejected push");
  }
  if (delivered) {
    if (auto removed = remove_file(push_path(push.id)); !removed) return removed.error();
    return std::nullopt;
  }
  const long status = sent ? *sent : 0;
  // No reply, 429 and a status outside 400 to 499 may pass with time, so the push is kept.
  if (!sent || status == 429 || status < 400 || status > 499) {
    unsigned n = stored->attempts;
    stored->attempts = std::uint8_t(std::min(n + 1, 255u));
    // The wait doubles: 2 s after the first failure, 4 s after the second, 64 s from the sixth on.
    // The counter stops at 255 so that it cannot wrap to 0.
    stored->retry_at = unix_now() + (std::int64_t(1) << std::min(n + 1, 6u));
    if (auto saved = save(push_path(push.id), *stored); !saved) return saved.error();
    return sent ? std::string("relay rejected push") : sent.error();
  }
  // The remaining 4xx answers are final for this push.
  if (auto removed = remove_file(push_path(push.id)); !removed) return removed.error();
  if (status == 401 || status == 404 || status == 410) {
    // The secret is compared so that a registration made meanwhile keeps its alerts.
    if (auto grant = load_grant(grant_path(push.id)); grant && grant->secret == push.secret) {
      grant->activity = false;
      // A 410 for an activity push ends only the live activity; the other cases turn alerts off
      // too.
      if (!(status == 410 && push.body.find("\"kind\":\"activity\"") != std::string::npos)) grant->alerts = false;
      (void)save(grant_path(push.id), *grant);
    }
  }
  return std::string("relay rejected push");
}

Result<void> write_pending_push(const fs::path& path, const Grant& grant, std::string body) {
  // Zero attempts and a retry time of 0 leave no wait before the first try.
  return save(path, Push{grant.id, grant.relay_url, grant.secret, std::move(body), 0, 0});
}

Result<std::vector<Phone>> phones() {
  auto paired = machine::devices::devices();
  std::int64_t now = unix_now();
  auto list = grants();
  if (!list) return std::unexpected(list.error());
  std::vector<Phone> out;
  out.reserve(list->size());
  for (const auto& g : *list) {
    // A lease that runs into the future is reported as now. The default name stands when the
    // device list cannot be read or lacks the fingerprint.
    Phone phone{g.id, "iPhone", std::min(g.active_until, now), g.alerts, g.active_only, g.settings};
    if (paired) {
      auto device = std::find_if(paired->begin(), paired->end(),
                                 [&](const machine::devices::Device& d) { return d.fp == g.device_fp; });
      if (device != paired->end()) phone.name = device->name;
    }
    out.push_back(std::move(phone));
  }
  return out;
}

}  // namespace notify::store::delivery
