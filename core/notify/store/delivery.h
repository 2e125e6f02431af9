// The store's traffic with the relay beyond registration: the list of grants (through a cache
// that follows each file's stamp), the pending revocations and the delivery queue of pushes.
//
// One push is sent in three steps: `due_push` and `finish_push` run with the process's delivery
// claim set locked (notify/watch/delivery.h) and take the grant lock themselves; `send_push`
// runs with no lock held. Nothing here retries by itself: the watcher's cycle does.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/notify/store.h"

namespace notify::store::delivery {

// Every grant of the folder, in the order the folder lists them. A missing folder is an empty
// list; a file that is not a readable grant fails the whole call.
Result<std::vector<Grant>> grants();

// Sends the revocation recorded in `<id>.revoke`; "relay revocation pending" unless the relay
// answers 204, after which the file is removed.
Result<void> pending_revoke(std::string_view id);
// `pending_revoke` for every `<uuid>.revoke` of the folder; outcomes are not reported.
void retry_revokes();

struct DuePush {
  std::string relay_url;
  std::string secret;
  std::string body;
  std::string id;
};

struct NothingToSend {};
// Nothing to send, a push to send, or why it cannot be sent now.
using Due = std::variant<NothingToSend, DuePush, std::string>;

Due due_push(std::string_view id);
// A `DuePush` for every due queued push of the folder.
std::vector<DuePush> due_pushes();

// The reply's status, or "relay unavailable" when the relay could not be reached.
using Sent = Result<long>;
Sent send_push(const DuePush& push);
// Records the outcome; nothing when delivered, else the report.
std::optional<std::string> finish_push(const DuePush& push, const Sent& sent);

// Queues `body` for the grant, replacing any earlier push.
Result<void> write_pending_push(const std::filesystem::path& path, const Grant& grant, std::string body);

// A phone as the desktop's settings view lists it.
struct Phone {
  std::string id;  // the grant's id
  std::string name;  // the paired device's name; "iPhone" when no paired device has its key
  std::int64_t last_seen = 0;  // min(activeUntil, now)
  bool alerts = false;
  bool active_only = false;
  Settings settings;
};

// One Phone per grant, in the order of `grants`. Devices that cannot be read only cost the
// names; the error is that of reading the grants.
Result<std::vector<Phone>> phones();

// Whole Unix seconds now; 0 before 1970.
std::int64_t unix_now();

}  // namespace notify::store::delivery
