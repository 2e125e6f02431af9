/*
 * Checks how reaching a remote machine is diagnosed: first the parsing of the configuration ssh
 * prints, then the full check, which stops at the first step that fails. The full check runs
 * against the fake ssh and real loopback ports. Each case lets the earlier steps succeed and
 * breaks one, so its error kind and message must belong to that step.
 */
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/core/machine/fixture.h"
#include "core/fsutil/fd.h"
#include "core/machine/reach.h"

namespace {

using namespace machine_test;
namespace reach = machine::reach;
using reach::Failed;

TEST(ReachConfig, ReadsTheHostThePortAndWhetherItIsReachedDirectly) {
  struct Case {
    std::string output;
    reach::Endpoint want;
  };
  // A missing port becomes 22. "proxycommand none" still counts as direct, while a jump host or a
  // real proxy command does not. Without a hostname there is nothing to connect to, so empty
  // output isn't direct either.
  const std::vector<Case> cases = {
      {"user walker\nhostname 10.0.0.7\nport 2222\nproxycommand none\n", {"10.0.0.7", "2222", true}},
      {"hostname box.lan\n", {"box.lan", "22", true}},
      {"hostname box.lan\nproxyjump gate\n", {"box.lan", "22", false}},
      {"hostname box.lan\nproxycommand nc %h %p\n", {"box.lan", "22", false}},
      {"", {"", "22", false}},
  };
  for (const auto& c : cases) {
    auto e = reach::parse_config(c.output);
    EXPECT_EQ(std::tie(e.host, e.port, e.direct), std::tie(c.want.host, c.want.port, c.want.direct)) << c.output;
  }
}

// A loopback TCP port: listening while the socket is kept, refusing once it is closed.
struct Port {
  fsutil::Fd fd{::socket(AF_INET, SOCK_STREAM, 0)};
  std::string number;
  Port() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // sin_port stays zero, which lets the kernel pick a free port. getsockname then reads back the
    // number it chose.
    socklen_t size = sizeof a;
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), size) != 0 || ::listen(fd.get(), 4) != 0 ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &size) != 0)
      throw std::runtime_error("no loopback port");
    number = std::to_string(ntohs(a.sin_port));
  }
};

// Each step that can fail, in the order the check takes them, with the sentence it gives: the fake
// ssh prints the configuration it is given and runs the remote side here.
TEST(Reach, TheFirstStepThatFailsNamesWhatFailed) {
  World world;
  world.use_fake("ssh");
  ScopedEnv config("FAKE_SSH_CONFIG", (world.root() / "ssh-config").string());
  ScopedEnv homes("FAKE_SSH_HOMES", (world.root() / "remote").string());
  Port open;
  // The temporary Port is destroyed at the end of this statement, which closes its socket and
  // leaves a number that refuses connections. `open` is still bound at that point, so the two
  // numbers differ.
  std::string closed = Port().number;
  struct Case {
    std::string what, host, port;
    bool down, multiplexer;
    Failed kind;
    std::string message;  // its start
  };
  const std::vector<Case> cases = {
      {"name", "nowhere.invalid", "22", false, true, Failed::name, "nowhere.invalid: the name could not be resolved ("},
      {"connection", "127.0.0.1", closed, false, true, Failed::connection,
       "127.0.0.1 port " + closed + ": no connection (Connection refused)"},
      {"login", "127.0.0.1", open.number, true, true, Failed::authentication,
       "studio: ssh could not log in (ssh: connect to host studio port 22: Connection refused)"},
      {"program", "127.0.0.1", open.number, false, false, Failed::no_mulvo, "studio: mulvo is not installed there"},
      {"server", "127.0.0.1", open.number, false, true, Failed::server, "studio: no matching mulvo server running ("},
  };
  for (const auto& c : cases) {
    testing_support::write_file(world.root() / "ssh-config", "hostname " + c.host + "\nport " + c.port + "\n");
    // Only the login row takes ssh down. Its port is open, so the connection step passes first.
    ScopedEnv down("FAKE_SSH_DOWN", c.down ? std::optional<std::string>("studio") : std::nullopt);
    // An earlier row may have installed the fake, so it is removed each time and put back only for
    // rows that want it.
    fs::remove(world.bin() / "mulvo");
    if (c.multiplexer) world.use_fake("mulvo");
    // A short search path keeps a multiplexer installed elsewhere on this machine from being found
    // in the "program" row.
    ScopedEnv path("PATH", (world.bin()).string() + ":/usr/bin:/bin");
    auto reached = reach::check("studio", "work");
    ASSERT_FALSE(reached) << c.what;
    EXPECT_EQ(reach::to_string(reached.error().kind), reach::to_string(c.kind)) << c.what;
    EXPECT_TRUE(reached.error().message.starts_with(c.message)) << c.what << ": " << reached.error().message;
  }
}

}  // namespace
