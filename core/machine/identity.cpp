#include "machine/identity.h"

#include <cctype>
#include <cstdlib>
#include <mutex>

#include "machine/child_io.h"
#include "machine/identity_json.h"
#include "machine/json_read.h"
#include "machine/utf8.h"
#include "platform/systool.h"

namespace machine {

using jsonio::Json;
namespace jr = json_read;

namespace {

std::optional<std::string> ssh_dir_override() {
  const char* dir = std::getenv("VOSSALINE_SSH_DIR");
  if (dir == nullptr || *dir == '\0') return std::nullopt;
  return std::string(dir);
}

std::optional<std::string> second_word(std::string_view text) {
  std::size_t i = 0;
  for (int word = 0; word < 2; ++word) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    std::size_t start = i;
    while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    if (i == start) return std::nullopt;
    if (word == 1) return std::string(text.substr(start, i - start));
  }
  return std::nullopt;
}

}  // namespace

std::filesystem::path host_key_dir() {
  if (auto dir = ssh_dir_override()) return *dir;
  return "/etc/ssh";
}

std::optional<std::string> read_id(const std::filesystem::path& folder) {
  for (const char* type : {"ed25519", "ecdsa", "rsa"}) {
    std::filesystem::path key = folder / (std::string("ssh_host_") + type + "_key.pub");
    auto ran = child_io::run(process::Command("ssh-keygen", {"-E", "sha256", "-lf", key.string()}), std::nullopt,
                             child_io::TOOL_TIMEOUT);
    if (!ran || !ran->status.success()) continue;
    auto word = second_word(utf8::lossy(ran->out));
    if (word && word->size() >= 7 && word->starts_with("SHA256:")) return word;
  }
  return std::nullopt;
}

std::optional<std::string> id() {
  if (auto dir = ssh_dir_override()) return read_id(*dir);
  static const std::optional<std::string> ID = read_id("/etc/ssh");
  return ID;
}

std::string local_label() {
  static const std::string LABEL = [] {
    std::string label;
    if (auto out = platform::systool::run("scutil", {"--get", "ComputerName"}))
      label = std::string(utf8::trim(utf8::lossy(*out)));
    if (label.empty()) label = "This Mac";
    return utf8::capitalize_first(label);
  }();
  return LABEL;
}

Info info() { return Info{id(), local_label(), VERSION}; }

Json to_json(const Info& info) { return jsonio::record::write(info); }

std::expected<std::optional<Info>, mulvo::Error> info_from_json(const Json& v) {
  return jr::read<std::optional<Info>>(v);
}

std::expected<std::optional<Info>, mulvo::Error> parse_info(std::string_view text) {
  return jr::parse<std::optional<Info>>(text);
}

}  // namespace machine
