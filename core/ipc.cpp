/*
 * Carries commands between two processes over a Unix stream socket, one JSON line each way. On the
 * listening side `answer` checks the peer, reads a line and lets `reply_to` run the matching
 * operation and word the reply. On the calling side `send` and `switch_to` build a request, and
 * `exchange` connects, writes it, reads the reply and passes it to `decode`. Both sides cap what
 * they read and wait a limited time for each read.
 */
#include "ipc.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "fsutil/fd.h"
#include "jsonio.h"
#include "secrets/state.h"
#include "text.h"

namespace ipc {

namespace {

using jsonio::Json;

constexpr std::size_t kMaxLine = 65536;
constexpr std::size_t kMaxReply = 65536;

using text::os_error;

// Absent members are left out rather than written as null, as in {"ok":true,"changed":false}. The
// compact form holds no raw line feed, so a reply stays one line.
std::string encode(const Response& r) {
  Json j = Json::object();
  j["ok"] = r.ok;
  if (r.error) j["error"] = *r.error;
  if (r.changed) j["changed"] = *r.changed;
  return jsonio::compact(j);
}

// Sends what remains after each partial send and gives up silently on an error. MSG_NOSIGNAL turns
// a peer that has gone away into an error instead of a SIGPIPE that would end the process.
void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

Response failed(std::string text) { return Response{false, std::move(text), std::nullopt}; }

}  // namespace

std::string reply_to(std::string_view line, const Operations& ops) {
  // Only a repeated `cmd` is refused here; other members are not looked at yet. Faults are
  // gathered in `reading_error` instead of returned, because a switch is also unknown to this
  // first reading and is handled further down.
  auto parsed = jsonio::parse_strict(line, {"cmd"});
  std::string reading_error;
  std::string cmd;
  if (!parsed) {
    reading_error = parsed.error();
  } else if (!parsed->is_object()) {
    reading_error = "invalid type: expected an object";
  } else if (auto it = parsed->find("cmd"); it == parsed->end()) {
    reading_error = "missing field `cmd`";
  } else if (!it->is_string()) {
    reading_error = "invalid type: `cmd` is not a string";
  } else {
    cmd = it->get<std::string>();
    if (cmd != "open" && cmd != "focus" && cmd != "reload")
      reading_error = "unknown variant `" + cmd + "`, expected one of `open`, `focus`, `reload`";
  }
  if (reading_error.empty()) {
    // With no `request` callback set, the command is answered as done.
    auto done = ops.request ? ops.request(cmd) : std::expected<void, std::string>{};
    return encode(done ? Response{true, std::nullopt, std::nullopt} : failed(done.error()));
  }
  // A switch: every member once, the three texts present.
  if (cmd == "switch") {
    // The text is parsed again so that a repeat of any of the four members is refused as well. A
    // switch that fails this, lacks a text or names another provider falls through to the bad
    // request at the end.
    auto strict = jsonio::parse_strict(line, {"cmd", "provider", "alias", "by"});
    if (strict) {
      const Json& o = *strict;
      auto text = [&](const char* k) -> std::optional<std::string> {
        auto it = o.find(k);
        if (it == o.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
      };
      auto provider = text("provider"), alias = text("alias"), by = text("by");
      if (provider && alias && by && (*provider == "claude" || *provider == "codex" || *provider == "cursor")) {
        if (!ops.switch_to) return encode(failed("switching is not available"));
        auto changed = ops.switch_to(*provider, *alias, *by);
        if (!changed) return encode(failed(changed.error()));
        // The switch has already been made, so the outcome of the reload does not alter the reply.
        if (ops.request) (void)ops.request("reload");
        return encode(Response{true, std::nullopt, *changed});
      }
    }
  }
  // For example, {"cmd":"stop"} is answered with "bad request: unknown variant `stop`, expected
  // one of `open`, `focus`, `reload`".
  return encode(failed("bad request: " + reading_error));
}

void answer(int fd, const Operations& ops) {
  ucred cred{};
  socklen_t len = sizeof cred;
  // The kernel supplies the peer's user id, so the sender cannot choose it. Any other user, root
  // included, is refused before a byte is read.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::geteuid()) {
    write_all(fd, encode(failed("forbidden")) + "\n");
    return;
  }
  // The five seconds apply to each recv, not to the line as a whole.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string line;
  char buf[8192];
  while (line.size() < kMaxLine) {
    ssize_t n = ::recv(fd, buf, std::min(sizeof buf, kMaxLine - line.size()), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return;  // time-out or failure: no reply
    // A peer that closes its sending side ends the line too, so the line feed is optional.
    if (n == 0) break;
    auto before = line.size();
    line.append(buf, static_cast<std::size_t>(n));
    // Only the new bytes are searched, since the earlier ones are known to hold no line feed.
    // Whatever follows it is dropped.
    if (auto lf = line.find('\n', before); lf != std::string::npos) {
      line.resize(lf);
      break;
    }
  }
  if (!secrets::valid_utf8(line)) return;
  std::string reply;
  // An exception from an operation becomes an error reply, so it neither leaves this function nor
  // keeps the peer waiting.
  try {
    reply = reply_to(line, ops);
  } catch (...) {
    reply = encode(failed("internal error"));
  }
  write_all(fd, reply + "\n");
}

// `ok` is required and must be a boolean. The other two may be absent or null, which both leave
// the field unset, but a wrong type is an error. Unknown members are ignored.
std::expected<Response, std::string> decode(std::string_view line) {
  auto parsed = jsonio::parse_strict(line, {"ok", "error", "changed"});
  if (!parsed) return std::unexpected(parsed.error());
  if (!parsed->is_object()) return std::unexpected(std::string("the reply is not an object"));
  const Json& o = *parsed;
  Response r;
  auto ok = o.find("ok");
  if (ok == o.end() || !ok->is_boolean()) return std::unexpected(std::string("the reply has no boolean `ok`"));
  r.ok = ok->get<bool>();
  if (auto e = o.find("error"); e != o.end() && !e->is_null()) {
    if (!e->is_string()) return std::unexpected(std::string("the reply's `error` is not a string"));
    r.error = e->get<std::string>();
  }
  if (auto c = o.find("changed"); c != o.end() && !c->is_null()) {
    if (!c->is_boolean()) return std::unexpected(std::string("the reply's `changed` is not a boolean"));
    r.changed = c->get<bool>();
  }
  return r;
}

namespace {

Outcome exchange(const std::filesystem::path& socket, const std::string& line, int timeout_s) {
  const std::string& p = socket.native();
  // The path must fit `sun_path` with a zero after it, which the zeroed address supplies; 104
  // bytes are refused. A zero byte inside the path would make the kernel see a shorter one.
  if (p.size() > 103 || p.find('\0') != std::string::npos) return os_error(EINVAL);
  fsutil::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return os_error(errno);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, p.data(), p.size());
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    // A missing socket file, or one nobody listens on, is told apart from real failures.
    if (errno == ENOENT || errno == ECONNREFUSED) return NoListener{};
    return os_error(errno);
  }
  // Limits each wait for reply bytes; when it runs out, recv fails and its error text is returned.
  timeval tv{timeout_s, 0};
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return os_error(errno);
  std::string out = line + "\n";
  std::string_view rest = out;
  while (!rest.empty()) {
    ssize_t n = ::send(fd.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return os_error(errno);
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  std::string got;
  char buf[8192];
  // The line feed is looked for before the cap is checked, so a reply of exactly 65536 bytes that
  // contains one is still accepted.
  while (got.find('\n') == std::string::npos) {
    // The reply line is capped: a peer that never ends its line cannot fill this process.
    if (got.size() >= kMaxReply) return std::string("the application's reply is too long");
    ssize_t n = ::recv(fd.get(), buf, std::min(sizeof buf, kMaxReply - got.size()), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return os_error(errno);
    // A reply cut off by the end of the stream still goes to `decode`, which rejects it unless it
    // is complete JSON.
    if (n == 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  if (auto lf = got.find('\n'); lf != std::string::npos) got.resize(lf + 1);
  if (!secrets::valid_utf8(got)) return std::string("stream did not contain valid UTF-8");
  auto r = decode(got);
  if (!r) return r.error();
  return *r;
}

}  // namespace

Outcome send(const std::filesystem::path& socket, std::string_view cmd) {
  Json j = Json::object();
  j["cmd"] = std::string(cmd);
  return exchange(socket, jsonio::compact(j), 5);
}

Outcome switch_to(const std::filesystem::path& socket, std::string_view provider, std::string_view alias,
                  std::string_view by) {
  Json j = Json::object();
  j["cmd"] = "switch";
  j["provider"] = std::string(provider);
  j["alias"] = std::string(alias);
  j["by"] = std::string(by);
  // A switch may take far longer than the other commands, so each read waits up to 120 seconds
  // instead of 5.
  return exchange(socket, jsonio::compact(j), 120);
}

}  // namespace ipc
