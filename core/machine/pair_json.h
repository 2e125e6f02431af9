// JSON forms of the pairing records. All are snake_case; the folder's files are compact.
#pragma once
#include <expected>
#include <string_view>

#include "jsonio.h"
#include "machine/pair.h"

namespace machine::pair {

jsonio::Json to_json(const Pending& pending);
jsonio::Json to_json(const Offer& offer);
jsonio::Json to_json(const Request& request);
jsonio::Json to_json(const Decision& decision);

// Readers; the error is the JSON form of mulvo::Error.
std::expected<Pending, mulvo::Error> parse_pending(std::string_view text);
std::expected<Request, mulvo::Error> parse_request(std::string_view text);
std::expected<Decision, mulvo::Error> parse_decision(std::string_view text);

}  // namespace machine::pair
