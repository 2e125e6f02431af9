// `quillmore notify`: the command-line side of phone notifications. A paired phone runs
// `register`, `presence`, `unregister` and `watch-fleet` over SSH with one JSON record on
// standard input and reads one compact JSON line back; other Macs ask `idle --json`; `watch`
// runs the agent watcher in the foreground.
#include <unistd.h>

#include <CLI/CLI.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "cli/commands.h"
#include "core/jsonio.h"
#include "core/machine/devices_fleet_watch.h"
#include "core/machine/devices_fleet_watch_json.h"
#include "core/codec.h"
#include "core/notify/idle.h"
#include "core/notify/store.h"
#include "core/notify/store_json.h"
#include "core/notify/watch.h"
#include "core/text.h"

namespace cli {

namespace {

// The count includes the line feed: 16383 bytes plus the line feed pass, one byte more is refused.
constexpr std::size_t INPUT_LIMIT = 16384;

// A record in both forms. The parsed value cannot show that a member was written twice, so the raw
// text is kept for once_each to parse again.
struct Input {
  std::string text;
  jsonio::Json value;
};

// The first line of standard input, read through a limit of one byte more than allowed.
std::expected<Input, std::string> read_input() {
  std::string line;
  char c;
  // The loop may collect one byte beyond the limit. That extra byte is how the size check below
  // tells an oversized line from one that exactly fits.
  while (line.size() <= INPUT_LIMIT) {
    // Reading single bytes through the descriptor takes nothing past the line feed, and the
    // command can answer while the sender still holds the stream open. A buffered read could wait
    // for more.
    ssize_t n = ::read(STDIN_FILENO, &c, 1);
    // A signal may interrupt the read before a byte arrives; that is a retry, not an error.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(std::string(std::strerror(errno)));
    // End of input also ends the line, so a final line feed is optional.
    if (n == 0) break;
    line += c;
    if (c == '\n') break;
  }
  if (!text::valid_utf8(line)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  if (line.size() > INPUT_LIMIT) return std::unexpected(std::string("JSON input too large"));
  auto value = jsonio::parse(line);
  if (!value) return std::unexpected(std::string("invalid JSON input"));
  return Input{std::move(line), std::move(*value)};
}

// Whether the record's known members each appear once.
bool once_each(const std::string& text, std::initializer_list<std::string_view> keys) {
  return jsonio::parse_strict(text, keys).has_value();
}

// Standard output is buffered, so a failed write may only show up here. The commands return
// through this function so that an answer lost on a closed pipe becomes a failure instead of a
// silent success.
Outcome flushed() {
  if (std::fflush(stdout) != 0) return fail(std::strerror(errno));
  return {};
}

void print_line(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
}

// Outside texts (relay replies, device names) never reach the terminal raw.
std::unexpected<Failure> fail_outside(const std::string& error) { return fail(text::printable(error)); }

// Follows the pattern shared by the commands that take a record: read, convert, check for repeated
// members, act, answer. Nothing is stored until both checks pass. Success is silent unless JSON
// was asked for.
Outcome run_configure(bool json) {
  auto in = read_input();
  if (!in) return fail(in.error());
  auto config = notify::store::config_from_json(in->value, true);
  // The conversion sees only the parsed value, so repeated members need the second check on the
  // text. Both failures give the same message.
  if (!config || !once_each(in->text, notify::store::CONFIG_KEYS)) return fail("invalid configuration");
  if (auto ok = notify::store::configure(*config); !ok) return fail_outside(ok.error());
  if (json) print_line("{\"ok\":true}");
  return flushed();
}

// Unlike configure and presence, this has a result to hand back: the whole registration as JSON,
// or just its id in plain mode.
Outcome run_register(bool json) {
  auto in = read_input();
  if (!in) return fail(in.error());
  auto input = notify::store::register_from_json(in->value);
  if (!input || !once_each(in->text, notify::store::REGISTER_KEYS)) return fail("invalid registration");
  auto registration = notify::store::register_phone(*input);
  if (!registration) return fail_outside(registration.error());
  if (json) print_line(jsonio::compact(notify::store::to_json(*registration)));
  else print_line("Registered " + registration->id);
  return flushed();
}

// Same steps as run_configure, with the presence record and its own key list. Errors from the
// store go through fail_outside, because they may quote text from elsewhere.
Outcome run_presence(bool json) {
  auto in = read_input();
  if (!in) return fail(in.error());
  auto input = notify::store::presence_from_json(in->value);
  if (!input || !once_each(in->text, notify::store::PRESENCE_KEYS)) return fail("invalid presence");
  if (auto ok = notify::store::presence(*input); !ok) return fail_outside(ok.error());
  if (json) print_line("{\"ok\":true}");
  return flushed();
}

// Takes its two members out by hand instead of through a converter, and tells a bad id apart from
// a missing deviceFp in the error.
Outcome run_unregister(bool json) {
  auto in = read_input();
  if (!in) return fail(in.error());
  const jsonio::Json& v = in->value;
  auto id_it = v.is_object() ? v.find("id") : v.end();
  std::optional<codec::Uuid> id;
  // A value that is no object, an absent id, an id that is no string and a string that is no UUID
  // all leave the optional empty, so one check below covers them.
  if (v.is_object() && id_it != v.end() && id_it->is_string()) id = codec::parse_uuid(id_it->get<std::string>());
  if (!id) return fail("invalid id");
  // The value is known to be an object here, since an id was found in it.
  auto fp = v.find("deviceFp");
  if (fp == v.end() || !fp->is_string()) return fail("missing deviceFp");
  // The id is written out again from its parsed form, so the store gets the spelling of
  // format_uuid and not that of the caller.
  if (auto ok = notify::store::unregister(codec::format_uuid(*id), fp->get<std::string>()); !ok)
    return fail_outside(ok.error());
  if (json) print_line("{\"ok\":true}");
  return flushed();
}

// Holds the process until the watcher returns; an error from it becomes the result of the command.
Outcome run_watch() {
  if (auto ok = notify::watch::watch(std::nullopt); !ok) return fail_outside(ok.error());
  return flushed();
}

// Reads no input. Both modes print the same number, bare or as the idleSeconds member, and an
// unavailable reading is an error, not a zero.
Outcome run_idle(bool json) {
  auto secs = notify::idle::idle_seconds();
  if (!secs) return fail("idle unavailable");
  print_line(json ? "{\"idleSeconds\":" + std::to_string(*secs) + "}" : std::to_string(*secs));
  return flushed();
}

// Takes no JSON flag because its answer is compact JSON in either mode.
Outcome run_watch_fleet() {
  auto in = read_input();
  if (!in) return fail(in.error());
  auto request = machine::devices::fleet_watch::watch_fleet_from_json(in->value);
  // The strict check names the two outer members of the record.
  if (!request || !once_each(in->text, {"deviceFp", "machines"})) return fail("invalid fleet");
  auto answer = machine::devices::fleet_watch::watch_fleet(*request);
  if (!answer) return fail_outside(answer.error().message());
  print_line(jsonio::compact(machine::devices::fleet_watch::to_json(*answer)));
  return flushed();
}

}  // namespace

// Declares the subcommands and returns a handler that runs the chosen one. Parsing happens after
// this function returns, so the handler asks each subcommand whether it was parsed only when it is
// called.
Handler declare_notify(CLI::App& root) {
  CLI::App* app = root.add_subcommand("notify", "Encrypted alerts for an explicitly paired phone");
  // Exactly one subcommand has to be named, so the order of the tests in the handler does not
  // matter.
  app->require_subcommand(1);
  // Shared by the register and presence footers; the line break and indent inside it fit the
  // layout of both.
  const std::string settings =
      "(needsYou, done, errors,\n  quota, liveActivities, quietHours, quietStartMinute, quietEndMinute, timeZone)";
  CLI::App* configure =
      app->add_subcommand("configure", "Store the push relay's address and admin token (reads JSON from stdin)");
  configure->footer(
      "Standard input: {\"relayURL\": \"https://...\", \"adminToken\": \"...\" or null}, both optional\n"
      "  (the built-in relay and no token), or the two values as an array");
  CLI::App* reg =
      app->add_subcommand("register", "Register a paired phone with the push relay (reads JSON from stdin)");
  reg->footer("Standard input: an object with id, deviceFp, keyId, key, alertToken, revokeHash, alerts,\n"
              "  activeOnly and activeUntil; optionally activityToken and the alert settings " + settings);
  CLI::App* presence = app->add_subcommand(
      "presence", "Update a registered phone's alert settings and presence lease (reads JSON from stdin)");
  presence->footer("Standard input: an object with id, deviceFp, alerts, activeOnly and activeUntil; optionally\n"
                   "  the alert settings " + settings);
  CLI::App* unregister = app->add_subcommand(
      "unregister", "Unregister a phone and revoke its registration at the relay (reads JSON from stdin)");
  unregister->footer("Standard input: {\"id\": \"<registration id>\", \"deviceFp\": \"<device fingerprint>\"}");
  CLI::App* watch = app->add_subcommand(
      "watch", "Watch this machine's agents and send alerts to the paired phones, in the foreground");
  CLI::App* idle = app->add_subcommand("idle", "Seconds since the last input on this machine");
  CLI::App* fleet = app->add_subcommand(
      "watch-fleet", "Adopted notification host: watch the phone's approved fleet (reads JSON from stdin)");
  fleet->footer(
      "Standard input: {\"deviceFp\": \"...\", \"machines\": [{\"label\", \"host\", \"user\", \"port\", \"session\","
      " \"hostkey\"}, ...]}");
  // Set once the subcommands exist: a subcommand takes over its parent's footer when added.
  app->footer("The commands that read JSON take one line of standard input, at most 16384 bytes.");

  // The capture copies the subcommand pointers, not the subcommands. Those belong to the root app,
  // which must therefore outlive the handler.
  auto run = [=](const Globals& globals) -> Outcome {
    const bool json = globals.json;
    if (configure->parsed()) return run_configure(json);
    if (reg->parsed()) return run_register(json);
    if (presence->parsed()) return run_presence(json);
    if (unregister->parsed()) return run_unregister(json);
    if (watch->parsed()) return run_watch();
    if (idle->parsed()) return run_idle(json);
    if (fleet->parsed()) return run_watch_fleet();
    return help_of(*app);
  };
  return Handler{app, run, false};
}

}  // namespace cli
