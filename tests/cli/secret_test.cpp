// The built `quillmore secret` against a scripted broker on the real socket path.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "core/fsutil/fd.h"
#include "core/process/run.h"
#include "tests/support/tempdir.h"

namespace {

namespace fs = std::filesystem;

// Answers each connection with the next scripted reply (raw bytes) and keeps the request lines.
struct FakeBroker {
  fs::path dir;
  std::vector<std::string> replies;
  std::vector<std::string> seen;
  fsutil::Fd listener;
  std::thread thread;

  // The socket is bound and listening before the thread starts, so a command launched right after
  // construction can connect even if the thread has not yet reached accept.
  FakeBroker(const fs::path& home, std::vector<std::string> script) : dir(home / "secrets"), replies(std::move(script)) {
    fs::create_directories(dir);
    ::chmod(dir.c_str(), 0700);
    listener = fsutil::Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // Zeroed first: the memcpy below copies the path without its terminator, so the NUL after it
    // comes from here.
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string p = (dir / "secrets.sock").string();
    ::unlink(p.c_str());
    std::memcpy(addr.sun_path, p.data(), p.size());
    EXPECT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listener.get(), 8), 0);
    // Serves one connection per scripted reply and then ends. Replies go out as they stand, which
    // lets a test leave off the newline to play a broken answer.
    thread = std::thread([this] {
      for (const auto& reply : replies) {
        // Blocks until the command connects. The destructor's shutdown makes it fail, which is how
        // the thread ends when fewer connections come than were scripted.
        fsutil::Fd c(::accept(listener.get(), nullptr, nullptr));
        if (c.get() < 0) return;
        std::string line;
        char ch;
        while (::read(c.get(), &ch, 1) == 1 && ch != '\n') line += ch;
        // Stored before the reply goes out: a command that has read its answer has its request
        // recorded by then, so tests look at seen once run returns.
        seen.push_back(line);
        (void)!::write(c.get(), reply.data(), reply.size());
      }
    });
  }
  ~FakeBroker() {
    ::shutdown(listener.get(), SHUT_RDWR);
    // Destroying a joinable std::thread ends the process, and this one uses the other members, so
    // it has to finish before they go.
    thread.join();
  }
};

using testing_support::Ran;

struct SecretCommand : ::testing::Test {
  testing_support::TempDir dir;
  fs::path home() { return dir / "data"; }
  // Runs the built program to its end. VOSSALINE_HOME names the folder handed to FakeBroker, so
  // both meet at secrets/secrets.sock below it; the working folder is what the tests expect as the
  // project.
  Ran run(std::vector<std::string> args) {
    process::Command cmd(testing_support::quillmore_binary().string(), std::move(args));
    cmd.env = {{"VOSSALINE_HOME", home().string()}};
    cmd.cwd = dir.path();
    auto r = process::run(cmd, {});
    EXPECT_TRUE(r);
    if (!r) return {-1, "", ""};
    return {r->status.code(), r->out, r->err};
  }
};

const std::string kId = "0f1e2d3c-4b5a-4978-8877-665544332211";

// The pending answer makes the command send a second line, wait, with the id from that answer. The
// 5 of --wait becomes the timeout there and is absent from the first line.
TEST_F(SecretCommand, RequestWithWaitSendsTwoLinesAndPrintsTheLastAnswer) {
  FakeBroker broker(home(), {R"({"status":"pending","request_id":")" + kId + "\"}\n",
                             R"({"status":"saved","request_id":")" + kId + R"(","result":{"secret_id":"s"}})" "\n"});
  auto r = run({"secret", "request", "GitHub token", "--provider", "github", "--purpose", "read login", "--wait", "5"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "saved\t{\"secret_id\":\"s\"}\n");
  // The project is expected with links resolved, so the comparison also holds when the temporary
  // folder lies behind a symlink.
  std::string project = fs::canonical(dir.path()).string();
  ASSERT_EQ(broker.seen.size(), 2u);
  EXPECT_EQ(broker.seen[0], R"({"cmd":"request","name":"GitHub token","provider":"github","purpose":"read login","project":")" +
                                project + "\"}");
  EXPECT_EQ(broker.seen[1], R"({"cmd":"wait","request_id":")" + kId + R"(","timeout":5})");
}

// Numbers are read in decimal whatever their leading zeros: "010" is ten, not eight.
TEST_F(SecretCommand, NumbersAreReadInDecimal) {
  const std::string project = fs::canonical(dir.path()).string();
  struct Case {
    std::vector<std::string> args;
    std::string sent;
  } cases[] = {
      {{"secret", "wait", kId, "--timeout", "010"}, R"({"cmd":"wait","request_id":")" + kId + R"(","timeout":10})"},
      {{"secret", "list", "--limit", "010", "--offset", "011"},
       R"({"cmd":"list","project":")" + project + R"(","limit":10,"offset":11})"},
  };
  for (const auto& c : cases) {
    // A denial ends the command after one exchange, so one reply is enough. Each case gets a new
    // broker, whose constructor unlinks the socket file left by the one before.
    FakeBroker broker(home(), {"{\"status\":\"denied\"}\n"});
    auto r = run(c.args);
    EXPECT_EQ(r.err, "quillmore: denied\n") << c.args[1];
    ASSERT_EQ(broker.seen.size(), 1u) << c.args[1];
    EXPECT_EQ(broker.seen[0], c.sent) << c.args[1];
  }
}

TEST_F(SecretCommand, RepliesAndTheirPrintedForms) {
  const std::string list = R"({"status":"ok","secrets":[{"id":"a","name":"n","provider":"stripe","project":null}],"next_offset":3})";
  // Without --json, success prints tab-separated fields on stdout and failure one word on stderr;
  // with it the reply itself goes to stdout, and a denial still exits with 1. An unknown status
  // gives invalid_reply, while a reply that ends before its newline gives app_unavailable. In the
  // show row, version and extra are dropped and the operations are joined with a comma.
  struct Case {
    std::vector<std::string> args;
    std::string reply;
    int status;
    std::string out, err;
  } cases[] = {
      {{"secret", "status", kId}, R"({"status":"pending","request_id":")" + kId + "\"}\n", 0, "pending\t" + kId + "\n", ""},
      {{"secret", "status", kId, "--json"}, "{\"status\":\"denied\"}\n", 1, "{\"status\":\"denied\"}\n", ""},
      {{"secret", "status", kId}, "{\"status\":\"denied\"}\n", 1, "", "quillmore: denied\n"},
      {{"secret", "status", kId}, "{\"status\":\"weird\"}\n", 1, "", "quillmore: invalid_reply\n"},
      {{"secret", "status", kId}, "{\"status\":\"ok\"}", 1, "", "quillmore: app_unavailable\n"},
      {{"secret", "list"}, list + "\n", 0, "a\tn\tstripe\nnext_offset\t3\n", ""},
      {{"secret", "list", "--json"}, list + "\n", 0, list + "\n", ""},
      {{"secret", "list"}, R"({"status":"ok","secrets":[{"id":"a","name":"n","provider":"claude"}]})" "\n", 1, "",
       "quillmore: app_unavailable\n"},
      {{"secret", "show", kId},
       R"({"status":"ok","info":{"secret":{"id":"a","name":"n","provider":"github","project":null,"version":2},"allowed_operations":["github_user","stripe_balance"],"extra":1}})" "\n",
       0, "a\tn\tgithub\tgithub_user,stripe_balance\n", ""},
      {{"secret", "use", kId, "github_user"}, R"({"status":"done","result":{"id":1,"login":"octo"}})" "\n", 0,
       "done\t{\"id\":1,\"login\":\"octo\"}\n", ""},
  };
  for (const auto& c : cases) {
    FakeBroker broker(home(), {c.reply});
    auto r = run(c.args);
    EXPECT_EQ(r.status, c.status) << c.args[1] << " " << c.reply;
    EXPECT_EQ(r.out, c.out) << c.reply;
    EXPECT_EQ(r.err, c.err) << c.reply;
  }
}

// No broker runs here, so a command that got as far as connecting would report app_unavailable, as
// the status row does; invalid_input shows that the arguments were refused first. The number rows
// cover values that are too large (61, 201, 51) and forms other than plain digits: 0x10, +5 and
// the empty string.
TEST_F(SecretCommand, LocalRefusalsNeverReachTheBroker) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  } cases[] = {
      {{"secret"}, 1, "", "quillmore: invalid_input\n"},
      {{"secret", "--json"}, 1, "{\"status\":\"invalid_input\"}\n", ""},
      {{"secret", "request", "n", "--provider", "GitHub", "--purpose", "p"}, 1, "", "quillmore: invalid_input\n"},
      {{"secret", "request", "n", "--provider", "github", "--purpose", "p", "--wait", "61"},
       1,
       "",
       "quillmore: invalid_input\n"},
      {{"secret", "request", std::string(81, 'n'), "--provider", "github", "--purpose", "p"},
       1,
       "",
       "quillmore: invalid_input\n"},
      {{"secret", "use", "not-a-uuid", "github_user"}, 1, "", "quillmore: invalid_input\n"},
      {{"secret", "use", kId, "github-user"}, 1, "", "quillmore: invalid_input\n"},
      {{"secret", "list", "--offset", "201"}, 1, "", "quillmore: invalid_input\n"},
      {{"secret", "list", "--limit", "51"}, 1, "", "quillmore: invalid_input\n"},
      {{"secret", "request", "n", "--provider", "github", "--purpose", "p", "--wait", "0x10"},
       1,
       "",
       "quillmore: invalid_input\n"},
      {{"secret", "wait", kId, "--timeout", ""}, 1, "", "quillmore: invalid_input\n"},
      {{"secret", "list", "--limit", "+5"}, 1, "", "quillmore: invalid_input\n"},
      {{"secret", "list", "--offset", "0x10"}, 1, "", "quillmore: invalid_input\n"},
      {{"secret", "status", kId}, 1, "", "quillmore: app_unavailable\n"},  // nobody serves
      {{"secret", "capabilities"}, 0, "github_user\tstripe_balance\n", ""},
      {{"secret", "capabilities", "--json"}, 0, "{\"operations\":[\"github_user\",\"stripe_balance\"]}\n", ""},
  };
  for (const auto& c : cases) {
    auto r = run(c.args);
    EXPECT_EQ(r.status, c.status) << c.args.back();
    EXPECT_EQ(r.out, c.out) << c.args.back();
    EXPECT_EQ(r.err, c.err) << c.args.back();
  }
  EXPECT_EQ(run({"secret", "--help"}).status, 0);
}

}  // namespace
