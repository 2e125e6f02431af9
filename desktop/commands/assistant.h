// The assistant panel's commands: saved provider keys and model lists, streamed chats, the chat
// history file, reading a file on a machine, and handing a local path or a web link to the
// desktop.
#pragma once
#include <array>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "desktop/host/app.h"
#include "desktop/host/command_table.h"
#include "core/jsonio_fwd.h"

namespace live { class Mulvo; }

namespace commands::assistant::command {

app::Reply keys();
app::Reply key_set(const std::string& provider, const std::string& key);
app::Reply key_remove(const std::string& provider);
app::Reply models(const std::string& provider);

// Registers `request_id` (1 to 128 bytes: "Bad request id"; "Request id already streaming" while
// it runs) and starts its stream thread, which sends "assistant-chunk" {request_id, data} for
// every data line and then exactly one "assistant-done" {request_id[, error]} to every window.
// Replies null without waiting for the network; busy when no thread can be started.
app::Reply stream(app::Handle& handle, const std::string& provider, const jsonio::Json& body,
                  const std::string& request_id);
// Asks a running stream to stop at its next check point; null whatever the id.
app::Reply cancel(app::Handle& handle, const std::string& request_id);

app::Reply history_get();
app::Reply history_set(const jsonio::Json& value);
app::Reply history_clear();

// Opens a plain folder or a media/document file in place, and shows anything else (a bundle-like
// folder with an extension too, or any file with `show`) in the file manager. Refuses every
// machine value: "Only paths on this machine open". A path that cannot be resolved gives the
// system's text: not_found when a name in it is missing or it goes on below a file, refused when
// the system will not let it be looked into, invalid_input for any other (a loop of links, a
// NUL byte, which the system would take for the end of the path).
app::Reply reveal_path(const std::optional<std::string>& machine, const std::string& path, std::optional<bool> show);

// Opens a link accepted by `::assistant::web_url`; "Only web links open" otherwise.
app::Reply open_url(const std::string& url);

// The start of a text file, and an image as a "data:<type>;base64,<padded Base64>" URL, on this
// computer (machine none) or a paired machine.
app::Reply file_text(live::Mulvo& mulvo, const std::optional<std::string>& machine, const std::string& path);
app::Reply image_read(live::Mulvo& mulvo, const std::optional<std::string>& machine, const std::string& path);

// The folder of the application's resources: <prefix>/share/tamberly when the executable lies in
// <prefix>/bin and that folder exists, else the executable's own folder; "unknown path" when the
// executable cannot be found.
std::expected<std::filesystem::path, app::Failure> resource_dir();
// Opens THIRD-PARTY-NOTICES.txt of `resources` as text; only a failure to start the opener is
// reported.
app::Reply open_notices(const std::expected<std::filesystem::path, app::Failure>& resources);

}  // namespace commands::assistant::command

namespace commands::assistant {

// This area's entries of the command table (desktop/commands/table.h); their argument structs
// and handlers are in assistant.cpp.
struct Commands {
  static constexpr auto table = [] {
    using enum command_table::Type;
    using R = command_table::Runs;
    [[maybe_unused]] constexpr bool opt = true;
    return std::to_array<command_table::Entry>({
        {"assistant_history_get", R::pool, {}, "Json"},
        {"assistant_history_set", R::pool, {{"json", json}}, "null"},
        {"assistant_history_clear", R::pool, {}, "null"},
        {"assistant_stream", R::loop, {{"provider", text}, {"body", json}, {"requestId", text}}, "null"},
        {"assistant_cancel", R::loop, {{"requestId", text}}, "null"},
        {"assistant_models", R::pool, {{"provider", text}}, "AssistantModel[]"},
        {"assistant_keys", R::pool, {}, "AssistantKey[]"},
        {"assistant_key_set", R::pool, {{"provider", text}, {"key", text}}, "null", true},
        {"assistant_key_remove", R::pool, {{"provider", text}}, "null"},
        {"open_url", R::pool, {{"url", text}}, "null"},
        {"open_notices", R::pool, {}, "null"},
        {"file_text", R::pool, {{"machine", text, opt}, {"path", text}}, "string"},
        {"image_read", R::pool, {{"machine", text, opt}, {"path", text}}, "string"},
        {"reveal_path", R::pool, {{"machine", text, opt}, {"path", text}, {"show", flag, opt}}, "null"},
    });
  }();
  // The handlers, paired with `table` place by place.
  static std::span<const command_table::Handler> handlers();
};

}  // namespace commands::assistant
