// The assistant's model providers: their fixed paths and authentication, the saved API keys
// (Keychain items of the service "Vossaline Assistant", account the provider id), the one-shot
// authenticated GET, the message for a provider's failure status, and the model catalogue.
// A key never appears in a message: a provider's detail that repeats it shows "…" instead.
// Failures carry their kind: a bad provider or key text is invalid_input, a keyring that cannot
// be used storage_unavailable, no saved key not_found, and the provider's service unreachable,
// refusing or unreadable upstream_unavailable, upstream_rejected or upstream_invalid.
#pragma once
#include <array>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/fault.h"
#include "core/http/client.h"
#include "core/jsonio_fwd.h"

namespace assistant {

enum class Vendor { anthropic, openai, openrouter };

inline constexpr std::array<Vendor, 3> VENDORS = {Vendor::anthropic, Vendor::openai, Vendor::openrouter};
inline constexpr std::string_view KEY_SERVICE = "Vossaline Assistant";

// "anthropic", "openai", "openrouter" exactly; else "Unknown assistant provider".
std::expected<Vendor, fault::Error> parse_vendor(std::string_view id);
std::string_view id(Vendor p);
std::string_view display_name(Vendor p);
std::string_view key_check_path(Vendor p);
std::string_view models_path(Vendor p);
std::string_view chat_path(Vendor p);
std::vector<std::pair<std::string, std::string>> auth_headers(Vendor p, const std::string& key);

// The provider's API origin, overridable for tests by QUILLMORE_ASSISTANT_<ID>_URL (https on a
// loopback host only).
std::expected<std::string, fault::Error> origin(Vendor p);

struct KeyInfo {
  Vendor provider;
  std::string last4;  // the key's last four characters, or the whole key when shorter
};

// The saved key as stored; none without one. "Assistant key is unreadable" for non-UTF-8 bytes.
std::expected<std::optional<std::string>, fault::Error> key(Vendor p);
// Hints of every saved key in provider order; the first failure fails the whole list.
std::expected<std::vector<KeyInfo>, fault::Error> keys();
// Trims, checks the form ("That doesn't look like an API key"), proves the key against the
// provider, then stores it; a refused key leaves an earlier one in place.
std::expected<void, fault::Error> set_key(Vendor p, std::string_view key_text);
// Deletes the provider's key; none saved is fine.
std::expected<void, fault::Error> remove_key(Vendor p);

// GET origin + path with the provider's authentication, bounded to 20 s; the body at most 16 MiB
// and JSON. "<Name> is unreachable", "<Name> sent an unreadable reply", or `check_status`'s text.
std::expected<jsonio::Json, fault::Error> get_json(const std::string& origin, Vendor p, std::string_view path,
                                                   const std::string& key);

// None for a 2xx status; otherwise "<Name> didn’t accept this key. Check it and paste again."
// for 401/403, else "<Name> error <status>" with ": <detail>" from the body's error.message
// (the key masked with "…", at most 300 characters).
std::optional<std::string> check_status(Vendor p, long status, std::string_view body, const std::string& key);

// `text` with every occurrence of `key` replaced by "…"; an empty key changes nothing.
std::string mask_key(std::string_view text, const std::string& key);

struct Model {
  std::string id, name;
  std::optional<std::pair<double, double>> price;  // per million input and output tokens
};

// The provider's catalogue with the saved key ("No <Name> key saved" without one).
std::expected<std::vector<Model>, fault::Error> models(Vendor p);
// The catalogue's models from a parsed reply; none when "data" is not an array.
std::optional<std::vector<Model>> parse_models(const jsonio::Json& reply);
// A price text: a floating-point number (infinity and NaN words included) that is zero or more.
std::optional<double> parse_price(std::string_view text);

std::string to_json(const std::vector<KeyInfo>& keys);
std::string to_json(const std::vector<Model>& models);

}  // namespace assistant
