// Telling the prompts a person typed from the user-side text an agent tool injects (reminders,
// context blocks, command envelopes, tool results, interrupt notices) and from the task prompts
// one agent writes for a sub-agent. Pure functions on UTF-8 text.
#pragma once
#include <initializer_list>
#include <string>
#include <string_view>

namespace insights::prompt {

// Removes the injected blocks (opening tag matched in any ASCII case, through its closing tag or
// to the end of the text), unwraps "# My request for Codex:" and trims white space.
std::string clean(std::string_view text);

// Whether a cleaned text is a real prompt: not empty, not starting with '<' or '[', and free of
// the markers of injected text ("caveat" anywhere included).
bool is_real(std::string_view text);

// Whether a session's first real prompt reads as one an agent wrote to start a sub-agent.
bool agent_spawned(std::string_view text);

// Whether lower-cased `text` starts with `prefix` and one of the first `count` needles occurs on
// the first line after it, at most `max_chars` characters after the prefix.
bool within(std::string_view text, std::string_view prefix, std::size_t max_chars,
            std::initializer_list<std::string_view> needles, std::size_t count);

}  // namespace insights::prompt
