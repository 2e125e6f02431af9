#include "core/accounts/codex.h"

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "core/accounts/files.h"
#include "core/fsutil/dirs.h"
#include "core/fsutil/read.h"
#include "core/accounts/tools.h"
#include "core/fsutil/atomic.h"
#include "core/jsonio.h"
#include "core/paths.h"

namespace accounts::codex {

std::filesystem::path live_path() { return paths::home() / ".codex/auth.json"; }

std::expected<jsonio::Json, Error> read_live() {
  auto bytes = files::read(live_path());
  if (!bytes && fsutil::refused(bytes.error()))
    return std::unexpected(err("Codex login unavailable: " + fsutil::describe(live_path(), bytes.error())));
  if (!bytes) return std::unexpected(err("Codex login unavailable"));
  auto value = jsonio::parse(*bytes);
  if (!value) return std::unexpected(err("Codex login unreadable"));
  return std::move(*value);
}

std::expected<void, Error> write_live(const jsonio::Json& value) {
  auto replaced = replace_live(value);
  if (!replaced) return std::unexpected(replaced.error());
  return {};
}

std::expected<std::optional<jsonio::Json>, Error> replace_live(const jsonio::Json& value) {
  std::string bytes = jsonio::compact(value) + "\n";
  auto path = live_path();
  // Codex keeps its folder private; one made here is too.
  if (path.has_parent_path() && !fsutil::create_private_dirs(path.parent_path()))
    return std::unexpected(err("Codex login write failed"));
  // A login file kept elsewhere behind a symbolic link (in a dotfiles folder, say) is replaced
  // where it lives: replacing the link itself would leave the file it names on the old login.
  std::error_code ec;
  if (std::filesystem::is_symlink(path, ec)) {
    if (auto target = std::filesystem::canonical(path, ec); !ec) path = std::move(target);
  }
  // A file that is not JSON is one Codex is rewriting in place this moment: it is left to Codex.
  auto replaced = fsutil::atomic_exchange(path, bytes, 0600, files::STATE_CAP,
                                          [](std::string_view old) { return jsonio::parse(old).has_value(); });
  if (!replaced && replaced.error() == std::errc::device_or_resource_busy)
    return std::unexpected(err("The live Codex login changed during the switch; retry"));
  if (!replaced) return std::unexpected(err("Codex login write failed"));
  if (!*replaced) return std::nullopt;
  auto old = jsonio::parse(**replaced);
  if (!old) return std::nullopt;
  return std::move(*old);
}

std::expected<std::string, Error> account_id(const jsonio::Json& value) {
  auto fail = [] { return std::unexpected(err("Codex ChatGPT login unavailable")); };
  if (!value.is_object()) return fail();
  auto mode = value.find("auth_mode");
  if (mode == value.end() || !mode->is_string() || *mode != "chatgpt") return fail();
  auto tokens = value.find("tokens");
  if (tokens == value.end() || !tokens->is_object()) return fail();
  for (const char* key : {"account_id", "id_token", "access_token", "refresh_token"}) {
    auto it = tokens->find(key);
    if (it == tokens->end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return fail();
  }
  return tokens->at("account_id").get<std::string>();
}

std::expected<void, Error> restart_daemon() {
  const char* skip = std::getenv("VOSSALINE_NO_DAEMON_RESTART");
  if (skip != nullptr && std::string_view(skip) == "1") return {};
  auto status = tools::run_quiet("codex", {"app-server", "daemon", "restart"}, {}, std::chrono::seconds(60));
  if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0)
    return std::unexpected(err("login switched, but daemon restart failed"));
  return {};
}

}  // namespace accounts::codex
