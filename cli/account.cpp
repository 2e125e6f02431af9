// The `account` subcommand: saved logins of Claude Code, Codex and Cursor, and the sign-in of
// native Claude profiles. Other machines run `account list --json` and `account use --json` over
// SSH and parse what they print, so those JSON shapes are a contract between machines.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>

#include <CLI/CLI.hpp>

#include "core/accounts/account_json.h"
#include "core/accounts/identity.h"
#include "core/accounts/import.h"
#include "core/accounts/live.h"
#include "core/accounts/manage.h"
#include "core/accounts/native_claude.h"
#include "core/accounts/switching.h"
#include "cli/commands.h"
#include "core/control/app_socket.h"
#include "core/jsonio.h"
#include "core/machine/identity.h"
#include "core/machine/identity_json.h"
#include "core/machine/profiles.h"
#include "cli/native_profile.h"
#include "core/paths.h"
#include "core/quota/claude.h"
#include "core/quota/fleet/switch.h"
#include "core/text.h"

namespace cli {

namespace {

// The agents with saved logins, by name.
const std::vector<std::string> PROVIDERS = [] {
  // Derived from accounts::saved_agents, so the words the parser accepts for PROVIDER follow that
  // list without a second one to keep in step.
  std::vector<std::string> names;
  for (accounts::Agent provider : accounts::saved_agents) names.emplace_back(accounts::to_string(provider));
  return names;
}();

// One object holds the options of all the subcommands: the parser fills it and the handlers read
// it afterwards. A field whose option was not given keeps its default, so `by` reads "local" and
// `on` stays empty. `generation` serves only finish and cancel, `by` and `on` only use, `force`
// only import and rm.
struct Args {
  std::string provider, alias, generation, by = "local";
  std::optional<std::string> on;
  bool force = false;
};

// The line goes out as a C string, so a NUL byte inside it would end the output early, newline
// included.
void print_line(const std::string& line) { std::fputs((line + "\n").c_str(), stdout); }

// Compact JSON whose members are in byte order of their keys.
void print_compact(const jsonio::Json& value) { print_line(jsonio::compact(jsonio::sorted_keys(value))); }

// Keeps the message and drops the error's code. A caller whose readers need the code, as in `use`,
// has to print it before coming here.
Outcome failed(const accounts::Error& error) { return fail(error.message()); }

// The parser has already checked PROVIDER against PROVIDERS; the error path still has to be
// handled, because the handlers need the enum value and not the word.
std::expected<accounts::Agent, accounts::Error> provider_of(const std::string& text) {
  return accounts::agent_from_str(text);
}

// For action "added", provider "codex" and alias "work" the plain form is `added codex:work`; the
// JSON form carries the same three values plus `ok`, which is true because this is called on
// success alone.
void done(bool json, const std::string& action, const std::string& provider, const std::string& alias) {
  if (json) {
    print_compact({{"action", action}, {"alias", alias}, {"ok", true}, {"provider", provider}});
  } else {
    print_line(action + " " + provider + ":" + alias);
  }
}

// Follows the /proc/self/exe link to an absolute path free of symbolic links. The error_code
// overload turns a failed lookup into an empty result instead of an exception.
std::optional<std::filesystem::path> own_executable() {
  std::error_code ec;
  auto exe = std::filesystem::canonical("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return exe;
}

// Both forms keep the order that live::list returns. With no saved logins the JSON form still
// prints an array, an empty one, while the text form prints nothing. The JSON does not pass
// through sorted_keys, so its members stay in the order to_json gives them.
Outcome list(bool json) {
  auto rows = accounts::live::list();
  if (!rows) return failed(rows.error());
  if (json) {
    jsonio::Json out = jsonio::Json::array();
    for (const auto& row : *rows) out.push_back(accounts::to_json(row));
    print_line(jsonio::pretty(out));
    return {};
  }
  for (const auto& row : *rows) {
    // Two characters of marker and blank keep the names aligned: an active row begins `* codex`,
    // an inactive one with two blanks before the name. The alias goes through printable since it
    // ends up on a terminal.
    std::string line = std::string(row.active ? "*" : " ") + " " + std::string(accounts::to_string(row.provider)) +
                       "\t" + text::printable(row.alias);
    // This third column is present only on rows that cannot be switched to, so anything that
    // splits the text on tabs must accept two fields or three.
    if (!row.switchable) line += "\t(not switchable)";
    print_line(line);
  }
  return {};
}

// Accounts that were skipped do not make the command fail: they are listed with their reasons and
// the outcome is still success. Only an error of the import as a whole ends it, and then nothing
// is printed on standard output.
Outcome import(bool json, bool force) {
  auto summary = accounts::import::import(force);
  if (!summary) return failed(summary.error());
  if (json) {
    jsonio::Json skipped = jsonio::Json::array();
    for (const auto& s : summary->skipped) skipped.push_back({{"account", s.account}, {"reason", s.reason}});
    // All three members are written even when nothing was imported or skipped, so a reader need
    // not test for missing keys.
    jsonio::Json out = jsonio::Json::object();
    out["imported"] = summary->imported;
    out["skipped"] = skipped;
    out["cursor_approved"] = summary->cursor_approved;
    print_line(jsonio::pretty(out));
    return {};
  }
  for (const auto& label : summary->imported) print_line("imported " + text::printable(label));
  for (const auto& s : summary->skipped)
    print_line("skipped  " + text::printable(s.account) + ": " + text::printable(s.reason));
  if (summary->cursor_approved) print_line("cursor   consent gate present");
  return {};
}

// Adding and removing take the same two words and report alike, so they share one body. `force`
// reaches only the removal; the `add` subcommand declares no such flag.
Outcome add_or_remove(bool json, const Args& args, bool add) {
  auto provider = provider_of(args.provider);
  if (!provider) return failed(provider.error());
  auto result = add ? accounts::manage::add(*provider, args.alias)
                    : accounts::manage::remove(*provider, args.alias, args.force);
  if (!result) return failed(result.error());
  done(json, add ? "added" : "removed", args.provider, args.alias);
  return {};
}

// The switch on a saved machine: whether the live login changed there (none when it did not say),
// or the failure, prefixed with the machine's label once the machine is known.
std::expected<std::optional<bool>, accounts::Error> use_on(accounts::Agent provider, const Args& args) {
  // `target` below points into this list, so the list must stay alive and unchanged until the
  // label has been used for the error prefix.
  auto catalogue = machine::profiles::list();
  if (!catalogue) return std::unexpected(accounts::err(catalogue.error().message()));
  const machine::Machine* target = nullptr;
  for (const auto& m : *catalogue) {
    // Compares the profile id exactly; a machine's label is not accepted. `args.on` is read
    // without a test, so callers must come here only when it is set.
    if (m.id == *args.on) {
      target = &m;
      break;
    }
  }
  if (!target) return std::unexpected(accounts::err("Unknown machine " + *args.on));
  auto changed = quota::fleet::switch_on(*target, provider, args.alias, args.by);
  if (!changed) return std::unexpected(changed.error().wrapped(target->label + ": "));
  return *changed;
}

// Three routes (another machine, the running application, this process) end in the one value
// `changed`, and a single block below reports it. The outer layer tells failure from success; the
// inner one tells whether the live login changed, and is empty when a remote machine did not say.
Outcome use(bool json, const Args& args) {
  auto provider = provider_of(args.provider);
  if (!provider) return failed(provider.error());
  // A remote switch goes over SSH. Here, a running application performs the switch; this
  // process switches only when none answers or the exchange fails.
  std::expected<std::optional<bool>, accounts::Error> changed;
  if (args.on) {
    changed = use_on(*provider, args);
  } else {
    // A reply from the application is final, even a refusal: only an outcome that is no Response
    // leads on to the switch in this process. A successful reply without a `changed` flag counts
    // as a change.
    auto handed = control::app_socket::switch_to(paths::data_dir() / "app.sock", args.provider, args.alias, args.by);
    if (auto* reply = std::get_if<control::app_socket::Response>(&handed)) {
      if (reply->ok)
        changed = reply->changed.value_or(true);
      else
        changed = std::unexpected(accounts::from_reply(reply->error.value_or("switch failed")));
    } else if (auto here = accounts::switching::switch_as(*provider, args.alias, args.by, "cli"); here) {
      changed = *here;
    } else {
      changed = std::unexpected(here.error());
    }
  }
  // With --json a failure is reported twice on purpose: the object on standard output gives a
  // calling machine the code and message to parse, and the returned error still sets the exit
  // status and the sentence on standard error.
  if (!changed) {
    if (json) {
      print_compact({{"alias", args.alias},
                     {"error", std::string(changed.error().code())},
                     {"message", changed.error().message()},
                     {"ok", false},
                     {"provider", args.provider}});
    }
    return failed(changed.error());
  }
  // This compares an optional with false, so an empty one does not match: false gives "already
  // active", while true and "did not say" both give "switched to". Testing `!**changed` instead
  // would read an empty optional.
  std::string action = *changed == false ? "already active" : "switched to";
  if (!json) {
    done(false, action, args.provider, args.alias);
    return {};
  }
  // Stays empty for a remote switch, since the login and identity log of this machine say nothing
  // about the other one; the JSON then carries null. Here the live login is asked first, after the
  // switch, and the log is consulted only when that yields no account.
  std::optional<std::string> acct;
  if (!args.on) {
    acct = accounts::identity::live(*provider, paths::home());
    if (!acct)
      acct = accounts::identity::known_acct(accounts::identity::known(accounts::identity::read_log()), *provider,
                                            args.alias);
  }
  // Every member is present on success, with null for what is unknown. `machine` has two forms:
  // the id given to --on for a remote switch, otherwise the JSON of this machine's own info.
  // Callers on other machines parse this, so renaming or dropping a member breaks them.
  print_compact({{"acct", acct ? jsonio::Json(*acct) : jsonio::Json(nullptr)},
                 {"action", action},
                 {"alias", args.alias},
                 {"changed", *changed ? jsonio::Json(**changed) : jsonio::Json(nullptr)},
                 {"machine", args.on ? jsonio::Json(*args.on) : machine::to_json(machine::info())},
                 {"ok", true},
                 {"provider", args.provider}});
  return {};
}

// Success means only that the binding was recorded and waits for a usage reading, hence the
// constant `waiting` member. The error here is already a sentence, so it goes to `fail` and not
// through `failed`.
Outcome profile_bind_default(bool json) {
  // Whole seconds since the Unix epoch. A clock set before 1970 gives a negative count, which the
  // max below raises to 0: -5 becomes 0.
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  auto alias = quota::claude::bind_default(paths::data_dir(), paths::home(), "claude",
                                           std::max<std::int64_t>(0, secs.count()));
  if (!alias) return fail(alias.error());
  if (json)
    print_compact({{"alias", *alias}, {"ok", true}, {"waiting", true}});
  else
    print_line("Bound the current default Claude session to " + *alias + ". Waiting for its next usage reading.");
  return {};
}

// Two kinds of absence are kept apart: an error while finding out the selection, and a successful
// answer that no profile is selected. Both layers must be tested before the double dereference
// further down.
Outcome profile_selected(bool json) {
  auto claude = native_profile::claude_binary_in();
  if (!claude) return fail("Claude CLI unavailable");
  auto selected = accounts::native_claude::selected_with_status(claude->string());
  if (!selected) return failed(selected.error());
  if (!*selected) return fail("Select a Claude profile first");
  if (json)
    print_line(native_profile::selected_json(**selected));
  else
    print_line("Selected Claude profile " + (*selected)->alias);
  return {};
}

// First step of the sign-in. It yields a pending setup with a generation; the user then runs the
// login for that config_dir, and finish or cancel must be given the same alias and generation.
// Nothing is selected yet.
Outcome profile_prepare(bool json, const Args& args) {
  auto pending = accounts::native_claude::prepare(args.alias);
  if (!pending) return failed(pending.error());
  // The second argument is the tail of the command and brings its own leading blank;
  // profile_finish passes an empty one to get the plain launch command.
  std::string login = native_profile::claude_command(pending->config_dir, " auth login");
  if (json) {
    print_compact({{"alias", pending->alias},
                   {"config_dir", pending->config_dir},
                   {"generation", pending->generation},
                   {"login_command", login}});
    return {};
  }
  print_line("Prepared Claude profile " + pending->alias);
  print_line("Generation: " + pending->generation);
  print_line("Run Claude's login:");
  print_line("  " + login);
  print_line("Then verify:");
  // Both words are shell-quoted so the printed line can be pasted back as it stands, even when the
  // alias holds blanks or characters special to the shell.
  print_line("  quillmore account claude-profile finish " + text::shell_quote(pending->alias) + " " +
             text::shell_quote(pending->generation));
  return {};
}

// Last step of the sign-in. The order matters: the program's own path, which the finishing call
// needs, is found before anything is verified, the login is verified before the profile is
// selected, and the selection is read back before success is reported.
Outcome profile_finish(bool json, const Args& args) {
  auto exe = own_executable();
  if (!exe) return fail("Cannot locate the installed quillmore CLI");
  // An empty result is no error but a login not completed yet, so the user can log in and run the
  // same command again.
  auto verified = accounts::native_claude::poll(args.alias, args.generation, "claude");
  if (!verified) return failed(verified.error());
  if (!*verified) return fail("Claude login is not complete; run the printed login command first");
  if (auto finished = accounts::native_claude::finish_with_selection(**verified, "claude", *exe, true); !finished)
    return failed(finished.error());
  // The launch command comes from the selection as stored now, not from the verified login, so it
  // names the directory that is actually selected.
  auto selected = accounts::native_claude::selected();
  if (!selected) return failed(selected.error());
  if (!*selected) return fail("Selected Claude profile unavailable");
  std::string launch = native_profile::claude_command((*selected)->config_dir, "");
  const auto& v = **verified;
  if (json) {
    print_compact(
        {{"acct", v.acct}, {"alias", v.alias}, {"email", v.email}, {"launch_command", launch}, {"ok", true}});
    return {};
  }
  print_line("Selected Claude profile " + v.alias + " (" + text::printable(v.email) + ")");
  print_line("To start Claude in an existing shell:");
  print_line("  " + launch);
  return {};
}

// Needs the pair that prepare printed: the generation goes along with the alias, so the request
// names one particular setup and not just a profile name.
Outcome profile_cancel(bool json, const Args& args) {
  if (auto cancelled = accounts::native_claude::cancel(args.alias, args.generation); !cancelled)
    return failed(cancelled.error());
  if (json)
    print_compact({{"alias", args.alias}, {"ok", true}});
  else
    print_line("Cancelled pending Claude setup for " + args.alias);
  return {};
}

// A word outside PROVIDERS is refused while parsing, before any handler runs.
CLI::Option* provider_arg(CLI::App* app, Args& args) {
  return app->add_option("PROVIDER", args.provider)->required()->check(CLI::IsMember(PROVIDERS));
}

// The Throw policy makes a repeated --force a parse error; a flag would otherwise accept the
// repetition.
CLI::Option* force_flag(CLI::App* app, Args& args, const std::string& help) {
  return app->add_flag("--force", args.force, help)->multi_option_policy(CLI::MultiOptionPolicy::Throw);
}

}  // namespace

// Builds the subcommand tree and binds its options to one Args. Several subcommands bind ALIAS to
// the same field, which causes no clash because the parser lets just one subcommand through at
// each level.
Handler declare_account(CLI::App& root) {
  auto args = std::make_shared<Args>();
  CLI::App* account =
      root.add_subcommand("account", "Saved accounts: native Claude profile sign-in, Codex/Cursor add, list, rm, use");
  account->require_subcommand(1);

  CLI::App* profile =
      account->add_subcommand("claude-profile", "Set up Claude with its own native login in a private CLAUDE_CONFIG_DIR");
  profile->require_subcommand(1);
  CLI::App* selected = profile->add_subcommand(
      "selected", "Report only the verified selected profile metadata for a new remote Claude session");
  CLI::App* prepare =
      profile->add_subcommand("prepare", "Create or resume a private profile; prints the native Claude login command");
  prepare->add_option("ALIAS", args->alias)->required();
  CLI::App* finish =
      profile->add_subcommand("finish", "Verify Claude's completed login and select this profile for new sessions");
  finish->add_option("ALIAS", args->alias)->required();
  finish->add_option("GENERATION", args->generation)->required();
  CLI::App* cancel =
      profile->add_subcommand("cancel", "Cancel a pending setup without changing a previously verified profile");
  cancel->add_option("ALIAS", args->alias)->required();
  cancel->add_option("GENERATION", args->generation)->required();

  // Takes no ALIAS, unlike its neighbours: the profile it acts on is the one already selected.
  CLI::App* bind_default = profile->add_subcommand(
      "bind-default", "Bind the current default Claude session to the selected profile after matching native auth");

  CLI::App* import = account->add_subcommand(
      "import", "One-time import from ~/.local/share/mulvo-personal/accounts (read-only on the source)");
  force_flag(import, *args, "Overwrite aliases that already exist");

  CLI::App* add = account->add_subcommand("add", "Save a live Codex or Cursor login; use claude-profile for Claude");
  provider_arg(add, *args);
  add->add_option("ALIAS", args->alias)->required();

  CLI::App* list = account->add_subcommand("list", "Saved accounts and which one is live");

  CLI::App* rm = account->add_subcommand("rm", "Forget a saved account (metadata + Keychain item)");
  provider_arg(rm, *args);
  rm->add_option("ALIAS", args->alias)->required();
  force_flag(rm, *args, "Also remove the live login's alias");

  CLI::App* use =
      account->add_subcommand("use", "Switch the live login to a saved account (a no-op when it already is live)");
  provider_arg(use, *args);
  use->add_option("ALIAS", args->alias)->required();
  // The value "local" comes from the initializer in Args; default_str sets only the text shown in
  // the help, so the two must be changed together.
  use->add_option("--by", args->by,
                  "Who asked: a paired device's key fingerprint, or `local` (recorded in the identity log)")
      ->type_name("BY")
      ->default_str("local")
      ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  // Bound to an optional: `use` takes the remote route whenever it holds a value.
  use->add_option("--on", args->on, "Switch on this saved machine (profile id) over SSH instead of here")
      ->type_name("ON")
      ->multi_option_policy(CLI::MultiOptionPolicy::Throw);

  Handler handler;
  handler.app = account;
  // Copies the shared_ptr, which keeps Args alive after this function returns, and the raw
  // subcommand pointers, which belong to the parser, so the root must outlive the handler.
  handler.run = [=](const Globals& globals) -> Outcome {
    const bool json = globals.json;
    if (profile->parsed()) {
      if (selected->parsed()) return profile_selected(json);
      if (prepare->parsed()) return profile_prepare(json, *args);
      if (finish->parsed()) return profile_finish(json, *args);
      if (cancel->parsed()) return profile_cancel(json, *args);
      if (bind_default->parsed()) return profile_bind_default(json);
      return help_of(*profile);
    }
    // The local pointers `import`, `list` and `use` hide the functions of the same names, so those
    // calls need the `cli::` qualifier.
    if (import->parsed()) return cli::import(json, args->force);
    if (add->parsed()) return add_or_remove(json, *args, true);
    if (list->parsed()) return cli::list(json);
    if (rm->parsed()) return add_or_remove(json, *args, false);
    if (use->parsed()) return cli::use(json, *args);
    return help_of(*account);
  };
  return handler;
}

}  // namespace cli
