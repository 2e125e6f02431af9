// The machine, pair, device and fleet subcommands through the built `quillmore`, without a
// server: their texts, refusals and output forms.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>

#include <gtest/gtest.h>

#include "core/jsonio.h"
#include "tests/integration/ssh/loopback.h"
#include "tests/support/tempdir.h"

namespace {

using namespace loopback;
using testing_support::TempDir;

// Runs the built `quillmore` as a child process inside one temporary folder. The ScopedEnv members
// point its home, data, host keys and network view into that folder, and fake commands come first
// on PATH. `run` covers subcommands that end by themselves, while `start_pair` with `read_until`
// covers `pair`, which prints an offer and then keeps waiting. `dir` has to stay the first member,
// because the paths below are built from it while the members are initialised.
class Commands : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path bin = dir / "bin";
  ScopedEnv home{"HOME", (dir / "home").string()};
  ScopedEnv data{"VOSSALINE_HOME", (dir / "data").string()};
  ScopedEnv host_keys{"VOSSALINE_SSH_DIR", (dir / "hostkeys").string()};
  ScopedEnv runtime{"XDG_RUNTIME_DIR", dir.path().string()};
  // The old PATH is kept behind `bin`, because real tools such as `setsid` and `ssh-keygen` are
  // still needed. The fallback avoids building a string from the null pointer that getenv returns
  // when PATH is unset.
  ScopedEnv path{"PATH", bin.string() + ":" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")};
  ScopedEnv user{"USER", "tester"};
  ScopedEnv ip_dir{"FAKE_IP_DIR", (dir / "ip").string()};
  ScopedEnv mulvo{"TAMBERLY_MULVO", (testing_support::tests_dir() / "fakes/mulvo").string()};
  ScopedEnv catalog{"FAKE_MULVO_CATALOG", (dir / "catalog.json").string()};
  ScopedEnv homes{"FAKE_SSH_HOMES", (dir / "remote").string()};
  ScopedEnv session{"TAMBERLY_SESSION", std::nullopt};
  ScopedEnv mulvo_home{"QUILLMORE_MULVO_CONFIG_HOME", std::nullopt};
  // Keeps the fake `ssh` out of its pass-through mode even when the surrounding environment sets
  // this variable.
  ScopedEnv ssh_real{"FAKE_SSH_REAL", std::nullopt};

  Commands() {
    fs::create_directories(bin);
    fs::create_directories(dir / "ip");
    fs::create_directories(dir / "home");
    for (std::string fake : {"ssh", "ip", "mulvo", "mulvo_fake.py"}) fs::create_symlink(testing_support::tests_dir() / "fakes" / fake, bin / fake);
    // A `tailscale` that fails hides a real one further down PATH, so the test computer's own
    // network cannot supply a route.
    write_file(bin / "tailscale", "#!/bin/sh\nexit 1\n");
    fs::permissions(bin / "tailscale", fs::perms::owner_all);
    keygen(dir / "hostkeys/ssh_host_ed25519_key");
    // An empty catalogue leaves only the local machine; tests that need a saved one overwrite this
    // file before running a subcommand.
    write_file(dir / "catalog.json", "[]");
  }

  process::Command quillmore(std::vector<std::string> args) {
    return process::Command(testing_support::quillmore_binary().string(), std::move(args));
  }
  // A non-zero exit is a normal result here, left for the caller to check. Only a command that
  // could not be run counts as a failure, and then a default Output lets the test go on to report
  // its other checks.
  process::Output run(std::vector<std::string> args, std::optional<std::string> input = std::nullopt) {
    auto r = process::run(quillmore(std::move(args)),
                              {.timeout = std::chrono::seconds(120), .out_cap = 1 << 20, .err_cap = 1 << 20, .input = input});
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : process::Output{};
  }
  void loopback_route() {
    write_file(dir / "ip/route.json", R"([{"dst":"default","dev":"lo","flags":[]}])");
    write_file(dir / "ip/addr-lo.json",
               R"([{"ifname":"lo","addr_info":[{"family":"inet","local":"127.0.0.1","prefixlen":8}]}])");
  }
  // Starts `pair` and returns it with its standard output.
  // Starts `pair` in a session of its own (no controlling terminal) and returns it with its
  // standard output; its standard error goes to pair.err.
  std::pair<process::Child, fsutil::Fd> start_pair(std::vector<std::string> args) {
    // With -w, `setsid` waits for the program if it has to fork and passes on its exit status, so
    // the status of the returned child is that of `quillmore`.
    process::Command c("setsid", {"-w", testing_support::quillmore_binary().string()});
    for (auto& a : args) c.arg(std::move(a));
    c.out = process::Stdio::pipe();
    // O_TRUNC matters when one test starts `pair` twice: the file then holds only the messages of
    // the latest run.
    err_ = fsutil::Fd(::open((dir / "pair.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    c.err = process::Stdio::from_fd(err_.get());
    auto child = process::Child::spawn(c);
    EXPECT_TRUE(child);
    // Taken before the return statement, whose first element moves the child away.
    fsutil::Fd out = child->take_stdout();
    return {std::move(*child), std::move(out)};
  }
  fsutil::Fd err_;
};

// Everything `fd` delivers until `done` says the text is complete (60 s at most).
template <class Done>
std::string read_until(int fd, Done done) {
  std::string text;
  char c;
  // Reading byte by byte lets `done` stop exactly at the end of the awaited text while the writer
  // is still running. The timeout applies to each poll, so it starts again with every byte. On
  // timeout, end of file or error the partial text is returned and the caller's checks fail on it.
  pollfd p{fd, POLLIN, 0};
  while (!done(text) && ::poll(&p, 1, 60000) > 0 && ::read(fd, &c, 1) == 1) text += c;
  return text;
}

TEST_F(Commands, PairRefusalsBeforeAnyKeyIsMade) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // One unknown name refuses the whole list, even next to the valid "local". "Local" is accepted
  // in spite of its capital, so that case gets as far as the route search, which fails because
  // loopback_route() was not called.
  for (const auto& c : std::vector<Case>{
           {{"pair"}, "quillmore: pick machines with --machines <label|id>,\u2026\n"},
           {{"pair", "--machines", "local,nope"}, "quillmore: no saved machine \"nope\"\n"},
           {{"pair", "--machines", "Local"}, "quillmore: no network route (Tailscale or local; pass --host)\n"}}) {
    auto r = run(c.args);
    EXPECT_EQ(r.status.code(), 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(fs::exists(dir / "data/pair"));
  }
}

TEST_F(Commands, OfferIsOneLineWithJsonAndIndentedWithout) {
  loopback_route();
  write_file(dir / "catalog.json",
             R"([{"id":"m1","label":"Studio","target":"studio","session":"work","enabled":true,"selected":false}])");
  auto [compact, compact_out] = start_pair({"--json", "pair", "--machines", "studio"});
  std::string line = read_until(compact_out.get(), [](const std::string& t) { return t.ends_with("\n"); });
  // `pair` would go on waiting for a device, so it is ended here before the second offer is
  // started.
  compact.kill_and_reap();
  auto offer = jsonio::parse(line);
  ASSERT_TRUE(offer) << line;
  // The first newline is also the last character, so the offer is exactly one line.
  EXPECT_EQ(line.find('\n'), line.size() - 1);
  EXPECT_EQ((*offer)["host"], "127.0.0.1");
  EXPECT_EQ((*offer)["user"], "tester");

  auto [pretty, pretty_out] = start_pair({"pair", "--machines", "LOCAL", "--host", "example.lan"});
  // Only the outermost closing brace stands at the start of a line; a nested one is indented and
  // does not end the wait early.
  std::string text = read_until(pretty_out.get(), [](const std::string& t) { return t.ends_with("\n}\n"); });
  EXPECT_TRUE(text.starts_with("{\n  \"v\": 1,\n  \"host\": \"example.lan\",\n")) << text;

  // Without a terminal and without --yes, the request cannot be confirmed and is not decided.
  write_file(dir / "data/pair/request.json",
             R"({"pubkey":"ssh-ed25519 AAAA","name":"Phone","fp":"SHA256:x"})");
  // The request file written by hand stands in for a device that has logged in, which brings the
  // waiting `pair` to its confirmation step.
  auto status = pretty.wait_or_kill(std::chrono::steady_clock::now() + std::chrono::seconds(60));
  ASSERT_TRUE(status && *status);
  EXPECT_EQ((*status)->code(), 1);
  EXPECT_TRUE(read_file(dir / "pair.err").ends_with("quillmore: no terminal to confirm on (use --yes)\n"))
      << read_file(dir / "pair.err");
  EXPECT_FALSE(fs::exists(dir / "data/pair/decision.json"));
  EXPECT_TRUE(run({"pair", "cancel"}).status.success());
  EXPECT_FALSE(fs::exists(dir / "data/pair"));
}

TEST_F(Commands, DeviceCommands) {
  EXPECT_EQ(run({"device", "list"}).out, "");
  EXPECT_EQ(run({"device", "list", "--json"}).out, "[]\n");
  auto rm = run({"device", "rm", "SHA256:none"});
  EXPECT_EQ(rm.status.code(), 1);
  EXPECT_EQ(rm.err, "quillmore: no device SHA256:none\n");
  EXPECT_EQ(rm.out, "");
  // A public key of the wrong JSON type is reported like an absent one.
  EXPECT_EQ(run({"device", "adopt-local"}, R"({"pubkey":5,"name":"x"})" "\n").err, "quillmore: missing public key\n");
  EXPECT_EQ(run({"device", "adopt-local"}, R"({"pubkey":"ssh-ed25519 A"})" "\n").err, "quillmore: missing device name\n");
  EXPECT_TRUE(run({"device", "adopt-local"}, "not json\n").err.starts_with("quillmore: bad json: "));

  write_file(dir / "data/devices.json",
             R"([{"fp":"SHA256:a","name":"Bell\u0007phone","machines":[{"id":"local","label":"Mini","target":"",)"
             R"("session":"quillmore","enabled":true,"selected":false},{"id":"m1","label":"Studio","target":"s",)"
             R"("session":"w","enabled":true,"selected":false}],"revoking":true}])");
  EXPECT_EQ(run({"device", "list"}).out, "SHA256:a\tBell?phone\tMini, Studio (removal pending)\n");
  auto listed = jsonio::parse(run({"device", "list", "--json"}).out);
  ASSERT_TRUE(listed);
  EXPECT_EQ((*listed)[0]["revoking"], true);
}

TEST_F(Commands, MachineAndFleetTexts) {
  auto list = run({"machine", "list"});
  EXPECT_TRUE(list.status.success()) << list.err;
  // One newline means one row: with the empty catalogue only the local machine is listed.
  EXPECT_EQ(std::count(list.out.begin(), list.out.end(), '\n'), 1);
  EXPECT_TRUE(list.out.starts_with("local\t")) << list.out;
  EXPECT_TRUE(list.out.ends_with("\tlocal\tquillmore\tenabled\n")) << list.out;
  // --session changes the session column of the local row, from "quillmore" to "other".
  EXPECT_EQ(run({"--session", "other", "machine", "list"}).out.find("\tlocal\tother\tenabled\n") != std::string::npos, true);
  auto bare = run({"machine"});
  // A missing subcommand is a usage error with status 2, unlike the refusals elsewhere in these
  // tests, which exit with 1.
  EXPECT_EQ(bare.status.code(), 2);
  EXPECT_NE(bare.err.find("list"), std::string::npos);

  write_file(dir / "catalog.json",
             R"([{"id":"m1","label":"Studio","target":"studio","session":"work","enabled":true,"selected":false}])");
  write_file(dir / "ssh-G.txt", "hostname studio.lan\nuser me\nport 2222\nuserknownhostsfile ~/.ssh/known_hosts\n");
  ScopedEnv config("FAKE_SSH_CONFIG", (dir / "ssh-G.txt").string());
  ScopedEnv down("FAKE_SSH_DOWN", "studio");
  EXPECT_EQ(run({"fleet"}).out, "Studio\tme@studio.lan:2222\twork\t(no host key)\n");
  auto json = jsonio::parse(run({"fleet", "--json"}).out);
  ASSERT_TRUE(json);
  // The text form says "(no host key)" where JSON has null.
  EXPECT_TRUE((*json)[0]["hostkey"].is_null());
  EXPECT_EQ(run({"fleet", "--device", "SHA256:none"}).err, "quillmore: device is not paired on this Mac\n");
}

}  // namespace
