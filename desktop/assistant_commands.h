// The assistant panel's commands: saved provider keys and model lists, the chat history file,
// and handing a local path or a web link to the desktop.
#pragma once
#include <optional>
#include <string>

#include "app.h"
#include "jsonio.h"

namespace assistant::commands {

app::Reply keys();
app::Reply key_set(const std::string& provider, const std::string& key);
app::Reply key_remove(const std::string& provider);
app::Reply models(const std::string& provider);

app::Reply history_get();
app::Reply history_set(const jsonio::Json& value);
app::Reply history_clear();

// Opens a plain folder or a media/document file in place, and shows anything else (a bundle-like
// folder with an extension too, or any file with `show`) in the file manager. Refuses every
// machine value: "Only paths on this machine open".
app::Reply reveal_path(const std::optional<std::string>& machine, const std::string& path, std::optional<bool> show);

// Opens a link accepted by `assistant::web_url`; "Only web links open" otherwise.
app::Reply open_url(const std::string& url);

}  // namespace assistant::commands
