// JSON forms of the pairing records. All are snake_case; the folder's files are compact.
#pragma once
#include <expected>
#include <string_view>

#include "core/jsonio.h"
#include "core/jsonio/record.h"
#include "core/machine/catalogue_json.h"
#include "core/machine/routes_json.h"
#include "core/machine/pair.h"

namespace machine::pair {

// The tag argument holds no data; it only picks the overload for the record type.
// Argument-dependent lookup finds it through Pending's namespace, so it has to stay in
// machine::pair.
inline auto json_binding(std::type_identity<Pending>) {
  using namespace jsonio::record;
  // onetime is the one key a pending pairing must carry: an object with nothing but that key still
  // reads, while one without it is refused.
  return binding<Pending>("a pending pairing", by_key, member("onetime", &Pending::onetime),
                          member("host", &Pending::host, may_be_absent), member("user", &Pending::user, may_be_absent),
                          member("port", &Pending::port, may_be_absent),
                          member("routes", &Pending::routes, may_be_absent));
}

inline auto json_binding(std::type_identity<Offer>) {
  using namespace jsonio::record;
  // No member is marked may_be_absent, so an offer has to carry all of its keys. Its routes use
  // the binding in routes_json.h, which leaves out iface.
  return binding<Offer>("a pairing offer", by_key, member("v", &Offer::v), member("host", &Offer::host),
                        member("user", &Offer::user), member("port", &Offer::port), member("routes", &Offer::routes),
                        member("hostkey_sha256", &Offer::hostkey_sha256), member("key", &Offer::key),
                        member("expires", &Offer::expires));
}

inline auto json_binding(std::type_identity<Request>) {
  using namespace jsonio::record;
  // pubkey and name are required; fp may be missing, so code that takes a request has to allow for
  // that.
  return binding<Request>("a pairing request", by_key, member("pubkey", &Request::pubkey),
                          member("name", &Request::name), member("fp", &Request::fp, may_be_absent));
}

inline auto json_binding(std::type_identity<Decision>) {
  using namespace jsonio::record;
  // machines is required whatever allow says, so a refusal has to carry the key too.
  return binding<Decision>("a pairing decision", by_key, member("allow", &Decision::allow),
                           member("machines", &Decision::machines), member("fp", &Decision::fp, may_be_absent));
}

jsonio::Json to_json(const Pending& pending);
jsonio::Json to_json(const Offer& offer);
jsonio::Json to_json(const Request& request);
jsonio::Json to_json(const Decision& decision);

// Readers; the error is the JSON form of mulvo::Error.
std::expected<Pending, mulvo::Error> parse_pending(std::string_view text);
std::expected<Request, mulvo::Error> parse_request(std::string_view text);
std::expected<Decision, mulvo::Error> parse_decision(std::string_view text);

}  // namespace machine::pair
