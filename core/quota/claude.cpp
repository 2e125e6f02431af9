#include "core/quota/claude.h"

#include "core/accounts/native_claude.h"
#include "core/accounts/store.h"
#include "core/jsonio.h"
#include "core/quota/claude_direct_json.h"
#include "core/quota/files.h"
#include "core/quota/model_json.h"
#include "core/saturating.h"

namespace quota::claude {

namespace {

using jsonio::Json;

constexpr const char* TAP_DIR = "claude-tap";
constexpr std::size_t MAX_READING = 1u << 20;

std::filesystem::path default_file(const std::filesystem::path& data_dir) {
  return data_dir / TAP_DIR / "default.json";
}

std::filesystem::path profile_file(const std::filesystem::path& data_dir, const std::string& alias) {
  return data_dir / TAP_DIR / "profiles" / (alias + ".json");
}

std::filesystem::path bindings_file(const std::filesystem::path& data_dir) {
  return data_dir / TAP_DIR / "bindings.json";
}

Json reading_json(const Reading& r) {
  Json j = Json::object();
  j["updated_at"] = r.updated_at;
  j["session_id"] = r.session_id ? Json(*r.session_id) : Json(nullptr);
  j["generation"] = r.generation ? Json(*r.generation) : Json(nullptr);
  j["windows"] = r.windows;
  Json observed = Json::object();
  for (const auto& [label, at] : r.observed) observed[label] = at;
  j["observed"] = std::move(observed);
  return j;
}

std::optional<Reading> load_reading(const std::filesystem::path& file) {
  auto text = files::read(file, MAX_READING);
  if (!text) return std::nullopt;
  auto j = jsonio::parse_strict(*text);
  if (!j || !j->is_object()) return std::nullopt;
  try {
    Reading r;
    r.updated_at = j->at("updated_at").get<std::int64_t>();
    if (const Json& s = j->at("session_id"); s.is_string()) r.session_id = s.get<std::string>();
    if (auto g = j->find("generation"); g != j->end() && g->is_string()) r.generation = g->get<std::string>();
    for (const Json& w : j->at("windows")) r.windows.push_back(w.get<Win>());
    for (const auto& [label, at] : j->at("observed").items()) r.observed[label] = at.get<std::int64_t>();
    return r;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Whether `kept` says the same as the saved `old`: the same windows, session and generation,
// with times no further ahead than a refresh needs. Claude Code runs the tap on every status-line
// refresh and nearly all of them carry the reading already saved; skipping those spares the
// durable write, and the saved times stay well within what readers take as current.
bool same_reading(const Reading& old, const Reading& kept) {
  return old.windows == kept.windows && old.session_id == kept.session_id && old.generation == kept.generation &&
         saturating::minus(kept.updated_at, old.updated_at) < REFRESH_SECS;
}

// Folds `incoming` into the reading kept at `file` (replacing one of another generation).
std::expected<void, std::string> record(const std::filesystem::path& file, const Reading& incoming) {
  Reading kept = incoming;
  auto old = load_reading(file);
  if (old && old->generation == incoming.generation) {
    kept = *old;
    // Times more than a refresh after this reading's were written while the clock ran ahead:
    // they say nothing of when the saved figures were taken, and this reading is newer than any
    // of them. Taken at their word they would outweigh every reading until the clock caught up.
    // Two status lines a moment apart, saved out of turn, still keep the later one.
    const std::int64_t ahead = incoming.updated_at + REFRESH_SECS;
    bool from_ahead = forget_observed_after(kept.observed, ahead) > 0;
    if (kept.updated_at > ahead) {
      kept.updated_at = incoming.updated_at;
      from_ahead = true;
    }
    merge_windows(kept.windows, kept.observed, incoming.windows, incoming.updated_at, &incoming.observed);
    if (incoming.updated_at >= kept.updated_at) {
      kept.updated_at = incoming.updated_at;
      kept.session_id = incoming.session_id;
    }
    if (!from_ahead && same_reading(*old, kept)) return {};
  }
  return files::write_private(file, jsonio::compact(reading_json(kept)));
}

struct Binding {
  std::string alias;
  std::string generation;
  std::string acct;
};

// The sessions bound so far: none when the file is not there; an error when it is there but
// cannot be read as bindings, so that a bind never rewrites it without the sessions it holds.
// One binding takes about 150 bytes: the bound lets the file hold some hundred thousand.
constexpr std::size_t MAX_BINDINGS = 16u << 20;
std::expected<std::map<std::string, Binding>, std::string> load_bindings(const std::filesystem::path& data_dir) {
  std::map<std::string, Binding> out;
  const auto file = bindings_file(data_dir);
  const std::string unreadable = "Claude session bindings cannot be read: " + file.string();
  auto text = files::read(file, MAX_BINDINGS);
  if (!text) {
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::symlink_status(file, ec))) return out;
    return std::unexpected(unreadable);
  }
  auto j = jsonio::parse_strict(*text);
  if (!j || !j->is_object() || !j->contains("sessions") || !(*j)["sessions"].is_object())
    return std::unexpected(unreadable);
  for (const auto& [session, b] : (*j)["sessions"].items()) {
    try {
      out[session] = Binding{b.at("alias").get<std::string>(), b.at("generation").get<std::string>(),
                             b.at("acct").get<std::string>()};
    } catch (const std::exception&) {
    }
  }
  return out;
}

}  // namespace

std::optional<Reading> parse_status_line(std::string_view input, std::int64_t now) {
  auto doc = jsonio::parse(input);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto limits = doc->find("rate_limits");
  if (limits == doc->end() || !limits->is_object()) return std::nullopt;
  auto wins = claude_direct::windows(*limits);
  if (!wins) return std::nullopt;
  Reading r;
  r.windows = std::move(*wins);
  for (const Win& w : r.windows) r.observed[w.label] = now;
  r.updated_at = now;
  if (auto s = doc->find("session_id"); s != doc->end() && s->is_string() && !s->get<std::string>().empty())
    r.session_id = s->get<std::string>();
  return r;
}

std::expected<void, std::string> tap(const std::filesystem::path& data_dir, std::string_view input,
                                     std::int64_t now) {
  auto reading = parse_status_line(input, now);
  if (!reading) return {};
  return record(default_file(data_dir), *reading);
}

std::expected<void, std::string> tap_profile(const std::filesystem::path& data_dir, const std::string& profile,
                                             const std::string& generation, std::string_view input,
                                             std::int64_t now) {
  // The alias names a file: only aliases of the account store's form are accepted.
  if (!accounts::valid_alias(profile)) return std::unexpected(std::string("Invalid account name"));
  if (!accounts::native_claude::valid_generation(generation))
    return std::unexpected(std::string("Invalid Claude profile generation"));
  auto reading = parse_status_line(input, now);
  if (!reading) return {};
  reading->generation = generation;
  return record(profile_file(data_dir, profile), *reading);
}

std::expected<void, std::string> tap_default(const std::filesystem::path& data_dir, const std::string& home,
                                             std::string_view input, std::int64_t now) {
  if (home.empty()) return {};
  auto reading = parse_status_line(input, now);
  if (!reading || !reading->session_id) return {};
  auto bindings = load_bindings(data_dir);
  if (!bindings) return {};
  auto bound = bindings->find(*reading->session_id);
  if (bound == bindings->end()) return {};
  // The session's readings count for the profile only while nothing else could be answering:
  // no override of the login, the profile still selected at the bound generation, and the
  // default login still that profile's account.
  if (accounts::native_claude::has_auth_override_env()) return {};
  auto selected = accounts::native_claude::selected();
  if (!selected || !*selected || (*selected)->alias != bound->second.alias ||
      (*selected)->generation != bound->second.generation)
    return {};
  auto matches = accounts::native_claude::default_matches_selected(home);
  if (!matches || !*matches) return {};
  reading->generation = bound->second.generation;
  return record(profile_file(data_dir, bound->second.alias), *reading);
}

std::expected<std::string, std::string> bind_default(const std::filesystem::path& data_dir, const std::string& home,
                                                     const std::string& claude_cmd, std::int64_t now) {
  const std::string unavailable = "Selected Claude profile unavailable";
  const std::string override_text = "Default Claude environment has an authentication override";
  auto selected = accounts::native_claude::selected();
  if (!selected || !*selected) return std::unexpected(unavailable);
  auto committed = accounts::native_claude::committed((*selected)->alias);
  if (!committed || !*committed) return std::unexpected(unavailable);

  auto reading = load_reading(default_file(data_dir));
  if (!reading) return std::unexpected(std::string("No default Claude usage reading yet"));
  if (!reading->session_id) return std::unexpected(std::string("Default Claude reading has no session ID"));
  if (saturating::minus(now, reading->updated_at) > BIND_MAX_AGE_SECS)
    return std::unexpected(std::string("Default Claude usage reading is stale"));

  if (accounts::native_claude::has_auth_override_env()) return std::unexpected(override_text);
  if (home.empty())
    return std::unexpected(
        std::string("Legacy status-line session has no verified binding; direct Claude limits do not need it"));
  if (!accounts::native_claude::auth_settings_safe(std::filesystem::path(home) / ".claude"))
    return std::unexpected(override_text);
  auto verified = accounts::native_claude::verify_default_with_status(claude_cmd, home);
  if (!verified) {
    const std::string& why = verified.error().message();
    if (why == "Select a Claude profile first" || why == "Claude profile unavailable") return std::unexpected(unavailable);
    if (why.starts_with("Default Claude"))
      return std::unexpected(
          std::string("Legacy status-line session has no verified binding; direct Claude limits do not need it"));
    return std::unexpected(why);
  }
  if (verified->alias != (*selected)->alias || verified->generation != (*committed)->generation)
    return std::unexpected(unavailable);

  auto lock = accounts::store::try_lock(data_dir);
  if (!lock) return std::unexpected(std::string("Account store is busy; retry"));
  auto bindings = load_bindings(data_dir);
  if (!bindings) return std::unexpected(bindings.error());
  const std::string& session = *reading->session_id;
  if (auto it = bindings->find(session); it != bindings->end() && it->second.acct != (*committed)->acct)
    return std::unexpected(std::string("Claude session is already bound to another account"));
  (*bindings)[session] = Binding{verified->alias, verified->generation, (*committed)->acct};

  Json sessions = Json::object();
  for (const auto& [id, b] : *bindings)
    jsonio::append_member(sessions, id, Json{{"alias", b.alias}, {"generation", b.generation}, {"acct", b.acct}});
  Json doc = {{"sessions", std::move(sessions)}};
  if (auto written = files::write_private(bindings_file(data_dir), jsonio::compact(doc)); !written)
    return std::unexpected(written.error());
  return verified->alias;
}

std::optional<Reading> read_live(const std::filesystem::path& data_dir, const std::filesystem::path& /*home*/,
                                 const std::string& alias) {
  if (!accounts::valid_alias(alias)) return std::nullopt;
  auto reading = load_reading(profile_file(data_dir, alias));
  if (!reading || !reading->generation) return std::nullopt;
  auto committed = accounts::native_claude::committed(alias);
  if (!committed || !*committed || (*committed)->generation != *reading->generation) return std::nullopt;
  return reading;
}

}  // namespace quota::claude
