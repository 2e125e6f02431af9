/*
 * Gets the user's model quotas by asking two sources in turn and reading both replies with one
 * parser. Results travel as an optional around an expected: an empty optional means the source
 * gave no usable reply, so the next is tried, while a value, even a Fail, is final and ends the
 * search. The language server takes three steps, each needing the one before: the process list
 * gives a pid and token, the pid gives ports, and each port is asked until one replies with a
 * status.
 */
#include "core/quota/antigravity.h"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <sstream>
#include <unistd.h>

#include "core/http/client.h"
#include "core/jsonio.h"
#include "core/process/child.h"
#include "core/quota/output.h"
#include "core/process/run.h"
#include "core/text.h"

namespace quota::antigravity {

namespace {

using jsonio::Json;

constexpr const char* NOT_RUNNING = "Antigravity not running";
constexpr const char* STATUS_PATH = "/exa.language_server_pb.LanguageServerService/GetUserStatus";

Fail fail(std::string message) { return Fail{std::move(message), std::nullopt, false}; }

// The status of a user-status reply; none when it is not one.
std::optional<std::expected<Status, Fail>> status_of(const Json& reply) {
  // Without a "userStatus" object the reply is no status at all, so the caller goes on to its next
  // port or source instead of reporting an error.
  if (!reply.is_object() || !reply.contains("userStatus") || !reply["userStatus"].is_object()) return std::nullopt;
  const Json& user = reply["userStatus"];
  Status st;
  if (auto e = user.find("email"); e != user.end() && e->is_string() && !e->get<std::string>().empty())
    st.email = e->get<std::string>();
  Json::json_pointer plan_ptr("/planStatus/planInfo/planName");
  if (user.contains(plan_ptr) && user.at(plan_ptr).is_string() && !user.at(plan_ptr).get<std::string>().empty())
    st.fetched.tier = user.at(plan_ptr).get<std::string>();
  Json::json_pointer models_ptr("/cascadeModelConfigData/clientModelConfigs");
  if (user.contains(models_ptr) && user.at(models_ptr).is_array()) {
    for (const Json& m : user.at(models_ptr)) {
      if (!m.is_object() || !m.contains("label") || !m["label"].is_string()) continue;
      if (!m.contains("quotaInfo") || !m["quotaInfo"].is_object()) continue;
      const Json& q = m["quotaInfo"];
      Win w;
      w.label = m["label"].get<std::string>();
      // A fraction becomes a percentage held within 0 to 100: 0.25 gives 25, and 1.2 gives 120,
      // cut to 100.
      if (auto f = q.find("remainingFraction"); f != q.end() && f->is_number() && std::isfinite(f->get<double>()))
        w.left = std::clamp(f->get<double>() * 100.0, 0.0, 100.0);
      else
        w.left = 0.0;  // an exhausted quota leaves the fraction out
      if (auto r = q.find("resetTime"); r != q.end() && r->is_string()) w.resets_at = output::parse_iso(r->get<std::string>());
      st.fetched.windows.push_back(std::move(w));
    }
  }
  // An e-mail or plan name alone is not enough: with no window the result is a Fail, and being a
  // value it also stops the search.
  if (st.fetched.windows.empty()) return std::expected<Status, Fail>(std::unexpected(fail("Antigravity quota unavailable")));
  return std::expected<Status, Fail>(std::move(st));
}

std::optional<std::expected<Status, Fail>> from_tool() {
  auto ran = process::run(process::Command("agy", {"status", "--json"}), process::RunOptions::strict(std::chrono::seconds(90), 1u << 20));
  // The strict options leave `check` off, so a run that ended with another status still arrives
  // here as an Output and has to be turned away.
  if (!ran || !ran->status.success()) return std::nullopt;
  auto reply = jsonio::parse(ran->out);
  if (!reply) return std::nullopt;
  return status_of(*reply);
}

struct Server {
  std::string pid;
  std::string csrf;
};

// The language server of this user: another user's process of the same name could answer with
// quota and an e-mail of its own choosing.
std::optional<Server> find_server() {
  // The empty titles ("pid=", "command=") suppress the header line, and "-ww" lifts the width
  // limit, so a token late in a long command line is not cut off.
  auto ran =
      process::run(process::Command("ps", {"-u", std::to_string(::geteuid()), "-ww", "-o", "pid=", "-o", "command="}),
                   process::RunOptions::strict(std::chrono::seconds(3), 8u << 20));
  if (!ran || !ran->status.success()) return std::nullopt;
  std::istringstream lines(ran->out);
  std::string line;
  while (std::getline(lines, line)) {
    // The lower-case copy serves only the matching; the words are taken from the line itself,
    // which keeps the token's case.
    std::string low = ::text::ascii_lower(line);
    if (low.find("language_server") == std::string::npos || low.find("antigravity") == std::string::npos) continue;
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string word; words >> word;) w.push_back(word);
    if (w.empty()) continue;
    Server s;
    s.pid = w[0];
    // The pid becomes an argument of `lsof`, so only digits pass.
    if (s.pid.find_first_not_of("0123456789") != std::string::npos) continue;
    for (size_t i = 1; i < w.size(); ++i) {
      // Both spellings are read: "--csrf_token abc" as two words, and "--csrf_token=abc" as one,
      // whose first 13 characters are the flag and its equals sign.
      if (w[i] == "--csrf_token" && i + 1 < w.size()) s.csrf = w[i + 1];
      else if (w[i].starts_with("--csrf_token=")) s.csrf = w[i].substr(13);
    }
    // A matching process without a token is passed over and the search goes on down the list.
    if (!s.csrf.empty()) return s;
  }
  return std::nullopt;
}

std::vector<int> listening_ports(const std::string& pid) {
  std::vector<int> ports;
  // "-a" makes `lsof` join the conditions; without it, it would list files meeting either one,
  // including other processes' ports. "-Fn" puts each name on its own line after an "n".
  auto ran = process::run(process::Command("lsof", {"-nP", "-a", "-p", pid, "-iTCP", "-sTCP:LISTEN", "-Fn"}),
                          process::RunOptions::strict(std::chrono::seconds(3), 1u << 20));
  if (!ran) return ports;
  std::istringstream lines(ran->out);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.size() < 2 || line[0] != 'n') continue;
    auto colon = line.rfind(':');
    if (colon == std::string::npos) continue;
    std::string host = line.substr(1, colon - 1);
    if (host != "127.0.0.1" && host != "localhost" && host != "[::1]" && host != "*") continue;
    int port = std::atoi(line.c_str() + colon + 1);
    // atoi gives 0 for text that is not a number, which the range drops; a port listed twice is
    // kept once.
    if (port > 0 && port < 65536 && std::find(ports.begin(), ports.end(), port) == ports.end()) ports.push_back(port);
  }
  return ports;
}

std::optional<std::expected<Status, Fail>> from_language_server() {
  auto server = find_server();
  if (!server) return std::nullopt;
  for (int port : listening_ports(server->pid)) {
    http::Request req;
    req.method = "POST";
    req.url = "http://127.0.0.1:" + std::to_string(port) + STATUS_PATH;
    req.timeout = std::chrono::seconds(5);
    req.headers = {{"Content-Type", "application/json"},
                   {"Connect-Protocol-Version", "1"},
                   {"X-Codeium-Csrf-Token", server->csrf}};
    req.body = R"({"metadata":{"ideName":"antigravity","extensionName":"antigravity","locale":"en"}})";
    auto got = http::send(req);
    if (!got || got->status != 200) continue;
    auto reply = jsonio::parse(got->body);
    if (!reply) continue;
    if (auto st = status_of(*reply)) return st;
  }
  return std::nullopt;
}

bool on_path(const char* name) {
  const char* path = std::getenv("PATH");
  if (!path) return false;
  std::string all = path;
  // The last entry sets `end` to the length, so `pos` becomes length + 1 and the loop stops.
  for (size_t pos = 0; pos <= all.size();) {
    size_t end = all.find(':', pos);
    if (end == std::string::npos) end = all.size();
    std::string dir = all.substr(pos, end - pos);
    // Relative entries would search the current folder; only absolute ones count.
    if (!dir.empty() && dir[0] == '/' && ::access((std::filesystem::path(dir) / name).c_str(), X_OK) == 0) return true;
    pos = end + 1;
  }
  return false;
}

}  // namespace

std::expected<Status, Fail> fetch(const std::filesystem::path& /*home*/) {
  if (auto st = from_tool()) return std::move(*st);
  if (auto st = from_language_server()) return std::move(*st);
  return std::unexpected(fail(NOT_RUNNING));
}

bool installed(const std::filesystem::path& home) {
  std::error_code ec;
  // The error_code form makes a failed lookup count as absent instead of throwing. An empty `home`
  // is left out because the path would then be relative to the current folder.
  return std::filesystem::exists("/Applications/Antigravity.app", ec) ||
         (!home.empty() && std::filesystem::exists(home / ".gemini/antigravity", ec)) || on_path("agy");
}

}  // namespace quota::antigravity
