#include "core/accounts/cursor.h"

#include <fmt/format.h>

#include "core/accounts/keychain.h"
#include "core/jsonio.h"
#include "core/text.h"

namespace accounts::cursor {

namespace {

constexpr std::string_view ACCESS_SERVICE = "cursor-access-token";
constexpr std::string_view REFRESH_SERVICE = "cursor-refresh-token";
constexpr std::string_view ACCOUNT = "cursor-user";

std::expected<std::string, Error> read_token(std::string_view service) {
  auto item = keychain::read(service, ACCOUNT);
  if (!item) return std::unexpected(item.error());
  if (!*item) return std::unexpected(err("Cursor login unavailable; run cursor-agent login"));
  if (!text::valid_utf8(**item)) return std::unexpected(err("Cursor login unreadable"));
  return std::move(**item);
}

std::optional<std::string> non_empty_text(const jsonio::Json& value, const char* key) {
  if (!value.is_object()) return std::nullopt;
  auto it = value.find(key);
  if (it == value.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
  return it->get<std::string>();
}

int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+' || c == '-') return 62;
  if (c == '/' || c == '_') return 63;
  return -1;
}

}  // namespace

std::expected<jsonio::Json, Error> read_live() {
  auto access = read_token(ACCESS_SERVICE);
  if (!access) return std::unexpected(access.error());
  auto refresh = read_token(REFRESH_SERVICE);
  if (!refresh) return std::unexpected(refresh.error());
  jsonio::Json out = jsonio::Json::object();
  out["access"] = std::move(*access);
  out["refresh"] = std::move(*refresh);
  return out;
}

namespace {

// One of the two items as a write found it and what the write put there.
struct Token {
  std::string_view service, name;
  std::optional<std::string> before;
  std::string after;
};

// What putting one item back found: the previous token is there again, it could not be put
// back, or another program wrote the item meanwhile (left as it is).
enum class Undo { restored, failed, changed };

Undo put_back(const Token& token, std::optional<Error>* why) {
  auto now = keychain::read(token.service, ACCOUNT);
  if (!now) {
    *why = now.error();
    return Undo::failed;
  }
  if (*now == token.before) return Undo::restored;
  if (*now != token.after) return Undo::changed;
  auto undone =
      token.before ? keychain::write(token.service, ACCOUNT, *token.before) : keychain::remove(token.service, ACCOUNT);
  if (undone) return Undo::restored;
  *why = undone.error();
  return Undo::failed;
}

}  // namespace

std::expected<void, Error> write_live(const jsonio::Json& value) {
  auto replaced = replace_live(value);
  if (!replaced) return std::unexpected(replaced.error());
  return {};
}

std::expected<std::optional<jsonio::Json>, Error> replace_live(const jsonio::Json& value) {
  auto access = non_empty_text(value, "access");
  auto refresh = non_empty_text(value, "refresh");
  if (!access || !refresh) return std::unexpected(err("Saved Cursor login is incomplete"));

  // Both previous tokens are read before anything is written, so that a failed write can put
  // every item it touched back.
  Token tokens[] = {{ACCESS_SERVICE, "access", std::nullopt, std::move(*access)},
                    {REFRESH_SERVICE, "refresh", std::nullopt, std::move(*refresh)}};
  for (Token& token : tokens) {
    auto before = keychain::read(token.service, ACCOUNT);
    if (!before) return std::unexpected(before.error());
    token.before = std::move(*before);
  }
  std::optional<jsonio::Json> previous;
  if (tokens[0].before && tokens[1].before && text::valid_utf8(*tokens[0].before) &&
      text::valid_utf8(*tokens[1].before))
    previous = jsonio::Json{{"access", *tokens[0].before}, {"refresh", *tokens[1].before}};

  for (std::size_t i = 0; i < std::size(tokens); ++i) {
    auto written = keychain::write(tokens[i].service, ACCOUNT, tokens[i].after);
    if (written) continue;
    // A failed write may still have stored its token, so the item that failed is put back as well
    // as those before it, the last written first.
    for (std::size_t k = i + 1; k-- > 0;) {
      std::optional<Error> why;
      Undo undo = put_back(tokens[k], &why);
      if (undo == Undo::restored) continue;
      // Stop at the first item that is not as it was: restoring the ones before it would pair
      // them with a token of another login.
      if (undo == Undo::changed)
        return std::unexpected(
            err("Account switch incomplete: live login changed; rotated credentials were left untouched"));
      return std::unexpected(err(fmt::format("Cursor login may be left half written: its {} token could not be written "
                                             "({}) and the previous login could not be put back ({}); "
                                             "switch again to put it back",
                                             tokens[i].name, written.error().message(), why->message()),
                                 written.error().kind()));
    }
    return std::unexpected(written.error());
  }
  return previous;
}

std::optional<std::string> identity(const jsonio::Json& value) {
  if (!value.is_object()) return std::nullopt;
  auto access = value.find("access");
  if (access == value.end() || !access->is_string()) return std::nullopt;
  std::string token = *access;
  if (auto inner = jsonio::parse(token); inner) {
    if (inner->is_object()) {
      auto it = inner->find("accessToken");
      if (it == inner->end() || !it->is_string()) return std::nullopt;
      token = *it;
    }
  }
  auto dot = token.find('.');
  if (dot == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(token).substr(dot + 1);
  auto bytes = base64url(rest.substr(0, rest.find('.')));
  if (!bytes) return std::nullopt;
  auto claims = jsonio::parse(*bytes);
  if (!claims || !claims->is_object()) return std::nullopt;
  return non_empty_text(*claims, "sub");
}

std::optional<std::string> base64url(std::string_view text) {
  std::string out;
  uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    if (c == '=') break;
    int v = sextet(c);
    if (v < 0) return std::nullopt;
    bits = (bits << 6) | static_cast<uint32_t>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xFF);
    }
  }
  return out;
}

}  // namespace accounts::cursor
