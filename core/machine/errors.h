// The error forms this area builds itself. Every machine, pairing and device operation fails
// with a `mulvo::Error`; these helpers make its message, JSON and input/output forms. A message
// of this area carries its kind (`mulvo::Error::code`), so callers and replies branch on it.
#pragma once
#include <string>
#include <system_error>

#include "core/mulvo/discovery.h"
#include "core/mulvo/error.h"

namespace machine {

// The message form: displays `text` unchanged; `kind` is what callers branch on.
mulvo::Error err(std::string text, fault::Kind kind = fault::Kind::other);
// The JSON form: displays "bad json: " and the reader's message.
mulvo::Error json_err(std::string reader_message);
// The conversion of an input/output error: would-block and timed-out become the timeout error.
mulvo::Error io_err(std::error_code code);
// An input/output error from the current `errno`.
mulvo::Error errno_err();
// The display text of any error.
std::string text(const mulvo::Error& error);

}  // namespace machine
