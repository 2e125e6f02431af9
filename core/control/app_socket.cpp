/*
 * Carries one JSON request line and one JSON reply line over a Unix stream socket, for both ends
 * of the connection. On the server side, `answer` checks who the peer is, reads the line under a
 * deadline and passes it to `reply_to`, which calls the supplied operations and encodes the
 * outcome. On the client side, `send` and `switch_to` build a request, and `exchange` connects,
 * sends it, waits for the reply and decodes it. Nothing is kept between calls, so connections
 * share only what the operations themselves share.
 */
#include "core/control/app_socket.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "core/agents/table.h"
#include "core/fsutil/fd.h"
#include "core/fsutil/socket.h"
#include "core/jsonio.h"
#include "core/secrets/state.h"
#include "core/text.h"

namespace control::app_socket {

namespace {

using jsonio::Json;

constexpr std::size_t kMaxLine = 65536;
constexpr std::size_t kMaxReply = 65536;

using text::os_error;

// Absent optionals are left out rather than written as null; `decode` reads both forms the same
// way.
std::string encode(const Response& r) {
  Json j = Json::object();
  j["ok"] = r.ok;
  if (r.error) j["error"] = *r.error;
  if (r.changed) j["changed"] = *r.changed;
  return jsonio::compact(j);
}

Response failed(std::string text) { return Response{false, std::move(text), std::nullopt}; }

}  // namespace

// Runs in two stages: the first settles the three plain commands and otherwise records why the
// line was not one of them, the second tries it as a switch. The recorded reason becomes the reply
// if the second stage does not apply either.
std::string reply_to(std::string_view line, const Operations& ops) {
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
    // Stored before the check, because the switch stage compares `cmd` even though "switch" has by
    // then set a reading error.
    cmd = it->get<std::string>();
    if (cmd != "open" && cmd != "focus" && cmd != "reload")
      reading_error = "unknown variant `" + cmd + "`, expected one of `open`, `focus`, `reload`";
  }
  if (reading_error.empty()) {
    // With no `request` handler set, the command counts as done and the reply is ok.
    auto done = ops.request ? ops.request(cmd) : std::expected<void, std::string>{};
    return encode(done ? Response{true, std::nullopt, std::nullopt} : failed(done.error()));
  }
  // A switch: every member once, the three texts present.
  if (cmd == "switch") {
    // The first parse named only `cmd`, so the line is parsed again with all four names. A failure
    // here has no text of its own: {"cmd":"switch","provider":5} falls through and is answered
    // with "bad request: unknown variant `switch`, ...".
    auto strict = jsonio::parse_strict(line, {"cmd", "provider", "alias", "by"});
    if (strict) {
      const Json& o = *strict;
      auto text = [&](const char* k) -> std::optional<std::string> {
        auto it = o.find(k);
        if (it == o.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
      };
      auto provider = text("provider"), alias = text("alias"), by = text("by");
      auto agent = provider ? agents::find(*provider) : std::nullopt;
      if (agent && alias && by && agents::of(*agent).saved_logins) {
        if (!ops.switch_to) return encode(failed("switching is not available"));
        auto changed = ops.switch_to(*provider, *alias, *by);
        if (!changed) return encode(failed(changed.error()));
        // The switch has already happened, so the result of the reload is dropped and cannot turn
        // the reply into a failure. It is requested even when `*changed` is false.
        if (ops.request) (void)ops.request("reload");
        return encode(Response{true, std::nullopt, *changed});
      }
    }
  }
  return encode(failed("bad request: " + reading_error));
}

void answer(int fd, const Operations& ops, std::chrono::milliseconds line_limit) {
  // One fixed point in time for the whole line, so a peer sending a byte now and then does not
  // extend it.
  const auto deadline = std::chrono::steady_clock::now() + line_limit;
  ucred cred{};
  socklen_t len = sizeof cred;
  // The kernel supplies these credentials, not the peer. If they cannot be obtained, the peer is
  // refused like one of another user.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::geteuid()) {
    (void)fsutil::send_all(fd, encode(failed("forbidden")) + "\n");
    return;
  }
  auto line = fsutil::read_line(fd, kMaxLine, deadline);
  if (!line) return;  // the line did not arrive in time, or the read failed: no reply
  // Must come before `reply_to`, which copies an unknown `cmd` into the error text of its JSON
  // reply.
  if (!secrets::valid_utf8(line->text)) return;
  std::string reply;
  // An exception from an operation or from the JSON code still yields a reply line, instead of
  // leaving the client waiting.
  try {
    reply = reply_to(line->text, ops);
  } catch (...) {
    reply = encode(failed("internal error"));
  }
  (void)fsutil::send_all(fd, reply + "\n");
}

std::expected<Response, std::string> decode(std::string_view line) {
  auto parsed = jsonio::parse_strict(line, {"ok", "error", "changed"});
  if (!parsed) return std::unexpected(parsed.error());
  if (!parsed->is_object()) return std::unexpected(std::string("the reply is not an object"));
  const Json& o = *parsed;
  Response r;
  auto ok = o.find("ok");
  // Only `ok` is required; `error` and `changed` may be missing or null, but a value of another
  // type fails the whole reply.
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

Outcome exchange(const std::filesystem::path& socket, const std::string& line, std::chrono::seconds timeout) {
  const std::string& p = socket.native();
  // The path must fit `sun_path` with its terminating zero, which the zeroed `addr` provides: 103
  // bytes pass, 104 give EINVAL. A zero byte inside would cut the name short and address another
  // socket.
  if (p.size() > 103 || p.find('\0') != std::string::npos) return os_error(EINVAL);
  fsutil::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return os_error(errno);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, p.data(), p.size());
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    // Either no socket file exists, or one is there with no process listening on it; both mean
    // there is nobody to talk to, which is not a failure.
    if (errno == ENOENT || errno == ECONNREFUSED) return NoListener{};
    return os_error(errno);
  }
  if (auto sent = fsutil::send_all(fd.get(), line + "\n"); !sent) return os_error(sent.error().value());
  // The reply line is capped: a peer that never ends its line cannot fill this process.
  auto got = fsutil::read_line(fd.get(), kMaxReply, std::chrono::steady_clock::now() + timeout);
  if (!got) return os_error(got.error().value());
  // A line that stops below the cap without its line feed still goes to `decode`, which judges
  // whether it is complete JSON.
  if (!got->terminated && got->text.size() >= kMaxReply) return std::string("the application's reply is too long");
  if (got->terminated) got->text += '\n';
  if (!secrets::valid_utf8(got->text)) return std::string("stream did not contain valid UTF-8");
  auto r = decode(got->text);
  if (!r) return r.error();
  return *r;
}

}  // namespace

Outcome send(const std::filesystem::path& socket, std::string_view cmd) {
  Json j = Json::object();
  j["cmd"] = std::string(cmd);
  return exchange(socket, jsonio::compact(j), std::chrono::seconds(5));
}

Outcome switch_to(const std::filesystem::path& socket, std::string_view provider, std::string_view alias,
                  std::string_view by) {
  Json j = Json::object();
  j["cmd"] = "switch";
  j["provider"] = std::string(provider);
  j["alias"] = std::string(alias);
  j["by"] = std::string(by);
  return exchange(socket, jsonio::compact(j), std::chrono::seconds(120));
}

}  // namespace control::app_socket
