// The Secrets screen's commands: answered for the "main" window only, each failure one status
// word of the broker as its sentence, of the kind it names. No command returns a stored value.
#pragma once
#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/host/command_table.h"
#include "core/fault.h"
#include "core/secrets/state.h"

namespace commands::secrets {

// The page of stored secrets: `limit` capped at 50 (20 when absent), `offset` capped at 200.
std::expected<std::vector<::secrets::state::Secret>, fault::Error> secrets_list(
    std::string_view window, ::secrets::State &state, const std::optional<std::string> &project,
    std::optional<std::uint64_t> limit, std::optional<std::uint64_t> offset);

// Queues a request as if an agent had asked (purpose "Added from Secrets", this process's ids)
// and calls `changed`; its id.
std::expected<std::string, fault::Error> secrets_request(std::string_view window, ::secrets::State &state,
                                                         std::string name, ::secrets::Service provider,
                                                         std::optional<std::string> project,
                                                         const std::function<void()> &changed);

// The waiting requests as a JSON array.
std::expected<std::string, fault::Error> secrets_pending(std::string_view window, ::secrets::State &state);

// Refuses a waiting request; works even when storage is otherwise unavailable.
std::expected<void, fault::Error> secrets_deny(std::string_view window, ::secrets::State &state, std::string_view id,
                                               const std::function<void()> &changed);

// Answers a pending request with a value: stores a new secret or replaces the value of the one
// with the same name, provider and project, then records the outcome for the waiting agent.
// `changed` is called once the work is done, whatever its result.
std::expected<void, fault::Error> secrets_submit(std::string_view window, ::secrets::State &state,
                                                 std::string_view request_id, std::string &value,
                                                 const std::vector<std::string> &allowed,
                                                 const std::function<void()> &changed);

// Replaces a stored secret's allowed operations.
std::expected<void, fault::Error> secrets_permissions(std::string_view window, ::secrets::State &state,
                                                      std::string_view secret_id,
                                                      const std::vector<std::string> &allowed,
                                                      const std::function<void()> &changed);

// Removes a stored secret: its record, then its keyring item (the record comes back when the
// item cannot be removed).
std::expected<void, fault::Error> secrets_delete(std::string_view window, ::secrets::State &state,
                                                 std::string_view secret_id, const std::function<void()> &changed);

// The secret's record and allowed operations, as JSON.
std::expected<std::string, fault::Error> secrets_info(std::string_view window, ::secrets::State &state,
                                                      std::string_view secret_id);

// This area's entries of the command table (desktop/commands/table.h); their argument structs
// and handlers are in secrets_commands.cpp.
struct Commands {
  static constexpr auto table = [] {
    using enum command_table::Type;
    using R = command_table::Runs;
    [[maybe_unused]] constexpr bool opt = true;
    return std::to_array<command_table::Entry>({
        {"secrets_list", R::dispatcher, {{"project", text, opt}, {"limit", count, opt}, {"offset", count, opt}}, "SecretSummary[]"},
        {"secrets_request", R::dispatcher, {{"name", text}, {"provider", provider}, {"project", text, opt}}, "string"},
        {"secrets_ui_ready", R::dispatcher, {}, "null"},
        {"secrets_backend_status", R::dispatcher, {}, "string"},
        {"secrets_info", R::pool, {{"secretId", text}}, "SecretInfo"},
        {"secrets_submit", R::pool, {{"requestId", text}, {"value", text}, {"allowedOperations", operations}}, "null", true},
        {"secrets_permissions", R::pool, {{"secretId", text}, {"allowedOperations", operations}}, "null"},
        {"secrets_delete", R::pool, {{"secretId", text}}, "null"},
        {"secrets_deny", R::loop, {{"requestId", text}}, "null"},
        {"secrets_pending", R::loop, {}, "PendingSecret[]"},
    });
  }();
  // The handlers, paired with `table` place by place.
  static std::span<const command_table::Handler> handlers();
};

}  // namespace commands::secrets
