// The desktop commands for saved accounts, native Claude profiles and the status-line tap. Each
// takes its decoded arguments, calls the accounts engine and returns the one reply: compact JSON,
// or the engine's error text unchanged.
#pragma once
#include <array>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/accounts/native_claude.h"
#include "desktop/host/app.h"
#include "desktop/host/command_table.h"

namespace commands::accounts {

// The Claude command-line tool to run: the first `claude` regular file (links followed) in the
// folders of `path_env` that is not the application's own copy beside `exe`. Empty and relative
// pieces are never searched, so a `claude` in the current folder cannot run in its place.
// Error "Claude CLI unavailable".
std::expected<std::filesystem::path, std::string> claude_binary(const std::optional<std::filesystem::path>& exe,
                                                                std::string_view path_env);
// The same for this process: its own executable and `PATH`.
std::expected<std::filesystem::path, std::string> claude_binary();

// The command-line program the status-line tap names: ~/.local/bin/quillmore while it leads to a
// file (the link path itself), else the program beside the executable. Errors "no quillmore
// binary: install the command-line tool first" (not_installed), "Move Quillmore to /Applications
// first" (refused), or the system's text when the executable's path cannot be read
// (not_installed, as the program beside it cannot be found).
std::expected<std::filesystem::path, app::Failure> tap_binary(const std::filesystem::path& home,
                                                              const std::filesystem::path& exe);
std::expected<std::filesystem::path, app::Failure> tap_binary();

namespace command {

app::Reply accounts_list();
app::Reply account_add(std::string_view provider, std::string_view alias);
app::Reply account_use(std::string_view provider, std::string_view alias);
app::Reply account_remove(std::string_view provider, std::string_view alias);
app::Reply account_live(std::string_view provider);

app::Reply claude_profile_prepare(std::string_view alias);
app::Reply claude_profile_poll(std::string_view alias, std::string_view generation);
app::Reply claude_profile_finish(const ::accounts::native_claude::Verified& verified);
app::Reply claude_profile_cancel(std::string_view alias, std::string_view generation);
app::Reply claude_profile_selected();

app::Reply statusline_status();
app::Reply statusline_install();

}  // namespace command

// This area's entries of the command table (desktop/commands/table.h); their argument structs
// and handlers are in accounts.cpp.
struct Commands {
  static constexpr auto table = [] {
    using enum command_table::Type;
    using R = command_table::Runs;
    [[maybe_unused]] constexpr bool opt = true;
    return std::to_array<command_table::Entry>({
        {"accounts_list", R::pool, {}, "Account[]"},
        {"account_add", R::pool, {{"provider", text}, {"alias", text}}, "null"},
        {"account_use", R::pool, {{"provider", text}, {"alias", text}}, "null"},
        {"account_remove", R::pool, {{"provider", text}, {"alias", text}}, "null"},
        {"account_live", R::pool, {{"provider", text}}, "string | null"},
        {"statusline_status", R::pool, {}, "StatusLine"},
        {"statusline_install", R::pool, {}, "null"},
        {"claude_profile_prepare", R::pool, {{"alias", text}}, "PendingProfile"},
        {"claude_profile_poll", R::pool, {{"alias", text}, {"generation", text}}, "VerifiedProfile | null"},
        {"claude_profile_finish", R::pool, {{"verified", verified}}, "null"},
        {"claude_profile_cancel", R::pool, {{"alias", text}, {"generation", text}}, "null"},
        {"claude_profile_selected", R::pool, {}, "PendingProfile | null"},
    });
  }();
  // The handlers, paired with `table` place by place.
  static std::span<const command_table::Handler> handlers();
};

}  // namespace commands::accounts
