/*
 * Turns a call from a page, a command name with its argument text, into one reply of JSON text or
 * an error. `dispatch` looks the name up in the command table, whose entry says which thread runs
 * the work, and takes the handler at the same place in `handlers`. The handler is a plain function
 * pointer to `with_args`, which decodes the arguments into the command's struct, calls the work
 * and wipes what a secret command carried. The table and the handler list must keep the same
 * order, which is asserted at compile time. Pool commands may first pass an early check on the
 * receiving thread, so such a command can have its arguments decoded twice.
 */
#include "desktop/dispatch.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <type_traits>
#include <thread>
#include <utility>

#include "desktop/accounts.h"
#include "desktop/commands.h"
#include "assistant/web_url.h"
#include "desktop/assistant_commands.h"
#include "desktop/changes.h"
#include "codec.h"
#include "desktop/command_args.h"
#include "desktop/command_table.h"
#include "desktop/devices.h"
#include "desktop/commands/sound.h"
#include "desktop/commands/staging.h"
#include "desktop/insights.h"
#include "jsonio.h"
#include "desktop/links.h"
#include "desktop/live/mulvo.h"
#include "desktop/menu.h"
#include "desktop/notice.h"
#include "desktop/notify.h"
#include "paths.h"
#include "desktop/pool.h"
#include "desktop/secrets.h"
#include "desktop/quota.h"
#include "secrets/registry.h"
#include "secrets/state.h"
#include "secrets/wire.h"
#include "desktop/terminal/server.h"
#include "desktop/terminal/terms.h"
#include "desktop/workspace.h"
#include "titles.h"

namespace {

using jsonio::Json;
using app::Reply;

using command_table::Entry;
using command_table::Runs;

struct Ctx {
  // Both members are references, so a Ctx is good only while its call runs. Work that goes on
  // afterwards must copy `window`, as the senders in term_open and mulvo_subscribe do; they keep a
  // reference only to the emitter.
  app::Handle& handle;
  const std::string& window;
};

// A command's work with its decoded arguments, run where the table says. `object` is the call's
// argument object and `raw_args` its text; the decoded arguments of a command that carries a
// secret are wiped once the work has run, and so is `object` once they are decoded.
using Run = Reply (*)(Ctx&, Json& object, std::string_view raw_args);
// A test of a pool command's arguments made on the receiving thread; a reply ends the call
// there and no pool task is queued.
using Check = std::optional<Reply> (*)(Ctx&, Json& object, std::string_view raw_args);

// A command's handler, paired with the table entry of the same place and name.
struct Handler {
  std::string_view name;
  Run run = nullptr;
  // Null when the command has no early test. `dispatch` reads it only for pool commands, so a
  // check on a command that runs elsewhere would not be called.
  Check check = nullptr;
  // The reply (JSON text) when the pool cannot run the work or the work fails abnormally; none:
  // that failure's own text.
  std::string_view on_pool_failure = {};
};

// Overwrites every string of a parsed argument object.
void wipe_strings(Json& v) {
  if (v.is_string()) {
    // get_ref gives the string inside the tree itself; a copy would be wiped in its place and
    // leave the text where it was.
    secrets::keychain::wipe(v.get_ref<std::string&>());
  } else if (v.is_structured()) {
    // Goes down through arrays and the values of objects: for {"a": "x", "b": ["y", 1]} it wipes
    // "x" and "y" and passes over the 1.
    for (auto& e : v) wipe_strings(e);
  }
}

// The arguments a handler takes: its second parameter, or none.
template <class F>
struct ArgsOf;
// Matches a work or check that takes no arguments. The main template has no definition, so a
// function of any other shape fails to compile. `result` is Reply for a work and
// std::optional<Reply> for a check, which lets with_args serve both.
template <class R>
struct ArgsOf<R (*)(Ctx&)> {
  using type = command_args::None;
  using result = R;
};
// The arguments come by const reference, so a work that needs to change one has to copy it. The
// struct itself stays with with_args, which may wipe it afterwards.
template <class R, class A>
struct ArgsOf<R (*)(Ctx&, const A&)> {
  using type = A;
  using result = R;
};

// Decodes the arguments of the table's `command`-th entry for `work` and runs it with them.
template <std::size_t command, auto work>
typename ArgsOf<decltype(work)>::result with_args(Ctx& ctx, Json& object, std::string_view raw_args) {
  using A = typename ArgsOf<decltype(work)>::type;
  // Read at compile time, so for a command without a secret the wiping below is not compiled in at
  // all.
  constexpr bool secret = command_table::commands[command].secret;
  auto args = command_args::decode<command, A>(object, raw_args);
  // Comes after decoding, which reads `object`, and before the error test, so that arguments that
  // fail to decode are wiped from the tree too.
  if constexpr (secret) wipe_strings(object);
  // Written out as a Reply because a check returns an optional: there it becomes a filled
  // optional, which ends the call on the receiving thread with the argument error instead of
  // passing it on to the pool.
  if (!args) return Reply(std::unexpected(args.error()));
  struct Wipe {
    A& args;
    // Runs when with_args returns or when the work throws. On a normal return the reply has
    // already been built by then, so wiping the fields does not disturb it. `args` is declared
    // before `wipe` and so is still alive here.
    ~Wipe() {
      if constexpr (secret) command_args::wipe_fields(args);
    }
  } wipe{*args};
  // `if constexpr` is needed here, since a work without arguments cannot be called with a second
  // one and that branch must not be compiled for it.
  if constexpr (std::is_same_v<A, command_args::None>) return work(ctx);
  else return work(ctx, *args);
}

// The place of a command in the table, by name; the table's size for a name not in it.
consteval std::size_t place_of(std::string_view name) {
  // Stops at the first match. The order of the handlers equals the order of the table, so
  // "app_quit" gives 0 and "term_parsed" gives 2.
  std::size_t i = 0;
  while (i < command_table::commands.size() && command_table::commands[i].name != name) ++i;
  return i;
}

// A command's name as a template argument.
template <std::size_t n>
struct Name {
  // `n` counts the terminating zero of the literal: "app_quit" has 8 characters, so n is 9 and
  // view() gives back the first 8.
  consteval Name(const char (&text)[n]) { std::copy_n(text, n, chars); }
  consteval std::string_view view() const { return {chars, n - 1}; }
  // Has to stay public: a class type can be a template argument only when its members are public
  // and not mutable.
  char chars[n];
};

// The handler of the command `name`: `run` does its work and `check`, when given, the early test
// of a pool command. Each takes the command's decoded argument struct (or nothing when the
// command takes no arguments), which the compiler checks against the table entry.
template <Name name, auto run, auto check = nullptr>
consteval Handler on(std::string_view on_pool_failure = {}) {
  // The place is fixed while compiling and becomes a template argument, so with_args decodes
  // against this very entry. For on<"term_parsed", term_parsed> the function stored is
  // with_args<2, term_parsed>.
  constexpr std::size_t command = place_of(name.view());
  static_assert(command < command_table::commands.size(), "a handler for a command that is not in the table");
  Handler handler{name.view(), &with_args<command, run>, nullptr, on_pool_failure};
  // with_args is named for `check` only when there is one, because ArgsOf has no meaning for a
  // null pointer. Without one the field keeps the nullptr given above.
  if constexpr (!std::is_same_v<decltype(check), std::nullptr_t>) handler.check = &with_args<command, check>;
  return handler;
}

// A reply is JSON text, not a plain value. This is the JSON null that a command answers when it
// has nothing to tell; a bare string has to go through text_reply, which quotes and escapes it.
Reply null_reply() { return std::string("null"); }
Reply json_reply(const Json& v) { return jsonio::compact(v); }
Reply text_reply(std::string_view text) { return jsonio::string_literal(text); }

// Each command's argument struct holds its table entry's arguments in call order (see
// command_args.h); an optional argument is a std::optional. Commands with the same arguments
// share one struct.

// The "machine" argument of the commands that reach a machine: none is this computer.
using Machine = std::optional<std::string>;

// ---- the inline commands ----

// With `ask`, a Quit button's: the same way as the menus' Quit, which asks while terminals are
// open; without, at once (the answer to that question).
struct AppQuit {
  std::optional<bool> ask;
};
// A missing `ask` counts as false, so a call without arguments exits at once with status 0 and no
// question is put.
Reply app_quit(Ctx& c, const AppQuit& a) {
  if (a.ask.value_or(false))
    c.handle.shell.request_quit();
  else
    c.handle.shell.exit(0);
  return null_reply();
}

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

// The name is in the table and so is answered with this error text; a name missing there would
// make `dispatch` return false.
Reply terminal_clipboard_content(Ctx&) { return std::unexpected(std::string("clipboard unavailable")); }

struct SecretsList {
  std::optional<std::string> project;
  std::optional<std::uint64_t> limit, offset;
};
// A failure of the secrets commands: one status word of the broker, which is also its code.
std::unexpected<app::Failure> status_word(const std::string& word) { return app::fail(word, word); }

// The listing is put into a broker response, encoded, parsed again and cut down to its "secrets"
// member, so the page gets the entries in the same form as the wire encoder writes them. Should
// that member be missing, at() throws and `run` turns it into the command's error text.
Reply secrets_list(Ctx& c, const SecretsList& a) {
  auto list = secrets::secrets_list(c.window, c.handle.secrets, a.project, a.limit, a.offset);
  if (!list) return status_word(list.error());
  secrets::Response page = secrets::Response::code("ok");
  page.secrets = std::move(*list);
  return jsonio::compact(jsonio::parse(secrets::encode_response(page))->at("secrets"));
}

// The emitter's word to every page that the secrets changed.
auto secrets_changed(Ctx& c) {
  // Holds the emitter and not `c`: the Ctx is a local of the call, while the emitter belongs to
  // the application handle, so the callback does not depend on the call still running.
  return [&emitter = c.handle.emitter] { emitter.emit("secrets-changed", "null", app::Target::all()); };
}

struct SecretsRequest {
  std::string name;
  secrets::Provider provider;
  std::optional<std::string> project;
};
Reply secrets_request(Ctx& c, const SecretsRequest& a) {
  auto id = secrets::secrets_request(c.window, c.handle.secrets, a.name, a.provider, a.project, secrets_changed(c));
  if (!id) return status_word(id.error());
  return text_reply(*id);
}

Reply secrets_pending(Ctx& c) {
  auto pending = secrets::secrets_pending(c.window, c.handle.secrets);
  if (!pending) return status_word(pending.error());
  // Passed on as it is, since it is taken to be JSON text already. The id from secrets_request is
  // plain text and is quoted by text_reply instead.
  return std::move(*pending);
}

struct SecretsDeny {
  std::string request_id;
};
Reply secrets_deny(Ctx& c, const SecretsDeny& a) {
  auto done = secrets::secrets_deny(c.window, c.handle.secrets, a.request_id, secrets_changed(c));
  if (!done) return status_word(done.error());
  return null_reply();
}

struct SecretsSubmit {
  std::string request_id;
  std::string value;
  std::vector<std::string> allowed_operations;
};
Reply secrets_submit(Ctx& c, const SecretsSubmit& a) {
  std::string value = a.value;
  auto done = secrets::secrets_submit(c.window, c.handle.secrets, a.request_id, value, a.allowed_operations,
                                      secrets_changed(c));
  if (!done) return status_word(done.error());
  return null_reply();
}

struct SecretsPermissions {
  std::string secret_id;
  std::vector<std::string> allowed_operations;
};
Reply secrets_permissions(Ctx& c, const SecretsPermissions& a) {
  auto done = secrets::secrets_permissions(c.window, c.handle.secrets, a.secret_id, a.allowed_operations,
                                           secrets_changed(c));
  if (!done) return status_word(done.error());
  return null_reply();
}

struct SecretId {
  std::string secret_id;
};
Reply secrets_delete(Ctx& c, const SecretId& a) {
  auto done = secrets::secrets_delete(c.window, c.handle.secrets, a.secret_id, secrets_changed(c));
  if (!done) return status_word(done.error());
  return null_reply();
}

Reply secrets_info(Ctx& c, const SecretId& a) {
  auto info = secrets::secrets_info(c.window, c.handle.secrets, a.secret_id);
  if (!info) return status_word(info.error());
  return std::move(*info);
}

Reply secrets_ui_ready(Ctx& c) {
  // The window is tested first, so any window but "main" gets "forbidden" whatever state the
  // secrets are in.
  if (c.window != "main") return status_word("forbidden");
  // `available` gives a status word when the secrets cannot be used and nothing when they can. The
  // flag below is therefore set only after both tests have passed.
  if (auto code = secrets::available(c.handle.secrets)) return status_word(*code);
  c.handle.secrets.ui_ready.store(true);
  return null_reply();
}

// Makes the same two tests in the same order as secrets_ui_ready but changes nothing, so it can be
// asked repeatedly and leaves `ui_ready` as it was.
Reply secrets_backend_status(Ctx& c) {
  if (c.window != "main") return status_word("forbidden");
  if (auto code = secrets::available(c.handle.secrets)) return status_word(*code);
  return text_reply("ready");
}

// ---- application commands ----

Reply app_relaunch(Ctx& c) {
  c.handle.shell.relaunch();
  return null_reply();
}

struct MenuSet {
  std::vector<menu::Group> groups;
};
Reply menu_set(Ctx& c, const MenuSet& a) {
  auto r = c.handle.shell.menu_set(a.groups);
  if (!r) return std::unexpected(r.error());
  return null_reply();
}

struct TraySet {
  std::string face, title, tooltip;
};
Reply tray_set(Ctx& c, const TraySet& a) {
  if (!c.handle.shell.has_tray()) return std::unexpected(std::string("no tray"));
  app::TrayLook look;
  // The face comes first because the image and the template flag below are both worked out from
  // it.
  look.face = commands::face_from(a.face);
  look.rgba = commands::face_image(look.face);
  // macOS draws a template image from its shape alone and picks the colour to suit the menu bar.
  // Only the `needs` face is left out of that, so its own colours are kept.
  look.template_image = look.face != app::Face::needs;
  // An empty title is not stored, so the look keeps the default title it was made with; the
  // tooltip is set even when empty.
  if (!a.title.empty()) look.title = a.title;
  look.tooltip = a.tooltip;
  auto r = c.handle.shell.tray_set(look);
  if (!r) return std::unexpected(r.error());
  return null_reply();
}

struct SoundName {
  std::string name;
};
Reply play_sound(Ctx&, const SoundName& a) {
  auto r = commands::sound::play(a.name);
  if (!r) return std::unexpected(r.error());
  return null_reply();
}

Reply sound_preview(Ctx&, const SoundName& a) {
  auto r = commands::sound::preview(a.name);
  if (!r) return std::unexpected(r.error());
  return json_reply(*r);
}

Reply sound_stop(Ctx&) {
  commands::sound::stop();
  return null_reply();
}

struct SaveDownload {
  std::string name, text;
};
Reply save_download(Ctx&, const SaveDownload& a) {
  auto home = paths::home();
  // Without an absolute home the target would be relative: an empty home joined with "Downloads"
  // is just "Downloads", which would land under the process's current folder.
  if (home.empty() || !home.is_absolute()) return std::unexpected(std::string("unknown path"));
  auto r = commands::save_download(home / "Downloads", a.name, a.text);
  if (!r) return std::unexpected(r.error());
  return text_reply(*r);
}

Reply idle_seconds(Ctx&) {
  auto r = commands::idle_seconds();
  if (!r) return std::unexpected(r.error());
  return json_reply(*r);
}

Reply mouse_downs(Ctx& c) { return json_reply(c.handle.shell.mouse_downs()); }
Reply mouse_pressed(Ctx& c) { return json_reply(c.handle.shell.mouse_pressed()); }

// ---- terminals ----

struct TermOpen {
  Machine machine;
  std::optional<std::string> target;
  std::uint16_t cols, rows;
  std::optional<bool> observe, takeover;
  std::uint32_t on_frame;
};
Reply term_open(Ctx& c, const TermOpen& a) {
  // Tested before anything is started or contacted. The type is unsigned, so zero is the only size
  // without a positive value that can get here.
  if (a.cols == 0 || a.rows == 0) return std::unexpected(std::string("cols and rows must be positive"));
  auto target = a.target;
  // `observe` wins over `takeover`: with both true the mode is "observe", with only `takeover` it
  // is "takeover", and with both missing or false it is "control".
  std::string mode = a.observe.value_or(false)    ? "observe"
                     : a.takeover.value_or(false) ? "takeover"
                                                  : "control";
  auto& emitter = c.handle.emitter;
  // Handed to the terminal, which goes on using it after this call has ended. The window name and
  // channel number are therefore copied into it, and only the emitter is held by reference.
  terminal::events::Channel send = [&emitter, window = c.window, channel = a.on_frame](std::string message) {
    return emitter.channel_send(window, channel, std::move(message));
  };
  // A named machine must come with its target pane. Picking a first pane or creating a workspace
  // happens only for this computer, further down.
  if (a.machine) {
    if (!target) return std::unexpected(std::string("a remote terminal needs a target pane"));
    auto endpoint = c.handle.mulvo.endpoint(a.machine);
    if (!endpoint) return std::unexpected(endpoint.error());
    auto client = (*endpoint)->client();
    if (!client) return std::unexpected(client.error());
    // The ping comes before the terminal is opened, so a multiplexer that does not answer is
    // reported with the ping's own message. The endpoint's forget_local is called before that
    // error is returned.
    if (auto pong = client->ping(); !pong) {
      (*endpoint)->forget_local();
      return std::unexpected(pong.error().message());
    }
    const auto& session = (*endpoint)->session();
    if (!session) return std::unexpected(session.error());
    // `send` is moved away here and again in the local path below. That is sound because this
    // branch returns on each of its paths, so the second move is not reached after the first.
    auto id = c.handle.terms.open((*endpoint)->transport(), *session, *target, a.cols, a.rows, mode, std::move(send));
    if (!id) return std::unexpected(id.error());
    return json_reply(*id);
  }
  auto session = terminal::session();
  if (!session) return std::unexpected(session.error());
  // Without a target the server is brought up first, then the first listed pane is used, and only
  // when there is none is a workspace created. A caller that names its target skips all of this,
  // the server start included.
  if (!target) {
    if (auto up = terminal::server::ensure_server(*session); !up) return std::unexpected(up.error());
    auto panes = terminal::api(*session, {"pane", "list"});
    if (!panes) return std::unexpected(panes.error());
    // Each level is tested before it is indexed, since [] on a JSON value of the wrong kind throws
    // and on an object adds a missing key. Only the first pane is looked at: an empty list, or a
    // first pane without a text terminal_id, leads to creating a workspace.
    if (panes->is_object() && panes->contains("panes") && (*panes)["panes"].is_array() &&
        !(*panes)["panes"].empty() && (*panes)["panes"][0].is_object() &&
        (*panes)["panes"][0].contains("terminal_id") && (*panes)["panes"][0]["terminal_id"].is_string()) {
      target = (*panes)["panes"][0]["terminal_id"].get<std::string>();
    } else {
      auto created = terminal::api(*session, {"workspace", "create", "--label", "tamberly", "--no-focus"});
      if (!created) return std::unexpected(created.error());
      // A reply without "root_pane" gives a null pointer here, so the one test below covers a
      // missing member, a member of the wrong kind and a missing id. The whole reply goes into the
      // error text to show what came back.
      const Json* root = created->is_object() && created->contains("root_pane") ? &(*created)["root_pane"] : nullptr;
      if (!root || !root->is_object() || !root->contains("terminal_id") || !(*root)["terminal_id"].is_string())
        return std::unexpected("workspace create returned no terminal: " + jsonio::compact(*created));
      target = (*root)["terminal_id"].get<std::string>();
    }
  }
  auto id = c.handle.terms.open(machine::Transport::local(), *session, *target, a.cols, a.rows, mode, std::move(send));
  if (!id) return std::unexpected(id.error());
  return json_reply(*id);
}

struct TermSend {
  std::uint32_t id;
  terminal::cmd::TermCmd msg;
};
// The check has queued the message in its turn; the pool writes the terminal's queue.
Reply term_send(Ctx& c, const TermSend& a) {
  // Only the id is used: the message was queued by term_send_check, and passing it on again here
  // would send it twice. This is why the command needs its check and cannot run without it.
  auto sent = c.handle.terms.flush(a.id);
  if (!sent) return std::unexpected(sent.error());
  return null_reply();
}
// Every message takes its turn where it arrives, in the page's order. A keystroke is written there
// when nothing waits before it and the channel takes it at once; all else waits on the pool.
std::optional<Reply> term_send_check(Ctx& c, const TermSend& a) {
  // There are three outcomes. None means the message has to wait, so the call goes on to the pool
  // and term_send flushes it; an error ends the call with its text; success ends it with null and
  // no pool task is started.
  auto sent = c.handle.terms.send_now(a.id, a.msg);
  if (!sent) return std::nullopt;
  if (!*sent) return Reply(std::unexpected(sent->error()));
  return null_reply();
}

struct MulvoCall {
  Machine machine;
  std::string method;
  Json params;
};
Reply mulvo_call(Ctx& c, const MulvoCall& a) {
  auto endpoint = c.handle.mulvo.endpoint(a.machine);
  if (!endpoint) return std::unexpected(endpoint.error());
  auto result = (*endpoint)->call(a.method, a.params);
  // Sends a code along with the text. The code is derived from the error text itself, whereas a
  // failure to find the endpoint above carries no code from here.
  if (!result) return app::fail(result.error(), live::api_error_code(result.error()));
  return json_reply(*result);
}

struct MulvoClose {
  Machine machine;
  std::string kind, id, terminal_id;
};
Reply mulvo_close(Ctx& c, const MulvoClose& a) {
  auto endpoint = c.handle.mulvo.endpoint(a.machine);
  if (!endpoint) return std::unexpected(endpoint.error());
  auto closed = (*endpoint)->close(a.kind, a.id, a.terminal_id);
  if (!closed) return std::unexpected(closed.error());
  return null_reply();
}

struct MulvoSubscribe {
  Machine machine;
  std::uint32_t on_event;
};
Reply mulvo_subscribe(Ctx& c, const MulvoSubscribe& a) {
  auto resolved = c.handle.mulvo.endpoint(a.machine);
  if (!resolved) return std::unexpected(resolved.error());
  auto endpoint = std::move(*resolved);
  auto& emitter = c.handle.emitter;
  auto send = [&emitter, window = c.window, channel = a.on_event](std::string message) {
    return emitter.channel_send(window, channel, std::move(message));
  };
  try {
    // attach gets a thread of its own, so however long it takes it does not hold one of the
    // pool's. The thread has its own copies of the endpoint and the sender because this call
    // returns straight away: null means that the thread was started, and tells nothing about how
    // attach went.
    std::thread([endpoint, send = std::move(send)] { endpoint->attach(send); }).detach();
  } catch (const std::system_error&) {
    return std::unexpected(std::string("failed to spawn thread"));
  }
  return null_reply();
}

struct StagePaths {
  Machine machine;
  std::vector<std::string> paths;
};
Reply terminal_stage_paths(Ctx& c, const StagePaths& a) {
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

struct TitlesShorten {
  std::vector<std::string> titles;
};
// Best effort: any failure of the work is an empty object.
Reply titles_shorten(Ctx&, const TitlesShorten& a) {
  try {
    Json out = Json::object();
    // The result is keyed by title, so a title that occurs twice ends up as one member holding the
    // last short form given for it.
    for (auto& [title, short_form] : titles::shorten(a.titles)) out[title] = short_form;
    return json_reply(out);
  } catch (const std::exception&) {
    return std::string("{}");
  }
}

struct Id {
  std::string id;
};
Reply machine_forget(Ctx& c, const Id& a) {
  // The id is tested before the catalogue of endpoints is touched. It is quoted as a JSON string
  // in the error, which keeps odd characters in it visible and escaped.
  if (!live::valid_machine_id(a.id)) return std::unexpected("invalid machine id " + jsonio::string_literal(a.id));
  c.handle.mulvo.forget(a.id);
  return null_reply();
}

struct PaneAnswer {
  Machine machine;
  std::string pane_id;
  bool allow;
  std::string expect;
};
Reply pane_answer(Ctx& c, const PaneAnswer& a) {
  auto endpoint = c.handle.mulvo.endpoint(a.machine);
  if (!endpoint) return std::unexpected(endpoint.error());
  // The first star takes the value out of the checked result, the second reaches the endpoint it
  // points to.
  return workspace::command::pane_answer(**endpoint, a.pane_id, a.allow, a.expect);
}

Reply local_label(Ctx&) { return workspace::command::local_label(); }
Reply machines_list(Ctx&) { return workspace::command::machines_list(); }
struct MachineCheck {
  std::string target;
  std::optional<std::string> session;
};
Reply machine_check(Ctx&, const MachineCheck& a) { return workspace::command::machine_check(a.target, a.session); }
struct MachineAdd {
  std::string label, target;
  std::optional<std::string> session;
};
Reply machine_add(Ctx& c, const MachineAdd& a) {
  return workspace::command::machine_add(c.handle.mulvo, a.label, a.target, a.session);
}
struct MachineRename {
  std::string id, label;
};
Reply machine_rename(Ctx& c, const MachineRename& a) {
  return workspace::command::machine_rename(c.handle.mulvo, a.id, a.label);
}
Reply machine_remove(Ctx& c, const Id& a) { return workspace::command::machine_remove(c.handle.mulvo, a.id); }
Reply agents_list(Ctx&) { return workspace::command::agents_list(); }
Reply agents_install(Ctx&, const Id& a) { return workspace::command::agents_install(a.id); }

Reply cli_install(Ctx&) {
  auto link = commands::cli_install();
  if (!link) return std::unexpected(link.error());
  return text_reply(*link);
}

// ---- native notices ----

struct NoticePost {
  notice::Notice n;
};
Reply notice_post(Ctx& c, const NoticePost& a) {
  const auto& n = a.n;
  auto& notes = c.handle.shell.notifications();
  // When `bundled` is true the whole notice is posted and the reply is null whatever comes of it.
  // Otherwise only a title, a plain text and the sound are shown, and a failure of that is
  // reported to the page.
  if (notes.bundled()) {
    notes.post(n);
    return null_reply();
  }
  auto r = notes.show_plain(n.title, notice::plain_text(n), n.sound);
  if (!r) return std::unexpected(r.error());
  return null_reply();
}

struct Ids {
  std::vector<std::string> ids;
};
Reply notice_remove(Ctx& c, const Ids& a) {
  auto& notes = c.handle.shell.notifications();
  // Notices shown the plain way were handed over without an id, so there is nothing to take back
  // by id. The call still succeeds, and a page need not know which way is in use.
  if (notes.bundled()) notes.remove(a.ids);
  return null_reply();
}

// ---- git changes and path links ----

struct ChangesStatus {
  Machine machine;
  std::string cwd;
};
Reply changes_status(Ctx& c, const ChangesStatus& a) { return changes::status(c.handle.mulvo, a.machine, a.cwd); }
struct ChangesDiff {
  Machine machine;
  std::string cwd, path;
  bool staged;
};
Reply changes_diff(Ctx& c, const ChangesDiff& a) {
  return changes::diff(c.handle.mulvo, a.machine, a.cwd, a.path, a.staged);
}
struct ChangesStage {
  Machine machine;
  std::string cwd;
  std::vector<std::string> paths;
  bool stage;
};
Reply changes_stage(Ctx& c, const ChangesStage& a) {
  return changes::stage(c.handle.mulvo, a.machine, a.cwd, a.paths, a.stage);
}
struct ChangesDiscard {
  Machine machine;
  std::string cwd;
  std::vector<std::string> paths;
};
Reply changes_discard(Ctx& c, const ChangesDiscard& a) {
  return changes::discard(c.handle.mulvo, a.machine, a.cwd, a.paths);
}
struct ChangesCommit {
  Machine machine;
  std::string cwd, message;
};
Reply changes_commit(Ctx& c, const ChangesCommit& a) {
  return changes::commit(c.handle.mulvo, a.machine, a.cwd, a.message);
}

struct GitCommit {
  std::string cwd, hash;
};
Reply git_commit(Ctx&, const GitCommit& a) { return links::git_commit(a.cwd, a.hash); }
std::optional<Reply> git_commit_check(Ctx&, const GitCommit& a) {
  // A text that is not an acceptable hash is answered with null, not with an error, and is settled
  // on the receiving thread without starting a pool task.
  if (links::commit_hash_ok(a.hash)) return std::nullopt;
  return null_reply();
}

struct Paths {
  std::vector<std::string> paths;
};
Reply path_kinds(Ctx&, const Paths& a) { return links::path_kinds(a.paths); }
std::optional<Reply> path_kinds_check(Ctx&, const Paths& a) {
  // Exactly MAX_KINDS paths still pass; one more refuses the whole call, and the list is not cut
  // down to the limit.
  if (a.paths.size() <= links::MAX_KINDS) return std::nullopt;
  return Reply(std::unexpected(std::string("Too many paths")));
}

struct OpenInEditor {
  std::string path;
  std::optional<std::uint32_t> line, col;
  std::string editor;
  std::optional<std::string> command;
};
Reply open_in_editor(Ctx&, const OpenInEditor& a) {
  return links::open_in_editor(a.path, a.line, a.col, a.editor, a.command);
}
struct EditorName {
  std::string editor;
  std::optional<std::string> command, path;
  std::optional<std::uint32_t> line;
};
Reply editor_name(Ctx&, const EditorName& a) { return links::editor_name(a.editor, a.command, a.path, a.line); }

// ---- assistant panel ----

struct Provider {
  std::string provider;
};
struct KeySet {
  std::string provider, key;
};
struct History {
  Json json;
};
struct RevealPath {
  Machine machine;
  std::string path;
  std::optional<bool> show;
};
struct Url {
  std::string url;
};
struct AssistantStream {
  std::string provider;
  Json body;
  std::string request_id;
};
struct RequestId {
  std::string request_id;
};
struct MachinePath {
  Machine machine;
  std::string path;
};

Reply assistant_keys(Ctx&) { return assistant::commands::keys(); }
Reply assistant_key_set(Ctx&, const KeySet& a) { return assistant::commands::key_set(a.provider, a.key); }
Reply assistant_key_remove(Ctx&, const Provider& a) { return assistant::commands::key_remove(a.provider); }
Reply assistant_models(Ctx&, const Provider& a) { return assistant::commands::models(a.provider); }
Reply assistant_history_get(Ctx&) { return assistant::commands::history_get(); }
Reply assistant_history_set(Ctx&, const History& a) { return assistant::commands::history_set(a.json); }
Reply assistant_history_clear(Ctx&) { return assistant::commands::history_clear(); }
Reply reveal_path(Ctx&, const RevealPath& a) { return assistant::commands::reveal_path(a.machine, a.path, a.show); }
Reply open_url(Ctx&, const Url& a) { return assistant::commands::open_url(a.url); }
Reply assistant_stream(Ctx& c, const AssistantStream& a) {
  return assistant::commands::stream(c.handle, a.provider, a.body, a.request_id);
}
Reply assistant_cancel(Ctx& c, const RequestId& a) { return assistant::commands::cancel(c.handle, a.request_id); }
Reply file_text(Ctx& c, const MachinePath& a) { return assistant::commands::file_text(c.handle.mulvo, a.machine, a.path); }
Reply image_read(Ctx& c, const MachinePath& a) {
  return assistant::commands::image_read(c.handle.mulvo, a.machine, a.path);
}
Reply open_notices(Ctx&) { return assistant::commands::open_notices(assistant::commands::resource_dir()); }
std::optional<Reply> open_url_check(Ctx&, const Url& a) {
  // Runs on the receiving thread, so an address that web_url does not accept gets its error there
  // and open_url is not called for it.
  if (assistant::web_url(a.url)) return std::nullopt;
  return Reply(std::unexpected(std::string("Only web links open")));
}

// ---- saved accounts, native Claude profiles, status line ----

struct Account {
  std::string provider, alias;
};
struct Alias {
  std::string alias;
};
struct AliasGeneration {
  std::string alias, generation;
};
struct ProfileFinish {
  accounts::native_claude::Verified verified;
};

Reply accounts_list(Ctx&) { return accounts::command::accounts_list(); }
Reply account_add(Ctx&, const Account& a) { return accounts::command::account_add(a.provider, a.alias); }
Reply account_use(Ctx&, const Account& a) { return accounts::command::account_use(a.provider, a.alias); }
Reply account_remove(Ctx&, const Account& a) { return accounts::command::account_remove(a.provider, a.alias); }
Reply account_live(Ctx&, const Provider& a) { return accounts::command::account_live(a.provider); }
Reply claude_profile_prepare(Ctx&, const Alias& a) { return accounts::command::claude_profile_prepare(a.alias); }
Reply claude_profile_poll(Ctx&, const AliasGeneration& a) {
  return accounts::command::claude_profile_poll(a.alias, a.generation);
}
Reply claude_profile_finish(Ctx&, const ProfileFinish& a) {
  return accounts::command::claude_profile_finish(a.verified);
}
Reply claude_profile_cancel(Ctx&, const AliasGeneration& a) {
  return accounts::command::claude_profile_cancel(a.alias, a.generation);
}
Reply claude_profile_selected(Ctx&) { return accounts::command::claude_profile_selected(); }
Reply statusline_status(Ctx&) { return accounts::command::statusline_status(); }
Reply statusline_install(Ctx&) { return accounts::command::statusline_install(); }

// ---- devices and pairing ----

struct PairDecide {
  bool allow;
  std::vector<std::string> machines;
  std::optional<std::string> fp;
};
struct DeviceMachine {
  std::string fp, machine;
};
struct Device {
  std::string fp;
};

Reply devices_list(Ctx&) { return devices::command::devices_list(); }
Reply pair_start(Ctx&) { return devices::command::pair_start(); }
Reply pair_poll(Ctx&) { return devices::command::pair_poll(); }
Reply pair_decide(Ctx&, const PairDecide& a) { return devices::command::pair_decide(a.allow, a.machines, a.fp); }
Reply pair_cancel(Ctx&) { return devices::command::pair_cancel(); }
Reply open_network_settings(Ctx&) { return devices::command::open_network_settings(); }
Reply device_defer(Ctx&, const DeviceMachine& a) { return devices::command::device_defer(a.fp, a.machine); }
Reply device_authorize(Ctx&, const DeviceMachine& a) { return devices::command::device_authorize(a.fp, a.machine); }
Reply device_remove(Ctx&, const Device& a) { return devices::command::device_remove(a.fp); }

// ---- quota ----

struct Refresh {
  bool refresh;
};
struct UsageRefresh {
  std::optional<std::string> provider, account;
};

Reply quota_get(Ctx&, const Refresh& a) { return quota::command::quota_get(a.refresh); }
Reply quota_fleet(Ctx&, const Refresh& a) { return quota::command::quota_fleet(a.refresh); }
Reply usage_refresh(Ctx&, const UsageRefresh& a) { return quota::command::usage_refresh(a.provider, a.account); }

// ---- insights ----

struct InsightsReport {
  insights::Range range;
  std::optional<std::string> tz;
  std::optional<bool> cursor;
  std::optional<std::string> fleet;
  std::optional<std::vector<std::string>> exclude;
};
Reply insights_report(Ctx& c, const InsightsReport& a) {
  // insights_report_check has already refused a word that gives no mode, so a mode is present by
  // now and the fallback of 0 below is not what decides. A missing `cursor` counts as false and a
  // missing `exclude` as an empty list.
  auto mode = insights::command::fleet_mode(a.fleet);
  return insights::command::insights_report(a.range, a.tz, a.cursor.value_or(false), mode.value_or(0),
                                            a.exclude.value_or(std::vector<std::string>{}), c.handle.emitter);
}
std::optional<Reply> insights_report_check(Ctx&, const InsightsReport& a) {
  // Tests whether there is a mode, not its value, so a mode that is the number 0 passes.
  if (insights::command::fleet_mode(a.fleet)) return std::nullopt;
  return Reply(std::unexpected(std::string("fleet must be off, cached or fresh")));
}
// Here `json` is a string whose content is JSON, kept as text. History has an argument of the same
// name but takes it as a parsed value.
struct TextJson {
  std::string json;
};
Reply agy_titles(Ctx&, const Ids& a) { return insights::command::agy_titles(a.ids); }
Reply activity_load(Ctx&) { return insights::command::activity_load(); }
Reply activity_save(Ctx&, const TextJson& a) { return insights::command::activity_save(a.json); }

// ---- phones ----

Reply phones_list(Ctx&) { return notify::command::phones_list(); }
Reply phone_test_push(Ctx&, const Id& a) { return notify::command::phone_test_push(a.id); }
std::optional<Reply> phone_test_push_check(Ctx&, const Id& a) {
  // The id has to parse as a UUID; anything else is refused before phone_test_push is queued.
  if (codec::parse_uuid(a.id)) return std::nullopt;
  return Reply(std::unexpected(std::string("invalid phone id")));
}

// ---- the table ----

// Each command's handler, in the order of the command table; the assertions below pair them with
// the table's entries at compile time.
constexpr Handler handlers[] = {
    // answered by the dispatcher itself
    on<"app_quit", app_quit>(),
    on<"term_close", term_close>(),
    on<"term_parsed", term_parsed>(),
    on<"terminal_clipboard_content", terminal_clipboard_content>(),
    on<"secrets_list", secrets_list>(),
    on<"secrets_request", secrets_request>(),
    on<"secrets_ui_ready", secrets_ui_ready>(),
    on<"secrets_backend_status", secrets_backend_status>(),
    // application commands
    on<"app_relaunch", app_relaunch>(),
    on<"menu_set", menu_set>(),
    on<"tray_set", tray_set>(),
    on<"play_sound", play_sound>(),
    on<"sound_preview", sound_preview>(),
    on<"sound_stop", sound_stop>(),
    on<"save_download", save_download>(),
    on<"idle_seconds", idle_seconds>(),
    on<"mouse_downs", mouse_downs>(),
    on<"mouse_pressed", mouse_pressed>(),
    // terminal and workspace
    on<"term_open", term_open>(),
    on<"term_send", term_send, term_send_check>(),
    on<"mulvo_call", mulvo_call>(),
    on<"mulvo_close", mulvo_close>(),
    on<"mulvo_subscribe", mulvo_subscribe>(),
    on<"pane_answer", pane_answer>(),
    on<"terminal_stage_paths", terminal_stage_paths>(),
    on<"terminal_stage_image", terminal_stage_image>(),
    on<"terminal_clipboard_copy", terminal_clipboard_copy>(),
    on<"titles_shorten", titles_shorten>(),
    on<"machine_forget", machine_forget>(),
    on<"local_label", local_label>("\"This Mac\""),
    on<"agents_list", agents_list>("[]"),
    on<"agents_install", agents_install>(),
    on<"cli_install", cli_install>(),
    // secrets
    on<"secrets_info", secrets_info>(),
    on<"secrets_submit", secrets_submit>(),
    on<"secrets_permissions", secrets_permissions>(),
    on<"secrets_delete", secrets_delete>(),
    on<"secrets_deny", secrets_deny>(),
    on<"secrets_pending", secrets_pending>(),
    // accounts, devices, insights, notifications
    on<"quota_get", quota_get>(),
    on<"quota_fleet", quota_fleet>(),
    on<"usage_refresh", usage_refresh>(),
    on<"accounts_list", accounts_list>(),
    on<"account_add", account_add>(),
    on<"account_use", account_use>(),
    on<"account_remove", account_remove>(),
    on<"account_live", account_live>(),
    on<"statusline_status", statusline_status>(),
    on<"statusline_install", statusline_install>(),
    on<"claude_profile_prepare", claude_profile_prepare>(),
    on<"claude_profile_poll", claude_profile_poll>(),
    on<"claude_profile_finish", claude_profile_finish>(),
    on<"claude_profile_cancel", claude_profile_cancel>(),
    on<"claude_profile_selected", claude_profile_selected>(),
    on<"pair_start", pair_start>(),
    on<"pair_poll", pair_poll>(),
    on<"pair_decide", pair_decide>(),
    on<"pair_cancel", pair_cancel>(),
    on<"devices_list", devices_list>(),
    on<"device_defer", device_defer>(),
    on<"device_remove", device_remove>(),
    on<"device_authorize", device_authorize>(),
    on<"open_network_settings", open_network_settings>(),
    on<"machines_list", machines_list>(),
    on<"machine_check", machine_check>(),
    on<"machine_add", machine_add>(),
    on<"machine_remove", machine_remove>(),
    on<"machine_rename", machine_rename>(),
    on<"insights_report", insights_report, insights_report_check>(),
    on<"activity_load", activity_load>(),
    on<"activity_save", activity_save>(),
    on<"agy_titles", agy_titles>(),
    on<"phones_list", phones_list>(),
    on<"phone_test_push", phone_test_push, phone_test_push_check>(),
    on<"notice_post", notice_post>(),
    on<"notice_remove", notice_remove>(),
    // assistant
    on<"assistant_history_get", assistant_history_get>(),
    on<"assistant_history_set", assistant_history_set>(),
    on<"assistant_history_clear", assistant_history_clear>(),
    on<"assistant_stream", assistant_stream>(),
    on<"assistant_cancel", assistant_cancel>(),
    on<"assistant_models", assistant_models>(),
    on<"assistant_keys", assistant_keys>(),
    on<"assistant_key_set", assistant_key_set>(),
    on<"assistant_key_remove", assistant_key_remove>(),
    on<"open_url", open_url, open_url_check>(),
    on<"open_notices", open_notices>(),
    on<"file_text", file_text>(),
    on<"image_read", image_read>(),
    on<"reveal_path", reveal_path>(),
    // git changes and editor links
    on<"changes_status", changes_status>(),
    on<"changes_diff", changes_diff>(),
    on<"changes_stage", changes_stage>(),
    on<"changes_discard", changes_discard>(),
    on<"changes_commit", changes_commit>(),
    on<"git_commit", git_commit, git_commit_check>(),
    on<"open_in_editor", open_in_editor>(),
    on<"editor_name", editor_name>(),
    on<"path_kinds", path_kinds, path_kinds_check>(),
};

// The place of the first handler whose name is not its table entry's; the table's size when they
// all pair.
consteval std::size_t first_unpaired() {
  // Both sizes bound the loop, so lists of unequal length are not read past their end. If the
  // entries at places 3 and 4 were swapped in one list, the result would be 3.
  std::size_t i = 0;
  while (i < command_table::commands.size() && i < std::size(handlers) &&
         handlers[i].name == command_table::commands[i].name)
    ++i;
  return i;
}
// The pairing test below does not cover this: with one handler too many at the end, all table
// entries would still pair and first_unpaired would give the table's size.
static_assert(std::size(handlers) == command_table::commands.size(),
              "every command of command_table.h needs exactly one handler here");
static_assert(first_unpaired() == command_table::commands.size(),
              "the handler at this place is not the one of the table entry at the same place");

// A table entry with its handler.
struct Command {
  // Both references point into arrays that last as long as the program, so a Command can be copied
  // into a pool task and used after `dispatch` has returned.
  const Entry& entry;
  const Handler& handler;
};

// A command's place in the table, by name.
const std::map<std::string_view, std::size_t, std::less<>>& index() {
  // Built on first use; the language makes that happen once even if several threads arrive
  // together. The keys are views of the names in the table, which lasts for the whole program.
  static const auto map = [] {
    std::map<std::string_view, std::size_t, std::less<>> m;
    for (std::size_t i = 0; i < command_table::commands.size(); ++i) m.emplace(command_table::commands[i].name, i);
    return m;
  }();
  return map;
}

std::optional<Command> lookup(std::string_view name) {
  auto it = index().find(name);
  if (it == index().end()) return std::nullopt;
  // One place serves both arrays, which holds only because the assertions above have paired them
  // entry by entry.
  return Command{command_table::commands[it->second], handlers[it->second]};
}

// The call's argument object: an unreadable or non-object text reads as {}. A parsed text of a
// command that carries a secret and that is not an object is wiped here; the object is wiped once
// its arguments are decoded.
Json argument_object(const Entry& command, const std::string& raw_args) {
  // Starting from an empty object means that empty, unreadable or non-object text is not an error
  // here. It then shows up as missing arguments when a command that needs some is decoded, while a
  // command without required ones can still run.
  Json object = Json::object();
  if (!raw_args.empty()) {
    auto parsed = jsonio::parse(raw_args);
    if (parsed && parsed->is_object()) object = std::move(*parsed);
    // After the move above the parsed value is null and there is nothing left in it to wipe, so
    // this acts on a secret command's text that parsed as something else, such as a bare string or
    // an array.
    if (parsed && command.secret) wipe_strings(*parsed);
  }
  return object;
}

// Decodes the arguments and runs only the command's early check: none when the call goes on to
// the pool; the argument error or the check's reply otherwise.
std::optional<Reply> run_check(const Command& command, app::Handle& handle, const std::string& window,
                               const std::string& raw_args) {
  try {
    // Parsed for the check alone. If the call goes on to the pool, `run` parses the same text
    // again, so the check must leave `raw_args` as it found it.
    Json object = argument_object(command.entry, raw_args);
    Ctx ctx{handle, window};
    // The caller has to make sure that there is a check, as `dispatch` does; the pointer is not
    // tested here.
    return command.handler.check(ctx, object, raw_args);
  } catch (const std::exception& e) {
    // The handler's on_pool_failure is not used for a check that throws, since the work has not
    // been tried yet: the page gets this error and the call ends.
    return Reply(std::unexpected("task " + std::string(command.entry.name) + " failed: " + e.what()));
  }
}

// Decodes and runs one command; exceptions of the work become its error text. The arguments of a
// command that carries a secret are wiped once it has run, the raw text included.
Reply run(const Command& command, app::Handle& handle, const std::string& window, std::string& raw_args) {
  // The work runs inside a function called on the spot, so that its returns and its caught
  // exceptions both come out here and the wiping below follows either of them.
  auto answer = [&]() -> Reply {
    try {
      Json object = argument_object(command.entry, raw_args);
      Ctx ctx{handle, window};
      return command.handler.run(ctx, object, raw_args);
    } catch (const std::exception& e) {
      // The fallback goes out as a success, not as an error: if agents_list throws, the page
      // receives []. An error that the work returns normally is not replaced.
      if (!command.handler.on_pool_failure.empty()) return std::string(command.handler.on_pool_failure);
      return std::unexpected("task " + std::string(command.entry.name) + " failed: " + e.what());
    }
  }();
  // Has to wait until the work is over, because decoding is given a view of this same text. The
  // caller's string is overwritten, which is why it is taken by non-const reference.
  if (command.entry.secret) secrets::keychain::wipe(raw_args);
  return answer;
}

}  // namespace

// Returns false only for a name that is not in the table, and then without calling `respond`, so
// the caller has to deal with it. True means that the reply has been given or is left to a pool
// task, which may give it from another thread.
bool dispatch(app::Handle& handle, Call call) {
  auto found = lookup(call.name);
  if (!found) return false;
  Command command = *found;
  // Such a command runs on the calling thread and has replied before `dispatch` returns, so slow
  // work here would hold up the calls behind it.
  if (command.entry.runs != Runs::pool) {
    call.respond(run(command, handle, call.window, call.args));
    return true;
  }
  if (command.handler.check != nullptr) {
    // A filled result ends the call, whether it holds an error or a success; an empty one lets it
    // go on to the pool. This is how a keystroke that term_send_check could write at once is
    // answered without a task.
    if (auto early = run_check(command, handle, call.window, call.args)) {
      call.respond(std::move(*early));
      return true;
    }
  }
  // Copied before `call` is moved into the task: if the pool does not start it, the moved-from
  // call can no longer be used to reply.
  auto respond = call.respond;
  // The task owns the call, and with it the window name and the argument text that the handler's
  // Ctx refers to. The application handle is held by reference only, so it must outlive the pool's
  // tasks. `mutable` is needed because `run` may overwrite the argument text.
  bool started = handle.pool.spawn([&handle, command, call = std::move(call)]() mutable {
    call.respond(run(command, handle, call.window, call.args));
  });
  // The task will not run, so the reply has to come from here. A command with a fallback still
  // succeeds: local_label answers "This Mac", agents_list an empty list, and the others report the
  // error.
  if (!started) {
    if (!command.handler.on_pool_failure.empty()) respond(std::string(command.handler.on_pool_failure));
    else respond(std::unexpected(std::string("failed to spawn thread")));
  }
  return true;
}

std::vector<std::string_view> command_names() {
  // In table order. The views point to the names in the table and stay valid, so callers need not
  // copy the text.
  std::vector<std::string_view> names;
  for (const auto& c : command_table::commands) names.push_back(c.name);
  return names;
}

std::optional<std::string_view> command_runs(std::string_view name) {
  auto command = lookup(name);
  if (!command) return std::nullopt;
  // The word for where the command runs, taken from its table entry. An unknown name gives none,
  // matching the false that `dispatch` returns for it.
  return command_table::runs_word(command->entry.runs);
}
