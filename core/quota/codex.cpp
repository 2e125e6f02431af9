#include "core/quota/codex.h"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/accounts/codex.h"
#include "core/accounts/identity.h"
#include "core/accounts/identity_json.h"
#include "core/accounts/keychain.h"
#include "core/accounts/plan.h"
#include "core/fsutil/fd.h"
#include "core/fsutil/socket.h"
#include "core/jsonio.h"
#include "core/process/child.h"
#include "core/quota/files.h"
#include "core/text.h"

namespace quota::codex {

namespace {

using jsonio::Json;
using Clock = std::chrono::steady_clock;

constexpr auto APP_SERVER_LIMIT = std::chrono::seconds(30);
constexpr std::size_t MAX_LINE = 4u << 20;

Fail fail(std::string message) { return Fail{std::move(message), std::nullopt, false}; }

// One conversation with a running app-server over a socket that is its standard input and output.
class Session {
 public:
  Session(process::Child child, fsutil::Fd sock, Clock::time_point deadline)
      : child_(std::move(child)), sock_(std::move(sock)), deadline_(deadline) {}

  ~Session() {
    sock_.reset();  // end of input: the server exits on its own
    (void)child_.wait_or_kill(std::min(deadline_, Clock::now() + std::chrono::seconds(2)));
  }

  std::expected<void, Fail> send(const Json& message) {
    // A server that went away is an error here, not a SIGPIPE for the process.
    if (!fsutil::send_all(sock_.get(), jsonio::compact(message) + "\n"))
      return std::unexpected(fail("Codex app-server ended early"));
    if (auto id = message.find("id"); id != message.end() && id->is_number_integer())
      asked_.insert(id->get<std::int64_t>());
    return {};
  }

  // The reply to request `id`, skipping the server's notifications and requests. The server may answer requests in another
  // order than they were sent: a reply to another request still awaited is kept for its turn.
  std::expected<Json, Fail> reply(int id) {
    for (;;) {
      Json msg;
      if (auto early = early_.find(id); early != early_.end()) {
        msg = std::move(early->second);
        early_.erase(early);
      } else {
        auto line = next_line();
        if (!line) return std::unexpected(line.error());
        auto parsed = jsonio::parse(*line);
        // A message with a method is a notification or a request of the server's own, whose id
        // is numbered apart from ours: only the rest are replies.
        if (!parsed || !parsed->is_object() || parsed->contains("method")) continue;
        auto it = parsed->find("id");
        if (it == parsed->end() || !it->is_number_integer()) continue;
        std::int64_t got = it->get<std::int64_t>();
        if (got != id) {
          if (asked_.contains(got) && !early_.contains(got)) early_.emplace(got, std::move(*parsed));
          continue;
        }
        msg = std::move(*parsed);
      }
      asked_.erase(id);
      if (auto err = msg.find("error"); err != msg.end() && !err->is_null()) {
        std::string text = err->is_object() && err->contains("message") && (*err)["message"].is_string()
                               ? (*err)["message"].get<std::string>()
                               : "error";
        return std::unexpected(fail("Codex app-server failed: " + text::printable(text)));
      }
      auto result = msg.find("result");
      return result == msg.end() ? Json() : *result;
    }
  }

 private:
  std::expected<std::string, Fail> next_line() {
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      if (buffer_.size() > MAX_LINE) return std::unexpected(fail("Codex app-server reply too large"));
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
      if (left.count() <= 0) return std::unexpected(fail("Codex app-server timed out"));
      pollfd p{sock_.get(), POLLIN, 0};
      int ready = ::poll(&p, 1, int(std::min<long long>(left.count(), 1000)));
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) return std::unexpected(fail("Codex app-server failed"));
      if (ready == 0) continue;
      char buf[65536];
      ssize_t n = ::recv(sock_.get(), buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::unexpected(fail("Codex app-server ended early"));
      buffer_.append(buf, static_cast<std::size_t>(n));
    }
  }

  process::Child child_;
  fsutil::Fd sock_;
  Clock::time_point deadline_;
  std::string buffer_;
  std::set<std::int64_t> asked_;        // requests sent and not yet answered
  std::map<std::int64_t, Json> early_;  // their replies that came before their turn
};

std::string window_label(std::optional<std::int64_t> mins, const char* fallback) {
  if (!mins || *mins <= 0) return fallback;
  if (*mins == 300) return "5-hour";
  if (*mins == 10080) return "7-day";
  if (*mins % 1440 == 0) return std::to_string(*mins / 1440) + "-day";
  if (*mins % 60 == 0) return std::to_string(*mins / 60) + "-hour";
  return std::to_string(*mins) + "-minute";
}

std::optional<Win> window(const Json& limits, const char* key, const char* fallback) {
  auto it = limits.find(key);
  if (it == limits.end() || !it->is_object()) return std::nullopt;
  const Json& w = *it;
  auto used = w.find("usedPercent");
  if (used == w.end() || !used->is_number() || !std::isfinite(used->get<double>())) return std::nullopt;
  std::optional<std::int64_t> mins;
  if (auto m = w.find("windowDurationMins"); m != w.end() && m->is_number_integer()) mins = m->get<std::int64_t>();
  Win win;
  win.label = window_label(mins, fallback);
  win.left = std::clamp(100.0 - used->get<double>(), 0.0, 100.0);
  if (auto r = w.find("resetsAt"); r != w.end() && r->is_number()) win.resets_at = whole(r->get<double>());
  return win;
}

std::optional<std::string> plan_of(const Json& v, const char* key) {
  if (!v.is_object()) return std::nullopt;
  auto it = v.find(key);
  if (it == v.end() || !it->is_string()) return std::nullopt;
  return accounts::plan_label(it->get<std::string>());
}

// Runs the app-server against `codex_home` and reads the limits.
Outcome ask_app_server(const std::filesystem::path& codex_home) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
    return std::unexpected(fail("Codex app-server failed"));
  fsutil::Fd ours(pair[0]), theirs(pair[1]);
  process::Command cmd(PROGRAM, {"app-server"});
  cmd.in = process::Stdio::from_fd(theirs.get());
  cmd.out = process::Stdio::from_fd(theirs.get());
  cmd.err = process::Stdio::null();
  cmd.set_env("CODEX_HOME", codex_home.string());
  cmd.new_process_group = true;
  auto child = process::Child::spawn(cmd);
  theirs.reset();
  if (!child) return std::unexpected(fail("Codex CLI unavailable"));
  Session session(std::move(*child), std::move(ours), Clock::now() + APP_SERVER_LIMIT);

  Json init = {{"id", 1},
               {"method", "initialize"},
               {"params", {{"clientInfo", {{"name", "quillmore"}, {"title", "Quillmore"}, {"version", "1"}}}}}};
  if (auto s = session.send(init); !s) return std::unexpected(s.error());
  if (auto r = session.reply(1); !r) return std::unexpected(r.error());
  Json initialized = {{"method", "initialized"}};
  Json account = {{"id", 2}, {"method", "account/read"}, {"params", {{"refreshToken", false}}}};
  Json limits = {{"id", 3}, {"method", "account/rateLimits/read"}};
  for (const Json* m : {&initialized, &account, &limits})
    if (auto s = session.send(*m); !s) return std::unexpected(s.error());
  auto acc = session.reply(2);
  auto lim = session.reply(3);
  if (!lim) return std::unexpected(lim.error());

  const Json snapshot = lim->is_object() && lim->contains("rateLimits") ? (*lim)["rateLimits"] : Json();
  Fetched got;
  if (snapshot.is_object()) {
    if (auto w = window(snapshot, "primary", "5-hour")) got.windows.push_back(*w);
    if (auto w = window(snapshot, "secondary", "7-day")) got.windows.push_back(*w);
    got.tier = plan_of(snapshot, "planType");
  }
  if (!got.tier && acc && acc->is_object() && acc->contains("account")) got.tier = plan_of((*acc)["account"], "planType");
  if (got.windows.empty()) return std::unexpected(fail("Codex rate limits unavailable"));
  return got;
}

std::expected<Json, Fail> read_auth(const std::filesystem::path& file) {
  auto text = files::read(file, 1u << 20);
  if (!text) return std::unexpected(fail("Codex login unavailable"));
  auto parsed = jsonio::parse(*text);
  if (!parsed) return std::unexpected(fail("Codex login unreadable"));
  return std::move(*parsed);
}

// The login's account fingerprint, by the same rule as the listing, the identity log and the
// quota cache rows that the expected fingerprint comes from.
std::expected<std::string, Fail> acct_of(const Json& login) {
  auto id = accounts::codex::account_id(login);
  if (!id) return std::unexpected(fail(id.error().message()));
  auto acct = accounts::identity::codex_auth_acct(login);
  if (!acct) return std::unexpected(fail("Codex ChatGPT login unavailable"));
  return std::move(*acct);
}

// A private Codex home for one call, removed with everything in it.
class PrivateHome {
 public:
  static std::expected<PrivateHome, Fail> make(const std::filesystem::path& data_dir) {
    if (!files::make_private_dir(data_dir)) return std::unexpected(fail("Codex private home unavailable"));
    sweep(data_dir);
    std::string tmpl = (data_dir / "codex-home.XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) return std::unexpected(fail("Codex private home unavailable"));
    return PrivateHome(tmpl);
  }
  PrivateHome(PrivateHome&& o) noexcept : path_(std::exchange(o.path_, {})) {}
  PrivateHome& operator=(PrivateHome&&) = delete;
  ~PrivateHome() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  explicit PrivateHome(std::filesystem::path p) : path_(std::move(p)) {}

  // Removes the private homes a killed process left behind (each holds a copy of a saved login).
  // One that is younger than a call can last may belong to a call still running, and stays.
  static void sweep(const std::filesystem::path& data_dir) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const auto cutoff = fs::file_time_type::clock::now() - std::chrono::seconds(STALE_HOME_SECS);
    for (const auto& entry : fs::directory_iterator(data_dir, ec)) {
      if (!entry.path().filename().string().starts_with("codex-home.")) continue;
      std::error_code e;
      if (!entry.is_directory(e) || entry.is_symlink(e)) continue;
      auto at = fs::last_write_time(entry.path(), e);
      if (!e && at < cutoff) fs::remove_all(entry.path(), e);
    }
  }
  static constexpr int STALE_HOME_SECS = 120;
  std::filesystem::path path_;
};

}  // namespace

Outcome fetch_live(const std::optional<std::string>& expected_acct, const std::filesystem::path& home) {
  // Without a home folder there is no live login (and a relative path would read the current folder).
  if (home.empty()) return std::unexpected(fail("Codex login unavailable"));
  // One app-server at a time on the live login: two could each spend its refresh token. A saved
  // login that turned out to be live comes here from a lane of its own.
  static std::mutex live_home;
  std::lock_guard one_at_a_time(live_home);
  std::filesystem::path codex_home = home / ".codex";
  auto login = read_auth(codex_home / "auth.json");
  if (!login) return std::unexpected(login.error());
  auto acct = acct_of(*login);
  if (!acct) return std::unexpected(acct.error());
  if (expected_acct && *acct != *expected_acct) return std::unexpected(fail("Codex account identity changed"));

  Outcome got = ask_app_server(codex_home);
  // The login may have been switched while the server ran: then the limits are another account's.
  auto after = read_auth(codex_home / "auth.json");
  if (!after) return std::unexpected(after.error());
  auto acct_after = acct_of(*after);
  if (!acct_after || *acct_after != *acct) return std::unexpected(fail("Codex account identity changed"));
  return got;
}

Outcome fetch_saved(const std::string& alias, const std::optional<std::string>& expected_acct, bool active,
                    const std::filesystem::path& data_dir, const std::filesystem::path& home) {
  if (active) return fetch_live(expected_acct, home);
  auto login = accounts::secret(accounts::Agent::codex, alias);
  if (!login) return std::unexpected(fail(login.error().message()));
  auto acct = acct_of(*login);
  if (!acct) return std::unexpected(acct.error());
  if (expected_acct && *acct != *expected_acct) return std::unexpected(fail("Codex account identity changed"));
  // The list that called the alias not live may be older than a switch that made it live since:
  // what counts is the live login now, while the caller holds the account lock.
  if (!home.empty()) {
    if (auto live = read_auth(home / ".codex/auth.json")) {
      if (auto live_acct = acct_of(*live); live_acct && *live_acct == *acct) return fetch_live(expected_acct, home);
    }
  }

  // The app-server may spend the refresh token; the new one must have a place to go. A Keychain
  // that refuses writes (locked, say) refuses this one first, before any token is spent.
  if (auto writable = accounts::save_secret(accounts::Agent::codex, alias, *login); !writable)
    return std::unexpected(fail("Saved Codex login could not be updated: " + writable.error().message()));

  auto private_home = PrivateHome::make(data_dir);
  if (!private_home) return std::unexpected(private_home.error());
  std::filesystem::path auth = private_home->path() / "auth.json";
  if (!files::write_private(auth, jsonio::compact(*login) + "\n"))
    return std::unexpected(fail("Codex private home unavailable"));

  Outcome got = ask_app_server(private_home->path());

  // Codex may have rotated the token; the saved login must follow, or the next read fails.
  auto after = read_auth(auth);
  if (after && *after != *login) {
    auto acct_after = acct_of(*after);
    if (!acct_after || *acct_after != *acct) return std::unexpected(fail("Codex account identity changed"));
    if (auto saved = accounts::save_secret(accounts::Agent::codex, alias, *after); !saved)
      return std::unexpected(fail("Saved Codex login could not be updated: " + saved.error().message()));
  }
  return got;
}

}  // namespace quota::codex
