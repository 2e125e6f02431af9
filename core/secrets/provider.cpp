/*
 * Spends a stored value on one authenticated GET and reduces the answer to a few checked members.
 * Data runs from execute, which picks the address, through execute_at, which sends the request, to
 * build, which parses the body and copies members into a new object only after checking their type
 * and range. Errors are short fixed codes, so a provider's own error text does not reach the
 * caller.
 */
#include "core/secrets/provider.h"

#include <limits>

#include "core/http/client.h"
#include "core/jsonio.h"

namespace secrets::provider {

namespace {

using jsonio::Json;

const std::string kInvalid = "upstream_invalid";

// Null both for a missing key and for a value that is no object, so a body such as [] fails like
// one without the member. The pointer refers into v and must not outlive it.
const Json* member(const Json& v, const char* key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

// Up to 16 amount items, each reduced to {amount, currency}.
std::expected<Json, std::string> amounts(const Json* v) {
  // An empty array is fine and gives an empty array; a 17th item refuses the whole answer instead
  // of being dropped.
  if (!v || !v->is_array() || v->size() > 16) return std::unexpected(kInvalid);
  Json out = Json::array();
  for (const auto& e : *v) {
    const Json* currency = member(e, "currency");
    const Json* amount = member(e, "amount");
    if (!currency || !currency->is_string()) return std::unexpected(kInvalid);
    const auto& c = currency->get_ref<const std::string&>();
    if (c.size() != 3) return std::unexpected(kInvalid);
    for (char ch : c)
      if (ch < 'a' || ch > 'z') return std::unexpected(kInvalid);
    if (!amount || !amount->is_number_integer()) return std::unexpected(kInvalid);
    // Unsigned numbers count as integers too, so 9223372036854775808 gets this far and would turn
    // negative in the conversion below. Amounts that are negative to begin with are accepted.
    if (amount->is_number_unsigned() &&
        amount->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::unexpected(kInvalid);
    Json item = Json::object();
    item["amount"] = amount->get<std::int64_t>();
    item["currency"] = c;
    out.push_back(std::move(item));
  }
  return out;
}

}  // namespace

std::expected<std::string, std::string> build(Operation operation, std::string_view body, std::string_view value) {
  // Measured here as well because build can be called without execute_at: 8192 bytes pass, 8193 do
  // not.
  if (body.size() > 8192) return std::unexpected(kInvalid);
  auto parsed = jsonio::parse(body);
  if (!parsed) return std::unexpected(kInvalid);
  Json result = Json::object();
  if (operation == Operation::github_user) {
    const Json* id = member(*parsed, "id");
    const Json* login = member(*parsed, "login");
    if (!id || !id->is_number_unsigned()) return std::unexpected(kInvalid);
    if (!login || !login->is_string()) return std::unexpected(kInvalid);
    const auto& l = login->get_ref<const std::string&>();
    // The length and character limits keep quotes, control characters and non-ASCII text out of
    // the result.
    if (l.empty() || l.size() > 39) return std::unexpected(kInvalid);
    for (char c : l)
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-'))
        return std::unexpected(kInvalid);
    result["id"] = id->get<std::uint64_t>();
    result["login"] = l;
  } else {
    const Json* live = member(*parsed, "livemode");
    if (!live || !live->is_boolean()) return std::unexpected(kInvalid);
    auto available = amounts(member(*parsed, "available"));
    if (!available) return std::unexpected(available.error());
    auto pending = amounts(member(*parsed, "pending"));
    if (!pending) return std::unexpected(pending.error());
    result["available"] = std::move(*available);
    result["livemode"] = live->get<bool>();
    result["pending"] = std::move(*pending);
  }
  // Searching the serialised text covers all members at once. An empty value is exempt, since find
  // would report it at position 0 of any text.
  std::string text = jsonio::compact(result);
  // The value must never come back, whole, inside a result.
  if (!value.empty() && text.find(value) != std::string::npos) return std::unexpected(kInvalid);
  return text;
}

std::expected<std::string, std::string> execute_at(Operation operation, std::string_view value,
                                                   const std::string& address) {
  // Decided before the bearer text is built, so the value is never placed in a request for a plain
  // http address.
  if (!address.starts_with("https://")) return std::unexpected(std::string("upstream_unavailable"));
  http::Request req;
  req.method = "GET";
  req.url = address;
  std::string bearer = "Bearer " + std::string(value);
  if (operation == Operation::github_user) {
    req.headers = {{"Accept", "application/vnd.github+json"},
                   {"X-GitHub-Api-Version", "2026-03-10"},
                   {"User-Agent", "Quillmore-Secret-Broker"},
                   {"Authorization", bearer}};
  } else {
    req.headers = {{"Authorization", bearer}};
  }
  req.timeout = std::chrono::seconds(10);
  req.max_body = 8192;
  req.cut_long_body = true;
  auto answer = http::send(req);
  // The header copies hold the value: wipe them before they are released.
  for (auto& [k, v] : req.headers)
    for (auto& ch : v) *const_cast<volatile char*>(&ch) = 0;
  for (auto& ch : bearer) *const_cast<volatile char*>(&ch) = 0;
  // The first return after the send stands below the wipe, so a failed send passes through it too.
  if (!answer) return std::unexpected(std::string("upstream_unavailable"));
  if (answer->status != 200) return std::unexpected(std::string("upstream_rejected"));
  return build(operation, answer->body, value);
}

// Every operation other than github_user takes the Stripe address here, bare headers in execute_at
// and the balance branch in build: a new operation needs its own case in all three.
std::expected<std::string, std::string> execute(Operation operation, std::string_view value) {
  return execute_at(operation, value,
                    operation == Operation::github_user ? "https://api.github.com/user"
                                                        : "https://api.stripe.com/v1/balance");
}

}  // namespace secrets::provider
