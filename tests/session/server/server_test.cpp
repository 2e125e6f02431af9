// The session server against an independent client (Python `websockets`) over TLS WebSocket on
// 127.0.0.1: handshake, sessions, resume with replay, refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <nlohmann/json.hpp>

#include "core/codec.h"
#include "session-server/quic.h"
#include "session-server/server.h"
#include "core/process/run.h"
#include "cli/resumable/bootstrap.h"
#include "session-server/strangers.h"
#include "tests/session/identity_provider.h"
#include "tests/support/tempdir.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::string CLIENT = std::string(QUILLMORE_TESTS_DIR) + "/session/client/eternal_client.py";
constexpr const char* TOKEN = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// How long a client or an awaited event may take before the test gives up: a detector of hangs,
// never a margin a working server must beat.
constexpr auto PATIENCE = std::chrono::seconds(300);

// A FIFO that a session's command holds open for writing while it lives (`exec 9>PATH`). Once
// every holder is gone, because the command ended or its process group was killed, the reading
// end hangs up.
class LifeLine {
 public:
  LifeLine() {
    EXPECT_EQ(::mkfifo(path().c_str(), 0600), 0);
    fd_ = fsutil::Fd(::open(path().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  }
  fs::path path() const { return dir_ / "life"; }
  // The shell words that make the command hold the line.
  std::string hold() const { return "exec 9>" + path().string() + "; "; }
  // Whether a holder came and every holder has gone since.
  bool gone() {
    auto deadline = std::chrono::steady_clock::now() + PATIENCE;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_.get(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) return false;
      if (p.revents & POLLHUP) return true;
      char buf[256];
      if (p.revents & POLLIN) (void)::read(fd_.get(), buf, sizeof buf);
    }
  }

 private:
  testing_support::TempDir dir_;
  fsutil::Fd fd_;
};

// A server on 127.0.0.1 with a fresh certificate, run on its own thread until the test ends. It
// takes TOKEN and, given a verifier, the identity provider's tokens.
class RunningServer {
 public:
  explicit RunningServer(std::function<void(session_server::Server&)> configure = {},
                         std::shared_ptr<session_server::auth::Oidc> oidc = nullptr) {
    auto cert = resumable::make_certificate();
    EXPECT_TRUE(cert);
    std::ofstream(dir_ / "cert.pem") << cert->first;
    std::ofstream(dir_ / "key.pem") << cert->second;
    session_server::auth::Auth auth;
    auth.token = TOKEN;
    auth.oidc = std::move(oidc);
    auto s = session_server::Server::bind("127.0.0.1:0", auth, "/bin/sh");
    EXPECT_TRUE(s) << s.error().display();
    EXPECT_TRUE(s->enable_tls(dir_ / "cert.pem", dir_ / "key.pem"));
    port_ = s->local_addr()->port;
    auto quic = s->enable_quic_endpoint("127.0.0.1:0", dir_ / "cert.pem", dir_ / "key.pem");
    EXPECT_TRUE(quic) << quic.error().display();
    quic_port_ = s->quic_addr()->port;
    if (configure) configure(*s);
    stop_ = s->stopper();
    auto srv = std::make_shared<session_server::Server>(std::move(*s));
    thread_ = std::jthread([srv, this] { result_ = srv->run(); });
  }
  ~RunningServer() {
    stop_();
    thread_.join();
  }

  // The Python client over TLS WebSocket.
  process::Command client_command(std::vector<std::string> args, std::string token = TOKEN) const {
    process::Command cmd("/usr/bin/python3", {CLIENT});
    for (auto& a : args) cmd.arg(a);
    cmd.arg("--url").arg("wss://127.0.0.1:" + std::to_string(port_)).arg("--ca").arg((dir_ / "cert.pem").string());
    cmd.arg("--token").arg(token);
    return cmd;
  }
  json client(std::vector<std::string> args, std::string token = TOKEN) {
    auto r = process::run(client_command(std::move(args), std::move(token)), {.timeout = PATIENCE});
    EXPECT_TRUE(r);
    EXPECT_TRUE(r->status.success()) << r->err;
    auto j = json::parse(r->out, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << r->out << r->err;
    return j;
  }

#ifdef QUIC_CLIENT
  // The same through the Go client over QUIC.
  process::Command quic_command(std::vector<std::string> args, std::string token = TOKEN) const {
    process::Command cmd(QUIC_CLIENT, {});
    for (auto& a : args) cmd.arg(a);
    cmd.arg("-addr").arg("127.0.0.1:" + std::to_string(quic_port_)).arg("-ca").arg((dir_ / "cert.pem").string());
    cmd.arg("-token").arg(token);
    return cmd;
  }
#endif
  json quic_client(std::vector<std::string> args, std::string token = TOKEN) {
#ifdef QUIC_CLIENT
    auto r = process::run(quic_command(std::move(args), std::move(token)), {.timeout = PATIENCE});
    EXPECT_TRUE(r);
    auto j = json::parse(r->out, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << r->out << r->err;
    return j;
#else
    (void)args, (void)token;
    return json();
#endif
  }

  // A client left running in the background (ended when the handle goes).
  static process::Child background(process::Command cmd) {
    cmd.out = process::Stdio::null();
    auto child = process::Child::spawn(cmd);
    EXPECT_TRUE(child);
    return std::move(*child);
  }

  std::uint16_t port() const { return port_; }
  std::uint16_t quic_port() const { return quic_port_; }

  std::expected<void, session_server::ServerError> result_;

 private:
  testing_support::TempDir dir_;
  std::uint16_t port_ = 0, quic_port_ = 0;
  std::function<void()> stop_;
  std::jthread thread_;
};

TEST(SessionServer, RunsACommandWithInputAndReportsItsExit) {
  RunningServer srv;
  auto r = srv.client({"run", "--command", "read x; echo got $x; echo oops >&2; exit 3", "--stdin", "hi\n"});
  EXPECT_EQ(r["welcome"]["version"], "0.1.0");
  auto& m = r["messages"];
  ASSERT_GE(m.size(), 4u);
  EXPECT_EQ(m[0], json({{"type", "Started"}, {"token", nullptr}}));
  std::string out, err;
  std::uint64_t last_seq = 0;
  for (auto& x : m) {
    if (x["type"] == "Stdout") out += x["data"];
    if (x["type"] == "Stderr") err += x["data"];
    if (x.contains("seq") && x["type"] != "Ack") {
      EXPECT_EQ(x["seq"], last_seq + 1);  // one outbound numbering for every kind
      last_seq = x["seq"];
    }
  }
  EXPECT_EQ(out, "got hi\n");
  EXPECT_EQ(err, "oops\n");
  EXPECT_EQ(m.back(), json({{"type", "Exit"}, {"seq", last_seq}, {"code", 3}}));
  EXPECT_TRUE(r["closed_after_ack"]);
}

TEST(SessionServer, ResumeReplaysWhatTheClientMissed) {
  RunningServer srv;
  auto r = srv.client({"resume", "--command", "echo first; read x; echo got $x", "--stdin", "again\n"});
  ASSERT_TRUE(r["started"]["token"].is_string());
  EXPECT_EQ(r["started"]["token"].get<std::string>().size(), 64u);
  EXPECT_EQ(r["first"], json({{"type", "Stdout"}, {"seq", 1}, {"data", "first\n"}}));
  EXPECT_EQ(r["restarted"], r["started"]);
  EXPECT_EQ(r["replay"], r["first"]);
  std::string rest;
  for (auto& x : r["rest"])
    if (x["type"] == "Stdout") rest += x["data"];
  EXPECT_EQ(rest, "got again\n");
  EXPECT_EQ(r["rest"].back()["type"], "Exit");
  EXPECT_EQ(r["rest"].back()["code"], 0);
  // The acknowledged result is gone.
  EXPECT_EQ(r["again"], json({{"type", "Denied"}, {"reason", "unknown resume token"}}));
}

// Output far beyond the log's budget, produced faster than it is sent, reaches an attached
// client whole: the command is paced instead of its unsent output being dropped.
TEST(SessionServer, FastOutputReachesAnAttachedClientWhole) {
  RunningServer srv;
  const std::string cmd = "head -c 30000000 /dev/zero";
  EXPECT_EQ(srv.client({"bench", "--command", cmd})["bytes"], 30000000);
#ifdef QUIC_CLIENT
  EXPECT_EQ(srv.quic_client({"bench", "-command", cmd})["bytes"], 30000000);
#endif
}

// A burst of output followed by a command that waits for input reaches the client whole and in
// order before it sends anything: output records that leave together are never held back once
// no more follow, whether the burst is one record, a few, or many runs of them.
TEST(SessionServer, ABurstOfOutputArrivesWholeBeforeTheCommandWaits) {
  RunningServer srv;
  for (int lines : {1, 9, 3000, 60000, 700000}) {
    SCOPED_TRACE(lines);
    std::string expected;
    for (int i = 1; i <= lines; ++i) expected += std::to_string(i) + "\n";
    auto r = srv.client({"burst", "--command", "seq 1 " + std::to_string(lines) + "; read x; echo got $x", "--count",
                         std::to_string(expected.size()), "--stdin", "in\n"});
    EXPECT_EQ(r["bytes"], expected.size()) << r.dump();
    EXPECT_EQ(r["sha256"], codec::hex(codec::sha256(expected)));
    EXPECT_TRUE(r["in_order"]);
    EXPECT_EQ(r["after"], "got in\n");
    EXPECT_EQ(r["last"]["code"], 0);
  }
}

#ifdef QUIC_CLIENT
// Output over QUIC arrives whole and in order, whether it is one short record or runs of full
// ones whose packets also carry the length prefix and start of the record after them.
TEST(SessionServer, QuicOutputArrivesWholeAndInOrder) {
  RunningServer srv;
  for (int lines : {1, 3000, 700000}) {
    SCOPED_TRACE(lines);
    std::string expected;
    for (int i = 1; i <= lines; ++i) expected += std::to_string(i) + "\n";
    auto r = srv.quic_client({"bench", "-command", "seq 1 " + std::to_string(lines)});
    EXPECT_EQ(r["bytes"], expected.size()) << r.dump();
    EXPECT_EQ(r["sha256"], codec::hex(codec::sha256(expected)));
  }
}
#endif

// A client that drops while a command prints three times what the log holds comes back after
// the command has filled the log and its pipe, and still gets every byte in order: while no
// client is attached the command waits instead of its unacknowledged output being dropped. So
// does one that stops reading first and only then goes, taking with its connection all the output
// the server had sent it: the log keeps what an acknowledging client has not acknowledged while it
// is attached too.
TEST(SessionServer, OutputWaitsForADroppedClientToResume) {
  RunningServer srv;
  constexpr int LINES = 2'500'000;
  std::string expected;
  expected.reserve(LINES * 10);
  char line[16];
  for (int i = 0; i < LINES; ++i) expected.append(line, std::snprintf(line, sizeof line, "%09d\n", i));
  const std::string flood =
      "/usr/bin/python3 " + std::string(QUILLMORE_TESTS_DIR) + "/session/client/flood.py " + std::to_string(LINES);
  struct Case {
    const char* scenario;
    bool quic;
  };
  for (const auto& c : {Case{"drop-resume", false}, Case{"stop-resume", false}, Case{"stop-resume", true}}) {
    SCOPED_TRACE(std::string(c.scenario) + (c.quic ? " over QUIC" : ""));
#ifndef QUIC_CLIENT
    if (c.quic) continue;
#endif
    testing_support::TempDir dir;
    const std::string gate = (dir / "gate").string();
    ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
    auto r = c.quic ? srv.quic_client({c.scenario, "-gate", gate, "-command", flood + " " + gate})
                    : srv.client({c.scenario, "--gate", gate, "--command", flood + " " + gate});
    EXPECT_EQ(r["said"], "blocked");
    EXPECT_EQ(r["restarted"]["type"], "Started") << r.dump();
    EXPECT_EQ(r["bytes"], expected.size());
    EXPECT_EQ(r["sha256"], codec::hex(codec::sha256(expected)));
    EXPECT_EQ(r["code"], 0);
  }
}

// A client that claims to have seen more than a finished session ever sent is owed nothing more:
// its attachment ends, with the session, instead of waiting for an exit it will never be sent.
// (A silence limit of an hour keeps the server from dropping the connection for its silence.)
TEST(SessionServer, AResumeBeyondAFinishedSessionsOutputEnds) {
  RunningServer srv([](session_server::Server& s) { s.silence_limit = std::chrono::hours(1); });
  auto token = srv.client({"leave", "--command", "echo done"})["token"].get<std::string>();
  auto r = srv.client({"ahead", "--hex", token, "--count", "100"});
  EXPECT_EQ(r["restarted"], json({{"type", "Started"}, {"token", token}}));
  EXPECT_EQ(r["messages"], json::array());
  EXPECT_EQ(srv.client({"resume-token", "--hex", token})["reply"],
            json({{"type", "Denied"}, {"reason", "unknown resume token"}}));
}

// A client that acknowledges far more output than it has been sent, while a fast command's
// output is still on its way out, still gets every byte and then the exit: the acknowledgement
// drops only what was sent, never the output waiting in the log behind it (whose loss ended the
// session as a replay past the log).
TEST(SessionServer, AnAckPastWhatWasSentDropsNothingUnsent) {
  RunningServer srv;
  auto r =
      srv.client({"ack-ahead", "--command", "head -c 12000000 /dev/zero; read x; echo done", "--count", "12000000"});
  EXPECT_EQ(r["bytes"], 12000005) << r.dump();
  EXPECT_TRUE(r["in_order"]);
  EXPECT_EQ(r["code"], 0) << r.dump();
}

// Agent forwarding (unmanaged): the command's connection to $SSH_AUTH_SOCK becomes stream 1 on
// the client's agent channel, both ways.
TEST(SessionServer, RelaysAgentConnectionsOverTheAgentChannel) {
  RunningServer srv;
  auto r = srv.client(
      {"agent", "--command",
       "/usr/bin/python3 -c 'import os,socket; s=socket.socket(socket.AF_UNIX); s.connect(os.environ[\"SSH_AUTH_SOCK\"]);"
       " s.sendall(b\"ping\"); print(s.recv(100).decode()); print(os.path.basename(os.environ[\"SSH_AUTH_SOCK\"]))'"});
  EXPECT_EQ(r["agent"][0], json({{"type", "AgentOpen"}, {"id", 1}}));
  EXPECT_EQ(r["agent"][1], json({{"type", "AgentData"}, {"id", 1}, {"data", "ping"}}));
  EXPECT_EQ(r["agent"][2], json({{"type", "AgentClose"}, {"id", 1}}));
  EXPECT_EQ(r["out"], "pong\nagent.sock\n");
  EXPECT_EQ(r["exit"]["code"], 0);
}

// A detached running session expires after the detached lifetime and its process is killed.
TEST(SessionServer, DetachedSessionsExpire) {
  RunningServer srv([](session_server::Server& s) { s.detached_ttl = std::chrono::milliseconds(50); });
  LifeLine life;
  // Left once it has shown that it holds the line.
  auto token = srv.client({"start", "--command", life.hold() + "echo up; sleep 600"})["token"].get<std::string>();
  EXPECT_TRUE(life.gone());  // killed: it would have slept on
  EXPECT_EQ(srv.client({"resume-token", "--hex", token})["reply"],
            json({{"type", "Denied"}, {"reason", "unknown resume token"}}));
}

// A connection that never sends Hello is dropped once the handshake time runs out.
TEST(SessionServer, SilentConnectionsAreDropped) {
  RunningServer srv;
  auto r = srv.client({"silent"});
  EXPECT_TRUE(r["dropped"]);
  EXPECT_GE(r["after_ms"].get<int>(), 5000);  // not before the 5 s allowed for Hello
}

// A command that closes its input, and then more input: the write finds no reader, the input
// fails and is dropped from then on, and the command's output and exit still arrive. The
// command waits on a gate that the client opens only after sending that input.
TEST(SessionServer, InputToACommandThatClosedItsInputIsDropped) {
  testing_support::TempDir dir;
  fs::path gate = dir / "gate";
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  // A prepared command: no wrapper shell keeps the input pipe open on the command's behalf.
  RunningServer srv([](session_server::Server& s) {
    s.set_managed(
        [](const std::string& text) -> std::expected<process::Command, std::string> {
          return process::Command("/bin/sh", {"-c", text});
        },
        [] { return true; });
  });
  auto r = srv.client({"closed-input", "--gate", gate.string(), "--command",
                       "read a; exec 0<&-; echo \"got $a\"; read b < " + gate.string() + "; echo done"});
  std::string out;
  for (const auto& m : r["messages"]) {
    if (m["type"] == "Stdout") out += m["data"].get<std::string>();
    if (m["type"] == "Ack") {
      EXPECT_EQ(m["seq"], 1) << r.dump();  // nothing after the first input
    }
  }
  EXPECT_EQ(out, "got x\ndone\n");
  ASSERT_FALSE(r["messages"].empty());
  EXPECT_EQ(r["messages"].back()["type"], "Exit");
  EXPECT_EQ(r["messages"].back()["code"], 0);
  EXPECT_EQ(srv.client({"hello"})["welcome"]["version"], "0.1.0");  // and the server serves on
}

// Whoever reaches the address can hold connections open without a token; a full table of them
// never turns a real client away, over either transport.
TEST(SessionServer, IdleStrangersNeverLockOutAClient) {
  RunningServer srv;
  std::vector<fsutil::Fd> idle;
  for (int i = 0; i < 64; ++i) {
    fsutil::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(srv.port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    idle.push_back(std::move(fd));
  }
  EXPECT_EQ(srv.client({"hello"})["welcome"]["version"], "0.1.0");
#ifdef QUIC_CLIENT
  auto q = srv.quic_client({"crowd", "-count", "64"});
  EXPECT_EQ(q["welcome"]["version"], "0.1.0") << q.dump();
#endif
}

TEST(Strangers, ANewcomerTakesTheOldestPlaceOfTheBusiestAddress) {
  session_server::Strangers table(3);
  std::vector<std::string> evicted;
  std::map<std::string, std::shared_ptr<void>> held;
  auto enter = [&](const std::string& name, const std::string& peer) {
    held[name] = table.enter(peer, [&evicted, name] { evicted.push_back(name); });
  };
  enter("a1", "10.0.0.1");
  enter("b1", "10.0.0.2");
  enter("b2", "10.0.0.2");
  EXPECT_TRUE(evicted.empty());
  enter("c1", "10.0.0.3");  // 10.0.0.2 holds the most: its oldest goes
  EXPECT_EQ(evicted, std::vector<std::string>({"b1"}));
  enter("c2", "10.0.0.3");  // one each: the oldest of all goes
  EXPECT_EQ(evicted, std::vector<std::string>({"b1", "a1"}));
  held.erase("b1");  // an evicted connection ending later frees nothing of anyone else's
  held.erase("a1");
  EXPECT_EQ(table.size(), 3u);
  held.erase("b2");  // a connection that authenticates or ends gives its place back
  EXPECT_EQ(table.size(), 2u);
  enter("d1", "10.0.0.4");
  EXPECT_EQ(evicted.size(), 2u);
  EXPECT_EQ(table.size(), 3u);
}

#ifdef QUIC_CLIENT
// QUIC input is credited back as the session takes it: a client writing to a command that
// reads nothing is held to the stream's window and the few records on their way to the
// command, instead of the server buffering all it sends.
TEST(SessionServer, QuicInputNobodyReadsStaysWithinTheWindow) {
  RunningServer srv;
  auto r = srv.quic_client({"flood", "-command", "sleep 600"});
  ASSERT_FALSE(r.contains("error")) << r.dump();
  EXPECT_GT(r["written"].get<std::int64_t>(), 0);
  EXPECT_LE(r["written"].get<std::int64_t>(), 16 << 20);  // of the 64 MiB it tried
}
#endif

// A client that stops reading leaves the server's send standing. Its attachment is dropped all
// the same once it has been silent (WebSocket) or the send has stood still (QUIC) for the
// silence limit, and the detached session then expires and is killed.
TEST(SessionServer, AClientThatStopsReadingIsDropped) {
  auto configure = [](session_server::Server& s) {
    s.silence_limit = std::chrono::seconds(2);
    s.detached_ttl = std::chrono::milliseconds(100);
  };
  {
    RunningServer srv(configure);
    LifeLine life;
    auto client = RunningServer::background(srv.client_command({"stall", "--command", life.hold() + "yes"}));
    EXPECT_TRUE(life.gone());
  }
#ifdef QUIC_CLIENT
  {
    RunningServer srv(configure);
    LifeLine life;
    auto client = RunningServer::background(srv.quic_command({"stall", "-command", life.hold() + "yes"}));
    EXPECT_TRUE(life.gone());
  }
#endif
}

// Taking a session over from a client that stopped reading frees that client's attachment at
// once, however long its send would stand: when the new client leaves as well, the session
// expires.
TEST(SessionServer, ATakeoverFreesAStuckAttachment) {
  RunningServer srv([](session_server::Server& s) {
    s.silence_limit = std::chrono::hours(1);
    s.detached_ttl = std::chrono::milliseconds(100);
  });
  LifeLine life;
  auto client = RunningServer::background(srv.client_command({"takeover", "--command", life.hold() + "yes"}));
  EXPECT_TRUE(life.gone());
}

// A session that is not resumable ends with its only client, also when the client is gone by
// the time the server first writes to it: here the filter holds the request until the client
// has reset its connection, so that the session's Started meets the reset. The command holds
// the life line from its start, passed by the filter; the filter's own copy goes at the next
// authorization check, which the server makes only after it has started the command.
TEST(SessionServer, ANonResumableSessionEndsWhenItsFirstSendFails) {
  testing_support::TempDir dir;
  const fs::path handling = dir / "handling", go = dir / "go";
  ASSERT_EQ(::mkfifo(handling.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(go.c_str(), 0600), 0);
  LifeLine life;
  fsutil::Fd line;  // used on the server's thread alone
  RunningServer srv([&](session_server::Server& s) {
    s.set_managed(
        [&](const std::string& text) -> std::expected<process::Command, std::string> {
          std::ofstream(handling) << "handling\n";
          std::string word;
          std::ifstream(go) >> word;
          line = fsutil::Fd(::open(life.path().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
          process::Command cmd("/bin/sh", {"-c", text});
          cmd.pass_fds.emplace_back(line.get(), 9);
          return cmd;
        },
        [&] {
          line = fsutil::Fd();
          return true;
        });
  });
  auto r = srv.client({"reset", "--gate", handling.string(), "--go", go.string(), "--command", "exec sleep 600"});
  EXPECT_EQ(r["reset"], true) << r.dump();
  EXPECT_EQ(srv.client({"hello"})["welcome"]["version"], "0.1.0");
  EXPECT_TRUE(life.gone());
}

// The server chooses AES-128-GCM among the TLS 1.3 suites whatever order the client offers
// them in, and still serves a client that offers only one of the others.
TEST(SessionServer, TlsPrefersAes128GcmAndServesTheOtherSuites) {
  RunningServer srv;
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256", "TLS_AES_128_GCM_SHA256"},
      {"TLS_AES_256_GCM_SHA384", "TLS_AES_256_GCM_SHA384"},
      {"TLS_CHACHA20_POLY1305_SHA256", "TLS_CHACHA20_POLY1305_SHA256"},
  };
  for (auto [offered, chosen] : cases) {
    boost::asio::io_context io;
    boost::asio::ssl::context ctx(boost::asio::ssl::context::tls_client);
    ctx.set_verify_mode(boost::asio::ssl::verify_none);
    ASSERT_EQ(SSL_CTX_set_ciphersuites(ctx.native_handle(), offered), 1);
    boost::asio::ssl::stream<boost::asio::ip::tcp::socket> tls(io, ctx);
    tls.next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), srv.port()});
    boost::system::error_code ec;
    tls.handshake(boost::asio::ssl::stream_base::client, ec);
    EXPECT_FALSE(ec) << offered << ": " << ec.message();
    EXPECT_STREQ(SSL_get_cipher_name(tls.native_handle()), chosen) << offered;
  }
}

TEST(SessionServer, RefusesWrongTokensWithoutAWord) {
  RunningServer srv;
  for (std::string token : std::vector<std::string>{"", "x", std::string(TOKEN).substr(1) + "0"})
    EXPECT_TRUE(srv.client({"hello"}, token)["welcome"].is_null()) << token;
  EXPECT_EQ(srv.client({"hello"})["welcome"]["version"], "0.1.0");
}

// A login that the identity provider's key set decides: the key set's fetch blocks, so the check
// runs off the server thread, and the connection goes on on the server thread with its verdict.
TEST(SessionServer, IdentityProviderTokensLogIn) {
  session_tests::Provider p;
  p.keys.push_back(p.signer.jwk("k1"));
  auto oidc = session_server::auth::Oidc::make(p.issuer(), "app", "alice");
  ASSERT_TRUE(oidc);
  RunningServer srv({}, *oidc);
  auto token = [&](const char* subject) {
    return p.signer.token({{"alg", "EdDSA"}, {"kid", "k1"}},
                          {{"iss", p.issuer()}, {"sub", subject}, {"aud", "app"}, {"exp", session_tests::now() + 600}});
  };
  auto r = srv.client({"run", "--command", "echo in"}, token("alice"));
  EXPECT_EQ(r["welcome"]["version"], "0.1.0");
  std::string out;
  for (auto& m : r["messages"])
    if (m["type"] == "Stdout") out += m["data"];
  EXPECT_EQ(out, "in\n");
  EXPECT_EQ(r["messages"].back()["type"], "Exit") << r.dump();
  EXPECT_TRUE(srv.client({"hello"}, token("mallory"))["welcome"].is_null());
  EXPECT_EQ(srv.client({"hello"})["welcome"]["version"], "0.1.0");
}

TEST(SessionServer, ManagedModeFiltersCommands) {
  std::vector<std::string> seen;
  RunningServer srv([&](session_server::Server& s) {
    s.set_managed(
        [&](const std::string& text) -> std::expected<process::Command, std::string> {
          if (text != "allowed") return std::unexpected("no");
          return process::Command("/bin/echo", {"filtered"});
        },
        [] { return true; });
  });
  struct Case {
    std::string hex;  // the ExecRequest after Hello
    json reply;
  } cases[] = {
      // Exec "nope": refused by the filter.
      {"00046e6f70650000", {{"type", "Denied"}, {"reason", "command not allowed"}}},
      // Exec "allowed" with agent forwarding.
      {"0007616c6c6f7765640001", {{"type", "Denied"}, {"reason", "agent forwarding disabled"}}},
      // Resume of a token never issued.
      {"0103616263" "00", {{"type", "Denied"}, {"reason", "unknown resume token"}}},
      // Exec "allowed": runs the prepared command.
      {"0007616c6c6f7765640000", {{"type", "Started"}, {"token", nullptr}}},
  };
  for (const auto& c : cases) EXPECT_EQ(srv.client({"raw", "--hex", c.hex})["reply"], c.reply) << c.hex;
  std::string hex = "00" "8120";  // varint 4097, then that many "a"
  for (int i = 0; i < 4097; ++i) hex += "61";
  hex += "0000";
  EXPECT_EQ(srv.client({"raw", "--hex", hex})["reply"], json({{"type", "Denied"}, {"reason", "command too large"}}));
}

// The paired machine's terminal transport behind the session server: the command-line
// program's `transport` subcommand, beside the built multiplexer as it is shipped, runs the
// attach child of a pane on real tmux, and its frames reach the WebSocket client as output.
TEST(SessionServer, TheTerminalTransportSendsFrames) {
  testing_support::TempDir dir;
  fs::create_directories(dir / "app");
  fs::create_directories(dir / "home");
  std::error_code ec;
  fs::create_hard_link(testing_support::quillmore_binary(), dir / "app/quillmore", ec);
  if (ec) fs::copy_file(testing_support::quillmore_binary(), dir / "app/quillmore");
  fs::create_symlink(testing_support::mulvo_binary(), dir / "app/mulvo");
  auto environment = [&](process::Command c) {
    c.set_env("HOME", (dir / "home").string()).set_env("SHELL", "/bin/sh");
    for (const char* name : {"QUILLMORE_MULVO_CONFIG_HOME", "QUILLMORE_MULVO_STATE_HOME", "TMUX", "TAMBERLY_SESSION"})
      c.remove_env(name);
    c.in = process::Stdio::null();
    return c;
  };
  auto mulvo = [&](std::vector<std::string> args) {
    return environment(process::Command((dir / "app/mulvo").string(), std::move(args)));
  };
  auto server = process::Child::spawn(mulvo({"--session", "quillmore", "server"}));
  ASSERT_TRUE(server);
  // The server and its private tmux outlive the test unless ended here.
  struct Stop {
    process::Child& server;
    fs::path tmux_dir;
    ~Stop() {
      server.kill(SIGTERM);
      (void)server.wait_or_kill(std::chrono::steady_clock::now() + std::chrono::seconds(5));
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(tmux_dir, ec))
        (void)process::run(process::Command("tmux", {"-S", e.path().string(), "kill-server"}), {});
    }
  } stop{*server, dir / "home/.local/state/quillmore/mulvo/tmux"};
  // The multiplexer server answers once it is up.
  std::optional<json> created;
  for (auto until = std::chrono::steady_clock::now() + PATIENCE; !created && std::chrono::steady_clock::now() < until;) {
    auto r = process::run(mulvo({"--session", "quillmore", "workspace", "create", "--label", "phone", "--no-focus"}),
                              {.timeout = PATIENCE});
    if (r && r->status.success()) created = json::parse(r->out);
    else std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(created);
  std::string target = (*created)["result"]["root_pane"]["terminal_id"];

  // The managed filter of a paired machine: the transport's command line, run as shipped.
  RunningServer srv([&](session_server::Server& s) {
    s.set_managed(
        [&](const std::string& text) -> std::expected<process::Command, std::string> {
          auto words = json::parse(text, nullptr, false);
          if (!words.is_array() || words.size() < 4 || words[2] != "transport") return std::unexpected("invalid command");
          process::Command c((dir / "app/quillmore").string());
          for (const auto& w : words) c.arg(w.get<std::string>());
          return environment(std::move(c));
        },
        [] { return true; });
  });
  json command = {"--session", "quillmore", "transport", "terminal", "session", "control", target, "--cols", "60",
                  "--rows", "12"};
  auto r = srv.client({"run", "--command", command.dump(), "--stdin", "{\"type\":\"terminal.events\"}\n"});
  std::string out;
  for (const auto& m : r["messages"])
    if (m["type"] == "Stdout") out += m["data"].get<std::string>();
  std::vector<json> frames;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) frames.push_back(json::parse(line, nullptr, false));
  ASSERT_FALSE(frames.empty()) << r.dump();
  EXPECT_TRUE(std::any_of(frames.begin(), frames.end(), [](const json& f) {
    return f["type"] == "terminal.frame" && f["full"] == true && f["width"] == 60 && f["height"] == 12;
  })) << out;
  EXPECT_EQ(frames.back(), json({{"type", "terminal.closed"}, {"reason", "released"}})) << out;
  // Any other shape is refused by the transport itself.
  json other = {"--session", "quillmore", "transport", "pane", "list"};
  auto refused = srv.client({"run", "--command", other.dump()});
  EXPECT_NE(refused.dump().find("transport accepts only remote-api-bridge or bounded terminal control/observe"),
            std::string::npos)
      << refused.dump();
}

// A QUIC v1 Initial of `size` bytes from a client nobody knows: its header (a fresh 8-byte
// connection id each time, no token) announces `length` bytes of packet number and payload, or
// all the rest when absent, and every byte after the header is `fill`.
std::string forged_initial(std::size_t size, std::optional<std::size_t> length = {}, char fill = 0) {
  static unsigned char next_id = 0;
  std::string p = {char(0xc3), 0, 0, 0, 1, 8};
  p += std::string(8, char(++next_id));
  p += {8};
  p += std::string(8, char(0x5c));
  p += {0};  // no token
  std::size_t rest = size - p.size() - 2;
  std::size_t announced = length.value_or(rest);
  p += {char(0x40 | (announced >> 8)), char(announced & 0xff)};
  p.resize(size, fill);
  return p;
}

// Datagrams anyone who reaches the port can send from any address, before any handshake, cost
// nothing but themselves: the helper serves on, over both transports.
TEST(SessionServer, ForgedDatagramsLeaveTheQuicListenerServing) {
  RunningServer srv;
  std::string unknown_version = forged_initial(1200);
  unknown_version[1] = 0x1a, unknown_version[4] = 0x4a;
  const std::string datagrams[] = {
      forged_initial(1200),                         // an Initial whose payload is all zeros
      forged_initial(1200, 0),                      // one that announces no payload at all
      forged_initial(1200, 4),                      // a packet number and nothing to decrypt
      forged_initial(1200, 3000),                   // more than the datagram holds
      forged_initial(1200, {}, char(0xa5)),         // bytes that decrypt to nothing
      forged_initial(1199),                         // below the smallest Initial
      unknown_version,                              // a version nobody speaks
      std::string(1, char(0x40)) + std::string(60, char(0x33)),  // a short header for no one
      std::string(1, char(0xc3)),                   // a header cut short
      std::string(),                                // nothing
  };
  fsutil::Fd out(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(srv.quic_port());
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int round = 0; round < 3; ++round)
    for (const auto& d : datagrams)
      ASSERT_EQ(::sendto(out.get(), d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
                static_cast<ssize_t>(d.size()));
#ifdef QUIC_CLIENT
  auto r = srv.quic_client({"run", "-command", "echo still here"});
  ASSERT_FALSE(r.contains("error")) << r.dump();
  std::string said;
  for (const auto& m : r["messages"])
    if (m["type"] == "Stdout") said += m["data"].get<std::string>();
  EXPECT_EQ(said, "still here\n");
#endif
  EXPECT_EQ(srv.client({"hello"})["welcome"]["version"], "0.1.0");
}

// A record's bytes as hexadecimal digits, for the clients' raw scenarios.
std::string hex_of(std::string_view bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) out += {digits[b >> 4], digits[b & 15]};
  return out;
}

// Exec of a command (shorter than 128 bytes) or Resume of a token from the start.
std::string exec_hex(std::string_view command, bool resumable) {
  return "00" + hex_of(std::string(1, char(command.size()))) + hex_of(command) + (resumable ? "01" : "00") + "00";
}
std::string resume_hex(std::string_view token) {
  return "01" + hex_of(std::string(1, char(token.size()))) + hex_of(token) + "00";
}

// Every refusal reaches the client before the connection ends, over either transport: each one
// is asked for on enough connections that a reply lost to the close would show.
TEST(SessionServer, DeniedRepliesArriveOverBothTransports) {
  RunningServer srv([](session_server::Server& s) {
    s.set_managed(
        [](const std::string& text) -> std::expected<process::Command, std::string> {
          if (text == "nope") return std::unexpected("no");
          return process::Command("/bin/sh", {"-c", text});
        },
        [] { return true; });
  });
  constexpr int TRIES = 20;
  auto expect_denied = [&](const std::string& hex, const std::string& reason) {
    json denied = {{"type", "Denied"}, {"reason", reason}};
    auto ws = srv.client({"raw", "--hex", hex, "--count", std::to_string(TRIES)});
    ASSERT_EQ(ws["replies"].size(), std::size_t(TRIES)) << ws.dump();
    for (const auto& r : ws["replies"]) EXPECT_EQ(r, denied) << "websocket " << reason;
#ifdef QUIC_CLIENT
    auto q = srv.quic_client({"raw", "-hex", hex, "-count", std::to_string(TRIES)});
    ASSERT_EQ(q["replies"].size(), std::size_t(TRIES)) << q.dump();
    for (const auto& r : q["replies"]) EXPECT_EQ(r.value("reply", json()), denied) << "quic " << reason << ": " << r.dump();
#endif
  };
  expect_denied(resume_hex("abc"), "unknown resume token");
  expect_denied(exec_hex("nope", false), "command not allowed");
  expect_denied("0004" + hex_of("true") + "0001", "agent forwarding disabled");

  // A session whose client read output far beyond the log's budget without acknowledging any
  // of it cannot replay from the start.
  {
    auto token = srv.client({"leave", "--command", "head -c 20000000 /dev/zero"})["token"];
    ASSERT_TRUE(token.is_string());
    expect_denied(resume_hex(token.get<std::string>()), "replay budget exhausted");
  }

  // Every place taken by a running session.
  auto filled = srv.client({"fill", "--command", "sleep 600", "--count", "65"});
  ASSERT_TRUE(filled["refused"].is_object()) << filled.dump();
  EXPECT_EQ(filled["refused"], json({{"type", "Denied"}, {"reason", "too many sessions"}}));
  expect_denied(exec_hex("sleep 600", false), "too many sessions");
}

#ifdef QUIC_CLIENT
TEST(SessionServer, QuicRunsResumesAndRequiresTheProtocolName) {
  RunningServer srv;
  auto r = srv.quic_client({"run", "-command", "read x; echo got $x; exit 4", "-stdin", "hi\n"});
  ASSERT_FALSE(r.contains("error")) << r["error"];
  EXPECT_EQ(r["welcome"]["version"], "0.1.0");
  // The server's Ack of the input comes whenever it has read it, before or after the output.
  json m = json::array();
  for (const auto& x : r["messages"])
    if (x["type"] != "Ack") m.push_back(x);
  EXPECT_EQ(m, json::array({json({{"type", "Started"}, {"token", nullptr}}),
                            json({{"type", "Stdout"}, {"seq", 1}, {"data", "got hi\n"}}),
                            json({{"type", "Exit"}, {"seq", 2}, {"code", 4}})}))
      << r["messages"].dump();

  auto q = srv.quic_client({"resume", "-command", "echo first; read x; echo got $x", "-stdin", "again\n"});
  ASSERT_FALSE(q.contains("error")) << q["error"];
  EXPECT_EQ(q["first"], json({{"type", "Stdout"}, {"seq", 1}, {"data", "first\n"}}));
  EXPECT_EQ(q["restarted"], q["started"]);
  EXPECT_EQ(q["replay"], q["first"]);
  EXPECT_EQ(q["rest"].back()["code"], 0);
  // The new connection resumed the first one's TLS session with its ticket, and what it offered
  // as early data was not taken: anyone who saw it could send it again.
  EXPECT_EQ(q["tls_resumed"], true);
  EXPECT_EQ(q["early_data"], false);

  auto bad = srv.quic_client({"hello", "-alpn", "h3"});
  EXPECT_TRUE(bad.contains("error"));
  EXPECT_TRUE(srv.quic_client({"hello"}, "wrong").contains("error"));
}
#endif

// A QUIC listener that goes with its wait for datagrams still pending (no close before it)
// leaves nothing on the executor that reads it once that wait has ended.
TEST(QuicListener, GoesWhileItsWaitForDatagramsIsPending) {
  testing_support::TempDir dir;
  auto cert = resumable::make_certificate();
  ASSERT_TRUE(cert);
  std::ofstream(dir.path() / "cert.pem") << cert->first;
  std::ofstream(dir.path() / "key.pem") << cert->second;
  boost::asio::io_context io;
  auto drain = [&] {
    io.restart();
    while (io.poll() > 0) {
    }
  };
  auto listener = session_server::quic::Listener::open(io.get_executor(), "127.0.0.1:0", dir.path() / "cert.pem",
                                                       dir.path() / "key.pem");
  ASSERT_TRUE(listener);
  (*listener)->serve([](auto, auto) -> boost::asio::awaitable<void> { co_return; },
                     [](std::string, std::function<void()>) { return std::shared_ptr<void>(); }, {});
  drain();  // the listener waits for datagrams
  listener->reset();
  drain();  // the wait ends, cancelled
}

}  // namespace
