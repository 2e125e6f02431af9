// The secrets broker's state: the stored secrets' records and the agents' pending requests, and
// the application's shared `secrets::State` around it.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace secrets {

// True when the text is 1..max_bytes bytes with no control character.
bool valid_label(std::string_view text, std::size_t max_bytes);

// The broker socket path, `<data dir>/secrets/secrets.sock`.
std::filesystem::path socket_path();

enum class Provider { github, stripe, generic, claude, codex, cursor };
std::string_view provider_name(Provider p);
std::optional<Provider> provider_from(std::string_view name);

namespace state {

// One registry record.
struct Secret {
  std::string id;                      // a UUID
  std::string name;                    // label, at most 80 bytes
  std::optional<std::string> project;  // label, at most 240 bytes
  std::uint64_t version = 1;           // never 0
  std::optional<std::string> provider; // carried, unread
};

struct Pending {
  std::string id;
  std::string kind = "create";
  std::string name;
  Provider provider = Provider::generic;
  std::string purpose;
  std::optional<std::string> project;
  std::uint32_t caller_uid = 0, caller_pid = 0;
  std::vector<std::string> caller_chain;
  std::chrono::steady_clock::time_point created;
  enum class Status { pending, denied, fulfilled } status = Status::pending;
};

class Broker {
 public:
  static constexpr std::chrono::seconds ttl{300};
  static constexpr std::size_t max_pending = 32;

  explicit Broker(std::vector<Secret> records) : records_(std::move(records)) {}

  const std::vector<Secret>& records() const { return records_; }
  // Expires requests older than the time to live; the pending ones in queue order.
  std::vector<const Pending*> pending(std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
  // "not_found" for an unknown id, "conflict" when it is no longer pending.
  std::expected<void, std::string> deny(std::string_view id);
  // Queues a new request; its id. "rate_limited" when the queue is full.
  std::expected<std::string, std::string> request(std::string name, Provider provider,
                                                  std::optional<std::string> project, std::string purpose,
                                                  std::uint32_t uid, std::uint32_t pid);

 private:
  std::vector<Secret> records_;
  std::vector<Pending> requests_;
};

}  // namespace state

// The application's shared object of the broker.
class State {
 public:
  explicit State(std::optional<std::vector<state::Secret>> records);

  std::atomic<bool> ui_ready{false};
  std::atomic<bool> broker_listening{false};
  std::mutex mutex;
  std::optional<state::Broker> broker;  // none: no storage
};

// None when secrets can be used; else "storage_unavailable" (broker not listening, or no
// broker) or "signing_required".
std::optional<std::string> available(State& state);

struct Summary {
  std::string id, name;
  std::optional<std::string> provider, project;
};

// The page of stored secrets for the main window.
std::expected<std::vector<Summary>, std::string> secrets_list(std::string_view window, State& state,
                                                             const std::optional<std::string>& project,
                                                             std::optional<std::uint64_t> limit,
                                                             std::optional<std::uint64_t> offset);

// Queues a request as if an agent had asked and calls `changed` ("secrets-changed"); its id.
std::expected<std::string, std::string> secrets_request(std::string_view window, State& state, std::string name,
                                                        Provider provider, std::optional<std::string> project,
                                                        const std::function<void()>& changed);

}  // namespace secrets
