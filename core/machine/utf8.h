// UTF-8 helpers beyond core/text's: scalar values, Unicode white space, trimming and character
// counts.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace machine::utf8 {

// The scalar values of `text`, or nullopt when it is not valid UTF-8.
std::optional<std::vector<char32_t>> decode(std::string_view text);

// Unicode White_Space.
bool is_space(char32_t cp);
// C0 and C1 control characters: below U+0020, and U+007F to U+009F.
bool is_control(char32_t cp);

// `text` without leading and trailing Unicode white space; a byte that is not part of valid
// UTF-8 counts as text, so trimming stops there.
std::string_view trim(std::string_view text);

// The first `n` characters of `text` (valid UTF-8).
std::string first_chars(std::string_view text, std::size_t n);

}  // namespace machine::utf8
