// Which of the shell's own operations ("plugin:<module>|<operation>") each window may call. The
// three windows "main", "tray" and "island" hold the same 116 operations, granted only to pages
// the application serves itself; the application's own commands are not governed.
#pragma once
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct CommandGrant {
  bool local = true;
  std::string capability = "default";
  std::string permission;  // "allow-" + operation with '-' for '_'
  std::vector<std::string> windows{"island", "main", "tray"};
  std::vector<std::string> webviews;
};

class PermissionAuthority {
 public:
  PermissionAuthority();

  // The grants that admit the call, or none.
  std::optional<std::vector<CommandGrant>> lookup(std::string_view key, std::string_view window,
                                                  std::string_view webview, bool local_origin) const;
  bool governs_application_commands() const { return false; }

  // The check made on every call: none when it may go on, else the refusal text.
  std::optional<std::string> check(std::string_view name, std::string_view window, std::string_view webview,
                                   bool local_origin, std::string_view url) const;

  // The 116 granted keys, sorted.
  std::vector<std::string> allowed_keys() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::vector<CommandGrant>, std::less<>> allowed_;
};
