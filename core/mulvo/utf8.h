// UTF-8 checks for texts that come from the environment or the file system.
#pragma once
#include <string>
#include <string_view>

namespace mulvo::utf8 {

// The text with every byte that is not part of a valid UTF-8 sequence replaced by U+FFFD.
std::string lossy(std::string_view bytes);

bool valid(std::string_view bytes);

}  // namespace mulvo::utf8
