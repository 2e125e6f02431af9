/*
 * Derives account fingerprints from the agents' login documents and matches them against a log of
 * earlier sightings. A provider's ids are joined into a key, which `acct` hashes; the log is
 * parsed into lines and folded into a map from saved alias to fingerprint. `annotate` compares the
 * live fingerprint with that map, settles the active marks and fingerprints of the rows, and
 * appends a line when the sighting differs from the last one.
 */
#include "core/accounts/identity.h"

#include <algorithm>
#include <chrono>

#include <sys/stat.h>
#include <unistd.h>

#include "core/accounts/codex.h"
#include "core/accounts/cursor.h"
#include "core/accounts/files.h"
#include "core/accounts/identity_json.h"
#include "core/accounts/keychain.h"
#include "core/accounts/live.h"
#include "core/codec.h"
#include "core/fsutil/append.h"
#include "core/fsutil/read.h"
#include "core/fsutil/stamp.h"
#include "core/paths.h"
#include "core/text.h"

namespace accounts::identity {

namespace {

constexpr std::string_view OPENAI_AUTH_CLAIM = "https://api.openai.com/auth";

// The claims of a JSON Web Token: its second "."-separated segment, base64url-decoded and
// parsed. Nothing is verified.
std::optional<jsonio::Json> token_claims(std::string_view token) {
  // For "h.p.s" the rest is "p.s" and the segment "p"; with a single dot, as in "h.p", everything
  // after it is taken.
  auto dot = token.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  auto rest = token.substr(dot + 1);
  auto segment = rest.substr(0, rest.find('.'));
  auto bytes = cursor::base64url(segment);
  if (!bytes) return std::nullopt;
  auto claims = jsonio::parse(*bytes);
  if (!claims) return std::nullopt;
  return std::move(*claims);
}

}  // namespace

std::optional<Line> parse_line(std::string_view text) {
  auto value =
      jsonio::parse_strict(text, {"at_ms", "provider", "acct", "alias", "source", "from_alias", "by", "via"});
  if (!value) return std::nullopt;
  auto line = jsonio::record::read<Line>(*value);
  if (!line) return std::nullopt;
  return std::move(*line);
}

namespace {

std::vector<Line> parse_log(std::string_view text) {
  std::vector<Line> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    std::string_view raw = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (raw.ends_with('\r')) raw.remove_suffix(1);
    if (auto line = parse_line(raw)) lines.push_back(std::move(*line));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return lines;
}

std::filesystem::path log_path() { return paths::data_dir() / "identity-log.jsonl"; }

// The log's bytes, or, once it has grown past `files::STATE_CAP`, its last lines that fit in that
// many bytes: memory stays bounded, and the newest lines, which name the live logins and which
// the listing checks before it logs an observation, are always read.
std::expected<std::string, std::error_code> read_newest(const std::filesystem::path& path) {
  auto file = fsutil::open_regular(path);
  if (!file) return std::unexpected(file.error());
  struct stat st {};
  if (::fstat(file->get(), &st) != 0) return std::unexpected(fsutil::last_error());
  const auto size = static_cast<std::size_t>(st.st_size);
  // From one byte before the part kept, so that a line starting right at it is seen whole.
  const std::size_t start = size > files::STATE_CAP ? size - files::STATE_CAP - 1 : 0;
  if (start > 0 && ::lseek(file->get(), static_cast<off_t>(start), SEEK_SET) < 0)
    return std::unexpected(fsutil::last_error());
  auto read = fsutil::read_to_end(file->get(), files::STATE_CAP);
  if (!read) return std::unexpected(read.error());
  std::string bytes = std::move(*read);
  // Drops everything through the first line feed, which ends either a line cut by the seek or the
  // line before a whole one: "xx\nA\n" and "\nA\n" both leave "A\n". Without a line feed nothing
  // is left.
  if (start > 0) {
    auto newline = bytes.find('\n');
    bytes.erase(0, newline == std::string::npos ? bytes.size() : newline + 1);
  }
  return bytes;
}

}  // namespace

std::string acct(Agent provider, std::string_view key) { return acct(to_string(provider), key); }

std::string acct(std::string_view provider, std::string_view key) {
  // The provider is hashed with the key, so equal ids at two providers give different
  // fingerprints. Logged fingerprints match later ones only while this text keeps its form.
  std::string input = "quillmore-acct-v1:";
  input += provider;
  input += ':';
  input += key;
  // The first 8 bytes of the digest, as 16 hexadecimal digits.
  return "a1:" + codec::hex(codec::sha256(input).substr(0, 8));
}

std::optional<std::string> text(const jsonio::Json& value, std::string_view pointer) {
  const jsonio::Json* found = nullptr;
  try {
    jsonio::Json::json_pointer ptr{std::string(pointer)};
    if (!value.contains(ptr)) return std::nullopt;
    found = &value.at(ptr);
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  if (found->is_string()) {
    const auto& s = found->get_ref<const std::string&>();
    if (s.empty()) return std::nullopt;
    return s;
  }
  // Unsigned numbers come first, since one above the signed 64-bit range could turn negative in
  // the next test. 42 gives "42" and -1 gives none.
  if (found->is_number_unsigned()) return std::to_string(found->get<uint64_t>());
  if (found->is_number_integer() && found->get<int64_t>() >= 0) return std::to_string(found->get<int64_t>());
  return std::nullopt;
}

std::optional<std::string> codex_key(const jsonio::Json& auth) {
  auto account = text(auth, "/tokens/account_id");
  if (!account) return std::nullopt;
  const jsonio::Json* token = nullptr;
  if (auth.is_object()) {
    auto tokens = auth.find("tokens");
    if (tokens != auth.end() && tokens->is_object()) {
      auto it = tokens->find("id_token");
      if (it != tokens->end()) token = &*it;
    }
  }
  if (token == nullptr || !token->is_string()) return std::nullopt;
  // Stays empty also when the token cannot be decoded, so account "A" then has the key "A:" rather
  // than none.
  std::string user;
  if (auto claims = token_claims(token->get_ref<const std::string&>())) {
    std::optional<std::string> found;
    if (claims->is_object()) {
      // Looked up as a plain member, because the slashes in this claim's name would split it into
      // several steps in a JSON pointer.
      auto ns = claims->find(std::string(OPENAI_AUTH_CLAIM));
      if (ns != claims->end()) found = text(*ns, "/chatgpt_user_id");
    }
    if (!found) found = text(*claims, "/chatgpt_user_id");
    if (found) user = *found;
  }
  return *account + ":" + user;
}

std::optional<std::string> codex_auth_acct(const jsonio::Json& auth) {
  auto key = codex_key(auth);
  if (!key) return std::nullopt;
  return acct(Agent::codex, *key);
}

std::optional<std::string> live(Agent provider, const std::filesystem::path& home) {
  switch (provider) {
    case Agent::claude: {
      auto file = files::read_json(home / ".claude.json", files::CLAUDE_CONFIG_CAP);
      if (!file || !file->is_object()) return std::nullopt;
      auto account = file->find("oauthAccount");
      if (account == file->end()) return std::nullopt;
      auto uuid = text(*account, "/accountUuid");
      if (!uuid) return std::nullopt;
      // The colon is written even without an organization, so ids "U" and "O" give "U:O", and "U"
      // alone gives "U:".
      return acct(provider, *uuid + ":" + text(*account, "/organizationUuid").value_or(""));
    }
    case Agent::codex: {
      auto file = files::read_json(home / ".codex/auth.json", files::CLAUDE_CONFIG_CAP);
      if (!file) return std::nullopt;
      return codex_auth_acct(*file);
    }
    case Agent::cursor: {
      auto file = files::read_json(home / ".cursor/cli-config.json", files::CLAUDE_CONFIG_CAP);
      if (!file) return std::nullopt;
      auto user = text(*file, "/authInfo/userId");
      if (!user) return std::nullopt;
      return acct(provider, *user);
    }
  }
  return std::nullopt;
}

int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

Line observed(Agent provider, std::string acct, std::optional<std::string> alias) {
  Line line;
  line.at_ms = now_ms();
  line.provider = provider;
  line.acct = std::move(acct);
  line.alias = std::move(alias);
  line.source = "observed";
  return line;
}

std::expected<void, std::string> append(const Line& line) {
  if (auto dir = store::ensure_dir(); !dir) return std::unexpected(dir.error().message());
  // JSON escapes line feeds inside strings, so the one added here ends the record and does not
  // split it.
  std::string bytes = jsonio::compact(jsonio::record::write(line)) + "\n";
  if (auto added = fsutil::append_line(log_path(), bytes, 0600); !added)
    return std::unexpected(added.error().message());
  return {};
}

std::vector<Line> read_log() {
  static fsutil::StampSlot<std::vector<Line>> CACHE;
  return CACHE.get(
      log_path(),
      [](const std::filesystem::path& path) {
        auto bytes = read_newest(path);
        if (!bytes || !text::valid_utf8(*bytes)) return std::vector<Line>{};
        return parse_log(*bytes);
      },
      [] { return std::vector<Line>{}; });
}

Known known(const std::vector<Line>& lines) {
  Known out;
  for (const auto& line : lines) {
    // A later line replaces an earlier one for the same pair: "work" logged as X and then as Y
    // maps to Y. Lines lacking an alias or a fingerprint leave the entry alone.
    if (line.alias && line.acct) out[{line.provider, *line.alias}] = *line.acct;
  }
  return out;
}

std::optional<std::string> known_acct(const Known& known, Agent provider, std::string_view alias) {
  auto it = known.find({provider, std::string(alias)});
  if (it == known.end()) return std::nullopt;
  return it->second;
}

void annotate(std::vector<Account>& rows, const std::filesystem::path& home, bool active_verified) {
  const auto lines = read_log();
  const auto map = known(lines);
  std::vector<Account> unrecognised;
  for (Agent p : {Agent::claude, Agent::codex, Agent::cursor}) {
    auto of_p = [&](const Account& row) { return row.provider == p; };
    // A native Claude row takes Claude out of this work altogether: no marks, fingerprints or log
    // line.
    if (p == Agent::claude &&
        std::any_of(rows.begin(), rows.end(), [&](const Account& r) { return of_p(r) && r.native; }))
      continue;

    const auto live_acct = live(p, home);
    const bool has_saved =
        std::any_of(rows.begin(), rows.end(), [&](const Account& r) { return of_p(r) && r.switchable; });
    // In strict mode the active marks stand and the log may not move them, as they came from the
    // credentials themselves. Codex is never strict, so its live file and the log decide.
    const bool strict = active_verified && p != Agent::codex && has_saved;

    std::vector<std::string> candidates;
    if (live_acct) {
      for (const auto& row : rows) {
        if (of_p(row) && row.switchable && known_acct(map, p, row.alias) == live_acct) candidates.push_back(row.alias);
      }
    }

    std::optional<std::string> owner;
    // When false, an active row without a logged fingerprint does not borrow the live one, and no
    // line is appended.
    bool may_record = true;
    if (strict) {
      for (const auto& row : rows) {
        if (of_p(row) && row.switchable && row.active) {
          owner = row.alias;
          break;
        }
      }
      if (!owner) {
        may_record = false;
      } else {
        auto logged = known_acct(map, p, *owner);
        // The marked row was logged as another account than the agent's file now names, or the
        // file names none. The two sources disagree, so nothing is recorded.
        if (logged && (!live_acct || *live_acct != *logged)) {
          may_record = false;
        } else if (live_acct) {
          // The live fingerprint may already belong to another alias: if A is marked active but
          // the map gives it to B, recording it for A would tie one account to two aliases.
          for (const auto& [key, fingerprint] : map) {
            if (key.first == p && key.second != *owner && fingerprint == *live_acct) {
              may_record = false;
              break;
            }
          }
        }
      }
    } else if (live_acct) {
      // One match settles the owner, and two or more leave it open. With none, the row marked
      // active is taken if it has no logged fingerprint; one logged with a different fingerprint
      // is another account.
      if (candidates.size() == 1) {
        owner = candidates.front();
      } else if (candidates.empty() && (p == Agent::codex || active_verified)) {
        for (const auto& row : rows) {
          if (of_p(row) && row.switchable && row.active && !known_acct(map, p, row.alias)) {
            owner = row.alias;
            break;
          }
        }
      }
    }

    for (auto& row : rows) {
      if (!of_p(row)) continue;
      if (!row.switchable) {
        row.acct = live_acct;
        continue;
      }
      // Outside strict mode a live fingerprint overrides the marks: if A was marked and the log
      // gives the fingerprint to B, A is cleared and B set. With no live fingerprint the marks
      // stay as they came.
      if (live_acct && !strict) row.active = owner && *owner == row.alias;
      if (auto logged = known_acct(map, p, row.alias))
        row.acct = logged;
      else if (may_record && row.active)
        row.acct = live_acct;
      else
        row.acct.reset();
    }

    // No saved row owns the live login, so it gets a row of its own, which cannot be switched to.
    if (live_acct && has_saved && !strict && !owner) {
      Account extra;
      extra.provider = p;
      extra.acct = live_acct;
      extra.active = true;
      extra.switchable = false;
      extra.alias = "Signed in";
      if (auto state = live::login(p, home); state.state == live::Login::signed_in) {
        extra.alias = state.label;
        extra.tier = state.plan;
      }
      unrecognised.push_back(std::move(extra));
    }

    if (live_acct && may_record) {
      const Line* last = nullptr;
      for (const auto& line : lines) {
        if (line.provider == p) last = &line;
      }
      // Repeated listings of an unchanged login add nothing; a new line needs a fingerprint or
      // alias that differs from the provider's last line, or no earlier line.
      if (last == nullptr || last->acct != live_acct || last->alias != owner) {
        (void)append(observed(p, *live_acct, owner));
      }
    }
  }
  for (auto& row : unrecognised) rows.push_back(std::move(row));
}

}  // namespace accounts::identity

namespace accounts {

std::optional<std::string> saved_codex_acct(std::string_view alias) {
  auto meta = store::load();
  if (!meta) return std::nullopt;
  const store::Entry* entry = meta->find(Agent::codex, alias);
  if (entry == nullptr) return std::nullopt;
  auto saved = secret(Agent::codex, alias);
  if (!saved) return std::nullopt;
  auto id = codex::account_id(*saved);
  // Both ids must be present and equal; a secret that names another account than its entry would
  // otherwise be given under the wrong alias.
  if (!id || !entry->identity || *entry->identity != *id) return std::nullopt;
  return identity::codex_auth_acct(*saved);
}

}  // namespace accounts
