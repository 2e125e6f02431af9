// The secrets broker's state: the stored secrets' records and the agents' requests for new
// secrets, kept in memory by the desktop application, and the application's shared
// `secrets::State` around it. Nothing here performs input or output; the only clock read is the
// monotonic one (injectable for tests).
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/fault.h"

namespace secrets {

// True when the text is 1..max_bytes bytes of UTF-8 with no control character (U+0000..U+001F,
// U+007F..U+009F).
bool valid_label(std::string_view text, std::size_t max_bytes);

bool valid_utf8(std::string_view text);

// True for a UUID text: 32 hex digits, the 8-4-4-4-12 form, that form in braces, or behind
// "urn:uuid:". Hex digits in either case.
bool valid_id(std::string_view text);

// The broker socket path, `<data dir>/secrets/secrets.sock`.
std::filesystem::path socket_path();

enum class Service { github, stripe, generic };
std::string_view service_name(Service p);
std::optional<Service> service_from(std::string_view name);

enum class Operation { github_user, stripe_balance };
std::string_view operation_name(Operation o);
std::optional<Operation> operation_from(std::string_view name);

// Whether the operation may run with a value of that provider.
bool operation_fits(Operation o, Service p);

namespace state {

// One stored secret (never its value).
struct Secret {
  std::string id;
  std::string name;
  Service provider = Service::generic;
  std::optional<std::string> project;
  std::uint64_t version = 1;
};

}  // namespace state

// The details of one stored secret: its record and the operations the user allowed.
struct Info {
  state::Secret secret;
  std::vector<Operation> allowed_operations;
};

// One reply line of the broker. `result` is compact JSON text when present.
struct Response {
  std::string status;
  std::optional<std::string> request_id;
  std::optional<std::string> result;
  std::optional<std::vector<state::Secret>> secrets;  // written as summaries (no version)
  std::optional<Info> info;
  std::optional<std::uint64_t> next_offset;

  static Response code(std::string word) {
    Response r;
    r.status = std::move(word);
    return r;
  }
};

namespace state {

// What the user is asked for.
struct Pending {
  std::string id;
  std::string kind = "save";
  std::string name;
  Service provider = Service::generic;
  std::optional<std::string> purpose;
  std::optional<std::string> project;
  std::uint32_t caller_uid = 0;
  std::int32_t caller_pid = 0;
  std::vector<std::int32_t> caller_chain;
  std::uint64_t expires_in = 300;
};

struct Entry {
  Response response;
  Pending pending;
  std::chrono::steady_clock::time_point created;
  bool claimed = false;
};

using Clock = std::function<std::chrono::steady_clock::time_point()>;

class Broker {
 public:
  static constexpr std::chrono::seconds lifetime{300};
  static constexpr std::size_t pending_limit = 64;
  static constexpr std::size_t remembered = 128;
  static constexpr std::size_t page_limit = 50;

  explicit Broker(std::vector<Secret> secrets, Clock clock = {});

  // The new request id, or "invalid_input" (a label), "storage_unavailable" (the system's random
  // source failed, so no unguessable id can be made) or "busy" (64 pending). Sweeps after the
  // label checks. Each failure's sentence is its code (`fault::fail(kind)`).
  std::expected<std::string, fault::Error> request(std::string name, Service provider, std::string purpose,
                                                   std::optional<std::string> project, std::uint32_t uid,
                                                   std::int32_t pid);
  void set_chain(std::string_view id, std::vector<std::int32_t> chain);
  Response status(std::string_view id);
  Response cancel(std::string_view id);
  // No sweep: "not_found" or "conflict".
  std::expected<void, fault::Error> deny(std::string_view id);
  // Claims a pending request of that kind for a submission; a copy of its Pending.
  std::expected<Pending, fault::Error> begin(std::string_view id, std::string_view kind);
  // Settles a claimed request; an id forgotten meanwhile is ignored.
  void finish(std::string_view id, Response reply);
  // The waiting, unclaimed requests, oldest first, with the whole seconds they have left.
  std::vector<Pending> pending();
  std::vector<Secret> list(const std::optional<std::string>& project, std::size_t limit, std::size_t offset) const;
  void revoke(std::string_view id);
  void reap();
  // Whether a sweep has expired some request since the last call: expiry happens lazily, inside
  // whichever operation sweeps next, and whoever announces changes asks here afterwards.
  bool take_expired() { return std::exchange(expired_, false); }

  std::vector<Secret>& secrets() { return secrets_; }
  const std::vector<Secret>& secrets() const { return secrets_; }

 private:
  std::chrono::steady_clock::time_point now() const;
  std::vector<Secret> secrets_;
  std::deque<std::string> order_;
  std::unordered_map<std::string, Entry> requests_;
  Clock clock_;
  bool expired_ = false;
};

// A random version-4 UUID in the lower-case hyphenated form; none when the system's random
// source fails.
std::optional<std::string> new_id();

}  // namespace state

// The application's shared object of the broker.
class State {
 public:
  explicit State(std::optional<std::vector<state::Secret>> records, state::Clock clock = {});

  std::atomic<bool> ui_ready{false};
  std::atomic<bool> broker_listening{false};
  std::atomic<int> connections{0};
  std::mutex mutex;          // the broker lock
  std::mutex write_mutex;    // taken before the broker lock by every change of the stored set
  std::optional<state::Broker> broker;  // none: no storage
  // Tests only: the build carries no keyring access group ("signing_required").
  bool unsigned_build = false;
};

// None when secrets can be used; else "signing_required" or "storage_unavailable" (not serving,
// or no broker).
std::optional<std::string> available(State& state);

}  // namespace secrets
