/*
 * Connects the terminal commands of the page to the terminal store, the staging functions and the
 * clipboard. Each handler receives its arguments as a struct, calls the layer below and turns the
 * outcome into a reply or passes the error on. Opening is the longest path: it settles the mode,
 * the session and the target pane, then hands the store a callback that sends output to the page's
 * channel. Input is queued by a check that runs first, and the pool handler flushes what the check
 * could not finish.
 */
#include "desktop/commands/terminal.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "desktop/commands/staging.h"
#include "desktop/host/command_kit.h"
#include "desktop/live/mulvo.h"
#include "desktop/terminal/server.h"
#include "desktop/terminal/terms.h"

// ---- this area's commands: argument structs and handlers ----

namespace commands::terminal::calls {
namespace {

using command_kit::Ctx;
using command_kit::Reply;
using command_kit::Json;
using command_kit::Machine;
using command_kit::on;
using command_kit::null_reply;
using command_kit::json_reply;
using command_kit::text_reply;

struct TermClose {
  std::uint32_t id;
};
Reply term_close(Ctx& c, const TermClose& a) {
  c.handle.terms.close(a.id);
  return null_reply();
}

struct TermParsed {
  std::uint32_t id;
  std::uint64_t parsed;
};
Reply term_parsed(Ctx& c, const TermParsed& a) {
  c.handle.terms.parsed(a.id, a.parsed);
  return null_reply();
}

// This desktop has no clipboard reading of its own: the page reads the clipboard itself.
Reply terminal_clipboard_content(Ctx&) { return app::fail("clipboard unavailable", fault::Kind::unsupported); }

// Absent observe and takeover flags count as false. on_frame is the number of the page channel
// that the terminal's messages are sent to.
struct TermOpen {
  Machine machine;
  std::optional<std::string> target;
  std::uint16_t cols, rows;
  std::optional<bool> observe, takeover;
  std::uint32_t on_frame;
};
Reply term_open(Ctx& c, const TermOpen& a) {
  // Refused before anything is looked up, started or created.
  if (a.cols == 0 || a.rows == 0) return app::fail("cols and rows must be positive", "invalid_input");
  // A copy, because the arguments are const and a missing local target is filled in further down.
  auto target = a.target;
  // observe wins when both flags are set; with neither the mode is "control".
  std::string mode = a.observe.value_or(false)    ? "observe"
                     : a.takeover.value_or(false) ? "takeover"
                                                  : "control";
  // The callback is handed to the opened terminal and holds the emitter by reference, so the
  // emitter must outlive each use of it. Window and channel are captured by value, as the context
  // and arguments belong to this call.
  auto& emitter = c.handle.emitter;
  ::terminal::events::Channel send = [&emitter, window = c.window, channel = a.on_frame](std::string message) {
    return emitter.channel_send(window, channel, std::move(message));
  };
  if (a.machine) {
    // There is no fallback to a first pane on another machine, unlike the local case below.
    if (!target) return app::fail("a remote terminal needs a target pane", "invalid_input");
    auto endpoint = c.handle.mulvo.endpoint(a.machine);
    if (!endpoint) return std::unexpected(endpoint.error());
    auto client = (*endpoint)->client();
    if (!client) return std::unexpected(client.error());
    // Tests the connection before a terminal is opened over it. On failure the endpoint's
    // forget_local runs first, then the ping's own error goes back to the page.
    if (auto pong = client->ping(); !pong) {
      (*endpoint)->forget_local();
      return std::unexpected(pong.error());
    }
    const auto& session = (*endpoint)->session();
    if (!session) return app::fail(session.error(), fault::Kind::invalid_input);
    auto id = c.handle.terms.open((*endpoint)->transport(), *session, *target, a.cols, a.rows, mode, std::move(send));
    if (!id) return std::unexpected(id.error());
    return json_reply(*id);
  }
  // The session's name comes from the environment: one that cannot be used is the setting's fault.
  auto session = ::terminal::session();
  if (!session) return app::fail(session.error(), fault::Kind::invalid_input);
  // Without a target the first listed pane is used, and a new workspace is created if there is
  // none to use. A given target skips all of this, including the server start.
  if (!target) {
    if (auto up = ::terminal::server::ensure_server(*session); !up) return std::unexpected(up.error());
    auto panes = ::terminal::api(*session, {"pane", "list"});
    if (!panes) return std::unexpected(panes.error());
    // The order matters, as each test makes the next lookup valid. An empty list, or a first pane
    // without a text terminal_id, leads to the creation branch instead of an error.
    if (panes->is_object() && panes->contains("panes") && (*panes)["panes"].is_array() &&
        !(*panes)["panes"].empty() && (*panes)["panes"][0].is_object() &&
        (*panes)["panes"][0].contains("terminal_id") && (*panes)["panes"][0]["terminal_id"].is_string()) {
      target = (*panes)["panes"][0]["terminal_id"].get<std::string>();
    } else {
      auto created = ::terminal::api(*session, {"workspace", "create", "--label", "tamberly", "--no-focus"});
      if (!created) return std::unexpected(created.error());
      // A null pointer stands for a reply without root_pane, so the next test covers a missing
      // pane and a malformed one together.
      const Json* root = created->is_object() && created->contains("root_pane") ? &(*created)["root_pane"] : nullptr;
      if (!root || !root->is_object() || !root->contains("terminal_id") || !(*root)["terminal_id"].is_string())
        return app::fail("workspace create returned no terminal: " + jsonio::compact(*created),
                         fault::Kind::invalid_reply);
      target = (*root)["terminal_id"].get<std::string>();
    }
  }
  auto id = c.handle.terms.open(machine::Transport::local(), *session, *target, a.cols, a.rows, mode, std::move(send));
  if (!id) return std::unexpected(id.error());
  return json_reply(*id);
}

struct TermSend {
  std::uint32_t id;
  ::terminal::cmd::TermCmd msg;
};
// The check has queued the message in its turn; the pool writes the terminal's queue.
Reply term_send(Ctx& c, const TermSend& a) {
  auto sent = c.handle.terms.flush(a.id);
  if (!sent) return std::unexpected(sent.error());
  return null_reply();
}
// Every message takes its turn where it arrives, in the page's order. A keystroke is written there
// when nothing waits before it and the channel takes it at once; all else waits on the pool.
std::optional<Reply> term_send_check(Ctx& c, const TermSend& a) {
  // Three outcomes: no value leaves the message to term_send on the pool, an error is the final
  // reply, and a success is answered with null straight away.
  auto sent = c.handle.terms.send_now(a.id, a.msg);
  if (!sent) return std::nullopt;
  if (!*sent) return Reply(std::unexpected(sent->error()));
  return null_reply();
}

struct StagePaths {
  Machine machine;
  std::vector<std::string> paths;
};
Reply terminal_stage_paths(Ctx& c, const StagePaths& a) {
  // The commands:: qualifier is needed: the bare name would find this handler, which has the same
  // name. The image and clipboard handlers below do likewise.
  auto staged = commands::terminal_stage_paths(c.handle.mulvo, a.machine, a.paths);
  if (!staged) return std::unexpected(staged.error());
  return json_reply(*staged);
}

struct StageImage {
  Machine machine;
  std::string data, mime;
};
Reply terminal_stage_image(Ctx& c, const StageImage& a) {
  auto staged = commands::terminal_stage_image(c.handle.mulvo, a.machine, a.data, a.mime);
  if (!staged) return std::unexpected(staged.error());
  return text_reply(*staged);
}

struct ClipboardCopy {
  std::string text;
};
Reply terminal_clipboard_copy(Ctx&, const ClipboardCopy& a) {
  auto copied = commands::terminal_clipboard_copy(a.text);
  if (!copied) return std::unexpected(copied.error());
  return null_reply();
}

// Each command's handler, in the order of the area's table entries.
constexpr command_table::Handler handlers[] = {
    on<"term_close", term_close>(),
    on<"term_parsed", term_parsed>(),
    on<"terminal_clipboard_content", terminal_clipboard_content>(),
    on<"term_open", term_open>(),
    on<"term_send", term_send, term_send_check>(),
    on<"terminal_stage_paths", terminal_stage_paths>(),
    on<"terminal_stage_image", terminal_stage_image>(),
    on<"terminal_clipboard_copy", terminal_clipboard_copy>(),
};
// A command added, removed or moved in the table in terminal.h needs the same change in the list
// above, or the build stops here.
static_assert(command_table::pairs(handlers, Commands::table),
              "each table entry of this area needs exactly one handler here, at the same place");

}  // namespace
}  // namespace commands::terminal::calls

// The span points at a constexpr array of static storage, so it stays valid after the call.
std::span<const command_table::Handler> commands::terminal::Commands::handlers() { return calls::handlers; }
