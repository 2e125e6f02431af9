#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

#include "core/platform/keychain_memory.h"
#include "core/secrets/registry.h"
#include "core/secrets/server.h"
#include "tests/support/tempdir.h"
#include "tests/support/trickle.h"

namespace {

using secrets::Service;
using secrets::Operation;

const std::string kGh = "aaaaaaaa-1111-4111-8111-11111111111b";
const std::string kSt = "22222222-2222-4222-8222-222222222222";
const std::string kGen = "33333333-3333-4333-8333-333333333333";

struct BrokerSocket : ::testing::Test {
  platform::keychain::MemoryStore store;
  platform::keychain::ScopedStore scope{store};
  std::vector<secrets::state::Secret> records{{kGh, "gh", Service::github, std::nullopt, 1},
                                              {kSt, "st", Service::stripe, std::string("p"), 1},
                                              {kGen, "gen", Service::generic, std::nullopt, 1}};
  // The broker's clock: real time plus what a test skips.
  std::chrono::seconds skipped{0};
  secrets::State state{records, [this] { return std::chrono::steady_clock::now() + skipped; }};
  secrets::server::Hooks hooks;
  int changed = 0;
  std::vector<std::string> ran;  // operations the provider hook was asked for

  void SetUp() override {
    state.broker_listening = true;
    state.ui_ready = true;
    hooks.changed = [this] { ++changed; };
    hooks.execute = [this](Operation o, std::string_view value) -> std::expected<std::string, std::string> {
      ran.push_back(std::string(secrets::operation_name(o)));
      if (value != "tok") return std::unexpected(std::string("upstream_rejected"));
      return std::string(R"({"id":1,"login":"octo"})");
    };
    ASSERT_TRUE(secrets::keychain::write(kGh, secrets::registry::envelope(records[0], "tok", {Operation::github_user})));
    ASSERT_TRUE(secrets::keychain::write(kSt, secrets::registry::envelope(records[1], "sk", {})));
  }

  // One exchange over a connected pair: the raw bytes sent, the raw reply.
  std::string exchange(const std::string& bytes, bool close_after = true) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    state.connections.fetch_add(1);
    std::thread server([&, fd = fds[1]] { secrets::server::handle(state, fsutil::Fd(fd), hooks); });
    if (!bytes.empty()) { EXPECT_EQ(::write(fds[0], bytes.data(), bytes.size()), ssize_t(bytes.size())); }
    if (close_after) ::shutdown(fds[0], SHUT_WR);
    std::string reply;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) reply.append(buf, size_t(n));
    server.join();
    ::close(fds[0]);
    return reply;
  }
  std::string ask(const std::string& line) { return exchange(line + "\n"); }
};

TEST_F(BrokerSocket, FramingOfTheRequestLine) {
  std::string caps = R"({"cmd":"capabilities"})";
  EXPECT_EQ(ask(caps), "{\"status\":\"ok\"}\n");
  EXPECT_EQ(exchange(caps + "\n{garbage after the line"), "{\"status\":\"ok\"}\n");
  EXPECT_EQ(exchange(caps), "{\"status\":\"invalid_input\"}\n");  // no line feed
  EXPECT_EQ(exchange(""), "{\"status\":\"invalid_input\"}\n");
  EXPECT_EQ(exchange("\n"), "{\"status\":\"invalid_input\"}\n");
  EXPECT_EQ(ask(caps + " \t\r"), "{\"status\":\"ok\"}\n");
  EXPECT_EQ(ask("{\"cmd\":\"capabilities\",\"x\":\"\xff\"}"), "{\"status\":\"invalid_input\"}\n");
  std::string pad65536 = caps + std::string(65536 - caps.size() - 1, ' ');
  EXPECT_EQ(exchange(pad65536 + "\n"), "{\"status\":\"ok\"}\n");
  EXPECT_EQ(exchange(pad65536 + " \n"), "{\"status\":\"invalid_input\"}\n");
  EXPECT_EQ(state.connections.load(), 0);
}

// The time limit is the whole line's, not each read's: a client that keeps sending a byte well
// within any per-read limit, and never the line feed, is answered "invalid_input" once its line's
// time is up, and its place is given back.
TEST_F(BrokerSocket, ATrickledLineIsCutOffAtItsDeadline) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  fsutil::Fd client(fds[0]);
  state.connections.fetch_add(1);
  std::thread server([&, fd = fds[1]] {
    secrets::server::handle(state, fsutil::Fd(fd), hooks, std::chrono::milliseconds(200));
  });
  auto reply = testing_support::trickle(client.get(), R"({"cmd":"capabilities"})", std::chrono::milliseconds(20), 3000);
  server.join();
  EXPECT_EQ(reply, "{\"status\":\"invalid_input\"}\n");
  EXPECT_EQ(state.connections.load(), 0);
}

TEST_F(BrokerSocket, RequestWaitAndCancel) {
  state.ui_ready = false;
  std::string req = R"({"cmd":"request","name":"GitHub token","provider":"github","purpose":"read login","project":null})";
  EXPECT_EQ(ask(req), "{\"status\":\"ui_unavailable\"}\n");
  state.ui_ready = true;
  auto line = ask(req);
  ASSERT_EQ(line.substr(0, 34), R"({"status":"pending","request_id":")");
  auto id = line.substr(34, 36);
  EXPECT_EQ(changed, 1);
  {
    std::lock_guard lock(state.mutex);
    auto p = state.broker->pending();
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(p[0].caller_pid, ::getpid());
    EXPECT_EQ(p[0].caller_uid, ::geteuid());
    ASSERT_FALSE(p[0].caller_chain.empty());
    EXPECT_EQ(p[0].caller_chain[0], ::getpid());
  }
  EXPECT_EQ(ask(R"({"cmd":"wait","request_id":")" + id + R"(","timeout":1})"),
            R"({"status":"pending","request_id":")" + id + "\"}\n");
  for (auto t : {"0", "61"})
    EXPECT_EQ(ask(R"({"cmd":"wait","request_id":")" + id + R"(","timeout":)" + t + "}"), "{\"status\":\"invalid_input\"}\n");

  // A value stored while an agent waits reaches it at the next poll.
  std::thread user([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::lock_guard lock(state.mutex);
    ASSERT_TRUE(state.broker->begin(id, "save"));
    auto saved = secrets::Response::code("saved");
    saved.result = R"({"secret_id":")" + kGen + "\"}";
    state.broker->finish(id, saved);
  });
  EXPECT_EQ(ask(R"({"cmd":"wait","request_id":")" + id + R"(","timeout":60})"),
            R"({"status":"saved","request_id":")" + id + R"(","result":{"secret_id":")" + kGen + "\"}}\n");
  user.join();
  EXPECT_EQ(ask(R"({"cmd":"cancel","request_id":")" + id + "\"}"), "{\"status\":\"conflict\"}\n");
  EXPECT_EQ(ask(R"({"cmd":"cancel","request_id":"nope"})"), "{\"status\":\"not_found\"}\n");
  EXPECT_EQ(changed, 3);  // every cancel announces a change
}

// Requests expire lazily, inside whichever operation sweeps next; the pages hear of it once, so
// that a request nobody answered leaves the screen when its waiting agent is told "expired".
TEST_F(BrokerSocket, AnExpiryFoundByASweepIsAnnouncedOnce) {
  auto line = ask(R"({"cmd":"request","name":"late","provider":"generic","purpose":"p"})");
  ASSERT_EQ(line.substr(0, 34), R"({"status":"pending","request_id":")");
  auto id = line.substr(34, 36);
  auto wait = R"({"cmd":"wait","request_id":")" + id + R"(","timeout":60})";
  EXPECT_EQ(ask(R"({"cmd":"status","request_id":")" + id + "\"}"), R"({"status":"pending","request_id":")" + id + "\"}\n");
  EXPECT_EQ(changed, 1);
  skipped = secrets::state::Broker::lifetime;
  EXPECT_EQ(ask(wait), R"({"status":"expired","request_id":")" + id + "\"}\n");
  EXPECT_EQ(changed, 2);
  EXPECT_EQ(ask(R"({"cmd":"status","request_id":")" + id + "\"}"), R"({"status":"expired","request_id":")" + id + "\"}\n");
  EXPECT_EQ(ask(R"({"cmd":"cancel","request_id":")" + id + "\"}"), "{\"status\":\"conflict\"}\n");
  EXPECT_EQ(changed, 3);  // the cancel's own announcement, no second one for the same expiry

  // A new request whose sweep expires an older one announces both at once.
  auto old = ask(R"({"cmd":"request","name":"old","provider":"generic","purpose":"p"})").substr(34, 36);
  skipped += secrets::state::Broker::lifetime;
  ASSERT_EQ(ask(R"({"cmd":"request","name":"new","provider":"generic","purpose":"p"})").substr(0, 34),
            R"({"status":"pending","request_id":")");
  EXPECT_EQ(changed, 5);
  EXPECT_EQ(ask(R"({"cmd":"status","request_id":")" + old + "\"}"), R"({"status":"expired","request_id":")" + old + "\"}\n");
  EXPECT_EQ(changed, 5);
}

TEST_F(BrokerSocket, UseRunsOnlyAllowedOperationsAndNeverEchoesTheValue) {
  auto use = [&](const std::string& id, const std::string& op, const std::string& extra = "") {
    return ask(R"({"cmd":"use","secret_id":")" + id + R"(","operation":")" + op + "\"" + extra + "}");
  };
  EXPECT_EQ(use(kGh, "github_user"), "{\"status\":\"done\",\"result\":{\"id\":1,\"login\":\"octo\"}}\n");
  EXPECT_EQ(use(kGh, "github_user", R"(,"project":"anything")"), "{\"status\":\"done\",\"result\":{\"id\":1,\"login\":\"octo\"}}\n");
  EXPECT_EQ(use(kGh, "github_user", R"(,"project":")" + std::string(241, 'p') + "\""), "{\"status\":\"invalid_input\"}\n");
  std::string upper = kGh;
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  struct Case {
    std::string id, op, word;
  } cases[] = {
      {upper, "github_user", "not_found"},
      {"not-a-uuid", "github_user", "invalid_input"},
      {kGh, "stripe_balance", "operation_unavailable"},
      {kGen, "github_user", "operation_unavailable"},
      {kGen, "stripe_balance", "operation_unavailable"},
      {kSt, "stripe_balance", "permission_required"},
  };
  for (const auto& c : cases) EXPECT_EQ(use(c.id, c.op), "{\"status\":\"" + c.word + "\"}\n") << c.id << c.op;
  store.fail_next(platform::keychain::MemoryStore::Op::read, std::string(secrets::keychain::service), kGh);
  EXPECT_EQ(use(kGh, "github_user"), "{\"status\":\"storage_unavailable\"}\n");
  ASSERT_TRUE(secrets::keychain::remove(kGh));
  EXPECT_EQ(use(kGh, "github_user"), "{\"status\":\"storage_unavailable\"}\n");
  ASSERT_TRUE(secrets::keychain::write(kGh, secrets::registry::envelope(records[1], "tok", {Operation::github_user})));
  EXPECT_EQ(use(kGh, "github_user"), "{\"status\":\"storage_mismatch\"}\n");
  EXPECT_EQ(ran, (std::vector<std::string>{"github_user", "github_user"}));

  state.unsigned_build = true;
  EXPECT_EQ(use(kGh, "github_user"), "{\"status\":\"signing_required\"}\n");
}

// The keyring can take its time answering (a Secret Service that is slow to unlock, or that has
// stopped answering): the broker's lock is free while an agent's "use" waits for it, so the
// Secrets screen, whose commands take that lock on the window's thread, keeps answering. The
// store looks at the lock from another thread at the moment the read is asked for.
TEST_F(BrokerSocket, AUseReadsTheKeyringWithTheBrokerLockFree) {
  struct Watching final : platform::keychain::Store {
    platform::keychain::Store& inner;
    std::mutex& lock;
    std::vector<bool> free_during_read;
    Watching(platform::keychain::Store& s, std::mutex& m) : inner(s), lock(m) {}
    platform::keychain::Result<std::optional<std::string>> read(const platform::keychain::Item& item) override {
      bool free = false;
      std::thread([&] {
        free = lock.try_lock();
        if (free) lock.unlock();
      }).join();
      free_during_read.push_back(free);
      return inner.read(item);
    }
    platform::keychain::Result<void> write(const platform::keychain::Item& item, std::string_view payload) override {
      return inner.write(item, payload);
    }
    platform::keychain::Result<void> remove(const platform::keychain::Item& item) override {
      return inner.remove(item);
    }
  } watching{store, state.mutex};
  platform::keychain::ScopedStore over{watching};
  struct Case {
    std::string id, op, reply;
  } cases[] = {
      {kGh, "github_user", "{\"status\":\"done\",\"result\":{\"id\":1,\"login\":\"octo\"}}\n"},
      {kSt, "stripe_balance", "{\"status\":\"permission_required\"}\n"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ask(R"({"cmd":"use","secret_id":")" + c.id + R"(","operation":")" + c.op + "\"}"), c.reply) << c.id;
  EXPECT_EQ(watching.free_during_read, (std::vector<bool>{true, true}));
}

TEST_F(BrokerSocket, ListAndInfo) {
  EXPECT_EQ(ask(R"({"cmd":"list","project":null,"limit":2,"offset":0})"),
            R"({"status":"ok","secrets":[{"id":")" + kGh + R"(","name":"gh","provider":"github","project":null},{"id":")" +
                kSt + R"(","name":"st","provider":"stripe","project":"p"}],"next_offset":2})" + "\n");
  EXPECT_EQ(ask(R"({"cmd":"list","project":"q","limit":50,"offset":1})"),
            R"({"status":"ok","secrets":[{"id":")" + kGen + R"(","name":"gen","provider":"generic","project":null}]})" + "\n");
  for (auto bad : {R"({"cmd":"list","limit":0,"offset":0})", R"({"cmd":"list","limit":51,"offset":0})",
                   R"({"cmd":"list","project":"","limit":5,"offset":0})"})
    EXPECT_EQ(ask(bad), "{\"status\":\"invalid_input\"}\n") << bad;
  EXPECT_EQ(ask(R"({"cmd":"info","secret_id":")" + kSt + "\"}"),
            R"({"status":"ok","info":{"secret":{"id":")" + kSt +
                R"(","name":"st","provider":"stripe","project":"p","version":1},"allowed_operations":[]}})" + "\n");
  EXPECT_EQ(ask(R"({"cmd":"info","secret_id":")" + kGen + "\"}"), "{\"status\":\"storage_unavailable\"}\n");
  EXPECT_EQ(ask(R"({"cmd":"info","secret_id":"x"})"), "{\"status\":\"invalid_input\"}\n");
  // An item of the github record that allows the Stripe operation was not written by the
  // application: neither described nor used.
  for (auto allowed : {std::vector<Operation>{Operation::stripe_balance},
                       std::vector<Operation>{Operation::github_user, Operation::stripe_balance}}) {
    ASSERT_TRUE(secrets::keychain::write(kGh, secrets::registry::envelope(records[0], "tok", allowed)));
    EXPECT_EQ(ask(R"({"cmd":"info","secret_id":")" + kGh + "\"}"), "{\"status\":\"storage_mismatch\"}\n");
    EXPECT_EQ(ask(R"({"cmd":"use","secret_id":")" + kGh + R"(","operation":"github_user"})"),
              "{\"status\":\"storage_mismatch\"}\n");
  }
  EXPECT_TRUE(ran.empty());

  secrets::State none{std::nullopt};
  none.broker_listening = true;
  auto reply = [&](const std::string& line) {
    auto r = secrets::decode_request(line);
    return secrets::encode_response(secrets::server::dispatch(none, *r, 1, 1, hooks));
  };
  EXPECT_EQ(reply(R"({"cmd":"list","limit":5,"offset":0})"), R"({"status":"storage_unavailable"})");
  EXPECT_EQ(reply(R"({"cmd":"status","request_id":")" + kGh + "\"}"), R"({"status":"storage_unavailable"})");
  EXPECT_EQ(reply(R"({"cmd":"capabilities"})"), R"({"status":"ok"})");
}

// A waiting agent that goes away (killed by its runner, say) gives its place back at once, not
// when its minute is up: eight of them would otherwise leave every other client "busy". The
// broker's clock counts the polls made after the client closed; at the third it expires the
// request, which is all that ends a wait that never notices its client is gone.
TEST(BrokerWait, AClosedClientEndsItsWait) {
  std::atomic<bool> closed{false};
  std::atomic<int> polls{0}, polls_after_close{0};
  secrets::State state{std::vector<secrets::state::Secret>{}, [&] {
                         auto t = std::chrono::steady_clock::now();
                         ++polls;
                         if (closed && ++polls_after_close >= 3) t += secrets::state::Broker::lifetime;
                         return t;
                       }};
  std::string id;
  {
    std::lock_guard lock(state.mutex);
    id = *state.broker->request("tok", Service::generic, "p", std::nullopt, ::geteuid(), ::getpid());
  }
  polls = 0;
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  state.connections.fetch_add(1);
  std::thread server([&, fd = fds[1]] { secrets::server::handle(state, fsutil::Fd(fd), {}); });
  const std::string line = R"({"cmd":"wait","request_id":")" + id + R"(","timeout":60})" + "\n";
  ASSERT_EQ(::write(fds[0], line.data(), line.size()), ssize_t(line.size()));
  while (polls < 2) std::this_thread::yield();  // the wait is under way
  ::close(fds[0]);
  closed = true;
  server.join();
  EXPECT_LE(polls_after_close.load(), 1);
  EXPECT_EQ(state.connections.load(), 0);
  closed = false;
  std::lock_guard lock(state.mutex);
  EXPECT_EQ(state.broker->status(id).status, "pending");  // leaving answers nothing
}

TEST(Ancestors, ChainFromTheProcessTable) {
  std::string table = "  1     0\n 10     1\n 20    10\n 30    20\nbad line\n 40 40\n 50 60\n 60 50\n";
  EXPECT_EQ(secrets::server::ancestors_from(30, table), (std::vector<std::int32_t>{30, 20, 10}));
  EXPECT_EQ(secrets::server::ancestors_from(40, table), (std::vector<std::int32_t>{40}));
  EXPECT_EQ(secrets::server::ancestors_from(50, table), (std::vector<std::int32_t>{50, 60}));
  EXPECT_EQ(secrets::server::ancestors_from(99, table), (std::vector<std::int32_t>{99}));
  std::string deep;
  for (int i = 2; i < 200; ++i) deep += std::to_string(i + 1) + " " + std::to_string(i) + "\n";
  EXPECT_EQ(secrets::server::ancestors_from(199, deep).size(), 64u);
  auto mine = secrets::server::ancestors(::getpid());
  ASSERT_FALSE(mine.empty());
  EXPECT_EQ(mine[0], ::getpid());
}

}  // namespace

namespace {

// The real accept loop on a socket file: the ninth connection in flight hears "busy", and a
// peer of another user "forbidden" before anything is read. The lines here have all the time
// they need: the held connections end when the test ends their lines, never by a clock.
TEST(BrokerServe, ConnectionLimitAndPeerCheck) {
  static testing_support::TempDir dir;
  static secrets::State state{std::vector<secrets::state::Secret>{}};
  state.broker_listening = true;
  const auto path = dir / "secrets.sock";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.native().size());
  fsutil::Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener.get(), 16), 0);
  std::thread([l = std::move(listener)]() mutable {
    secrets::server::serve(state, std::move(l), std::make_shared<const secrets::server::Hooks>(),
                           std::chrono::hours(1));
  }).detach();

  auto connect_and_send = [&](const std::string& line) {
    fsutil::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // A connection answered without being read ("busy") may be closed before the line is sent.
    if (!line.empty()) (void)!::send(fd.get(), line.data(), line.size(), MSG_NOSIGNAL);
    return fd;
  };
  auto read_all = [](int fd) {
    std::string got;
    char buf[256];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) got.append(buf, size_t(n));
    return got;
  };
  // Eight connections that send nothing yet keep their threads waiting for a line.
  std::vector<fsutil::Fd> held;
  for (int i = 0; i < 8; ++i) held.push_back(connect_and_send(""));
  while (state.connections.load() < 8) std::this_thread::yield();
  auto ninth = connect_and_send("{\"cmd\":\"capabilities\"}\n");
  EXPECT_EQ(read_all(ninth.get()), "{\"status\":\"busy\"}\n");
  (void)!::write(held[0].get(), "{\"cmd\":\"capabilities\"}\n", 23);
  EXPECT_EQ(read_all(held[0].get()), "{\"status\":\"ok\"}\n");
  while (state.connections.load() > 7) std::this_thread::yield();
  auto next = connect_and_send("{\"cmd\":\"capabilities\"}\n");
  EXPECT_EQ(read_all(next.get()), "{\"status\":\"ok\"}\n");
  for (std::size_t i = 1; i < held.size(); ++i) ::shutdown(held[i].get(), SHUT_WR);
  for (std::size_t i = 1; i < held.size(); ++i) EXPECT_EQ(read_all(held[i].get()), "{\"status\":\"invalid_input\"}\n");

  if (::geteuid() != 0) GTEST_SKIP() << "another user's peer needs the superuser to make";
  ::chmod(path.c_str(), 0666);
  ::chmod(dir.path().c_str(), 0755);
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  pid_t child = ::fork();
  if (child == 0) {
    ::close(report[0]);
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(2);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(3);
    (void)!::send(fd, "{\"cmd\":\"capabilities\"}\n", 23, MSG_NOSIGNAL);
    char buf[256];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) (void)!::write(report[1], buf, size_t(n));
    ::_exit(0);
  }
  ::close(report[1]);
  std::string got = read_all(report[0]);
  ::close(report[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(got, "{\"status\":\"forbidden\"}\n");
}

}  // namespace

#include "core/secrets/client.h"

namespace {

// The broker answers a connection beyond its eight "busy" without reading it and closes it, often
// before the client's line has gone. The client's send then fails, but the reply is there: the
// agent must hear "busy", not that no application runs. Here the broker's end has written and
// closed before the client sends anything.
TEST(BrokerClient, AReplyWrittenBeforeTheLineWentIsStillRead) {
  struct Case {
    std::string written;                // by the broker's end before it closes
    std::optional<std::string> status;  // none: the exchange fails
  } cases[] = {
      {"{\"status\":\"busy\"}\n", "busy"},
      {"{\"status\":\"busy\"}", std::nullopt},  // cut short: no reply
      {"", std::nullopt},
  };
  secrets::Request req;
  req.cmd = secrets::Command::capabilities;
  for (const auto& c : cases) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    fsutil::Fd client(fds[0]);
    ASSERT_EQ(::write(fds[1], c.written.data(), c.written.size()), ssize_t(c.written.size()));
    ::close(fds[1]);
    auto reply = secrets::exchange_on(client.get(), req);
    if (c.status) {
      ASSERT_TRUE(reply) << reply.error();
      EXPECT_EQ(reply->status, *c.status);
    } else {
      EXPECT_FALSE(reply) << c.written;
    }
  }
}

}  // namespace
