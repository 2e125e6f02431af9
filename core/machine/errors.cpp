/*
 * Forwards each helper to the matching `mulvo::Error` function without keeping state; `errno_err`
 * must be called before another call can overwrite `errno`.
 */
#include "core/machine/errors.h"

namespace machine {

mulvo::Error err(std::string text, fault::Kind kind) { return mulvo::Error::other(std::move(text), kind); }
mulvo::Error json_err(std::string reader_message) { return mulvo::Error::json(std::move(reader_message)); }
mulvo::Error io_err(std::error_code code) { return mulvo::Error::from(code); }
mulvo::Error errno_err() { return mulvo::Error::from_errno(); }
std::string text(const mulvo::Error& error) { return error.message(); }

}  // namespace machine
