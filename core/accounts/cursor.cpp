#include "core/accounts/cursor.h"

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

std::expected<void, Error> write_live(const jsonio::Json& value) {
  auto access = non_empty_text(value, "access");
  auto refresh = non_empty_text(value, "refresh");
  if (!access || !refresh) return std::unexpected(err("Saved Cursor login is incomplete"));

  // The access item is written first; remember what it held so that a failed refresh write can
  // put it back instead of leaving a new access token beside the old refresh token.
  auto previous = keychain::read(ACCESS_SERVICE, ACCOUNT);
  if (!previous) return std::unexpected(previous.error());
  if (auto written = keychain::write(ACCESS_SERVICE, ACCOUNT, *access); !written)
    return std::unexpected(written.error());
  auto written = keychain::write(REFRESH_SERVICE, ACCOUNT, *refresh);
  if (written) return {};
  if (*previous)
    (void)keychain::write(ACCESS_SERVICE, ACCOUNT, **previous);
  else
    (void)keychain::remove(ACCESS_SERVICE, ACCOUNT);
  return std::unexpected(written.error());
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
