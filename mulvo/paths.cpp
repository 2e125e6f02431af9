/*
 * Derives where a session's sockets and state live from two homes, each of which an environment
 * variable can override. Nothing is created or checked here, and session names become path
 * components as they are, so they must be validated beforehand. No name and "default" give the
 * same paths.
 */
#include <cstdlib>

#include "core/codec.h"
#include "core/mulvo/discovery.h"
#include "mulvo/protocol.h"

namespace mulvo::program {

namespace fs = std::filesystem;

namespace {

fs::path home_from(const char* variable, const fs::path& fallback) {
  const char* value = std::getenv(variable);
  // An empty variable counts as unset; an empty path would make everything built on it relative to
  // the current folder.
  return value != nullptr && *value != '\0' ? fs::path(value) : fallback;
}

bool is_default(const std::optional<std::string>& session) {
  return !session || *session == "default";
}

}  // namespace

fs::path config_for() { return home_from("QUILLMORE_MULVO_CONFIG_HOME", mulvo::config_home()); }

fs::path socket_for(const std::optional<std::string>& session) {
  fs::path base = config_for() / "mulvo";
  if (is_default(session)) return base / "mulvo.sock";
  return base / "sessions" / *session / "mulvo.sock";
}

fs::path state_for(const std::optional<std::string>& session) {
  fs::path base = home_from("QUILLMORE_MULVO_STATE_HOME", mulvo::state_home()) / "mulvo";
  return base / "sessions" / (is_default(session) ? std::string("default") : *session);
}

fs::path tmux_socket_for(const std::optional<std::string>& session) {
  std::string name = is_default(session) ? std::string("default") : *session;
  std::string file = codec::hex(codec::sha256(name).substr(0, 8));
  return home_from("QUILLMORE_MULVO_STATE_HOME", mulvo::state_home()) / "mulvo" / "tmux" / file;
}

}  // namespace mulvo::program
