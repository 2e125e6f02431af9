// The ways a peer can reach this Mac: at most one tailnet route and at most one local-network
// route (the interface of the default route), probed afresh on every call from the system's
// network tools. Nothing is cached and no probe failure is reported: a failed probe leaves out
// a route or one of its fields.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace machine::routes {

struct Route {
  std::string kind;                   // "tailscale", "wifi" or "ethernet"
  std::string host;                   // tailnet address, or "<LocalHostName>.local"
  std::string ip;                     // dotted-quad IPv4 address
  std::optional<std::string> subnet;  // "192.168.1.0/24"; absent for the tailnet
  std::optional<std::string> name;    // tailnet DNS name, or the Wi-Fi network name
  std::string iface;                  // local interface; never written to JSON

  bool operator==(const Route&) const = default;
};

// The tailnet route first when there is one, then the local-network route when there is one.
std::vector<Route> routes();

// Runs one system tool (found on PATH) with its arguments and returns its standard output when
// it exits with status 0, or nothing. Each run has a deadline and an output cap.
using Probe = std::function<std::optional<std::string>(std::string_view program,
                                                        const std::vector<std::string>& args)>;

// `routes` with the tools answered by `probe` (the real tools in `routes`).
std::vector<Route> routes_with(const Probe& probe);

// A probe's trimmed output; nothing when it failed or printed only white space.
std::optional<std::string> run(std::string_view program, const std::vector<std::string>& args);

// Readers of the tools' outputs, in the form the tools print them.
// `route -n get default`: the value of the first "interface:" line.
std::optional<std::string> default_interface(std::string_view output);
// Address and mask in dotted-quad form: "<network>/<prefix>", or nothing for a bad mask.
std::optional<std::string> subnet_of(std::string_view address, std::string_view mask);
// `networksetup -listallhardwareports`: whether `iface` is listed under the port "Wi-Fi".
bool is_wifi(std::string_view hardware_ports, std::string_view iface);
// `ipconfig getsummary`: the network name of the first "SSID :" line, unless empty or redacted.
std::optional<std::string> ssid(std::string_view summary);
// `tailscale status --json`: Self.DNSName without its trailing dots, when not empty.
std::optional<std::string> dns_name(std::string_view status_json);

namespace detail {
// The Tailscale tool on PATH, then the one inside its application bundle: the first standard
// output that is not blank, untrimmed.
std::optional<std::string> tailscale_with(const Probe& probe, const std::vector<std::string>& args);
// The first line of `tailscale ip -4`, trimmed; nothing when empty.
std::optional<std::string> tailnet_ip_with(const Probe& probe);
}  // namespace detail

}  // namespace machine::routes
