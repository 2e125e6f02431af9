// The self-updater of an installed copy: it reads the update manifest, downloads the archive of
// the newer release, checks its Minisign (Ed25519) signature against the public key of the
// update settings, and replaces the installed programs all at once. Whatever fails, the
// installed programs stay as they were and the running program goes on; the new version runs
// from the next start.
//
// The public key is a setting of the installed copy, not part of the program: whoever signs the
// releases installs it in <prefix>/share/tamberly/updater.json as {"pubkey": "<Base64 of the
// Minisign public-key file>"}, optionally with "endpoints" replacing the built-in addresses.
#pragma once
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace updater {

struct Settings {
  std::vector<std::string> endpoints;  // manifest addresses, tried in order
  std::string pubkey;                  // Base64 of a Minisign public-key file
};

// The settings of the copy installed at `prefix`: the endpoints of `built_in` (the program's
// "updater" entry, {"endpoints": [...], "pubkey": ...}) unless the settings file names its own,
// and the file's key (else a non-empty built-in one). Errors: "updates are not set up: no public
// key", or the settings file's fault.
std::expected<Settings, std::string> settings(std::string_view built_in, const std::filesystem::path& prefix);

// What the running copy is: operating system, processor and version.
struct Target {
  std::string os = "linux";
  std::string arch = "x86_64";
  std::string version;
};

// `endpoint` with "{{target}}", "{{arch}}" and "{{current_version}}" replaced.
std::string address(std::string endpoint, const Target& target);

struct Release {
  std::string version;
  std::string url;        // the archive, HTTPS
  std::string signature;  // Base64 of the Minisign signature file of the archive
  std::string notes;
};

// The release a manifest offers `target`: a static manifest ({"version", "platforms": {"linux-
// x86_64": {"url", "signature"}}}) or a service's answer ({"version", "url", "signature"}).
std::expected<Release, std::string> parse_manifest(std::string_view json, const Target& target);

// Whether `candidate` is a newer semantic version than `current`; none when either is not one.
std::optional<bool> newer(std::string_view candidate, std::string_view current);

struct PublicKey {
  std::array<std::uint8_t, 8> id{};
  std::array<std::uint8_t, 32> key{};
};
std::expected<PublicKey, std::string> parse_public_key(std::string_view base64_file);

// Checks a Minisign signature file (its text) over `data`: the signature and the global
// signature over the trusted comment, both with `key`, and gives the trusted comment, which the
// key's holder vouches for. Errors name the fault: another key, a bad signature, a malformed file.
std::expected<std::string, std::string> verify(std::string_view data, std::string_view signature_file,
                                               const PublicKey& key);

// The release version a trusted comment states. A release's trusted comment is made of fields
// "name:value" separated by tabs or blanks, one of which is "version:" and the release's semantic
// version, for example "timestamp:1700000000\tfile:update.tar.gz\tversion:0.3.0" (minisign -S
// -t "timestamp:... file:update.tar.gz version:0.3.0"). None when no such field is there.
std::optional<std::string> signed_version(std::string_view trusted_comment);

// The programs an update replaces, in the installed copy's bin folder: the three executables and
// the session server module that quillmore loads from beside itself, which must be of the same
// build as the quillmore that loads it.
inline constexpr std::array<std::string_view, 4> kPrograms = {"tamberly", "quillmore", "mulvo",
                                                              "libmulvo_eternal_server.so"};

// Replaces the programs in `bin` with those of the gzip-compressed tar archive: each must be in
// it as a regular file (at the top or under "bin/"). Either every program is replaced or, on any
// failure, none is.
std::expected<void, std::string> install(std::string_view archive, const std::filesystem::path& bin);

// The exit's step: waits for an install in progress to end and refuses every later one, so that
// the program never ends halfway through replacing its files.
void close_installs();

struct Outcome {
  bool installed = false;  // false: the running version is the newest
  std::string version;     // the newest version; when installed, the signed version
};

// Reports the steps: "checking", "downloading", "installing".
using Progress = std::function<void(std::string_view step, std::string_view version)>;

// The whole update of the copy whose programs are in `bin`. The first endpoint that answers with
// a manifest decides whether there is anything to fetch; the version installed is the one the
// archive's signature states (`signed_version`), and an archive whose signed version is missing
// or not newer than the running one is refused, whatever the manifest says. No step after a stop
// request starts.
std::expected<Outcome, std::string> run(const Settings& settings, const Target& target, const std::filesystem::path& bin,
                                        std::stop_token stop, const Progress& progress = {});

}  // namespace updater
