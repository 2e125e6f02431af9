/*
 * Keeps the agents' requests and the stored secrets' records in memory, beside the text checks and
 * name tables that the wire format shares. A request starts as "pending" in `request`; `begin`
 * claims it and `finish` settles it, or it ends through `cancel`, `deny` or the expiry in `reap`.
 * `requests_` holds the entries and `order_` their ids by arrival, so the two must change
 * together. Time passes for a request only when some operation sweeps. `Broker` takes no lock
 * itself; `available` shows `State::mutex` guarding it.
 */
#include "core/secrets/state.h"

#include <algorithm>

#include "core/codec.h"
#include "core/paths.h"

namespace secrets {

namespace {

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool hyphenated(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < 36; ++i) {
    // The dashes of the 8-4-4-4-12 form: 8, then 8+1+4 = 13, then 18 and 23. The other positions
    // must be hex digits.
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : !is_hex(s[i])) return false;
  }
  return true;
}

// Decodes one UTF-8 scalar value at `i`; false on a malformed sequence.
bool next_scalar(std::string_view s, std::size_t& i, std::uint32_t& cp) {
  auto b = static_cast<unsigned char>(s[i]);
  // The lead byte's top bits give the length: 0xC3 >> 5 is 6, so two bytes; 0xE2 >> 4 is 14, so
  // three. A stray continuation byte such as 0x80 gives 0 and fails.
  int len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
  if (len == 0 || i + len > s.size()) return false;
  cp = len == 1 ? b : len == 2 ? (b & 0x1f) : len == 3 ? (b & 0x0f) : (b & 0x07);
  for (int k = 1; k < len; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xc0) != 0x80) return false;
    cp = (cp << 6) | (c & 0x3f);
  }
  // The smallest value each length may carry, indexed by length. It refuses overlong forms: C0 80
  // decodes to 0, below 0x80. Surrogates and values past U+10FFFF fail as well.
  static constexpr std::uint32_t min[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < min[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
  // `i` moves only on success, so callers must stop at the first false or they would loop on the
  // same byte.
  i += len;
  return true;
}

}  // namespace

bool valid_label(std::string_view text, std::size_t max_bytes) {
  if (text.empty() || text.size() > max_bytes) return false;
  for (std::size_t i = 0; i < text.size();) {
    std::uint32_t cp = 0;
    if (!next_scalar(text, i, cp)) return false;
    // Tested on the decoded value, not on bytes: U+00C0 is C3 80, and its second byte alone would
    // look like a control character.
    if (cp <= 0x1f || (cp >= 0x7f && cp <= 0x9f)) return false;
  }
  return true;
}

// Unlike `valid_label`, accepts empty text and control characters.
bool valid_utf8(std::string_view text) {
  std::uint32_t cp = 0;
  for (std::size_t i = 0; i < text.size();)
    if (!next_scalar(text, i, cp)) return false;
  return true;
}

bool valid_id(std::string_view s) {
  if (s.size() == 32) return std::all_of(s.begin(), s.end(), is_hex);
  // The length picks the form: 38 is 36 plus two braces, 45 is 36 plus the nine bytes of the
  // prefix. Whatever matches neither falls to `hyphenated`, which refuses a length other than 36.
  if (s.size() == 38 && s.front() == '{' && s.back() == '}') return hyphenated(s.substr(1, 36));
  if (s.size() == 45 && s.starts_with("urn:uuid:")) return hyphenated(s.substr(9));
  return hyphenated(s);
}

std::filesystem::path socket_path() { return paths::data_dir() / "secrets" / "secrets.sock"; }

std::string_view service_name(Service p) {
  switch (p) {
    case Service::github: return "github";
    case Service::stripe: return "stripe";
    case Service::generic: return "generic";
  }
  return "generic";
}

std::optional<Service> service_from(std::string_view name) {
  for (auto p : {Service::github, Service::stripe, Service::generic})
    if (service_name(p) == name) return p;
  return std::nullopt;
}

std::string_view operation_name(Operation o) {
  return o == Operation::github_user ? "github_user" : "stripe_balance";
}

std::optional<Operation> operation_from(std::string_view name) {
  for (auto o : {Operation::github_user, Operation::stripe_balance})
    if (operation_name(o) == name) return o;
  return std::nullopt;
}

bool operation_fits(Operation o, Service p) {
  return (o == Operation::github_user && p == Service::github) ||
         (o == Operation::stripe_balance && p == Service::stripe);
}

namespace state {

std::optional<std::string> new_id() {
  auto id = codec::random_uuid();
  if (!id) return std::nullopt;
  return codec::format_uuid(*id);
}

Broker::Broker(std::vector<Secret> secrets, Clock clock) : secrets_(std::move(secrets)), clock_(std::move(clock)) {}

std::chrono::steady_clock::time_point Broker::now() const {
  // An empty clock means the real one; tests pass their own.
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

void Broker::reap() {
  const auto t = now();
  for (auto& [id, e] : requests_) {
    // A claimed request is being submitted and must not expire under `begin`'s caller, so the
    // sweep passes it by until `finish`.
    if (e.response.status != "pending" || e.claimed) continue;
    // The cast drops the fraction: at 299.9 seconds the age counts as 299 and the request stays;
    // at 300 it expires.
    if (std::chrono::duration_cast<std::chrono::seconds>(t - e.created) >= lifetime) {
      e.response = Response::code("expired");
      expired_ = true;
    }
  }
  while (order_.size() > remembered) {
    // Forgets the oldest ids beyond 128, whatever their status. The map entry goes first because
    // the key is read from the front of `order_`.
    requests_.erase(order_.front());
    order_.pop_front();
  }
}

std::expected<std::string, fault::Error> Broker::request(std::string name, Service provider, std::string purpose,
                                                         std::optional<std::string> project, std::uint32_t uid,
                                                         std::int32_t pid) {
  // The limits count bytes, not characters. A missing project is fine, but one that is present and
  // empty fails.
  if (!valid_label(name, 80) || !valid_label(purpose, 160) || (project && !valid_label(*project, 240)))
    return fault::fail(fault::Kind::invalid_input);
  // Without randomness no id can be trusted to be unguessable: the request is not registered.
  auto id = new_id();
  if (!id) return fault::fail(fault::Kind::storage_unavailable);
  // The caller chain starts empty and `set_chain` fills it later. The 300 stored here stays as it
  // is; `pending` works out the real remainder in its copies.
  Pending p{*id, "save", std::move(name), provider, std::move(purpose), std::move(project), uid, pid, {}, 300};
  reap();
  // Counted after the sweep, so overdue requests give up their places first. Claimed ones still
  // read "pending" and count: with 63 a new request fits, with 64 it is "busy".
  auto waiting = std::count_if(requests_.begin(), requests_.end(),
                               [](const auto& kv) { return kv.second.response.status == "pending"; });
  if (static_cast<std::size_t>(waiting) >= pending_limit) return fault::fail(fault::Kind::busy);
  order_.push_back(*id);
  requests_[*id] = Entry{Response::code("pending"), std::move(p), now(), false};
  return *id;
}

void Broker::set_chain(std::string_view id, std::vector<std::int32_t> chain) {
  if (auto it = requests_.find(std::string(id)); it != requests_.end()) it->second.pending.caller_chain = std::move(chain);
}

Response Broker::status(std::string_view id) {
  reap();
  if (!valid_id(id)) return Response::code("invalid_input");
  auto it = requests_.find(std::string(id));
  if (it == requests_.end()) return Response::code("not_found");
  // Only the status, id and result are passed on. A claimed request still shows as "pending" here.
  Response r = Response::code(it->second.response.status);
  r.request_id = it->first;
  r.result = it->second.response.result;
  return r;
}

Response Broker::cancel(std::string_view id) {
  reap();
  auto it = requests_.find(std::string(id));
  if (it == requests_.end()) return Response::code("not_found");
  // A claimed request can't be withdrawn while its submission runs. A second cancel also ends
  // here, since the status is then "cancelled".
  if (it->second.response.status != "pending" || it->second.claimed) return Response::code("conflict");
  it->second.response = Response::code("cancelled");
  Response r = Response::code("cancelled");
  r.request_id = it->first;
  return r;
}

std::expected<void, fault::Error> Broker::deny(std::string_view id) {
  auto it = requests_.find(std::string(id));
  if (it == requests_.end()) return fault::fail(fault::Kind::not_found);
  if (it->second.response.status != "pending" || it->second.claimed) return fault::fail(fault::Kind::conflict);
  it->second.response = Response::code("denied");
  return {};
}

std::expected<Pending, fault::Error> Broker::begin(std::string_view id, std::string_view kind) {
  reap();
  auto it = requests_.find(std::string(id));
  if (it == requests_.end()) return fault::fail(fault::Kind::not_found);
  auto& e = it->second;
  if (e.pending.kind != kind || e.response.status != "pending" || e.claimed) return fault::fail(fault::Kind::conflict);
  // The status stays "pending"; this flag is what blocks a second `begin`, `cancel`, `deny` and
  // expiry until `finish` clears it.
  e.claimed = true;
  return e.pending;
}

void Broker::finish(std::string_view id, Response reply) {
  auto it = requests_.find(std::string(id));
  if (it == requests_.end()) return;
  // The claim is not checked. A reply whose status is "pending" puts the request back among the
  // waiting ones with its original creation time, so its 300 seconds are not renewed.
  it->second.response = std::move(reply);
  it->second.claimed = false;
}

std::vector<Pending> Broker::pending() {
  reap();
  const auto t = now();
  std::vector<Pending> out;
  // Walks `order_` because the map has no order of its own.
  for (const auto& id : order_) {
    auto it = requests_.find(id);
    if (it == requests_.end() || it->second.response.status != "pending" || it->second.claimed) continue;
    Pending p = it->second.pending;
    auto left = std::chrono::steady_clock::duration(lifetime) - (t - it->second.created);
    // The clock was read again after the sweep, so the remainder may have reached zero; without
    // the clamp a negative count would wrap to a huge unsigned number. A request 12.4 seconds old
    // has 287.6 left and shows 287.
    p.expires_in = left <= left.zero() ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(left).count());
    out.push_back(std::move(p));
  }
  return out;
}

std::vector<Secret> Broker::list(const std::optional<std::string>& project, std::size_t limit,
                                 std::size_t offset) const {
  std::vector<Secret> out;
  const std::size_t take = std::min(limit, page_limit);
  std::size_t seen = 0;
  for (const auto& s : secrets_) {
    // A record without a project passes every filter; only a different project excludes it.
    if (project && s.project && *s.project != *project) continue;
    // The offset counts matching records, not positions in `secrets_`, so pages under one filter
    // join up: offset 50 starts at the 51st match.
    if (seen++ < offset) continue;
    if (out.size() >= take) break;
    out.push_back(s);
  }
  return out;
}

void Broker::revoke(std::string_view id) {
  std::erase_if(secrets_, [&](const Secret& s) { return s.id == id; });
}

}  // namespace state

State::State(std::optional<std::vector<state::Secret>> records, state::Clock clock) {
  // Without records no broker is made, which `available` reports as "storage_unavailable"; an
  // empty list still makes one.
  if (records) broker.emplace(std::move(*records), std::move(clock));
}

std::optional<std::string> available(State& state) {
  if (state.unsigned_build) return std::string("signing_required");
  if (!state.broker_listening.load(std::memory_order_acquire)) return std::string("storage_unavailable");
  // The mutex is not recursive, so the caller must not hold it already. The answer describes this
  // moment only, as the lock is released on return.
  std::lock_guard lock(state.mutex);
  if (!state.broker) return std::string("storage_unavailable");
  return std::nullopt;
}

}  // namespace secrets
