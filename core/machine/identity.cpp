#include "core/machine/identity.h"

#include <cctype>
#include <cstdlib>
#include <mutex>

#include "core/fsutil/read.h"
#include "core/machine/host_pin.h"
#include "core/machine/identity_json.h"
#include "core/machine/read_json.h"
#include "core/machine/utf8.h"
#include "core/platform/systool.h"
#include "core/text.h"

namespace machine {

using jsonio::Json;
namespace jr = read_json;

namespace {

std::optional<std::string> ssh_dir_override() {
  const char* dir = std::getenv("VOSSALINE_SSH_DIR");
  if (dir == nullptr || *dir == '\0') return std::nullopt;
  return std::string(dir);
}

std::optional<std::string_view> first_word(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  std::size_t start = i;
  while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  if (i == start) return std::nullopt;
  return text.substr(start, i - start);
}

// The fingerprint of the public key file of a host key of `type`: its first line must name a key
// of that type ("ssh-ed25519", "ecdsa-sha2-...", "ssh-rsa") followed by the Base64 key blob.
// Computed here rather than by `ssh-keygen -lf`, which gives the same text: the id is read by
// commands that run often, and a child per call is most of their time.
std::optional<std::string> fingerprint_of(const std::filesystem::path& file, std::string_view type) {
  auto text = fsutil::read_regular(file, 64 * 1024);
  if (!text) return std::nullopt;
  std::string_view line(*text);
  line = line.substr(0, line.find('\n'));
  auto word = first_word(line);
  if (!word) return std::nullopt;
  bool matches = type == "ecdsa" ? word->starts_with("ecdsa-sha2-") : *word == "ssh-" + std::string(type);
  if (!matches) return std::nullopt;
  return pin_of_key(line);
}

}  // namespace

std::filesystem::path host_key_dir() {
  if (auto dir = ssh_dir_override()) return *dir;
  return "/etc/ssh";
}

std::optional<std::string> read_id(const std::filesystem::path& folder) {
  for (const char* type : {"ed25519", "ecdsa", "rsa"}) {
    if (auto fp = fingerprint_of(folder / (std::string("ssh_host_") + type + "_key.pub"), type)) return fp;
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
      label = std::string(utf8::trim(text::lossy_utf8(*out)));
    if (label.empty()) label = "This Mac";
    return text::upper_first(label);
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
