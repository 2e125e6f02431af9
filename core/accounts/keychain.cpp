/*
 * Stores JSON logins as Keychain items and reads them back, turning platform failures into
 * sentences for the user. The upper half works on items by service and account; its write calls
 * read to confirm what it stored. The lower half builds a saved login's names, the service from
 * the data folder and the account from provider and alias, and hands them to the upper half. The
 * environment is looked up on each call, so pointing VOSSALINE_HOME at another folder between a
 * save and a read looks under another service.
 */
#include "core/accounts/keychain.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "core/codec.h"
#include "core/jsonio.h"
#include "core/platform/keychain.h"

namespace accounts::keychain {

namespace {

namespace store = platform::keychain;

// The lead byte gives the length n and the value is rebuilt from the low bits; then overlong
// forms, surrogates and values over 0x10FFFF are refused. C3 A9 has n = 2 and gives E9, which
// passes; C0 80 gives 0, below the least two-byte value 80, so it fails.
bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    std::size_t n = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
    // n is 0 for a stray continuation byte; the second test stops a sequence cut off by the end of
    // the text before the loop reads past it.
    if (n == 0 || i + n > s.size()) return false;
    // The mask keeps the lead byte's value bits: 1F for n = 2, 0F for 3, 07 for 4.
    char32_t cp = n == 1 ? b : b & (0x7F >> n);
    for (std::size_t k = 1; k < n; ++k) {
      auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    static constexpr char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < least[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n;
  }
  return true;
}

// Unavailable and locked read the same for each operation, while a general failure takes the
// caller's own sentence. Locked also carries its own kind, so callers can tell it apart.
Error sentence(store::Failure failure, const char* otherwise) {
  switch (failure) {
    case store::Failure::unavailable: return err("Keychain unavailable");
    case store::Failure::locked: return err("Keychain is locked", Error::Kind::keychain_locked);
    case store::Failure::failed: break;
  }
  return err(otherwise);
}

}  // namespace

std::expected<std::optional<std::string>, std::string> keychain() {
  const char* value = std::getenv("VOSSALINE_KEYCHAIN");
  if (value == nullptr || *value == '\0' || !valid_utf8(value)) return std::nullopt;
  std::string_view path(value);
  if (path.find_first_of("\"\\\n") != std::string_view::npos)
    return std::unexpected("Unsupported VOSSALINE_KEYCHAIN path");
  return std::string(path);
}

bool safe(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == ' ' || c == '.' || c == '_' || c == ':' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::expected<std::optional<std::string>, Error> read(std::string_view service,
                                                      std::string_view account) {
  auto path = keychain();
  if (!path) return std::unexpected(err(path.error()));
  auto payload = store::read({service, account, *path});
  if (!payload) return std::unexpected(sentence(payload.error(), "Keychain read failed"));
  // max_read is twice max_payload, so the read-back in write doesn't fail on size for an item it
  // has just stored.
  if (*payload && (*payload)->size() > max_read) return std::unexpected(err("Keychain read failed"));
  return std::move(*payload);
}

std::expected<std::optional<nlohmann::ordered_json>, Error> read_json(
    std::string_view service, std::string_view account) {
  auto payload = read(service, account);
  if (!payload) return std::unexpected(payload.error());
  if (!*payload) return std::nullopt;
  auto value = jsonio::parse(**payload);
  if (!value) return std::unexpected(err("Keychain item is unreadable"));
  return std::move(*value);
}

std::expected<void, Error> write(std::string_view service, std::string_view account,
                                 std::string_view payload) {
  // Names and size are checked before the Keychain is touched, so a write refused here leaves an
  // existing item as it was.
  if (!safe(service) || !safe(account)) return std::unexpected(err("Unsupported Keychain item name"));
  if (payload.size() > max_payload) return std::unexpected(err("Keychain payload too large"));
  auto path = keychain();
  if (!path) return std::unexpected(err(path.error()));
  if (auto written = store::write({service, account, *path}, payload); !written)
    return std::unexpected(sentence(written.error(), "Keychain write failed"));
  // A write counts only once the item reads back exactly as written.
  auto back = read(service, account);
  if (!back) return std::unexpected(back.error());
  if (!*back || **back != payload) return std::unexpected(err("Keychain write failed"));
  return {};
}

std::expected<void, Error> write_json(std::string_view service, std::string_view account,
                                      const nlohmann::ordered_json& value) {
  std::string text;
  // A JSON library exception raised while building the text becomes an ordinary error, and nothing
  // is written.
  try {
    text = jsonio::compact(value);
  } catch (const nlohmann::json::exception&) {
    return std::unexpected(err("Keychain write failed"));
  }
  return write(service, account, text);
}

std::expected<void, Error> remove(std::string_view service, std::string_view account) {
  auto path = keychain();
  if (!path) return std::unexpected(err(path.error()));
  if (auto removed = store::remove({service, account, *path}); !removed)
    return std::unexpected(sentence(removed.error(), "Keychain delete failed"));
  return {};
}

}  // namespace accounts::keychain

namespace accounts {

namespace {

bool home_override() {
  const char* home = std::getenv("VOSSALINE_HOME");
  return home != nullptr && *home != '\0';
}

}  // namespace

std::expected<std::string, Error> service() {
  const char* home = std::getenv("VOSSALINE_HOME");
  if (home == nullptr || *home == '\0') return "Vossaline";
  std::filesystem::path folder(home);
  std::error_code ec;
  // canonical resolves symlinks and dots, so two spellings of one folder give one service. It
  // fails when the folder doesn't exist; an absolute path is then used as given.
  std::filesystem::path resolved = std::filesystem::canonical(folder, ec);
  if (ec) {
    if (folder.is_absolute()) {
      resolved = folder;
    } else {
      std::filesystem::path cwd = std::filesystem::current_path(ec);
      if (ec) return std::unexpected(err("Quillmore data dir unavailable"));
      resolved = cwd / folder;
    }
  }
  // Hex keeps the name within the characters safe() allows, which a raw path with slashes would
  // not pass. The folder /a/b gives "Vossaline 2f612f62".
  return "Vossaline " + codec::hex(resolved.native());
}

std::string secret_account(Agent provider, std::string_view alias) {
  return std::string(to_string(provider)) + ":" + std::string(alias);
}

std::expected<nlohmann::ordered_json, Error> secret(Agent provider, std::string_view alias) {
  auto name = service();
  if (!name) return std::unexpected(name.error());
  auto value = keychain::read_json(*name, secret_account(provider, alias));
  if (!value) return std::unexpected(value.error());
  // A missing item turns from read_json's nullopt into an error of kind not_saved, so callers can
  // tell it from a failing Keychain. The hint needs VOSSALINE_HOME, since the service name then
  // depends on that folder.
  if (!*value) {
    std::string hint = home_override() ? "; remove this alias with --force and re-add its live "
                                         "login if it was saved under an older override"
                                       : "";
    return std::unexpected(err("Saved " + std::string(to_string(provider)) + " login " + std::string(alias) +
                                   " is missing from the Keychain" + hint,
                               Error::Kind::not_saved));
  }
  return std::move(**value);
}

std::expected<void, Error> save_secret(Agent provider, std::string_view alias,
                                       const nlohmann::ordered_json& value) {
  auto name = service();
  if (!name) return std::unexpected(name.error());
  if (auto written = keychain::write_json(*name, secret_account(provider, alias), value); !written)
    return std::unexpected(written.error());
  return {};
}

std::expected<void, Error> delete_secret(Agent provider, std::string_view alias) {
  auto name = service();
  if (!name) return std::unexpected(name.error());
  if (auto removed = keychain::remove(*name, secret_account(provider, alias)); !removed)
    return std::unexpected(removed.error());
  return {};
}

}  // namespace accounts
