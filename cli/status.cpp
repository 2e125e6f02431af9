// `quillmore status`: which multiplexer this machine runs, where the session's socket is, what
// the server answers to ping and how much the session holds.
#include <cstdio>
#include <string>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "cli/commands.h"
#include "core/jsonio.h"
#include "core/mulvo/api.h"
#include "core/mulvo/discovery.h"
#include "core/mulvo/model_json.h"
#include "cli/output.h"
#include "core/text.h"

namespace output {

// Gathers everything before printing: the binary, the socket path, the ping and the snapshot, in
// that order. The first step to fail returns its message, so standard output never holds half a
// report. Ping comes before the snapshot, so a server that does not answer is reported by the
// ping's own error.
std::expected<void, std::string> status(const std::string& session, bool json) {
  auto mulvo_path = mulvo::discover();
  if (!mulvo_path) return std::unexpected(mulvo_path.error().message());
  auto socket = mulvo::socket_path(session);
  if (!socket) return std::unexpected(socket.error().message());
  mulvo::api::Client client(*socket);
  auto pong = client.ping();
  if (!pong) return std::unexpected(pong.error().message());
  auto snapshot = client.snapshot();
  if (!snapshot) return std::unexpected(snapshot.error().message());

  std::string out;
  if (json) {
    // Members in byte order of their keys, nested objects included.
    jsonio::Json report = jsonio::Json::object();
    if (pong->capabilities) {
      jsonio::Json caps = jsonio::Json::object();
      caps["health_check"] = pong->capabilities->health_check;
      caps["live_handoff"] = pong->capabilities->live_handoff;
      caps["surface_interest"] = pong->capabilities->surface_interest;
      report["capabilities"] = std::move(caps);
    } else {
      // The key stays present as null when the server reports no capabilities, so a reader can
      // tell that apart from an object whose flags are false.
      report["capabilities"] = nullptr;
    }
    jsonio::Json counts = jsonio::Json::object();
    counts["agents"] = snapshot->agents.size();
    counts["panes"] = snapshot->panes.size();
    counts["tabs"] = snapshot->tabs.size();
    counts["workspaces"] = snapshot->workspaces.size();
    report["counts"] = std::move(counts);
    report["machine"] = "local";
    report["mulvo"] = mulvo_path->string();
    report["protocol"] = pong->protocol;
    report["server_version"] = pong->version;
    report["session"] = session;
    report["socket"] = socket->string();
    out = jsonio::pretty(report) + "\n";
  } else {
    // Labels are padded to ten columns so that the values line up: "machine" is followed by three
    // spaces, "mulvo" by five.
    out = fmt::format("{:<10}{}\n", "machine", "local");
    // Paths and the server's version come from outside: scrubbed before the terminal.
    out += fmt::format("{:<10}{}\n", "mulvo", text::printable(text::lossy_utf8(mulvo_path->native())));
    out += fmt::format("{:<10}{} ({})\n", "session", text::printable(session), text::printable(text::lossy_utf8(socket->native())));
    // The "ok" is fixed text: this line is reached only after both the ping and the snapshot have
    // succeeded.
    out += fmt::format("{:<10}{} \u00b7 protocol {} ok\n", "server", text::printable(pong->version), pong->protocol);
    out += fmt::format(
        "{:<10}{} workspaces \u00b7 {} tabs \u00b7 {} panes \u00b7 {} agents\n", "counts",
        snapshot->workspaces.size(), snapshot->tabs.size(), snapshot->panes.size(),
        snapshot->agents.size());
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return {};
}

}  // namespace output

namespace cli {

Handler declare_status(CLI::App& root) {
  CLI::App* app =
      root.add_subcommand("status", "Machine, mulvo binary, ping/protocol and session counts");
  // Captures nothing, so the copy kept in the Handler stays valid after declare_status returns.
  // The report is written inside output::status; only its error comes back here, to be turned into
  // a failed Outcome.
  auto run = [](const Globals& globals) -> Outcome {
    if (auto shown = output::status(globals.session.value_or(""), globals.json); !shown)
      return fail(shown.error());
    return {};
  };
  return Handler{app, run, false};
}

}  // namespace cli
