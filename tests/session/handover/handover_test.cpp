// Restart hand-over of an unmanaged session server: the state file's format, and the real server
// program restarted under a stand-in for the service manager's descriptor store, with the
// independent Python client resuming its sessions across the restart.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <nlohmann/json.hpp>

#include "session-server/handover.h"
#include "core/fsutil/socket.h"
#include "core/process/run.h"
#include "tests/support/tempdir.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using session_server::handover::Records;
using session_server::handover::SessionRecord;

const std::string CLIENT = std::string(QUILLMORE_TESTS_DIR) + "/session/client/eternal_client.py";
// The bearer token shared by both sides: service_command gives it to the server as an argument and
// Service::client passes it to the Python client.
constexpr const char* TOKEN = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// Two well-formed resume tokens of 64 hex digits. T1 sorts before T2, which is the order in which
// the expected text lists the sessions.
const std::string T1 = std::string(64, 'a');
const std::string T2 = std::string(64, 'b');

// The text is compared byte for byte, so key order, number forms and the absence of spaces are all
// fixed here. A change to the writer that still parses would fail this test.
TEST(SessionsFile, WritesTheRecordsCompactlyAndReadsThemBack) {
  SessionRecord running;
  running.pgid = 4242;
  // Sequence numbers go on from trimmed: with 2 records trimmed, the buffer must start at 3. The
  // reader refuses a gap, so changing one number here means changing the others.
  running.trimmed = 2;
  running.buffer = {proto::Stdout{3, {104, 105}}, proto::Stderr{4, {0, 255}}};
  running.stdin_applied = 1;
  SessionRecord done;
  done.exit_code = -3;
  // The Exit record carries the same code as exit_code, since the reader refuses a record in which
  // the two differ. Nothing was trimmed, so its number is 1.
  done.buffer = {proto::Exit{1, -3}};
  done.forward_agent = true;
  // The time is written as two integers, 1700000000 whole seconds and 5 nanoseconds, so the odd 5
  // shows whether the fraction survives.
  done.completed_at = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000) +
                                                            std::chrono::nanoseconds(5));
  Records records{{T1, running}, {T2, done}};
  auto text = session_server::handover::write_sessions(records);
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text,
            "{\"" + T1 +
                "\":{\"pgid\":4242,\"exit_code\":null,\"trimmed\":2,\"buffer\":[{\"Stdout\":{\"seq\":3,\"data\":[104,105]}},"
                "{\"Stderr\":{\"seq\":4,\"data\":[0,255]}}],\"stdin_applied\":1,\"forward_agent\":false,\"completed_at\":null},\"" +
                T2 +
                "\":{\"pgid\":0,\"exit_code\":-3,\"trimmed\":0,\"buffer\":[{\"Exit\":{\"seq\":1,\"code\":-3}}],"
                "\"stdin_applied\":0,\"forward_agent\":true,\"completed_at\":{\"secs_since_epoch\":1700000000,"
                "\"nanos_since_epoch\":5}}}");
  auto back = session_server::handover::read_sessions(*text, 64, 8u << 20);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, records);

  // Every variant keeps its own form; Cancel is the bare string.
  SessionRecord all;
  // These are written but not read back: the reader refuses a buffer that holds Cancel or Denied,
  // as the next test shows. Quotes inside the reason check the escaping.
  all.buffer = {proto::Cancel{}, proto::Started{std::nullopt}, proto::Denied{"no \"way\""}, proto::Ack{7}};
  auto forms = session_server::handover::write_sessions({{T1, all}});
  ASSERT_TRUE(forms);
  EXPECT_NE(forms->find("\"buffer\":[\"Cancel\",{\"Started\":{\"resume_token\":null}},"
                        "{\"Denied\":{\"reason\":\"no \\\"way\\\"\"}},{\"Ack\":{\"seq\":7}}]"),
            std::string::npos);

  // A completion time five seconds before 1970 makes the writer fail instead of storing a negative
  // or wrapped number.
  SessionRecord early;
  early.exit_code = 0;
  early.completed_at = std::chrono::system_clock::time_point(std::chrono::seconds(-5));
  EXPECT_FALSE(session_server::handover::write_sessions({{T1, early}}));
}

TEST(SessionsFile, RefusesBrokenOrHostileText) {
  auto rec = [](std::string fields) { return "{\"" + T1 + "\":{" + fields + "}}"; };
  // Holds every field except the buffer and ends in a comma, so that a case can append its own
  // buffer and be wrong in that one respect.
  const std::string base = "\"pgid\":5,\"exit_code\":null,\"trimmed\":0,\"stdin_applied\":0,\"forward_agent\":false,"
                           "\"completed_at\":null,";
  struct Case {
    std::string text, error;
  };
  const Case cases[] = {
      {"{", "unexpected end of input"},
      {"{} {}", "expected end of input"},
      {"[]", "not a JSON object"},
      {"{\"../x\":{}}", "is not a resume token"},
      {"{\"" + T1 + "\":{},\"" + T1 + "\":{}}", "duplicate key"},
      {rec(base + "\"pgid\":1,\"buffer\":[]"), "duplicate key \"pgid\""},
      {rec(base + "\"buffer\":[{\"Stdout\":{\"seq\":2,\"data\":[]}}]"), "not numbered on from trimmed"},
      {rec(base + "\"buffer\":[{\"Stdout\":{\"seq\":1,\"data\":[256]}}]"), "not a byte"},
      {rec(base + "\"buffer\":[{\"Stdout\":{\"seq\":1,\"data\":[\"a\"]}}]"), "not a byte"},
      {rec(base + "\"buffer\":[{\"Denied\":{\"reason\":\"x\"}}]"), "holds Denied, which no log keeps"},
      {rec(base + "\"buffer\":[\"Cancel\"]"), "holds Cancel, which no log keeps"},
      {rec(base + "\"buffer\":[{\"Exit\":{\"seq\":1,\"code\":0}},{\"Stdout\":{\"seq\":2,\"data\":[]}}]"),
       "output follows the exit"},
      {rec(base + "\"buffer\":[{\"Exit\":{\"seq\":1,\"code\":0}}]"), "does not match the record"},
      {rec(base + "\"buffer\":[{\"Stdout\":{\"seq\":1,\"data\":[1,2,3]}}]"), "more output than a log keeps"},
      {rec("\"pgid\":5,\"exit_code\":4294967296,\"trimmed\":0,\"buffer\":[],\"stdin_applied\":0,"
           "\"forward_agent\":false,\"completed_at\":null"),
       "\"exit_code\" is not a signed 32-bit integer"},
      {rec("\"pgid\":5,\"exit_code\":null,\"trimmed\":0,\"buffer\":[],\"stdin_applied\":0,\"forward_agent\":false,"
           "\"completed_at\":{\"secs_since_epoch\":1,\"nanos_since_epoch\":0}"),
       "completed without an exit code"},
      {rec("\"pgid\":5,\"exit_code\":null,\"trimmed\":0,\"buffer\":[]"), "missing key \"stdin_applied\""},
  };
  for (const auto& c : cases) {
    // The last argument limits the output kept for a session, here to 2 bytes. That is why the
    // case with data [1,2,3] is too long, while the other buffers hold at most one element and
    // fail for their own reasons.
    auto r = session_server::handover::read_sessions(c.text, 64, 2);
    ASSERT_FALSE(r) << c.text;
    // The cases give part of the message, so the reader may add where in the text it stopped.
    EXPECT_NE(r.error().find(c.error), std::string::npos) << c.text << " -> " << r.error();
  }
  // More sessions than the registry holds.
  std::string many = "{";
  // The three tokens end in 0, 1 and 2, so they are distinct and the duplicate check stays out of
  // it. Their records are empty, yet the error expected is the count, so the limit has to be
  // reported ahead of the missing keys.
  for (int i = 0; i < 3; ++i) many += std::string(i ? "," : "") + "\"" + std::string(63, 'c') + char('0' + i) + "\":{}";
  many += "}";
  auto r = session_server::handover::read_sessions(many, 2, 8);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "more than 2 sessions");
  // Unknown keys are skipped.
  EXPECT_TRUE(session_server::handover::read_sessions(rec(base + "\"buffer\":[],\"later\":{\"x\":[1,{}]}"), 64, 8));
}

// The service manager's descriptor store: a datagram socket that keeps every descriptor sent with
// "FDSTORE=1" under its "FDNAME=" and lets go of it on "FDSTOREREMOVE=1".
class FdStore {
 public:
  // The socket is bound before the thread starts and before the constructor returns. A server
  // started afterwards finds the path, and what it sends waits in the socket until the thread
  // reads it.
  explicit FdStore(fs::path path) : path_(std::move(path)) {
    sock_ = fsutil::Fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // Copies at most one byte less than the field holds. As the structure was zeroed, the path
    // stays terminated, but a longer one would be cut, so the directory's path must be short.
    std::strncpy(a.sun_path, path_.c_str(), sizeof a.sun_path - 1);
    EXPECT_EQ(::bind(sock_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    thread_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) receive();
    });
  }
  // The thread notices the stop request once its current poll ends, within about 50 ms. It is
  // joined here, while the socket, the mutex and the maps it uses still exist.
  ~FdStore() {
    thread_.request_stop();
    thread_.join();
  }
  const fs::path& path() const { return path_; }
  std::vector<std::string> names() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (auto& [name, fd] : fds_) out.push_back(name);
    return out;
  }
  std::vector<std::string> removed() {
    std::lock_guard lock(mutex_);
    return removed_;
  }
  // The stored descriptors in name order, as the service manager hands them to the next process.
  std::vector<std::pair<std::string, int>> passed() {
    // The numbers are lent, not given: the store keeps owning the descriptors. They stay usable
    // while the store lives and no FDSTOREREMOVE for their name arrives.
    std::lock_guard lock(mutex_);
    std::vector<std::pair<std::string, int>> out;
    for (auto& [name, fd] : fds_) out.emplace_back(name, fd.get());
    return out;
  }

 private:
  void receive() {
    pollfd p{sock_.get(), POLLIN, 0};
    // The short timeout lets the thread's loop look at its stop token. A blocking read would hang
    // the destructor when no more datagrams come.
    if (::poll(&p, 1, 50) <= 0) return;
    char data[512];
    auto got = fsutil::receive_with_fds(sock_.get(), data, 0);
    if (!got || got->bytes == 0) return;
    fsutil::Fd fd;
    if (!got->fds.empty()) fd = std::move(got->fds.front());
    std::string text(data, got->bytes);
    auto at = text.find("FDNAME=");
    if (at == std::string::npos) return;
    // The name runs from after "FDNAME=" to the end of its line. In "FDSTORE=1\nFDNAME=x.exit\n"
    // the key is at 10 and the newline at 23, so 23 - 10 - 7 = 6 characters are taken from 17.
    // Without a newline the rest of the text is the name.
    std::string name = text.substr(at + 7, text.find('\n', at) - at - 7);
    std::lock_guard lock(mutex_);
    // Storing under a name already held replaces the earlier descriptor. A store message that
    // brought no descriptor is ignored.
    if (text.starts_with("FDSTORE=1\n") && fd) fds_[name] = std::move(fd);
    if (text.starts_with("FDSTOREREMOVE=1\n")) {
      // A removal is recorded even when the name was not held, so removed() shows what the server
      // asked for and not what the store had.
      fds_.erase(name);
      removed_.push_back(name);
    }
  }

  fs::path path_;
  fsutil::Fd sock_;
  std::mutex mutex_;
  std::map<std::string, fsutil::Fd> fds_;
  std::vector<std::string> removed_;
  std::jthread thread_;
};

// One run of the server program, as a service manager starts it: RUNTIME_DIRECTORY, NOTIFY_SOCKET
// and the stored descriptors from 3 on, named by LISTEN_FDNAMES.
struct ServiceEnv {
  fs::path dir;
  std::optional<std::string> notify;
  std::vector<std::pair<std::string, int>> fds;
  // Port 0 lets the system choose a free port, which the server then reports on its standard
  // output. The restart tests put the first server's ports here so that its successor listens on
  // the same ones.
  std::string ws = "127.0.0.1:0", quic = "127.0.0.1:0";
};

process::Command service_command(const ServiceEnv& e) {
  // LISTEN_PID names the server process itself, which replaces this shell.
  process::Command cmd("/bin/sh", {"-c", "LISTEN_PID=$$; export LISTEN_PID; exec \"$0\" \"$@\"", SESSION_SERVICE,
                                   e.dir.string(), TOKEN, e.ws, e.quic});
  cmd.set_env("RUNTIME_DIRECTORY", e.dir.string());
  // Without a notify path the variable is removed, not merely left unset, because the test process
  // may itself run under a service manager and pass its own on.
  if (e.notify) cmd.set_env("NOTIFY_SOCKET", *e.notify);
  else cmd.remove_env("NOTIFY_SOCKET");
  std::string names;
  for (std::size_t i = 0; i < e.fds.size(); ++i) {
    // The position in the list ties a name to its number: descriptors a and b become 3 and 4, with
    // LISTEN_FDS=2 and LISTEN_FDNAMES=a:b. Names and numbers have to be built in the same loop
    // order.
    names += (i ? ":" : "") + e.fds[i].first;
    cmd.pass_fds.emplace_back(e.fds[i].second, 3 + static_cast<int>(i));
  }
  cmd.set_env("LISTEN_FDS", std::to_string(e.fds.size()));
  cmd.set_env("LISTEN_FDNAMES", names);
  return cmd;
}

class Service {
 public:
  explicit Service(const ServiceEnv& e) : dir_(e.dir) {
    auto cmd = service_command(e);
    cmd.out = process::Stdio::pipe();
    // Opened for appending, so servers run one after the other in the same directory share one log
    // and a failure message can show the earlier one's lines too.
    cmd.err = process::Stdio::from_fd(::open((e.dir / "service.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    auto child = process::Child::spawn(cmd);
    ::close(cmd.err.fd);
    EXPECT_TRUE(child);
    child_.emplace(std::move(*child));
    out_ = child_->take_stdout();
    std::string line;
    char c;
    // The server prints its two port numbers on one line when it is ready, so reading that line is
    // also the wait for its start. The timeout of five minutes applies to each byte; if the server
    // exits early the read ends, the line does not parse and the log is shown.
    pollfd p{out_.get(), POLLIN, 0};
    while (::poll(&p, 1, 300000) > 0 && ::read(out_.get(), &c, 1) == 1 && c != '\n') line += c;
    EXPECT_EQ(std::sscanf(line.c_str(), "%hu %hu", &ws_, &quic_), 2) << log();
  }
  std::uint16_t ws() const { return ws_; }
  std::uint16_t quic() const { return quic_; }
  std::string log() const { return testing_support::read_file(dir_ / "service.log"); }
  void signal(int sig) { child_->kill(sig); }
  // Gives no status when the wait itself fails, so callers test the optional before they look at
  // the exit code.
  std::optional<process::ExitStatus> wait(std::chrono::milliseconds limit) {
    auto r = child_->wait_or_kill(std::chrono::steady_clock::now() + limit);
    return r ? *r : std::nullopt;
  }
  // True when the child could be asked and had no exit status yet. A failed query counts as not
  // running.
  bool running() {
    auto r = child_->try_wait();
    return r && !*r;
  }

  // Runs the client to its end and returns the JSON it prints. The server's own cert.pem serves as
  // the client's CA. Failures are reported with EXPECT, as ASSERT cannot be used in a function
  // that returns a value; the caller then goes on with whatever was parsed.
  json client(std::vector<std::string> args) {
    process::Command cmd("/usr/bin/python3", {CLIENT});
    for (auto& a : args) cmd.arg(a);
    cmd.arg("--url").arg("wss://127.0.0.1:" + std::to_string(ws_)).arg("--ca").arg((dir_ / "cert.pem").string());
    cmd.arg("--token").arg(TOKEN);
    auto r = process::run(cmd, {.timeout = std::chrono::seconds(300)});
    EXPECT_TRUE(r);
    EXPECT_TRUE(r->status.success()) << r->err;
    auto j = json::parse(r->out, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << r->out << r->err;
    return j;
  }

 private:
  fs::path dir_;
  std::optional<process::Child> child_;
  fsutil::Fd out_;
  std::uint16_t ws_ = 0, quic_ = 0;
};

// Joins the output of the Stdout messages and passes over the other types. How the output was
// split into messages depends on timing, so the tests compare the joined text.
std::string stdout_of(const json& messages) {
  std::string out;
  for (auto& m : messages)
    if (m["type"] == "Stdout") out += m["data"];
  return out;
}

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::ranges::sort(v);
  return v;
}

// The four descriptors a running session hands over, each stored under the session's token and a
// suffix.
std::vector<std::string> pipe_names(const std::string& token) {
  return {token + ".exit", token + ".stderr", token + ".stdin", token + ".stdout"};
}

// The store reads its socket on its own thread: waits until it has taken in what was sent (for
// five minutes at most, a hang detector).
template <class F>
auto settled(F&& read, std::size_t size) {
  auto v = read();
  // 15000 rounds of 20 ms make the five minutes. After that the last value read is returned as it
  // is, so the caller's comparison fails and shows which names are missing.
  for (int i = 0; i < 15000 && v.size() < size; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    v = read();
  }
  return v;
}

// One session is left running and one finished when the first server stops. The test looks at what
// was handed over, then starts a second server on it and has the client finish both sessions
// there.
TEST(SessionHandover, SessionsSurviveARestartAndResumeWithTheirReplay) {
  testing_support::TempDir dir;
  FdStore store(dir / "notify");
  ServiceEnv env{dir.path(), store.path().string(), {}};
  std::string running, finished;
  std::uint16_t ws = 0, quic = 0;
  {
    Service first(env);
    ws = first.ws();
    quic = first.quic();
    // Its output continues while no server runs; its input and exit come through the successor.
    running = first.client({"start", "--command", "echo first; sleep 0.3; echo second; read x; echo got $x"})["token"];
    finished = first.client({"leave", "--command", "echo done; exit 4"})["token"];
    first.signal(SIGTERM);
    auto status = first.wait(std::chrono::seconds(300));
    // A successful exit after SIGTERM stands for a completed hand-over; when it fails the server
    // stays up, as the last test in this file shows.
    ASSERT_TRUE(status && status->success()) << first.log();
  }
  struct stat st{};
  // lstat does not follow links, so the mode checked is that of the entry itself. The file holds
  // resume tokens and session output, hence no access for group or others.
  ASSERT_EQ(::lstat((dir / "sessions.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto state = json::parse(testing_support::read_file(dir / "sessions.json"));
  ASSERT_EQ(state.size(), 2u);
  EXPECT_TRUE(state[running]["completed_at"].is_null());
  EXPECT_GT(state[running]["pgid"].get<int>(), 1);
  EXPECT_EQ(state[finished]["exit_code"], 4);
  // The finished session needs no pipes; the running one hands over all four.
  EXPECT_EQ(settled([&] { return store.names(); }, 4), sorted(pipe_names(running)));

  // Taken after settled has seen all four names. The server may exit before the store's thread has
  // read its last datagram, and an earlier call could pass too few pipes.
  env.fds = store.passed();
  env.ws = "127.0.0.1:" + std::to_string(ws);
  env.quic = "127.0.0.1:" + std::to_string(quic);
  Service second(env);
  auto r = second.client({"finish", "--hex", running, "--stdin", "again\n"});
  EXPECT_EQ(r["restarted"], json({{"type", "Started"}, {"token", running}}));
  // The three lines come from three stages: "first" was printed under the first server, "second"
  // follows after the sleep, and "got again" answers the input sent through the second server.
  // Together they show a replay without loss or repetition.
  EXPECT_EQ(stdout_of(r["messages"]), "first\nsecond\ngot again\n");
  EXPECT_EQ(r["messages"].back()["type"], "Exit");
  EXPECT_EQ(r["messages"].back()["code"], 0);
  // This command had exited before the restart and no pipes were passed for it, so its output and
  // exit code can come from the state file alone.
  auto f = second.client({"finish", "--hex", finished});
  EXPECT_EQ(stdout_of(f["messages"]), "done\n");
  EXPECT_EQ(f["messages"].back()["code"], 4);
  // The successor owns the pipes now: the store let go of them and the state file is gone.
  EXPECT_EQ(sorted(settled([&] { return store.removed(); }, 4)), sorted(pipe_names(running)));
  EXPECT_FALSE(fs::exists(dir / "sessions.json"));
  second.signal(SIGTERM);
  auto status = second.wait(std::chrono::seconds(300));
  EXPECT_TRUE(status && status->success()) << second.log();
}

// Takes one real hand-over and spoils its state file in different ways. Each refused start must
// leave everything in place, because the end of the test resumes the session from the same pipes
// and the original text.
TEST(SessionHandover, ABrokenOrHostileStateFileIsRefusedAndLosesNothing) {
  testing_support::TempDir dir;
  FdStore store(dir / "notify");
  ServiceEnv env{dir.path(), store.path().string(), {}};
  std::string token;
  {
    Service first(env);
    env.ws = "127.0.0.1:" + std::to_string(first.ws());
    env.quic = "127.0.0.1:" + std::to_string(first.quic());
    token = first.client({"start", "--command", "echo first; read x; echo got $x"})["token"];
    first.signal(SIGTERM);
    auto status = first.wait(std::chrono::seconds(300));
    ASSERT_TRUE(status && status->success()) << first.log();
  }
  ASSERT_EQ(settled([&] { return store.names(); }, 4), sorted(pipe_names(token)));
  const std::string original = testing_support::read_file(dir / "sessions.json");
  auto state = json::parse(original);
  const int pgid = state[token]["pgid"];
  // Changes one field in a copy of the parsed state, so the rest of the record stays valid and the
  // error can be put down to that field.
  auto with = [&](const char* key, json value) {
    auto s = state;
    s[token][key] = std::move(value);
    return s.dump();
  };
  auto other = state;
  // The record itself is sound but now belongs to another token, while the stored pipes still
  // carry the old one in their names. The server has to match them by name and not by number or
  // order.
  other[std::string(64, 'e')] = other[token];
  other.erase(token);
  // Cuts the session's record out of the file, from after the first colon up to the closing brace
  // of the whole object. For {"t":{}} the colon is at 4 and the size is 8, so 2 characters from 5
  // give {}. It relies on the file holding a single session.
  const std::string body = original.substr(original.find(':') + 1, original.size() - original.find(':') - 2);
  struct Case {
    std::string name, text, error;
  };
  const Case cases[] = {
      {"not JSON", "{\"" + token + "\":", "unexpected end of input"},
      {"trailing data", original + "{}", "expected end of input"},
      {"repeated session", "{\"" + token + "\":" + body + ",\"" + token + "\":" + body + "}", "duplicate key"},
      {"all processes", with("pgid", -1), "process group -1 cannot be a session's"},
      {"init", with("pgid", 1), "process group 1 cannot be a session's"},
      {"output out of order", with("trimmed", 7), "not numbered on from trimmed"},
      {"pipes under another name", other.dump(), "a running session without its exit descriptor"},
  };
  // The same descriptors serve every start below. The store keeps its own copies open, so a server
  // that exits does not close the command's pipes for good.
  env.fds = store.passed();
  for (const auto& c : cases) {
    testing_support::write_file(dir / "sessions.json", c.text);
    // Owner-only permissions keep the permission check from firing, so that the refusal is due to
    // the text.
    fs::permissions(dir / "sessions.json", fs::perms::owner_read | fs::perms::owner_write);
    // Runs the server until it exits by itself. One that accepted the file would go on serving
    // until the timeout.
    auto r = process::run(service_command(env), {.timeout = std::chrono::seconds(300)});
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status.code(), 1) << c.name << r->err;
    EXPECT_NE(r->err.find("session handover failed: cannot take over " + (dir / "sessions.json").string() + ": "),
              std::string::npos)
        << c.name << r->err;
    EXPECT_NE(r->err.find(c.error), std::string::npos) << c.name << r->err;
    // Nothing is lost: the file, the stored pipes and the command are as they were.
    EXPECT_EQ(testing_support::read_file(dir / "sessions.json"), c.text) << c.name;
    EXPECT_EQ(store.names(), sorted(pipe_names(token))) << c.name;
    EXPECT_TRUE(store.removed().empty()) << c.name;
    // Signal 0 delivers nothing and reports whether the group still has a process, so this shows
    // that the refused start did not end the session's command.
    EXPECT_EQ(::kill(-pgid, 0), 0) << c.name;
  }
  // A state file that is a link, or that others may write, is not this server's.
  testing_support::write_file(dir / "elsewhere.json", original);
  fs::remove(dir / "sessions.json");
  // The link points to the intact state, so its content gives no ground for refusal and being a
  // link is the one thing wrong.
  fs::create_symlink(dir / "elsewhere.json", dir / "sessions.json");
  auto linked = process::run(service_command(env), {.timeout = std::chrono::seconds(300)});
  ASSERT_TRUE(linked);
  EXPECT_NE(linked->err.find("it is a symbolic link"), std::string::npos) << linked->err;
  // The link has to go first, or the write would follow it and sessions.json would still be a link
  // in the next check.
  fs::remove(dir / "sessions.json");
  testing_support::write_file(dir / "sessions.json", original);
  fs::permissions(dir / "sessions.json", fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_write);
  auto open = process::run(service_command(env), {.timeout = std::chrono::seconds(300)});
  ASSERT_TRUE(open);
  EXPECT_NE(open->err.find("it is writable by other users"), std::string::npos) << open->err;

  // The intact file still takes the session over, replay and all.
  fs::permissions(dir / "sessions.json", fs::perms::owner_read | fs::perms::owner_write);
  Service second(env);
  // The command has been waiting in its read through all the refused starts. It answers now, after
  // the replay of "first", which shows that neither its input pipe nor its buffered output was
  // harmed.
  auto r = second.client({"finish", "--hex", token, "--stdin", "again\n"});
  EXPECT_EQ(stdout_of(r["messages"]), "first\ngot again\n");
  second.signal(SIGTERM);
  EXPECT_TRUE(second.wait(std::chrono::seconds(300)));
}

// A hand-over that cannot be completed changes nothing: the server keeps serving its sessions.
TEST(SessionHandover, AFailedHandOverKeepsEverySessionServed) {
  struct Case {
    const char* name;
    bool notify_missing;  // NOTIFY_SOCKET names no socket (else it is unset)
    const char* error;
  };
  const Case cases[] = {
      {"no notify socket", false, "shutdown handover failed: session handover failed: systemd notify socket unavailable"},
      {"store unreachable", true, "shutdown handover failed: io error: No such file or directory"},
  };
  for (const auto& c : cases) {
    testing_support::TempDir dir;
    ServiceEnv env{dir.path(), std::nullopt, {}};
    // Nothing creates a socket at this path, so sending to it fails with "No such file or
    // directory", unlike the first case, where the server has no address to try.
    if (c.notify_missing) env.notify = (dir / "nobody").string();
    Service srv(env);
    std::string token = srv.client({"start", "--command", "echo first; read x; echo got $x"})["token"];
    srv.signal(SIGTERM);
    // The server is expected to stay up, so there is no exit to wait for. The log is polled
    // instead, for 6000 rounds of 50 ms, or five minutes at most.
    for (int i = 0; i < 6000 && srv.log().find(c.error) == std::string::npos; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_NE(srv.log().find(c.error), std::string::npos) << c.name << srv.log();
    EXPECT_TRUE(srv.running()) << c.name;
    // A state file left behind would describe sessions that this server still runs, and a later
    // start could try to take them over.
    EXPECT_FALSE(fs::exists(dir / "sessions.json")) << c.name;
    auto r = srv.client({"finish", "--hex", token, "--stdin", "again\n"});
    EXPECT_EQ(stdout_of(r["messages"]), "first\ngot again\n") << c.name;
    // SIGTERM would start another hand-over, which would fail for the same reason and leave the
    // server running, so it is killed outright and then reaped.
    srv.signal(SIGKILL);
    srv.wait(std::chrono::seconds(300));
  }
}

}  // namespace
