/*
 * Works out how this Mac can be reached by running system tools through a `Probe` and picking
 * values out of their text. The readers depend only on the text they are given, so another probe
 * can stand in for the real tools. The tailnet and local-network routes are built independently,
 * so failing to find one does not affect the other. JSON conversion goes through the shared record
 * binding, and its readers here throw on bad input.
 */
#include "core/machine/routes.h"

#include <arpa/inet.h>

#include <bit>
#include <cstdint>

#include "core/machine/errors.h"
#include "core/machine/read_json.h"
#include "core/machine/pair.h"
#include "core/machine/routes_json.h"
#include "core/machine/utf8.h"
#include "core/platform/systool.h"
#include "core/text.h"

namespace machine::routes {

using jsonio::Json;
namespace jr = read_json;

namespace {

// Returned in host byte order with the first octet on top, as `format_ipv4` and the mask
// arithmetic in `subnet_of` expect. The copy supplies the terminating null that inet_pton needs.
std::optional<std::uint32_t> parse_ipv4(std::string_view text) {
  in_addr a{};
  std::string s(text);
  if (inet_pton(AF_INET, s.c_str(), &a) != 1) return std::nullopt;
  return ntohl(a.s_addr);
}

std::string format_ipv4(std::uint32_t v) {
  return std::to_string(v >> 24) + "." + std::to_string((v >> 16) & 0xFF) + "." +
         std::to_string((v >> 8) & 0xFF) + "." + std::to_string(v & 0xFF);
}

// Folds a failed probe and blank output into one case, so callers have a single test for "no
// answer".
std::optional<std::string> trimmed(std::optional<std::string> out) {
  if (!out) return std::nullopt;
  std::string t(utf8::trim(text::lossy_utf8(*out)));
  if (t.empty()) return std::nullopt;
  return t;
}

// The address is essential and stands as both host and ip. The DNS name is extra: when the status
// call fails, the route is still returned without it.
std::optional<Route> tailnet_route(const Probe& probe) {
  auto ip = detail::tailnet_ip_with(probe);
  if (!ip) return std::nullopt;
  Route r;
  r.kind = "tailscale";
  r.host = *ip;
  r.ip = *ip;
  if (auto status = detail::tailscale_with(probe, {"status", "--json", "--peers=false"}))
    r.name = dns_name(*status);
  return r;
}

// Each step feeds the next: default interface, then its address and mask, then the subnet. A
// missing value among these, or a missing LocalHostName, gives up the whole route, since host, ip
// and subnet could not be filled.
std::optional<Route> local_route(const Probe& probe) {
  auto route_out = trimmed(probe("route", {"-n", "get", "default"}));
  if (!route_out) return std::nullopt;
  auto iface = default_interface(*route_out);
  if (!iface) return std::nullopt;
  auto address = trimmed(probe("ipconfig", {"getifaddr", *iface}));
  if (!address) return std::nullopt;
  auto mask = trimmed(probe("ipconfig", {"getoption", *iface, "subnet_mask"}));
  if (!mask) return std::nullopt;
  auto subnet = subnet_of(*address, *mask);
  if (!subnet) return std::nullopt;
  // Without a readable port list the route counts as "ethernet" and no network name is looked up.
  bool wifi = false;
  if (auto ports = trimmed(probe("networksetup", {"-listallhardwareports"}))) wifi = is_wifi(*ports, *iface);
  auto local_name = trimmed(probe("scutil", {"--get", "LocalHostName"}));
  if (!local_name) return std::nullopt;
  Route r;
  r.host = *local_name + ".local";
  r.ip = *address;
  r.subnet = *subnet;
  r.iface = *iface;
  if (wifi) {
    r.kind = "wifi";
    if (auto summary = trimmed(probe("ipconfig", {"getsummary", *iface}))) r.name = ssid(*summary);
  } else {
    r.kind = "ethernet";
  }
  return r;
}

}  // namespace

namespace detail {

std::optional<std::string> tailscale_with(const Probe& probe, const std::vector<std::string>& args) {
  // A program that fails or prints only white space gives way to the next one. The text is
  // returned untrimmed, so callers trim what they take from it.
  for (std::string_view program : {"tailscale", "/Applications/Tailscale.app/Contents/MacOS/Tailscale"}) {
    auto out = probe(program, args);
    if (!out) continue;
    std::string text = text::lossy_utf8(*out);
    if (!utf8::trim(text).empty()) return text;
  }
  return std::nullopt;
}

std::optional<std::string> tailnet_ip_with(const Probe& probe) {
  auto out = tailscale_with(probe, {"ip", "-4"});
  if (!out) return std::nullopt;
  // Without a newline, `find` gives npos and `substr` takes the whole text. Only the first line
  // counts: if it is blank, later ones are not tried.
  std::string_view first = std::string_view(*out).substr(0, out->find('\n'));
  std::string ip(utf8::trim(first));
  if (ip.empty()) return std::nullopt;
  return ip;
}

}  // namespace detail

std::optional<std::string> default_interface(std::string_view output) {
  for (auto line : text::lines(output, text::LineEnd::crlf)) {
    line = text::trim(line);
    // The first such line settles it, even when its value is empty. The line is trimmed beforehand
    // because the tool indents its output.
    if (line.starts_with("interface:")) {
      auto rest = text::trim(line.substr(10));
      if (rest.empty()) return std::nullopt;
      return std::string(rest);
    }
  }
  return std::nullopt;
}

std::optional<std::string> subnet_of(std::string_view address, std::string_view mask) {
  auto a = parse_ipv4(address);
  auto m = parse_ipv4(mask);
  if (!a || !m) return std::nullopt;
  int prefix = std::countl_one(*m);
  if (prefix < 1 || prefix != std::popcount(*m)) return std::nullopt;
  return format_ipv4(*a & *m) + "/" + std::to_string(prefix);
}

bool is_wifi(std::string_view hardware_ports, std::string_view iface) {
  // A device line does not name its port, so the last "Hardware Port: " line seen is remembered.
  // "Hardware Port: Wi-Fi" followed by "Device: en0" makes en0 Wi-Fi; the first line for `iface`
  // decides.
  std::optional<std::string_view> port;
  for (auto line : text::lines(hardware_ports, text::LineEnd::crlf)) {
    if (line.starts_with("Hardware Port: ")) {
      port = text::trim(line.substr(15));
    } else if (line.starts_with("Device: ") && text::trim(line.substr(8)) == iface) {
      return port && *port == "Wi-Fi";
    }
  }
  return false;
}

std::optional<std::string> ssid(std::string_view summary) {
  for (auto line : text::lines(summary, text::LineEnd::crlf)) {
    line = text::trim(line);
    // The trimmed line has to begin with the key, so a "BSSID :" line is not taken for the network
    // name.
    if (!line.starts_with("SSID :")) continue;
    auto value = text::trim(line.substr(6));
    if (value.empty() || value == "<redacted>") return std::nullopt;
    return std::string(value);
  }
  return std::nullopt;
}

// The type is checked at each level before going deeper, so JSON of another shape gives no name
// instead of an error. "mac.example." becomes "mac.example", and a name made only of dots becomes
// nothing.
std::optional<std::string> dns_name(std::string_view status_json) {
  auto parsed = jsonio::parse(status_json);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto self = parsed->find("Self");
  if (self == parsed->end() || !self->is_object()) return std::nullopt;
  auto dns = self->find("DNSName");
  if (dns == self->end() || !dns->is_string()) return std::nullopt;
  std::string name = dns->get<std::string>();
  while (!name.empty() && name.back() == '.') name.pop_back();
  if (name.empty()) return std::nullopt;
  return name;
}

std::optional<std::string> run(std::string_view program, const std::vector<std::string>& args) {
  return trimmed(platform::systool::run(program, args));
}

// The order is part of the result: the tailnet route comes before the local one, and the list is
// empty when neither is found.
std::vector<Route> routes_with(const Probe& probe) {
  std::vector<Route> out;
  if (auto r = tailnet_route(probe)) out.push_back(std::move(*r));
  if (auto r = local_route(probe)) out.push_back(std::move(*r));
  return out;
}

// Passes the raw tool runner, not `run` above, so the route builders do the trimming themselves.
std::vector<Route> routes() { return routes_with(platform::systool::run); }

Json to_json(const Route& r) { return jsonio::record::write(r); }

Json to_json(const std::vector<Route>& routes) { return jsonio::record::write(routes); }

Route route_from_json(const Json& v) { return jr::read_or_throw<Route>(v); }

// `key` names the list in the message of the ReadError thrown when `v` does not fit; a single
// route is read without such a name.
std::vector<Route> routes_from_json(const Json& v, std::string_view key) {
  return jr::read_or_throw<std::vector<Route>>(v, key);
}

}  // namespace machine::routes
