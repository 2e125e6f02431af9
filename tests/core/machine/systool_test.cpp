/*
 * Checks that run answers Mac tool command lines, such as route and ipconfig, in the text form the
 * route readers expect, taking the network facts from the JSON of an ip program. The fixture
 * installs a fake ip and each test writes the JSON it should print. Names that are not emulated
 * are started as real programs, and a failure of any kind tested here comes back as no value.
 */
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/core/machine/fixture.h"
#include "core/machine/routes.h"
#include "core/platform/systool.h"

namespace {

using namespace machine_test;
using platform::systool::run;

class SysTool : public ::testing::Test {
 protected:
  World world;
  ScopedEnv ip_dir{"FAKE_IP_DIR", (world.root() / "ip").string()};
  SysTool() {
    world.use_fake("ip");
    fs::create_directories(world.root() / "ip");
  }
  // The tests use route.json for the default route and addr-<device>.json for the addresses of one
  // device.
  void ip_answer(const std::string& name, const std::string& json) {
    testing_support::write_file(world.root() / "ip" / name, json);
  }
};

TEST_F(SysTool, DefaultRouteAndAddressInTheMacForm) {
  ip_answer("route.json", R"([{"dst":"default","gateway":"192.0.2.1","dev":"eth0","flags":[]}])");
  ip_answer("addr-eth0.json",
            R"([{"ifname":"eth0","addr_info":[{"family":"inet","local":"192.0.2.7","prefixlen":24}]}])");
  auto route = run("route", {"-n", "get", "default"});
  ASSERT_TRUE(route);
  EXPECT_EQ(machine::routes::default_interface(*route), "eth0");
  EXPECT_EQ(run("ipconfig", {"getifaddr", "eth0"}), "192.0.2.7\n");
  // The prefix length 24 is turned back into a dotted mask, because that is what the Mac tool
  // prints.
  EXPECT_EQ(run("ipconfig", {"getoption", "eth0", "subnet_mask"}), "255.255.255.0\n");
  EXPECT_EQ(run("ipconfig", {"getifaddr", "eth9"}), std::nullopt);
}

TEST_F(SysTool, NoDefaultRouteMeansNoAnswer) {
  // An empty route list is valid JSON, yet it has to end as no value and not as an empty text.
  ip_answer("route.json", "[]");
  EXPECT_EQ(run("route", {"-n", "get", "default"}), std::nullopt);
  EXPECT_EQ(run("route", {"get", "default"}), std::nullopt);
}

TEST_F(SysTool, NamesAndPorts) {
  char host[256] = {};
  // One byte less than the buffer is offered, so the zero at the end stays even if the name is
  // cut.
  gethostname(host, sizeof host - 1);
  std::string short_name = std::string(host).substr(0, std::string(host).find('.'));
  EXPECT_EQ(run("scutil", {"--get", "LocalHostName"}), short_name + "\n");
  EXPECT_TRUE(run("scutil", {"--get", "ComputerName"}));
  EXPECT_EQ(run("scutil", {"--get", "Other"}), std::nullopt);
  auto ports = run("networksetup", {"-listallhardwareports"});
  ASSERT_TRUE(ports);
  EXPECT_FALSE(machine::routes::is_wifi(*ports, "lo"));
}

TEST_F(SysTool, OtherProgramsRunForReal) {
  world.script("tool", "echo \"$@\"");
  EXPECT_EQ(run("tool", {"a", "b"}), "a b\n");
  // Output printed before a non-zero exit is thrown away.
  world.script("failing", "echo out; exit 1");
  EXPECT_EQ(run("failing", {}), std::nullopt);
  EXPECT_EQ(run("no-such-program-here", {}), std::nullopt);
}

TEST_F(SysTool, RoutesOfALoopbackOnlyMachine) {
  world.script("tailscale", "exit 1");
  ip_answer("route.json", R"([{"dst":"default","dev":"lo","flags":[]}])");
  ip_answer("addr-lo.json", R"([{"ifname":"lo","addr_info":[{"family":"inet","local":"127.0.0.1","prefixlen":8}]}])");
  auto list = machine::routes::routes();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].kind, "ethernet");
  EXPECT_EQ(list[0].ip, "127.0.0.1");
  EXPECT_EQ(list[0].subnet, "127.0.0.0/8");
}

}  // namespace
