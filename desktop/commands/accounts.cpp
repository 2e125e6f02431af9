/*
 * Carries out the page's requests about saved accounts, Claude profiles and the status line by
 * calling the accounts engine and shaping its results into JSON replies. A request enters through
 * a thin handler in `calls`, which unpacks the argument struct and calls the function of the same
 * name in `command`. Provider words are parsed before the engine is asked to act on them, and
 * engine errors from the account and profile calls go through `fail`, which chooses the reply's
 * code. Commands that need a program on disk find it first with `claude_binary`, `tap_binary` or
 * `bundled_cli` and stop if it is absent. The handler array at the end must keep the order of the
 * table in the header.
 */
#include "desktop/commands/accounts.h"

#include <cstdlib>

#include "core/accounts/account_json.h"
#include "core/accounts/live.h"
#include "core/accounts/manage.h"
#include "core/accounts/owner.h"
#include "core/accounts/statusline.h"
#include "core/accounts/store.h"
#include "core/accounts/switching.h"
#include "desktop/commands/translocation.h"
#include "desktop/host/command_kit.h"
#include "core/jsonio.h"
#include "core/paths.h"
#include "core/quota/cache.h"
#include "core/quota/model.h"

namespace commands::accounts {

namespace fs = std::filesystem;

namespace {

// Follows links, so a symlink to a regular file passes. A missing or unreadable path is simply
// false.
bool regular_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(fs::status(p, ec));
}

// Gives the path with links resolved, or nothing if it cannot be resolved, so that two spellings
// of one file compare equal.
std::optional<fs::path> real_path(const fs::path& p) {
  std::error_code ec;
  auto c = fs::canonical(p, ec);
  if (ec) return std::nullopt;
  return c;
}

// An unset variable reads as empty text. For `PATH` that means no folder is searched.
std::string env_text(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The JSON word for a success that carries no value; it is a normal reply and not a failure.
app::Reply null_reply() { return std::string("null"); }
// An accounts failure with its kind as the reply's code ("error" for one of no particular kind).
// An unreadable accounts.json is told with its path and what the user can do about it.
app::Reply fail(const ::accounts::Error& e) {
  if (e.kind() == ::accounts::Error::Kind::store_unreadable)
    return app::fail("Quillmore cannot read its saved accounts in " + ::accounts::store::file().string() + " (" +
                         e.message() +
                         "). Move the file aside to start again; saved logins in it are not shown until then.",
                     std::string(e.code()));
  // The accounts code of no particular kind is "unknown"; the page's is "error".
  if (e.kind() == ::accounts::Error::Kind::other) return app::fail(e.message(), fault::Kind::other);
  return app::fail(e.message(), std::string(e.code()));
}

// Shared by `claude_profile_prepare` and `claude_profile_selected`, so both replies keep the same
// shape.
jsonio::Json pending_json(const ::accounts::native_claude::Pending& p) {
  jsonio::Json out = jsonio::Json::object();
  out["alias"] = p.alias;
  out["generation"] = p.generation;
  out["config_dir"] = p.config_dir;
  return out;
}

// The command-line program beside the executable, for the profile's status-line hook.
std::expected<fs::path, std::string> bundled_cli(const fs::path& exe) {
  // Unlike `tap_binary`, this does not consider the link in the home folder: the result is the
  // bundled program or the one beside `exe`.
  fs::path candidate = paths::bundled_binary("quillmore").value_or(exe.parent_path() / "quillmore");
  if (!regular_file(candidate)) return std::unexpected(std::string("bundled quillmore command-line tool unavailable"));
  return candidate;
}

}  // namespace

std::expected<fs::path, std::string> claude_binary(const std::optional<fs::path>& exe, std::string_view path_env) {
  std::optional<fs::path> own;
  if (exe && exe->has_parent_path()) own = exe->parent_path() / "claude";
  // The application's own copy is recognised by its resolved path, so a `PATH` entry that reaches
  // it through a symlink is skipped as well. If there is no such copy, this holds nothing and real
  // candidates do not match it.
  std::optional<fs::path> own_real = own ? real_path(*own) : std::nullopt;
  size_t start = 0;
  while (true) {
    size_t end = path_env.find(':', start);
    // Cuts out the text between two colons: "/usr/bin::/opt/bin" yields "/usr/bin", an empty piece
    // and "/opt/bin". The last piece has no colon after it and runs to the end.
    std::string_view piece = path_env.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // Only absolute folders are searched: an empty or relative piece would be the current folder.
    if (!piece.empty() && piece.front() == '/') {
      fs::path candidate = fs::path(piece) / "claude";
      // The candidate is returned as spelled in `PATH`, not resolved. Resolving serves only the
      // comparison with the own copy.
      if (regular_file(candidate) && !(own && real_path(candidate) == own_real)) return candidate;
    }
    // Tested after the piece has been examined, so the last folder is searched too.
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return std::unexpected(std::string("Claude CLI unavailable"));
}

std::expected<fs::path, std::string> claude_binary() {
  auto exe = ::commands::current_exe();
  // Failing to learn the executable's path is not an error here. The search still runs, only
  // without an own copy to exclude.
  return claude_binary(exe ? std::optional<fs::path>(*exe) : std::nullopt, env_text("PATH"));
}

std::expected<fs::path, app::Failure> tap_binary(const fs::path& home, const fs::path& exe) {
  fs::path link = home / ".local/bin/quillmore";
  std::error_code ec;
  (void)fs::status(link, ec);
  // The status call follows the link, so a dangling one falls through to the bundled program. A
  // working link is accepted before the translocation check, because it does not depend on where
  // this executable runs from.
  if (!ec && fs::exists(link, ec)) return link;
  if (auto r = ::commands::not_translocated(exe); !r) return std::unexpected(r.error());
  fs::path candidate = paths::bundled_binary("quillmore").value_or(exe.parent_path() / "quillmore");
  // The path is tested before it is returned, so the caller does not get the name of a program
  // that is missing.
  if (!regular_file(candidate))
    return app::fail("no quillmore binary: install the command-line tool first", fault::Kind::not_installed);
  return candidate;
}

std::expected<fs::path, app::Failure> tap_binary() {
  auto exe = ::commands::current_exe();
  if (!exe) return app::fail(exe.error(), fault::Kind::not_installed);
  return tap_binary(paths::home(), *exe);
}

namespace command {

app::Reply accounts_list() {
  auto rows = ::accounts::live::list_recorded();
  // Only an unreadable store gets a partial answer. Other failures are returned below without
  // rows.
  if (!rows && rows.error().kind() == ::accounts::Error::Kind::store_unreadable) {
    // The live logins do not depend on the file, so they stay on the screen beside the failure.
    jsonio::Json live = jsonio::Json::array();
    for (const auto& row : ::accounts::live::live_logins()) live.push_back(::accounts::to_json(row));
    auto failed = fail(rows.error());
    // The live rows travel inside the failure as JSON text, built with the same `to_json` as a
    // full list, so one reader can handle both.
    failed.error().partial = jsonio::compact(live);
    return failed;
  }
  if (!rows) return fail(rows.error());
  jsonio::Json out = jsonio::Json::array();
  for (const auto& row : *rows) out.push_back(::accounts::to_json(row));
  return jsonio::compact(out);
}

namespace {

// The quota last read for a live login saved under no alias is the saved account's from now on:
// the report goes on showing its windows instead of waiting for the next fetch.
void carry_quota(::accounts::Agent provider, const std::string& label, std::string_view alias) {
  auto opened = ::quota::cache::open(paths::data_dir());
  // The account is already saved when this runs, so an unavailable cache just ends the copying and
  // the add still succeeds.
  if (!opened) return;
  // These names refer into `opened`, so the lock stays held until the function returns, after the
  // save.
  auto& [lock, cache] = *opened;
  const std::string word(::accounts::to_string(provider));
  auto from = cache.accounts.find(::quota::key(word, label));
  // There is nothing to copy if the label has no cached row. If the alias already has one, that
  // row is kept and not overwritten.
  if (from == cache.accounts.end() || cache.accounts.contains(::quota::key(word, std::string(alias)))) return;
  ::quota::Row row = from->second;
  // The row is a copy, so the entry under the old label remains. The copy takes the alias as its
  // name, because the new key is built from that name.
  row.name = std::string(alias);
  row.switchable = true;
  // `std::move` is only a cast here and the row is emptied inside `emplace`, if at all. The name
  // is therefore still intact when the key is made, whichever argument is evaluated first.
  cache.accounts.emplace(::quota::key(word, row.name), std::move(row));
  (void)::quota::cache::save(paths::data_dir(), cache);
}

}  // namespace

app::Reply account_add(std::string_view provider, std::string_view alias) {
  auto p = ::accounts::agent_from_str(provider);
  if (!p) return fail(p.error());
  // The login is read before the add because `carry_quota` needs the label it had while still
  // unsaved.
  auto before = ::accounts::live::login(*p, paths::home());
  if (auto r = ::accounts::manage::add(*p, alias); !r) return fail(r.error());
  // Reached only after a successful add, and only a signed-in login has its quota carried over.
  // The outcome of that copy does not change the reply.
  if (before.state == ::accounts::live::Login::signed_in) carry_quota(*p, before.label, alias);
  return null_reply();
}

app::Reply account_use(std::string_view provider, std::string_view alias) {
  // An unknown provider word is refused here, before any switch is attempted.
  auto p = ::accounts::agent_from_str(provider);
  if (!p) return fail(p.error());
  if (auto r = ::accounts::switching::switch_as(*p, alias, "local", "app"); !r) return fail(r.error());
  return null_reply();
}

app::Reply account_remove(std::string_view provider, std::string_view alias) {
  auto p = ::accounts::agent_from_str(provider);
  if (!p) return fail(p.error());
  if (auto r = ::accounts::manage::remove(*p, alias, false); !r) return fail(r.error());
  return null_reply();
}

app::Reply account_live(std::string_view provider) {
  auto p = ::accounts::agent_from_str(provider);
  if (!p) return fail(p.error());
  auto owner = ::accounts::live_saved_as(*p);
  if (!owner) return fail(owner.error());
  // There are three outcomes: an engine error, a success without an owner, which becomes null, and
  // an alias. The alias needs two dereferences, one for the result and one for the optional inside
  // it.
  if (!*owner) return null_reply();
  return jsonio::string_literal(**owner);
}

// The reply's alias and generation are the pair that `claude_profile_poll` and
// `claude_profile_cancel` take to name this attempt.
app::Reply claude_profile_prepare(std::string_view alias) {
  auto pending = ::accounts::native_claude::prepare(alias);
  if (!pending) return fail(pending.error());
  return jsonio::compact(pending_json(*pending));
}

// The only failure of finding the Claude program is its absence.
app::Reply claude_missing(std::string text) { return app::fail(std::move(text), fault::Kind::not_installed); }

app::Reply claude_profile_poll(std::string_view alias, std::string_view generation) {
  auto claude = claude_binary();
  if (!claude) return claude_missing(claude.error());
  auto verified = ::accounts::native_claude::poll(alias, generation, claude->native());
  if (!verified) return fail(verified.error());
  // Null is a successful reply meaning that the engine gave no verified profile. Errors have
  // already left above.
  if (!*verified) return null_reply();
  jsonio::Json out = jsonio::Json::object();
  // These fields describe the verified profile, which `claude_profile_finish` later takes back as
  // its argument.
  out["alias"] = (*verified)->alias;
  out["generation"] = (*verified)->generation;
  out["acct"] = (*verified)->acct;
  out["email"] = (*verified)->email;
  return jsonio::compact(out);
}

// Both programs are located and the translocation check is passed before the engine is called, so
// any of those failures leaves the profile untouched by this command.
app::Reply claude_profile_finish(const ::accounts::native_claude::Verified& verified) {
  auto claude = claude_binary();
  if (!claude) return claude_missing(claude.error());
  // Without the program's own path the bundled one cannot be found beside it.
  auto exe = ::commands::current_exe();
  if (!exe) return app::fail(exe.error(), fault::Kind::not_installed);
  if (auto r = ::commands::not_translocated(*exe); !r) return std::unexpected(r.error());
  auto cli = bundled_cli(*exe);
  if (!cli) return app::fail(cli.error(), fault::Kind::not_installed);
  if (auto r = ::accounts::native_claude::finish_with_selection(verified, claude->native(), *cli, true); !r)
    return fail(r.error());
  return null_reply();
}

// Does not look for the Claude program, so an attempt can be cancelled even when that program has
// gone.
app::Reply claude_profile_cancel(std::string_view alias, std::string_view generation) {
  if (auto r = ::accounts::native_claude::cancel(alias, generation); !r) return fail(r.error());
  return null_reply();
}

app::Reply claude_profile_selected() {
  auto claude = claude_binary();
  if (!claude) return claude_missing(claude.error());
  auto selected = ::accounts::native_claude::selected_with_status(claude->native());
  if (!selected) return fail(selected.error());
  // No selected profile is a success with null, distinct from an engine failure.
  if (!*selected) return null_reply();
  return jsonio::compact(pending_json(**selected));
}

app::Reply statusline_status() {
  // The status can be shown even when no program is found: the bare name then stands in for the
  // path. `statusline_install` has no such fallback and returns the failure.
  auto program = tap_binary().value_or(fs::path("quillmore"));
  auto status = ::accounts::statusline::status(paths::home(), program);
  if (!status) return std::unexpected(status.error());
  jsonio::Json out = jsonio::Json::object();
  out["installed"] = status->installed;
  // Both branches are wrapped as `Json` so that the conditional has one type. A missing current
  // command becomes null and the key stays present.
  out["current"] = status->current ? jsonio::Json(*status->current) : jsonio::Json(nullptr);
  out["proposed"] = status->proposed;
  return jsonio::compact(out);
}

app::Reply statusline_install() {
  auto program = tap_binary();
  if (!program) return std::unexpected(program.error());
  if (auto r = ::accounts::statusline::install(paths::home(), *program); !r) return std::unexpected(r.error());
  return null_reply();
}

}  // namespace command

}  // namespace commands::accounts

// ---- this area's commands: argument structs and handlers ----

namespace commands::accounts::calls {
namespace {

using command_kit::Ctx;
using command_kit::Reply;
using command_kit::Provider;
using command_kit::on;

// The fields of these argument structs carry the same names as the arguments listed for their
// commands in `Commands::table`. A change to one needs the same change in the other.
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
  ::accounts::native_claude::Verified verified;
};

// The handlers differ from the functions they call only in their parameters. Text is passed on as
// views into the argument struct, which must therefore outlive the call.
Reply accounts_list(Ctx&) { return command::accounts_list(); }
Reply account_add(Ctx&, const Account& a) { return command::account_add(a.provider, a.alias); }
Reply account_use(Ctx&, const Account& a) { return command::account_use(a.provider, a.alias); }
Reply account_remove(Ctx&, const Account& a) { return command::account_remove(a.provider, a.alias); }
Reply account_live(Ctx&, const Provider& a) { return command::account_live(a.provider); }
Reply claude_profile_prepare(Ctx&, const Alias& a) { return command::claude_profile_prepare(a.alias); }
Reply claude_profile_poll(Ctx&, const AliasGeneration& a) {
  return command::claude_profile_poll(a.alias, a.generation);
}
Reply claude_profile_finish(Ctx&, const ProfileFinish& a) { return command::claude_profile_finish(a.verified); }
Reply claude_profile_cancel(Ctx&, const AliasGeneration& a) {
  return command::claude_profile_cancel(a.alias, a.generation);
}
Reply claude_profile_selected(Ctx&) { return command::claude_profile_selected(); }
Reply statusline_status(Ctx&) { return command::statusline_status(); }
Reply statusline_install(Ctx&) { return command::statusline_install(); }

// Each command's handler, in the order of the area's table entries.
constexpr command_table::Handler handlers[] = {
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
};
// Compares this array with the header's table at compile time, so a command added to only one of
// them, or put at a different place, stops the build.
static_assert(command_table::pairs(handlers, Commands::table),
              "each table entry of this area needs exactly one handler here, at the same place");

}  // namespace
}  // namespace commands::accounts::calls

// The span refers to a constant array with static storage, so callers may keep it for the life of
// the program.
std::span<const command_table::Handler> commands::accounts::Commands::handlers() { return calls::handlers; }
