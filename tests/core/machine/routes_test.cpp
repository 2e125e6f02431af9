/*
 * Checks how the addresses a machine can be reached at are worked out from the text that Mac
 * command-line tools print, without running any tool. A Tools value holds canned answers; its
 * probe passes them to routes_with and records each command line it is asked. A test can therefore
 * check the Route list as well as which commands were asked and in what order. The remaining tests
 * call the text readers and the JSON conversion directly.
 */
#include <map>

#include <gtest/gtest.h>

#include "core/jsonio.h"
#include "core/machine/read_json.h"
#include "core/machine/routes.h"
#include "core/machine/routes_json.h"

namespace {

namespace routes = machine::routes;

// Canned answers of the Mac tools, keyed by the whole command line.
struct Tools {
  // A command line with no entry here counts as a failed tool, so a test makes one probe fail by
  // erasing its key.
  std::map<std::string, std::string> answers;
  std::vector<std::string> asked;

  // The returned function keeps a pointer to this object, so the Tools value has to stay in place
  // for as long as the function is used.
  routes::Probe probe() {
    return [this](std::string_view program, const std::vector<std::string>& args) -> std::optional<std::string> {
      std::string line(program);
      for (const auto& a : args) line += " " + a;
      // Recorded before the lookup, so commands that fail are listed in asked too.
      asked.push_back(line);
      auto it = answers.find(line);
      if (it == answers.end()) return std::nullopt;
      return it->second;
    };
  }
};

const std::string ROUTE_OUT =
    "   route to: default\ndestination: default\n       mask: default\n    gateway: 192.168.1.1\n  interface: en0\n"
    "      flags: <UP,GATEWAY,DONE,STATIC,PRFCLONING>\n";
const std::string PORTS =
    "\nHardware Port: Ethernet\nDevice: en1\nEthernet Address: aa\n\nHardware Port: Wi-Fi\nDevice: en0\n"
    "Ethernet Address: bb\n";

// A complete set of answers for a Mac whose default route leaves through en0, which PORTS lists as
// Wi-Fi. Each test gets its own copy and spoils single answers in it.
Tools wifi_mac() {
  Tools t;
  t.answers["tailscale ip -4"] = "100.101.102.103\nfd7a::1\n";
  t.answers["tailscale status --json --peers=false"] = R"({"Self":{"DNSName":"mini.tail1234.ts.net."}})";
  t.answers["route -n get default"] = ROUTE_OUT;
  t.answers["ipconfig getifaddr en0"] = "192.168.1.23\n";
  t.answers["ipconfig getoption en0 subnet_mask"] = "255.255.255.0\n";
  t.answers["networksetup -listallhardwareports"] = PORTS;
  t.answers["scutil --get LocalHostName"] = "Mini\n";
  t.answers["ipconfig getsummary en0"] = "<dictionary> {\n  BSSID : x\n  SSID : Home Net\n  Security : WPA2\n}\n";
  return t;
}

TEST(Routes, TailnetFirstThenWifiWithSubnetAndName) {
  Tools t = wifi_mac();
  auto list = routes::routes_with(t.probe());
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], (routes::Route{"tailscale", "100.101.102.103", "100.101.102.103", std::nullopt,
                                    "mini.tail1234.ts.net", ""}));
  EXPECT_EQ(list[1], (routes::Route{"wifi", "Mini.local", "192.168.1.23", "192.168.1.0/24", "Home Net", "en0"}));
  std::vector<std::string> order = {"tailscale ip -4", "tailscale status --json --peers=false", "route -n get default",
                                    "ipconfig getifaddr en0", "ipconfig getoption en0 subnet_mask",
                                    "networksetup -listallhardwareports", "scutil --get LocalHostName",
                                    "ipconfig getsummary en0"};
  // The whole sequence is compared, so an added, dropped or reordered probe fails here even when
  // the routes stay right.
  EXPECT_EQ(t.asked, order);
}

TEST(Routes, FailuresLoseOnlyTheirRouteOrField) {
  {
    Tools none;
    EXPECT_TRUE(routes::routes_with(none.probe()).empty());
  }
  {
    Tools t = wifi_mac();
    // A status without DNSName costs the tailnet route only its name. The missing LocalHostName
    // costs the whole Wi-Fi route, because its host is made from it, so one route is left.
    t.answers["tailscale status --json --peers=false"] = R"({"Self":{}})";
    t.answers.erase("scutil --get LocalHostName");
    auto list = routes::routes_with(t.probe());
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].name, std::nullopt);
    // Absent values are written as null instead of being left out, and the interface does not
    // appear at all.
    EXPECT_EQ(jsonio::compact(routes::to_json(list[0])),
              R"({"kind":"tailscale","host":"100.101.102.103","ip":"100.101.102.103","subnet":null,"name":null})");
  }
  {
    Tools t = wifi_mac();
    t.answers.erase("tailscale ip -4");
    // When the command on the path fails, the same question goes to the program inside the
    // application folder. This answer has no line feed and must still be read.
    t.answers["/Applications/Tailscale.app/Contents/MacOS/Tailscale ip -4"] = "100.64.0.9";
    // A redacted SSID is treated as no name, while the Wi-Fi route itself stays.
    t.answers["ipconfig getsummary en0"] = "  SSID : <redacted>\n";
    auto list = routes::routes_with(t.probe());
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].ip, "100.64.0.9");
    EXPECT_EQ(list[1].kind, "wifi");
    EXPECT_EQ(list[1].name, std::nullopt);
  }
  {
    // A failed hardware-port listing makes Wi-Fi look like Ethernet; no summary is asked then.
    Tools t = wifi_mac();
    t.answers.erase("networksetup -listallhardwareports");
    auto list = routes::routes_with(t.probe());
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[1].kind, "ethernet");
    EXPECT_EQ(list[1].name, std::nullopt);
    EXPECT_EQ(std::count(t.asked.begin(), t.asked.end(), "ipconfig getsummary en0"), 0);
  }
  {
    // After a failure of the route, address or mask probes no other local probe runs.
    Tools t = wifi_mac();
    t.answers["ipconfig getoption en0 subnet_mask"] = "255.0.255.0";
    auto list = routes::routes_with(t.probe());
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(t.asked.back(), "ipconfig getoption en0 subnet_mask");
  }
}

TEST(Routes, ToolOutputReaders) {
  EXPECT_EQ(routes::default_interface(ROUTE_OUT), "en0");
  // A value of spaces alone counts as absent, not as an interface with an empty name.
  EXPECT_EQ(routes::default_interface("interface:   \n"), std::nullopt);
  EXPECT_EQ(routes::default_interface("route: writing to routing socket: not in table"), std::nullopt);

  struct Mask {
    std::string address, mask;
    std::optional<std::string> subnet;
  };
  for (const auto& c : std::vector<Mask>{{"192.168.1.23", "255.255.255.0", "192.168.1.0/24"},
                                         {"10.1.2.3", "255.255.255.255", "10.1.2.3/32"},
                                         {"10.1.2.3", "128.0.0.0", "0.0.0.0/1"},
                                         {"10.1.2.3", "0.0.0.0", std::nullopt},
                                         {"10.1.2.3", "255.0.255.0", std::nullopt},
                                         {"10.1.2", "255.0.0.0", std::nullopt},
                                         {"10.1.2.3", "0xffffff00", std::nullopt}})
    EXPECT_EQ(routes::subnet_of(c.address, c.mask), c.subnet) << c.address << " " << c.mask;

  EXPECT_TRUE(routes::is_wifi(PORTS, "en0"));
  EXPECT_FALSE(routes::is_wifi(PORTS, "en1"));
  // A device belongs to the port named before it, so a Device line that comes first matches
  // nothing. The next checks show that carriage returns are tolerated and that the port name has
  // to be exactly "Wi-Fi".
  EXPECT_FALSE(routes::is_wifi("Device: en0\nHardware Port: Wi-Fi\n", "en0"));
  EXPECT_FALSE(routes::is_wifi("Hardware Port: Wi-Fi\r\nDevice: en5\r\n", "en0"));
  EXPECT_TRUE(routes::is_wifi("Hardware Port: Wi-Fi\r\nDevice: en0\r\n", "en0"));
  EXPECT_FALSE(routes::is_wifi("Hardware Port: AirPort Wi-Fi\nDevice: en0\n", "en0"));

  EXPECT_EQ(routes::ssid("SSID : Cafe\nSSID : Other"), "Cafe");
  // The first SSID line decides even when it is blank; a later one is not used instead.
  EXPECT_EQ(routes::ssid("SSID :   \nSSID : Other"), std::nullopt);
  EXPECT_EQ(routes::ssid("nothing"), std::nullopt);

  // All trailing dots are removed, and a name made of dots alone leaves nothing and counts as
  // absent.
  EXPECT_EQ(routes::dns_name(R"({"Self":{"DNSName":"mini.ts.net..."}})"), "mini.ts.net");
  EXPECT_EQ(routes::dns_name(R"({"Self":{"DNSName":"..."}})"), std::nullopt);
  EXPECT_EQ(routes::dns_name(R"({"Self":{"DNSName":5}})"), std::nullopt);
  EXPECT_EQ(routes::dns_name("not json"), std::nullopt);
}

TEST(Routes, TailnetTakesTheFirstLine) {
  Tools t;
  // A blank answer is as good as none, so the application's own program is asked next, and its
  // first line is trimmed.
  t.answers["tailscale ip -4"] = "   \n";
  t.answers["/Applications/Tailscale.app/Contents/MacOS/Tailscale ip -4"] = " 100.64.1.2 \n100.64.9.9\n";
  EXPECT_EQ(routes::detail::tailnet_ip_with(t.probe()), "100.64.1.2");
  Tools empty_line;
  // Here the text is not blank but its first line is, and the address on the second line must not
  // be taken in its place.
  empty_line.answers["tailscale ip -4"] = "\n100.64.9.9\n";
  EXPECT_EQ(routes::detail::tailnet_ip_with(empty_line.probe()), std::nullopt);
}

TEST(Routes, JsonRoundTripDropsTheInterface) {
  routes::Route r{"ethernet", "Mini.local", "10.0.0.2", "10.0.0.0/24", std::nullopt, "en1"};
  auto back = routes::route_from_json(routes::to_json(r));
  // The interface is not part of the JSON, so it has to be cleared before the two routes can
  // compare equal.
  r.iface.clear();
  EXPECT_EQ(back, r);
  auto minimal = routes::route_from_json(jsonio::Json::parse(R"({"kind":"wifi","host":"h","ip":"1.2.3.4","x":1})"));
  EXPECT_EQ(minimal.subnet, std::nullopt);
  EXPECT_EQ(minimal.name, std::nullopt);
  // Without ip the read throws, whereas the read above accepted a missing subnet and name and
  // ignored the unknown key x.
  EXPECT_THROW(routes::route_from_json(jsonio::Json::parse(R"({"kind":"wifi","host":"h"})")),
               machine::read_json::ReadError);
}

}  // namespace
