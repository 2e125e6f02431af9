// Linux answers of the Mac network and naming tools, built from /etc/machine-info, the host
// name, `ip -j route`, `ip -j addr` and /sys/class/net, in the text form the Mac tools print.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/fsutil/read.h"
#include "core/jsonio.h"
#include "core/platform/systool.h"
#include "core/process/run.h"

namespace platform::systool {

namespace {

namespace fs = std::filesystem;

// One request to run starts at most one child, so this deadline also bounds how long the request
// waits for a tool.
constexpr std::chrono::seconds TIMEOUT{5};
constexpr std::size_t CAP = 1 << 20;

std::optional<std::string> stdout_of(std::string program, std::vector<std::string> args) {
  process::RunOptions options;
  options.timeout = TIMEOUT;
  options.out_cap = CAP;
  options.err_cap = 4096;
  auto ran = process::run(process::Command(std::move(program), std::move(args)), options);
  // Output cut at the cap counts as a failure, because a reader could take the shortened text for
  // the whole answer.
  if (!ran || !ran->status.success() || ran->out_cut) return std::nullopt;
  return std::move(ran->out);
}

// The "-j" goes in front because ip takes its global options before the object: {"route", "show",
// "default"} runs as ip -j route show default. Anything but a JSON array is refused, since the
// callers loop over the elements.
std::optional<jsonio::Json> ip_json(std::vector<std::string> args) {
  args.insert(args.begin(), "-j");
  auto out = stdout_of("ip", std::move(args));
  if (!out) return std::nullopt;
  auto parsed = jsonio::parse(*out);
  if (!parsed || !parsed->is_array()) return std::nullopt;
  return std::move(*parsed);
}

std::string host_name() {
  // The zeroed buffer and the size less one keep the last byte zero, so the text is terminated
  // even if a long name is cut.
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

// PRETTY_HOSTNAME of /etc/machine-info, unquoted.
std::optional<std::string> pretty_host_name() {
  // A settings file of a few lines.
  std::istringstream in(fsutil::read_regular("/etc/machine-info", 64 * 1024).value_or(""));
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("PRETTY_HOSTNAME=")) continue;
    // 16 is the length of "PRETTY_HOSTNAME=".
    std::string value = line.substr(16);
    // The size test keeps a lone quote from being taken as both the opening and the closing one.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
      value = value.substr(1, value.size() - 2);
    // An empty value is passed over; if no later line has one, scutil falls back to the host name.
    if (!value.empty()) return value;
  }
  return std::nullopt;
}

std::optional<std::string> scutil(const std::vector<std::string>& args) {
  if (args.size() != 2 || args[0] != "--get") return std::nullopt;
  if (args[1] == "ComputerName") {
    if (auto pretty = pretty_host_name()) return *pretty + "\n";
    std::string name = host_name();
    if (name.empty()) return std::nullopt;
    return name + "\n";
  }
  if (args[1] == "LocalHostName") {
    std::string name = host_name();
    // "desk.example.org" becomes "desk". Without a dot, find returns npos and the whole name is
    // kept.
    name = name.substr(0, name.find('.'));
    if (name.empty()) return std::nullopt;
    return name + "\n";
  }
  return std::nullopt;
}

std::optional<std::string> route(const std::vector<std::string>& args) {
  if (args != std::vector<std::string>{"-n", "get", "default"}) return std::nullopt;
  auto table = ip_json({"route", "show", "default"});
  if (!table) return std::nullopt;
  for (const auto& r : *table) {
    // The first default route that names a device is the answer, in the order ip lists them.
    if (!r.is_object() || !r.contains("dev") || !r["dev"].is_string()) continue;
    std::string out = "   route to: default\ndestination: default\n       mask: default\n";
    // A default route may have no gateway, as on a point-to-point link; the line is then left out.
    if (r.contains("gateway") && r["gateway"].is_string()) out += "    gateway: " + r["gateway"].get<std::string>() + "\n";
    out += "  interface: " + r["dev"].get<std::string>() + "\n";
    return out;
  }
  return std::nullopt;
}

// The first IPv4 address of `iface` and its prefix length.
std::optional<std::pair<std::string, int>> ipv4_of(const std::string& iface) {
  // The result is the first complete inet entry; entries lacking a text address or an integer
  // prefix length are skipped.
  auto links = ip_json({"-4", "addr", "show", "dev", iface});
  if (!links) return std::nullopt;
  for (const auto& link : *links) {
    if (!link.is_object() || !link.contains("addr_info") || !link["addr_info"].is_array()) continue;
    for (const auto& a : link["addr_info"]) {
      if (!a.is_object() || a.value("family", "") != "inet") continue;
      if (!a.contains("local") || !a["local"].is_string() || !a.contains("prefixlen") ||
          !a["prefixlen"].is_number_integer())
        continue;
      return std::make_pair(a["local"].get<std::string>(), a["prefixlen"].get<int>());
    }
  }
  return std::nullopt;
}

// For prefix 20, 1 << 12 is 4096, less one is 0xFFF, and inverted that is 0xFFFFF000, so
// 255.255.240.0. The ends are handled apart because shifting a 32-bit value by 32, as prefix 0
// would need, is undefined.
std::string mask_of(int prefix) {
  std::uint32_t m = prefix <= 0 ? 0 : (prefix >= 32 ? 0xFFFFFFFFu : ~((1u << (32 - prefix)) - 1));
  return std::to_string(m >> 24) + "." + std::to_string((m >> 16) & 0xFF) + "." + std::to_string((m >> 8) & 0xFF) +
         "." + std::to_string(m & 0xFF);
}

// Either entry under the interface's sysfs folder marks it as wireless. The error_code overloads
// turn a failed lookup into false instead of an exception.
bool wireless(const std::string& iface) {
  std::error_code ec;
  fs::path dev = fs::path("/sys/class/net") / iface;
  return fs::exists(dev / "wireless", ec) || fs::exists(dev / "phy80211", ec);
}

std::optional<std::string> ipconfig(const std::vector<std::string>& args) {
  if (args.size() == 2 && args[0] == "getifaddr") {
    auto a = ipv4_of(args[1]);
    if (!a) return std::nullopt;
    return a->first + "\n";
  }
  if (args.size() == 3 && args[0] == "getoption" && args[2] == "subnet_mask") {
    auto a = ipv4_of(args[1]);
    if (!a) return std::nullopt;
    return mask_of(a->second) + "\n";
  }
  if (args.size() == 2 && args[0] == "getsummary") {
    // The network name of a wireless link is not readable without the wireless tools; the
    // summary then carries no SSID line, like a Mac that redacts it.
    return "<dictionary> {\n  InterfaceType : " + std::string(wireless(args[1]) ? "WiFi" : "Ethernet") + "\n}\n";
  }
  return std::nullopt;
}

std::optional<std::string> networksetup(const std::vector<std::string>& args) {
  if (args != std::vector<std::string>{"-listallhardwareports"}) return std::nullopt;
  std::error_code ec;
  std::vector<std::string> names;
  // The error_code forms keep a sysfs failure from throwing. An error midway ends the loop, and
  // the check after it discards the partial list.
  for (fs::directory_iterator it("/sys/class/net", ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name != "lo") names.push_back(name);
  }
  if (ec) return std::nullopt;
  // Directory order is unspecified; sorting gives the same listing for the same set of interfaces.
  std::sort(names.begin(), names.end());
  std::string out;
  for (const auto& name : names) {
    std::ifstream mac(fs::path("/sys/class/net") / name / "address");
    std::string address;
    // If the address cannot be read, the string stays empty and the port is still listed.
    std::getline(mac, address);
    out += "\nHardware Port: " + std::string(wireless(name) ? "Wi-Fi" : "Ethernet") + "\nDevice: " + name +
           "\nEthernet Address: " + address + "\n";
  }
  return out;
}

}  // namespace

std::optional<std::string> run(std::string_view program, const std::vector<std::string>& args) {
  if (program == "scutil") return scutil(args);
  if (program == "route") return route(args);
  if (program == "ipconfig") return ipconfig(args);
  if (program == "networksetup") return networksetup(args);
  return stdout_of(std::string(program), args);
}

}  // namespace platform::systool
