#include "secrets/state.h"

#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "paths.h"

namespace secrets {

namespace {

std::string new_uuid() {
  unsigned char b[16];
  if (::getentropy(b, sizeof b) != 0) {
    for (auto& c : b) c = static_cast<unsigned char>(std::rand());
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  char out[37];
  std::snprintf(out, sizeof out, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return out;
}

}  // namespace

bool valid_label(std::string_view text, std::size_t max_bytes) {
  if (text.empty() || text.size() > max_bytes) return false;
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f) return false;
  return true;
}

std::filesystem::path socket_path() { return paths::data_dir() / "secrets" / "secrets.sock"; }

std::string_view provider_name(Provider p) {
  switch (p) {
    case Provider::github: return "github";
    case Provider::stripe: return "stripe";
    case Provider::generic: return "generic";
    case Provider::claude: return "claude";
    case Provider::codex: return "codex";
    case Provider::cursor: return "cursor";
  }
  return "generic";
}

std::optional<Provider> provider_from(std::string_view name) {
  for (auto p : {Provider::github, Provider::stripe, Provider::generic, Provider::claude, Provider::codex,
                 Provider::cursor})
    if (provider_name(p) == name) return p;
  return std::nullopt;
}

namespace state {

std::vector<const Pending*> Broker::pending(std::chrono::steady_clock::time_point now) {
  std::vector<const Pending*> out;
  for (auto& r : requests_) {
    if (r.status == Pending::Status::pending && now - r.created >= ttl) r.status = Pending::Status::denied;
  }
  // Settled requests are kept for a while so that a late answer to one reads as a conflict
  // rather than an unknown id.
  std::erase_if(requests_, [&](const Pending& r) { return r.status != Pending::Status::pending && now - r.created >= 2 * ttl; });
  for (const auto& r : requests_)
    if (r.status == Pending::Status::pending) out.push_back(&r);
  return out;
}

std::expected<void, std::string> Broker::deny(std::string_view id) {
  for (auto& r : requests_) {
    if (r.id != id) continue;
    if (r.status != Pending::Status::pending) return std::unexpected(std::string("conflict"));
    r.status = Pending::Status::denied;
    return {};
  }
  return std::unexpected(std::string("not_found"));
}

std::expected<std::string, std::string> Broker::request(std::string name, Provider provider,
                                                        std::optional<std::string> project, std::string purpose,
                                                        std::uint32_t uid, std::uint32_t pid) {
  if (pending().size() >= max_pending) return std::unexpected(std::string("rate_limited"));
  Pending p;
  p.id = new_uuid();
  p.name = std::move(name);
  p.provider = provider;
  p.project = std::move(project);
  p.purpose = std::move(purpose);
  p.caller_uid = uid;
  p.caller_pid = pid;
  p.created = std::chrono::steady_clock::now();
  requests_.push_back(std::move(p));
  return requests_.back().id;
}

}  // namespace state

State::State(std::optional<std::vector<state::Secret>> records) {
  if (records) broker.emplace(std::move(*records));
}

std::optional<std::string> available(State& state) {
  if (!state.broker_listening.load(std::memory_order_acquire)) return std::string("storage_unavailable");
  // The application's signing entitlements always hold here: there is no code-signing gate on
  // this system, so "signing_required" never arises.
  std::lock_guard lock(state.mutex);
  if (!state.broker) return std::string("storage_unavailable");
  return std::nullopt;
}

std::expected<std::vector<Summary>, std::string> secrets_list(std::string_view window, State& state,
                                                             const std::optional<std::string>& project,
                                                             std::optional<std::uint64_t> limit,
                                                             std::optional<std::uint64_t> offset) {
  if (window != "main") return std::unexpected(std::string("forbidden"));
  if (auto code = available(state)) return std::unexpected(*code);
  if (project && !valid_label(*project, 240)) return std::unexpected(std::string("invalid_input"));
  std::uint64_t take = std::min<std::uint64_t>(limit.value_or(20), 50);
  std::uint64_t skip = std::min<std::uint64_t>(offset.value_or(0), 200);
  std::lock_guard lock(state.mutex);
  if (!state.broker) return std::unexpected(std::string("storage_unavailable"));
  std::vector<Summary> out;
  std::uint64_t seen = 0;
  for (const auto& s : state.broker->records()) {
    if (project && s.project != project) continue;
    if (seen++ < skip) continue;
    if (out.size() >= take) break;
    out.push_back({s.id, s.name, s.provider, s.project});
  }
  return out;
}

std::expected<std::string, std::string> secrets_request(std::string_view window, State& state, std::string name,
                                                        Provider provider, std::optional<std::string> project,
                                                        const std::function<void()>& changed) {
  if (window != "main") return std::unexpected(std::string("forbidden"));
  if (auto code = available(state)) return std::unexpected(*code);
  std::expected<std::string, std::string> id;
  {
    std::lock_guard lock(state.mutex);
    if (!state.ui_ready.load()) return std::unexpected(std::string("ui_unavailable"));
    if (!state.broker) return std::unexpected(std::string("storage_unavailable"));
    if (!valid_label(name, 80) || (project && !valid_label(*project, 240)))
      return std::unexpected(std::string("invalid_input"));
    id = state.broker->request(std::move(name), provider, std::move(project), "Added from Secrets", ::geteuid(),
                               static_cast<std::uint32_t>(::getpid()));
  }
  if (id && changed) changed();
  return id;
}

}  // namespace secrets
