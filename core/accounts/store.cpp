/*
 * Builds the text of accounts.json from a Meta and reads it back, strictly. Reading goes from
 * `load` through `parse` to `entry_from` for each account, and one bad piece rejects the whole
 * text, so no caller gets a partial record. Writing goes through `meta_json` and `entry_json`,
 * then to disk in `save` or into a string in `compact`. Neither `load` nor `save` takes the lock:
 * a caller that changes the record holds the result of `lock` from before its `load` until after
 * its `save`. The agent names, alias rule and time text that entries use are made here too.
 */
#include "core/accounts/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <ostream>

#include <fmt/format.h>

#include "core/accounts/files.h"
#include "core/agents/table.h"
#include "core/fsutil/atomic.h"
#include "core/fsutil/dirs.h"
#include "core/fsutil/read.h"
#include "core/jsonio.h"
#include "core/paths.h"

namespace accounts {

namespace {

// `saved_agents` are the agents with saved logins, in the order of their ids.
constexpr bool saved_agents_have_saved_logins() {
  // `next` is the place in `saved_agents` that the next agent with saved logins must match. An
  // agent that is extra or out of order fails inside the loop; an extra element in `saved_agents`
  // leaves `next` short of the size at the end.
  std::size_t next = 0;
  for (const agents::Descriptor& agent : agents::all) {
    if (!agent.saved_logins) continue;
    if (next == saved_agents.size() || agent_of(saved_agents[next]) != agent.id) return false;
    ++next;
  }
  return next == saved_agents.size();
}
// `agent_from_str` tries only `saved_agents`, so an agent left out there would make its own
// entries unreadable. The build stops here instead.
static_assert(saved_agents_have_saved_logins());

}  // namespace

std::string_view to_string(Agent provider) { return agents::of(agent_of(provider)).wire; }

// Compares with what `to_string` gives, so the names read and the names written cannot drift
// apart.
std::expected<Agent, Error> agent_from_str(std::string_view text) {
  for (Agent provider : saved_agents)
    if (to_string(provider) == text) return provider;
  return std::unexpected(err("Unknown provider"));
}

std::ostream& operator<<(std::ostream& out, Agent provider) {
  return out << to_string(provider);
}

// The ranges are spelled out, so the locale plays no part and a non-ASCII byte matches none of
// them. "a_1" passes; "_a" and "" do not.
bool valid_alias(std::string_view text) {
  auto alnum = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  if (text.empty() || !alnum(text.front())) return false;
  return std::all_of(text.begin() + 1, text.end(),
                     [&](char c) { return alnum(c) || c == '-' || c == '_'; });
}

std::string time_text(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  // `floor` rounds towards the past, which keeps `nanos` between 0 and 999999999 for times before
  // 1970 as well. A quarter second before the epoch gives second -1 and 750000000 ns, so
  // "1969-12-31T23:59:59.75Z"; truncation towards zero would give a negative fraction.
  auto seconds = floor<std::chrono::seconds>(time);
  auto nanos = duration_cast<nanoseconds>(time - seconds).count();
  std::time_t whole = system_clock::to_time_t(seconds);
  std::tm utc{};
  gmtime_r(&whole, &utc);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", utc.tm_year + 1900,
                                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
  if (nanos != 0) {
    // Padding to nine digits keeps the leading zeros: 5 ms is 5000000 ns, "005000000", and ".005"
    // once the trailing zeros go. As `nanos` is not zero here, a digit is left to find.
    std::string fraction = fmt::format("{:09}", nanos);
    fraction.erase(fraction.find_last_not_of('0') + 1);
    out += "." + fraction;
  }
  return out + "Z";
}

std::string now() { return time_text(std::chrono::system_clock::now()); }

}  // namespace accounts

namespace accounts::store {

namespace {

using jsonio::Json;

const Error unreadable = err("accounts.json is unreadable", Error::Kind::store_unreadable);

Json entry_json(const Entry& entry) {
  Json out = Json::object();
  out["provider"] = std::string(to_string(entry.provider));
  out["alias"] = entry.alias;
  out["added_at"] = entry.added_at;
  out["source"] = entry.source;
  out["identity"] = entry.identity ? Json(*entry.identity) : Json(nullptr);
  // From here on a missing value leaves its key out, unlike `identity`. `optional` reads an absent
  // key and a null alike, so both forms come back as none.
  if (entry.tier) out["tier"] = *entry.tier;
  if (entry.native_generation) out["native_generation"] = *entry.native_generation;
  if (entry.pending_generation) out["pending_generation"] = *entry.pending_generation;
  if (entry.email) out["email"] = *entry.email;
  return out;
}

Json meta_json(const Meta& meta) {
  Json accounts = Json::array();
  for (const Entry& entry : meta.accounts) accounts.push_back(entry_json(entry));
  Json active = Json::object();
  for (const auto& [provider, alias] : meta.active) active[std::string(to_string(provider))] = alias;
  Json out = Json::object();
  out["accounts"] = std::move(accounts);
  out["active"] = std::move(active);
  return out;
}

// A required text member.
std::optional<std::string> required(const Json& object, const char* key) {
  auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// An optional text member: absent or null is none; any other non-text value is an error.
bool optional(const Json& object, const char* key, std::optional<std::string>& out) {
  // An absent or null member leaves `out` as it was, so the caller has to pass one that is still
  // empty, as `entry_from` does with its new Entry.
  auto found = object.find(key);
  if (found == object.end() || found->is_null()) return true;
  if (!found->is_string()) return false;
  out = found->get<std::string>();
  return true;
}

std::optional<Entry> entry_from(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  auto provider_text = required(value, "provider");
  if (!provider_text) return std::nullopt;
  auto provider = agent_from_str(*provider_text);
  auto alias = required(value, "alias");
  auto added_at = required(value, "added_at");
  auto source = required(value, "source");
  if (!provider || !alias || !added_at || !source) return std::nullopt;
  Entry entry{.provider = *provider, .alias = *alias, .added_at = *added_at, .source = *source};
  if (!optional(value, "identity", entry.identity) || !optional(value, "tier", entry.tier) ||
      !optional(value, "native_generation", entry.native_generation) ||
      !optional(value, "pending_generation", entry.pending_generation) ||
      !optional(value, "email", entry.email))
    return std::nullopt;
  return entry;
}

}  // namespace

// A new member of the file belongs in this key list as well as in `entry_json` and `entry_from`,
// or its repeats would go unnoticed. The agent names are listed because they are the keys inside
// "active".
std::expected<Meta, Error> parse(std::string_view text) {
  // Unknown keys are skipped, also when they repeat; a repeated known key makes the file unreadable.
  auto value = jsonio::parse_strict(
      text, {"accounts", "active", "provider", "alias", "added_at", "source", "identity", "tier",
             "native_generation", "pending_generation", "email", "claude", "codex", "cursor"});
  if (!value || !value->is_object()) return std::unexpected(unreadable);
  Meta meta;
  // "accounts" must be present, even if empty: `{}` is refused, while `{"accounts":[]}` gives an
  // empty Meta.
  auto accounts = value->find("accounts");
  if (accounts == value->end() || !accounts->is_array()) return std::unexpected(unreadable);
  for (const Json& item : *accounts) {
    auto entry = entry_from(item);
    if (!entry) return std::unexpected(unreadable);
    // Entries keep the order of the file; sorting happens in `put`.
    meta.accounts.push_back(std::move(*entry));
  }
  // "active" may be missing, which leaves no alias marked live.
  if (auto active = value->find("active"); active != value->end()) {
    if (!active->is_object()) return std::unexpected(unreadable);
    for (const auto& [key, alias] : active->items()) {
      auto provider = agent_from_str(key);
      if (!provider || !alias.is_string()) return std::unexpected(unreadable);
      meta.active[*provider] = alias.get<std::string>();
    }
  }
  return meta;
}

// `entry` is taken by value, so it may be a copy of an element of this very list, which the erase
// would otherwise destroy. The erase has to come before the `push_back`, or it would remove the
// new entry too.
void Meta::put(Entry entry) {
  std::erase_if(accounts, [&](const Entry& e) {
    return e.provider == entry.provider && e.alias == entry.alias;
  });
  accounts.push_back(std::move(entry));
  // Upper case sorts before lower case within a provider: "Zed" comes before "amy".
  std::stable_sort(accounts.begin(), accounts.end(), [](const Entry& a, const Entry& b) {
    if (a.provider != b.provider) return a.provider < b.provider;
    // std::string compares its bytes as unsigned char, which is byte order.
    return a.alias < b.alias;
  });
}

const Entry* Meta::find(Agent provider, std::string_view alias) const {
  for (const Entry& entry : accounts)
    if (entry.provider == provider && entry.alias == alias) return &entry;
  return nullptr;
}

Entry* Meta::find(Agent provider, std::string_view alias) {
  // The cast is valid because this overload runs only on a Meta that is not const.
  return const_cast<Entry*>(std::as_const(*this).find(provider, alias));
}

std::vector<Entry> Meta::of(Agent provider) const {
  std::vector<Entry> out;
  for (const Entry& entry : accounts)
    if (entry.provider == provider) out.push_back(entry);
  return out;
}

std::filesystem::path file() { return paths::data_dir() / "accounts.json"; }

std::expected<void, Error> ensure_dir() {
  std::filesystem::path dir = paths::data_dir();
  if (!fsutil::make_private_dir(dir)) return std::unexpected(err("Quillmore data dir unavailable"));
  return {};
}

std::expected<Meta, Error> load() {
  auto text = files::read(file());
  if (!text) {
    // Only a missing file counts as an empty store. If an unreadable one did too, the next `save`
    // would replace its accounts with nothing.
    if (files::not_found(text.error())) return Meta{};
    // A FIFO or a device in its place is refused at once, naming the file.
    if (fsutil::refused(text.error())) return std::unexpected(err(fsutil::describe(file(), text.error())));
    return std::unexpected(unreadable);
  }
  return parse(*text);
}

std::expected<void, Error> save(const Meta& meta) {
  std::string text;
  // The text is made before the disk is touched, so a record that cannot be written as JSON, such
  // as one with a string that is not UTF-8, leaves the folder and the old file alone.
  try {
    text = jsonio::pretty(meta_json(meta)) + "\n";
  } catch (const nlohmann::json::exception&) {
    return std::unexpected(err("accounts.json write failed"));
  }
  if (auto made = ensure_dir(); !made) return std::unexpected(made.error());
  if (!fsutil::atomic_write(file(), text, 0600))
    return std::unexpected(err("accounts.json write failed"));
  return {};
}

std::string compact(const Meta& meta) { return jsonio::compact(meta_json(meta)); }

// The lock has a file of its own because `save` replaces accounts.json: a lock on the replaced
// file would not stop a writer that opens the new one.
std::expected<fsutil::Fd, std::error_code> open_lock(const std::filesystem::path& folder) {
  return fsutil::FileLock::open(folder / "accounts.lock", 0600);
}

// The returned object is the lock itself, so the caller must keep it in scope for the whole
// change.
std::expected<fsutil::FileLock, Error> lock() {
  if (auto made = ensure_dir(); !made) return std::unexpected(made.error());
  auto file = open_lock(paths::data_dir());
  if (!file) return std::unexpected(err("Account lock unavailable"));
  auto held = fsutil::FileLock::lock(std::move(*file));
  if (held) return std::move(*held);
  if (fsutil::FileLock::busy(held.error()))
    return std::unexpected(err("Account is busy; retry shortly"));
  return std::unexpected(err("Account lock unavailable"));
}

// A missing folder, a failed open and a busy lock all look the same to the caller.
std::optional<fsutil::FileLock> try_lock(const std::filesystem::path& folder) {
  auto file = open_lock(folder);
  if (!file) return std::nullopt;
  auto held = fsutil::FileLock::try_lock(std::move(*file));
  if (!held) return std::nullopt;
  return std::move(*held);
}

}  // namespace accounts::store
