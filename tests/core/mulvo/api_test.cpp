/*
 * Checks the client for the mulvo socket protocol, in which a request is one JSON line and the
 * reply is another. Most tests start a fake server whose script says what each method answers,
 * send requests through a Client and compare the result, the error kind and text, or the lines the
 * server logged. The same client also runs over a relay, a child process that carries the stream,
 * and over plain sockets set up by hand for failures in the kernel's part. Subscriptions keep
 * their connection open and are read one event at a time.
 */
#include "core/mulvo/api.h"

#include <cstdio>
#include <future>
#include <thread>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>

#include "tests/fakes/fake_mulvo.h"
#include "tests/core/mulvo/fixture.h"
#include "core/jsonio.h"
#include "tests/support/tempdir.h"

#include <gtest/gtest.h>

using jsonio::Json;
using mulvo::Error;
using mulvo::api::Client;
using testing_support::TempDir;

namespace {

using mulvo_test::parse;

// A fake server on a socket of its own, answering from `script`.
struct Server {
  explicit Server(const std::string& script)
      : fake(dir / "mulvo.sock", script, dir.path()), client(fake.socket()) {}
  // The order of these members matters: the fake needs the folder, and the client needs the fake's
  // socket. They are destroyed in reverse, so the folder goes last.
  TempDir dir;
  fakes::FakeMulvo fake;
  Client client;
};

// Wraps the name and reply pairs in the outer object the fake expects; the caller supplies them
// without braces.
std::string methods(const std::string& body) { return R"({"methods":{)" + body + "}}"; }

// A relay client whose child is `/bin/sh -c script` with the given words as $0, $1, ...
Client sh_relay(std::string script, std::vector<std::string> words = {}) {
  auto factory = std::make_shared<const mulvo::api::RelayFactory>(
      [script, words]() -> mulvo::Result<process::Command> {
        // The command is built anew on each call of the factory. The script and words are captured
        // by value because the client keeps the factory after this function has returned.
        process::Command cmd("/bin/sh", {"-c", script});
        for (const auto& w : words) cmd.arg(w);
        return cmd;
      });
  return Client("ssh:test/default", factory);
}

// The relay the machine transport builds, reduced to a shell: the fake's bridge to `socket`.
Client bridge_relay(const std::filesystem::path& socket) {
  // exec replaces the shell, so the client's child process is the bridge itself and no shell is
  // left between them.
  return sh_relay(R"(exec "$0" remote-api-bridge --socket "$1")",
                  {fakes::mulvo_program().string(), socket.string()});
}

}  // namespace

TEST(MulvoApi, RequestLinesAreCompactNumberedAndOnePerConnection) {
  Server s("{}");
  // The counter is shared by all clients in the process and may have been moved on by earlier
  // tests, so the expected numbers are taken relative to it.
  uint64_t first = mulvo::api::NEXT_ID.load();
  auto r = s.client.request("tab.create", parse(R"({"workspace_id":"w1"})"));
  ASSERT_FALSE(r);  // the fake knows no tab.create
  EXPECT_EQ(r.error().message(), "mulvo error method_not_found: unknown method tab.create");
  auto pong = s.client.ping();
  ASSERT_TRUE(pong) << pong.error().message();
  // The refused request uses up a number just as a successful one does, so the ping carries first
  // + 1.
  EXPECT_EQ(s.fake.log(),
            fmt::format("{{\"id\":\"vossaline-{}\",\"method\":\"tab.create\",\"params\":{{\"workspace_id\":\"w1\"}}}}\n"
                        "{{\"id\":\"vossaline-{}\",\"method\":\"ping\",\"params\":{{}}}}\n",
                        first, first + 1));
}

TEST(MulvoApi, ReplyShapes) {
  Server s(methods(R"(
      "both": {"line": {"error": {"code": "x", "message": "y"}, "result": 1}},
      "null_error": {"line": {"error": null}},
      "text_error": {"line": {"error": "boom"}},
      "odd_error": {"line": {"error": {"code": 5, "message": "m"}}},
      "empty": {"line": {}},
      "array": {"line": [1]},
      "null_result": {"line": {"result": null, "id": "other"}},
      "no_line_feed": {"raw": "{\"result\": 5}"},
      "malformed": {"raw": "{not json\n"},
      "two_values": {"raw": "{\"result\": 1} {}\n"},
      "deep": {"raw": "{\"result\": )" + std::string(400000, '[') + std::string(400000, ']') + R"(}\n"},
      "closed": {"close": true},
      "exact": {"oversize": 1048576},
      "over": {"oversize": 1048577})"));
  struct Case {
    std::string method;
    std::string outcome;  // the result as compact JSON, or the error text
    // Compared only when the request fails; the rows that expect a result hold a placeholder.
    Error::Kind kind;
  };
  // The presence of an error key decides, even when it is null or a result stands beside it. A
  // code that is not a string becomes "unknown" while a readable message is kept, so code 5 with
  // message m gives "unknown: m". A null result is a valid answer, a reply with another id is
  // accepted, and the end of the stream can stand in for the missing line feed.
  const std::vector<Case> cases = {
      {"both", "mulvo error x: y", Error::Kind::api},
      {"null_error", "mulvo error unknown: ", Error::Kind::api},
      {"text_error", "mulvo error unknown: ", Error::Kind::api},
      {"odd_error", "mulvo error unknown: m", Error::Kind::api},
      {"empty", "unexpected response: {}", Error::Kind::unexpected},
      {"array", "unexpected response: [1]", Error::Kind::unexpected},
      {"null_result", "null", Error::Kind::other},
      {"no_line_feed", "5", Error::Kind::other},
      {"closed", "mulvo closed the connection", Error::Kind::closed},
      {"over", "response line exceeds 1 MiB", Error::Kind::too_long},
  };
  for (const auto& c : cases) {
    auto r = s.client.request(c.method, Json::object());
    if (r) {
      EXPECT_EQ(jsonio::compact(*r), c.outcome) << c.method;
    } else {
      EXPECT_EQ(r.error().message(), c.outcome) << c.method;
      EXPECT_EQ(r.error().kind(), c.kind) << c.method;
    }
  }
  // The parser's wording is not fixed here, just the prefix and the kind. The "deep" reply holds
  // 400,000 nested arrays in about 800,000 bytes, which is under the size limit, so it is the
  // nesting that has to be turned into an error.
  for (std::string bad : {"malformed", "two_values", "deep"}) {
    auto r = s.client.request(bad, Json::object());
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind(), Error::Kind::json) << bad;
    EXPECT_TRUE(r.error().message().starts_with("bad json: ")) << r.error().message();
  }
  // The limit is inclusive: 1,048,576 bytes are read, while one more was refused in the table
  // above. The string is 14 bytes shorter than that because the rest of the reply counts towards
  // the limit.
  auto exact = s.client.request("exact", Json::object());
  ASSERT_TRUE(exact) << exact.error().message();
  EXPECT_EQ(exact->get_ref<const std::string&>().size(), 1048576u - 14u);
}

TEST(MulvoApi, ConnectFailuresNameTheSocket) {
  TempDir dir;
  auto missing = Client(dir / "none.sock").request("ping", Json::object());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), Error::Kind::connect);
  EXPECT_EQ(missing.error().message(),
            "connect " + (dir / "none.sock").string() + ": No such file or directory");

  // The path exists but is no socket, and the kernel reports that as a refused connection.
  testing_support::write_file(dir / "plain", "");
  auto refused = Client(dir / "plain").ping();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "connect " + (dir / "plain").string() + ": Connection refused");

  // Too long for a socket address: refused before anything is looked up.
  std::filesystem::path long_path = "/" + std::string(103, 'x');
  // This path has 104 characters and is refused for its length. The one with 103 below has to fail
  // for another reason, which is why its message must not contain "Invalid argument".
  auto too_long = Client(long_path).ping();
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().kind(), Error::Kind::connect);
  EXPECT_EQ(too_long.error().path(), long_path);
  EXPECT_EQ(Client("/" + std::string(102, 'x')).ping().error().message().find("Invalid argument"),
            std::string::npos);

  // A slash would lead the socket path into another folder, so the name is refused before a path
  // is made from it.
  auto bad_session = Client::for_session("a/b");
  ASSERT_FALSE(bad_session);
  EXPECT_EQ(bad_session.error().kind(), Error::Kind::invalid_session);
  // The session paths are built below HOME, so it is pointed at the temporary folder. No name at
  // all and the name "default" have to give the same socket.
  testing_support::ScopedEnv home("HOME", dir.path().string());
  EXPECT_EQ(Client::for_session(std::nullopt)->socket_path(),
            Client::for_session("default")->socket_path());
  EXPECT_EQ(Client::for_session("work")->socket_path(),
            dir / ".config/quillmore/mulvo/sessions/work/mulvo.sock");
}

TEST(MulvoApi, SilentServerTimesOut) {
  // Only the snapshot stalls. The ping at the end uses a connection of its own, so the one that
  // timed out cannot disturb it.
  Server s(methods(R"("session.snapshot": {"stall": true})"));
  auto r = s.client.snapshot();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Error::Kind::timeout);
  EXPECT_EQ(r.error().message(), "mulvo did not answer within the timeout");
  // The client stays usable.
  EXPECT_TRUE(s.client.ping());
}

// A server that takes no connection (stopped, or busy with something else) fills its queue, and
// a connect then waits for room: that wait is bounded like every other.
TEST(MulvoApi, AServerWhoseQueueIsFullTimesOut) {
  TempDir dir;
  const auto path = dir / "full.sock";
  fsutil::Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(listener);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Even a backlog of 0 leaves some room in the queue on Linux, so the loop below finds the limit
  // by trying instead of assuming it.
  ASSERT_EQ(::listen(listener.get(), 0), 0);
  std::vector<fsutil::Fd> queued;
  int full = 0;
  while (!full && queued.size() < 64) {
    // Non-blocking, so that a full queue shows as EAGAIN instead of stopping the test. Connections
    // that succeed are kept in queued, because each has to go on holding its place. The bound of
    // 64 ends the loop if the queue never fills.
    fsutil::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) queued.push_back(std::move(fd));
    else full = errno;
  }
  ASSERT_EQ(full, EAGAIN);
  // Only a guard against a client that waits without end: a connection taken from the queue
  // makes room, which ends its wait.
  std::promise<void> answered;
  bool fired = false;
  fsutil::Fd taken;
  // The future is moved into the thread, while the other variables are used by reference and are
  // declared earlier, so they outlive it. The accepted connection is stored in taken to keep it
  // open until the test ends.
  std::jthread guard([&, done = answered.get_future()] {
    if (done.wait_for(std::chrono::seconds(30)) == std::future_status::ready) return;
    fired = true;
    taken = fsutil::Fd(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  });
  auto r = Client(path).request("ping", Json::object());
  answered.set_value();
  // The thread has to be finished before fired is read, since that plain bool is written there
  // without a lock.
  guard.join();
  EXPECT_FALSE(fired) << "the client waited for room in the queue until the guard made some";
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Error::Kind::timeout) << r.error().message();
}

// A list of replies in the script is used one per request, in order.
std::string in_order(const std::vector<std::string>& replies) {
  std::string out = "[";
  for (const auto& r : replies) out += (out.size() > 1 ? "," : "") + r;
  return out + "]";
}

TEST(MulvoApi, PingChecksTheProtocol) {
  struct Case {
    std::string reply;
    std::string outcome;
  };
  // Missing capabilities and null ones both read as none, and a flag that is not sent reads as
  // false. Structures may also come as arrays, read by position: in ["0.9", 22, [true]] the single
  // flag is surface_interest. A protocol other than 22 is an error that names both numbers.
  const std::vector<Case> cases = {
      {R"({"result": {"version": "0.9", "protocol": 22}})", "0.9/22/none"},
      {R"({"result": {"version": "0.9", "protocol": 22, "capabilities": null}})", "0.9/22/none"},
      {R"({"result": {"version": "0.9", "protocol": 22, "capabilities": {"live_handoff": true}}})",
       "0.9/22/false,true,false"},
      {R"({"result": ["0.9", 22, [true]]})", "0.9/22/true,false,false"},
      {R"({"result": {"version": "1.0", "protocol": 21}})",
       "protocol mismatch: server 1.0 speaks 21, we need 22"},
      {R"({"result": {"protocol": 22}})", "bad json: missing field `version`"},
  };
  std::vector<std::string> replies;
  for (const auto& c : cases) replies.push_back(c.reply);
  // The replies are used up in the order of the cases, so a ping that sent more than one request
  // would shift every later row.
  Server s(methods(R"("ping": )" + in_order(replies)));
  for (const auto& c : cases) {
    auto pong = s.client.ping();
    std::string got;
    if (pong) {
      got = pong->version + "/" + std::to_string(pong->protocol) + "/";
      if (!pong->capabilities)
        got += "none";
      else
        got += fmt::format("{},{},{}", pong->capabilities->surface_interest,
                           pong->capabilities->live_handoff, pong->capabilities->health_check);
    } else {
      got = pong.error().message();
    }
    EXPECT_EQ(got, c.outcome) << c.reply;
  }
}

TEST(MulvoApi, PatchedServerProbe) {
  struct Case {
    std::string reply;
    std::optional<Error::Kind> error;
  };
  // Only the code invalid_request together with an unknown variant means that the server lacks the
  // method. A complaint about the pane proves that the method was understood, so it passes, and
  // the same words under another code pass too. A closed connection keeps its own kind and is not
  // taken for a missing method.
  const std::vector<Case> cases = {
      {R"({"result": {"text": ""}})", std::nullopt},
      {R"({"error": {"code": "invalid_request", "message": "unknown variant `pane.read_passive`, expected one of ..."}})",
       Error::Kind::not_patched},
      {R"({"error": {"code": "invalid_request", "message": "pane quillmore-probe not found"}})", std::nullopt},
      {R"({"error": {"code": "not_found", "message": "unknown variant"}})", std::nullopt},
      {R"({"close": true})", Error::Kind::closed},
  };
  std::vector<std::string> replies;
  for (const auto& c : cases) replies.push_back(c.reply);
  Server s(methods(R"("pane.read_passive": )" + in_order(replies)));
  for (const auto& c : cases) {
    auto r = s.client.check_patched();
    // Success is turned into an empty optional, so that one comparison covers both outcomes.
    EXPECT_EQ(r ? std::nullopt : std::optional(r.error().kind()), c.error) << c.reply;
  }
  EXPECT_NE(s.fake.log().find(R"("method":"pane.read_passive","params":{"format":"text","lines":1,"pane_id":"quillmore-probe","source":"recent"}})"),
            std::string::npos);
}

TEST(MulvoApi, SnapshotReplies) {
  auto snapshot_json = parse(mulvo_test::snapshot_fixture());
  Json good = Json::object();
  // Indexing creates the nested objects on the way, giving a reply with the fixture under result
  // and snapshot.
  good["result"]["snapshot"] = snapshot_json;
  struct Case {
    std::string reply;
    std::string error;  // empty: the fixture is read
  };
  // A result without the snapshot key and a null result give the same error as a null snapshot,
  // while an array is refused for its shape. The last row shows that the limit of 1 MiB holds for
  // snapshots as well.
  const std::vector<Case> cases = {
           {jsonio::compact(good), ""},
           {R"({"result": {"other": 1}})", "bad json: invalid type: null, expected struct Snapshot"},
           {R"({"result": null})", "bad json: invalid type: null, expected struct Snapshot"},
           {R"({"result": [1]})", "bad json: invalid type: sequence, expected a map holding \"snapshot\""},
           {R"({"result": {"snapshot": {"tabs": [], "panes": []}}})", "bad json: missing field `workspaces`"},
           {R"({"error": {"code": "busy", "message": "restoring"}})", "mulvo error busy: restoring"},
           {R"({"oversize": 2000000})", "response line exceeds 1 MiB"},
  };
  std::vector<std::string> replies;
  for (const auto& c : cases) replies.push_back(c.reply);
  Server s(methods(R"("session.snapshot": )" + in_order(replies)));
  for (const auto& c : cases) {
    auto snap = s.client.snapshot();
    if (c.error.empty()) {
      ASSERT_TRUE(snap) << snap.error().message();
      // The same JSON is read directly by the model, so this checks that the client passes the
      // snapshot on without loss.
      EXPECT_EQ(*snap, *mulvo::model::read<mulvo::model::Snapshot>(snapshot_json));
    } else {
      ASSERT_FALSE(snap) << c.reply;
      EXPECT_EQ(snap.error().message(), c.error);
    }
  }
}

TEST(MulvoApi, SubscriptionStreamsEventsUntilAnErrorLine) {
  Server s(methods(R"("events.subscribe": {
      "result": {"type": "subscription_started"},
      "events": [
        {"event": "pane.created", "data": {"pane_id": "p1"}},
        {"ack": 1},
        {"event": "pane.closed"},
        {"error": {"code": "shutting_down", "message": "server stops"}},
        {"event": "never.read"}
      ],
      "after": "hold"})"));
  // The call returns once the server has confirmed the subscription, so the request is already in
  // the fake's log when it is searched.
  auto events = s.client.subscribe_to(
      {parse(R"({"type":"pane.created"})"), parse(R"({"type":"pane.agent_status_changed","pane_id":"p1"})")});
  ASSERT_TRUE(events) << events.error().message();
  EXPECT_NE(s.fake.log().find(
                R"("method":"events.subscribe","params":{"subscriptions":[{"type":"pane.created"},{"type":"pane.agent_status_changed","pane_id":"p1"}]}})"),
            std::string::npos)
      << s.fake.log();
  // next has three outcomes: an event, an error inside the optional, or an empty optional once the
  // stream has ended. Both levels are therefore tested before an event is used.
  auto first = events->next();
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->event, "pane.created");
  EXPECT_EQ((*first)->data, parse(R"({"pane_id":"p1"})"));
  // The line {"ack": 1} carries no event and is passed over, so the second event is pane.closed.
  // It was sent without data, which reads as null.
  auto second = events->next();
  ASSERT_TRUE(second && *second);
  EXPECT_EQ((*second)->event, "pane.closed");
  EXPECT_TRUE((*second)->data.is_null());
  auto error = events->next();
  ASSERT_TRUE(error && !*error);
  EXPECT_EQ(error->error().message(), "mulvo error shutting_down: server stops");
  // An error is reported once and ends the stream; the event scripted after it is not delivered. A
  // finished stream has no closer either.
  EXPECT_FALSE(events->next());
  EXPECT_FALSE(events->closer());
}

TEST(MulvoApi, SubscriptionFailures) {
  struct Case {
    std::string reply;
    std::string error;
  };
  // A result alone does not open a stream: its type has to be subscription_started, and any other
  // reply is quoted in the error.
  const std::vector<Case> cases = {
      {R"({"result": {"type": "nope"}})", R"(unexpected response: {"type":"nope"})"},
      {R"({"result": 5})", "unexpected response: 5"},
      {R"({"error": {"code": "invalid_request", "message": "bad subscription"}})",
       "mulvo error invalid_request: bad subscription"},
  };
  std::vector<std::string> replies;
  for (const auto& c : cases) replies.push_back(c.reply);
  // Then a stream whose broken event line ends it after one error.
  replies.push_back(R"({"result": {"type": "subscription_started"},
      "events": [{"event": 5}, {"event": "x"}], "after": "hold"})");
  Server s(methods(R"("events.subscribe": )" + in_order(replies)));
  for (const auto& c : cases) {
    auto events = s.client.subscribe_to({});
    ASSERT_FALSE(events) << c.reply;
    EXPECT_EQ(events.error().message(), c.error);
  }
  // The loop has used up the three failing replies, so this request gets the fourth, whose first
  // event has a number for its name. The well-formed event behind it is not read any more.
  auto events = s.client.subscribe_to({});
  ASSERT_TRUE(events);
  auto bad = events->next();
  ASSERT_TRUE(bad && !*bad);
  EXPECT_EQ(bad->error().message(), "bad json: invalid type: integer `5`, expected a string");
  EXPECT_FALSE(events->next());
}

TEST(MulvoApi, SubscriptionWaitsPastTheRequestTimeout) {
  Server s(methods(R"("events.subscribe": {"result": {"type": "subscription_started"},
      "events": [{"sleep": 5.5}, {"event": "pane.updated", "data": 1}], "after": "hold"})"));
  auto events = s.client.subscribe_to({});
  ASSERT_TRUE(events);
  // The event comes 5.5 seconds after the confirmation. The time limit of a request must not apply
  // to the wait for events, as a quiet stream is no failure.
  auto event = events->next();
  ASSERT_TRUE(event && *event) << (event ? event->error().message() : "ended");
  EXPECT_EQ((*event)->event, "pane.updated");
}

TEST(MulvoApi, SubscriptionClosedFromAnotherThread) {
  Server s("{}");
  // The same steps run over the direct socket and over a child process, since closing has to wake
  // a blocked reader in both cases.
  for (const Client& client : {s.client, bridge_relay(s.fake.socket())}) {
    auto events = client.subscribe_to({parse(R"({"type":"pane.created"})")});
    ASSERT_TRUE(events) << events.error().message();
    auto closer = events->closer();
    ASSERT_TRUE(closer);
    // Declared after closer, so this thread is joined before closer is destroyed. The pause gives
    // the main thread time to block in next first.
    std::jthread other([&closer] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      closer->close_stream();
    });
    auto ended = events->next();  // blocks until the other thread shuts the socket down
    // The forced end appears once as a closed error, and after that the stream just reads as
    // ended.
    ASSERT_TRUE(ended && !*ended);
    EXPECT_EQ(ended->error().kind(), Error::Kind::closed) << ended->error().message();
    EXPECT_FALSE(events->next());
    EXPECT_FALSE(events->closer());
  }
}

TEST(MulvoApi, RelayCarriesTheSameProtocol) {
  Server s(methods(R"("session.snapshot": {"result": {"snapshot": )" + mulvo_test::snapshot_fixture() + "}}"));
  // The bridge leads to the same fake server, so its log shows that the request line arrives over
  // a relay in the same form.
  Client relay = bridge_relay(s.fake.socket());
  EXPECT_TRUE(relay.is_relay());
  auto pong = relay.ping();
  ASSERT_TRUE(pong) << pong.error().message();
  EXPECT_EQ(pong->protocol, 22u);
  auto snap = relay.snapshot();
  ASSERT_TRUE(snap) << snap.error().message();
  EXPECT_EQ(snap->panes.size(), 3u);
  EXPECT_NE(s.fake.log().find(R"("method":"session.snapshot","params":{}})"), std::string::npos);
}

TEST(MulvoApi, FailedRelayExplainsItself) {
  // Each é takes two bytes in UTF-8. The expected text is cut to 160 characters and not to 160
  // bytes, which shows that no character is split.
  std::string two_hundred;
  for (int i = 0; i < 200; ++i) two_hundred += "é";
  std::string hundred_sixty;
  for (int i = 0; i < 160; ++i) hundred_sixty += "é";
  struct Case {
    std::string script;
    std::vector<std::string> words;
    std::string error;
  };
  // The reason is the last line of the child's error output that is not blank, with the space
  // around it and any carriage return removed. In the first row "first" and the closing empty line
  // are passed over. A child that says nothing leaves the general message about a closed
  // connection.
  for (const auto& c : std::vector<Case>{
           {"echo first >&2; echo '  ssh: connect to host mini port 22: refused  ' >&2; echo >&2; exit 255",
            {}, "ssh: connect to host mini port 22: refused"},
           {R"(printf '%s\r\n' "$0" >&2; exit 1)", {two_hundred}, hundred_sixty},
           {"read -r line; exit 0", {}, "mulvo closed the connection"},
           // Closes its side of the stream but keeps running: killed after about 100 ms, and
           // its reason is still read.
           {"exec 0<&- 1>&-; echo 'still here' >&2; exec sleep 30", {}, "still here"},
       }) {
    auto r = sh_relay(c.script, c.words).request("ping", Json::object());
    ASSERT_FALSE(r) << c.script;
    EXPECT_EQ(r.error().message(), c.error) << c.script;
  }

  // When no command can be built, the factory's own error reaches the caller unchanged and no
  // child is started.
  auto failing = std::make_shared<const mulvo::api::RelayFactory>(
      []() -> mulvo::Result<process::Command> { return std::unexpected(Error::other("no route to mini")); });
  EXPECT_EQ(Client("ssh:mini/default", failing).ping().error().message(), "no route to mini");

  // Here the command is built but the program does not exist, so starting it fails with the
  // system's error text and the kind io.
  auto missing = std::make_shared<const mulvo::api::RelayFactory>(
      []() -> mulvo::Result<process::Command> { return process::Command("/nonexistent/ssh"); });
  auto r = Client("ssh:mini/default", missing).ping();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Error::Kind::io);
  EXPECT_EQ(r.error().message(), "No such file or directory");
}

// A server that accepts, lets the request arrive and closes without reading it: the kernel
// resets the connection, and that is the stream ending before a reply.
TEST(MulvoApi, ResetBeforeAnyReplyIsClosed) {
  TempDir dir;
  const auto path = dir / "reset.sock";
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  // The listener is captured by value and closed by the thread, and the client connects through
  // the path alone.
  std::jthread server([listener] {
    int conn = ::accept(listener, nullptr, nullptr);
    // The wait makes sure that the request has arrived: closing a socket with unread data is what
    // causes the reset, while closing too early could look like an ordinary end. It is limited to
    // 5 seconds in case nothing is sent.
    pollfd p{conn, POLLIN, 0};
    ::poll(&p, 1, 5000);
    ::close(conn);
    ::close(listener);
  });
  auto r = Client(path).request("ping", Json::object());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Error::Kind::closed);
  EXPECT_EQ(r.error().message(), "mulvo closed the connection");
}
