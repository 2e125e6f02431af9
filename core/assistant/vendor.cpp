/*
 * Backs the assistant's dealings with its model providers: a fixed table gives each one's
 * addresses and paths, and the keychain holds its key. Requests share one path: `origin` picks the
 * base address, `get_json` sends the authenticated GET, and `check_status` turns a refusal into a
 * message with the key masked. `set_key` takes that path to prove a key before storing it, and
 * `models` takes it to fetch the catalogue. Failures travel back as `fault::Error` values, and the
 * keychain is read afresh on each call, so no key is cached here.
 */
#include "core/assistant/vendor.h"

#include <charconv>
#include <cmath>

#include "core/accounts/keychain.h"
#include "core/jsonio.h"
#include "core/machine/utf8.h"
#include "core/text.h"

namespace assistant {
namespace {

struct Row {
  std::string_view id, name, origin, env, check, models, chat;
};

// The enum value is the index, so the rows must stand in the order of `Vendor`: anthropic 0,
// openai 1, openrouter 2. A new provider needs its row at the matching place as well as an entry
// in `VENDORS`.
const Row& row(Vendor p) {
  static const Row rows[] = {
      {"anthropic", "Anthropic", "https://api.anthropic.com", "QUILLMORE_ASSISTANT_ANTHROPIC_URL", "/v1/models?limit=1",
       "/v1/models?limit=1000", "/v1/messages"},
      {"openai", "OpenAI", "https://api.openai.com", "QUILLMORE_ASSISTANT_OPENAI_URL", "/v1/models", "/v1/models",
       "/v1/chat/completions"},
      {"openrouter", "OpenRouter", "https://openrouter.ai", "QUILLMORE_ASSISTANT_OPENROUTER_URL", "/api/v1/key",
       "/api/v1/models", "/api/v1/chat/completions"},
  };
  return rows[static_cast<int>(p)];
}

using fault::Kind;

// Stands for every failure of `http::send` in `get_json`; the client's own reason is dropped.
fault::Error unreachable(Vendor p) {
  return fault::Error(std::string(display_name(p)) + " is unreachable", Kind::upstream_unavailable);
}
// Used for a body that is not JSON and also for JSON in which `parse_models` finds no "data"
// array.
fault::Error unreadable(Vendor p) {
  return fault::Error(std::string(display_name(p)) + " sent an unreadable reply", Kind::upstream_invalid);
}
// A keyring failure: the keyring's own sentence, as secret storage that cannot be used.
fault::Error keyring(const accounts::Error& e) { return fault::Error(e.message(), Kind::storage_unavailable); }

}  // namespace

std::expected<Vendor, fault::Error> parse_vendor(std::string_view text) {
  for (auto p : VENDORS)
    if (row(p).id == text) return p;
  return fault::fail(Kind::invalid_input, "Unknown assistant provider");
}

std::string_view id(Vendor p) { return row(p).id; }
std::string_view display_name(Vendor p) { return row(p).name; }
std::string_view key_check_path(Vendor p) { return row(p).check; }
std::string_view models_path(Vendor p) { return row(p).models; }
std::string_view chat_path(Vendor p) { return row(p).chat; }

std::vector<std::pair<std::string, std::string>> auth_headers(Vendor p, const std::string& key) {
  if (p == Vendor::anthropic) return {{"x-api-key", key}, {"anthropic-version", "2023-06-01"}};
  return {{"Authorization", "Bearer " + key}};
}

std::expected<std::string, fault::Error> origin(Vendor p) {
  // `http::base_url` takes a C string, so the view is copied into a terminated one first.
  std::string env(row(p).env);
  auto base = http::base_url(env.c_str(), row(p).origin);
  if (!base) return fault::fail(Kind::invalid_input, base.error());
  return std::move(*base);
}

// The result has two layers: an error when the keyring fails or the bytes are not UTF-8, and an
// empty optional when nothing is saved. Callers must test the outer layer before the inner one.
std::expected<std::optional<std::string>, fault::Error> key(Vendor p) {
  auto stored = accounts::keychain::read(KEY_SERVICE, id(p));
  if (!stored) return std::unexpected(keyring(stored.error()));
  if (*stored && !text::valid_utf8(**stored)) return fault::fail(Kind::invalid_reply, "Assistant key is unreadable");
  return std::move(*stored);
}

std::expected<std::vector<KeyInfo>, fault::Error> keys() {
  std::vector<KeyInfo> out;
  for (auto p : VENDORS) {
    auto k = key(p);
    if (!k) return std::unexpected(k.error());
    if (!*k) continue;
    auto cps = machine::utf8::decode(**k).value_or(std::vector<char32_t>{});
    std::string last4;
    // Counts code points, not bytes, so a multi-byte character is never split. With 10 characters
    // the loop starts at 6 and copies 6 to 9; with 3 it starts at 0 and copies them all.
    for (std::size_t i = cps.size() > 4 ? cps.size() - 4 : 0; i < cps.size(); ++i) text::append_utf8(last4, cps[i]);
    out.push_back({p, std::move(last4)});
  }
  return out;
}

std::expected<void, fault::Error> set_key(Vendor p, std::string_view key_text) {
  std::string trimmed(machine::utf8::trim(key_text));
  // The length counts bytes after trimming. The loop below admits only visible ASCII, so no space
  // or line break inside the key can reach a request header.
  bool shaped = trimmed.size() >= 8 && trimmed.size() <= 512;
  for (unsigned char c : trimmed) shaped = shaped && c >= 0x21 && c <= 0x7E;
  if (!shaped) return fault::fail(Kind::invalid_input, "That doesn't look like an API key");
  auto base = origin(p);
  if (!base) return std::unexpected(base.error());
  // The check request runs before the keychain write; any failure returns here and leaves the
  // stored key untouched.
  auto proved = get_json(*base, p, key_check_path(p), trimmed);
  if (!proved) return std::unexpected(proved.error());
  if (auto written = accounts::keychain::write(KEY_SERVICE, id(p), trimmed); !written)
    return std::unexpected(keyring(written.error()));
  return {};
}

std::expected<void, fault::Error> remove_key(Vendor p) {
  if (auto removed = accounts::keychain::remove(KEY_SERVICE, id(p)); !removed)
    return std::unexpected(keyring(removed.error()));
  return {};
}

std::expected<jsonio::Json, fault::Error> get_json(const std::string& base, Vendor p, std::string_view path,
                                                   const std::string& key) {
  http::Request request;
  request.url = base + std::string(path);
  request.headers = auth_headers(p, key);
  request.timeout = std::chrono::seconds(20);
  request.max_body = 16u << 20;
  auto response = http::send(request);
  if (!response) return std::unexpected(unreachable(p));
  // The status is judged before the body is parsed, so an HTML error page gives the status message
  // instead of "unreadable reply".
  if (auto failed = check_status(p, response->status, response->body, key))
    return fault::fail(Kind::upstream_rejected, std::move(*failed));
  auto value = jsonio::parse(response->body);
  if (!value) return std::unexpected(unreadable(p));
  return std::move(*value);
}

std::optional<std::string> check_status(Vendor p, long status, std::string_view body, const std::string& key) {
  if (status >= 200 && status <= 299) return std::nullopt;
  std::string name(display_name(p));
  if (status == 401 || status == 403) return name + " didn\u2019t accept this key. Check it and paste again.";
  std::string detail;
  // A failure body over 64 KiB is not parsed; the message then carries the status alone, as it
  // does when /error/message is absent or not a string.
  if (body.size() <= 65536) {
    auto parsed = jsonio::parse(body);
    if (parsed) {
      auto ptr = jsonio::Json::json_pointer("/error/message");
      if (parsed->contains(ptr) && parsed->at(ptr).is_string()) detail = parsed->at(ptr).get<std::string>();
    }
  }
  // Masking must come before the cut to 300 characters. Cut first, a key starting at character 290
  // would leave its first ten characters, which no longer match the whole key and would be shown.
  detail = machine::utf8::first_chars(text::lossy_utf8(mask_key(detail, key)), 300);
  std::string message = name + " error " + std::to_string(status);
  if (!detail.empty()) message += ": " + detail;
  return message;
}

std::string mask_key(std::string_view text, const std::string& key) {
  std::string out(text);
  // An empty key would match at every position and the loop would not end properly. The mask is
  // three bytes in UTF-8, so the search resumes at `at + 3`, just past it.
  if (!key.empty())
    for (auto at = out.find(key); at != std::string::npos; at = out.find(key, at + 3))
      out.replace(at, key.size(), "\u2026");
  return out;
}

std::optional<double> parse_price(std::string_view text) {
  // `std::from_chars` takes no leading plus, so one is removed here; a second one is refused.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole text must be consumed: "1.5x" stops at the x and is refused, and "1e999" is refused
  // as out of range.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (std::isnan(v) || v < 0) return std::nullopt;
  return v;
}

std::optional<std::vector<Model>> parse_models(const jsonio::Json& reply) {
  if (!reply.is_object() || !reply.contains("data") || !reply["data"].is_array()) return std::nullopt;
  std::vector<Model> out;
  for (const auto& e : reply["data"]) {
    // An entry without a text id is skipped, so one malformed entry does not lose the rest of the
    // list.
    if (!e.is_object() || !e.contains("id") || !e["id"].is_string()) continue;
    Model m;
    m.id = e["id"].get<std::string>();
    if (e.contains("display_name") && e["display_name"].is_string())
      m.name = e["display_name"].get<std::string>();
    else if (e.contains("name") && e["name"].is_string())
      m.name = e["name"].get<std::string>();
    else
      m.name = m.id;
    if (e.contains("pricing") && e["pricing"].is_object()) {
      const auto& pr = e["pricing"];
      auto price = [&](const char* k) -> std::optional<double> {
        if (!pr.contains(k) || !pr[k].is_string()) return std::nullopt;
        return parse_price(pr[k].get<std::string>());
      };
      auto in = price("prompt"), out_p = price("completion");
      // Prices arrive per token and are kept per million: "0.000003" becomes about 3. Unless both
      // texts parse, the model has no price at all.
      if (in && out_p) m.price = std::pair{*in * 1000000.0, *out_p * 1000000.0};
    }
    out.push_back(std::move(m));
  }
  return out;
}

std::expected<std::vector<Model>, fault::Error> models(Vendor p) {
  auto k = key(p);
  if (!k) return std::unexpected(k.error());
  // Without a saved key this ends before an address is chosen or a request sent.
  if (!*k) return fault::fail(Kind::not_found, "No " + std::string(display_name(p)) + " key saved");
  auto base = origin(p);
  if (!base) return std::unexpected(base.error());
  auto reply = get_json(*base, p, models_path(p), **k);
  if (!reply) return std::unexpected(reply.error());
  auto list = parse_models(*reply);
  if (!list) return std::unexpected(unreadable(p));
  return std::move(*list);
}

std::string to_json(const std::vector<KeyInfo>& list) {
  jsonio::Json out = jsonio::Json::array();
  for (const auto& k : list) {
    jsonio::Json row = jsonio::Json::object();
    row["provider"] = std::string(id(k.provider));
    row["last4"] = k.last4;
    out.push_back(std::move(row));
  }
  return jsonio::compact(out);
}

std::string to_json(const std::vector<Model>& list) {
  jsonio::Json out = jsonio::Json::array();
  // JSON has no infinity, which `parse_price` lets through, so such a price is written as null.
  auto number = [](double v) { return std::isfinite(v) ? jsonio::Json(v) : jsonio::Json(nullptr); };
  for (const auto& m : list) {
    jsonio::Json row = jsonio::Json::object();
    row["id"] = m.id;
    row["name"] = m.name;
    // "price" is left out when unknown, which differs from a null inside the pair.
    if (m.price) row["price"] = jsonio::Json::array({number(m.price->first), number(m.price->second)});
    out.push_back(std::move(row));
  }
  return jsonio::compact(out);
}

}  // namespace assistant
