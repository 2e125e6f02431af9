// Managed `authorized_keys` lines: the one place that composes the lines of paired devices and
// of a pairing in progress, accepts public keys and device names, takes key fingerprints, and
// adds or removes lines on this Mac or on another machine over SSH through two fixed scripts.
#pragma once
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/machine/errors.h"
#include "core/process/child.h"

namespace machine::authkeys {

// The `from=` list: the tailnet range, then the local subnet when there is one.
std::string from(const std::optional<std::string>& subnet);

// `restrict,from="<from>" <pubkey> vossaline:<fp> <name>`. The text " vossaline:<fp> " occurs in
// it exactly once; removal strips by it.
std::string device_line(std::string_view pubkey, std::string_view fp, std::string_view name,
                        const std::optional<std::string>& subnet);

// The one-time pairing line whose forced command runs `<program> pair accept` with
// VOSSALINE_HOME set to `data_dir`, dated by `expiry` and marked "vossaline-pair". Fails with
// "quillmore path can't go in authorized_keys" when either path is not UTF-8 or holds a double
// quote, a backslash or a line feed (the data directory is checked first).
std::expected<std::string, mulvo::Error> onetime_line(std::string_view program, std::string_view data_dir,
                                                      std::string_view expiry, std::string_view pubkey,
                                                      const std::optional<std::string>& subnet);

// The instant in UTC as "%Y%m%d%H%M%SZ", the form OpenSSH takes for `expiry-time`.
std::string expiry(std::chrono::system_clock::time_point instant);

// "ssh-ed25519 <68-byte body>" rebuilt from any text holding such a key (a `.pub` line with its
// comment, extra blanks, line breaks); else "expected an ssh-ed25519 public key".
std::expected<std::string, mulvo::Error> parse_pubkey(std::string_view text);

// A device name: not blank after trimming, at most 64 characters, no control character, and not
// containing "vossaline"; else "invalid device name " and the name in its `text::quoted` form.
std::expected<void, mulvo::Error> validate_name(std::string_view name);

// The "SHA256:..." fingerprint `ssh-keygen -l` gives for a public key line; cached per process
// (at most 128 keys).
std::expected<std::string, mulvo::Error> fingerprint(std::string_view key_line);

// Adds `line` to `~/.ssh/authorized_keys` of this Mac (no target) or of `target`, unless the
// identical line is there already. Creates the folder (0700) and file (0600) when missing.
std::expected<void, mulvo::Error> install(const std::optional<std::string>& target, std::string_view line);

// The texts `strip` takes, one line each: a device's tag " vossaline:<fp> " (every line of that
// device), the pairing tag "<one-time key> vossaline-pair", or a whole device line.
std::string device_tag(std::string_view fp);
std::string pairing_tag(std::string_view onetime_key);
// Whether `text` is one of those forms, with a well-formed key, fingerprint, `from=` list and
// device name; else "refusing to strip {text:?}: not a line this system writes".
std::expected<void, mulvo::Error> check_strip_text(std::string_view text);

// Removes every line containing `pattern` (a fixed string of at least 16 bytes once trimmed,
// else "refusing a short strip pattern"; and one of the forms `check_strip_text` accepts), checked
// before any script runs. The file is rewritten in place; when reading it or writing it back
// fails, the script fails and leaves the file as it was.
std::expected<void, mulvo::Error> strip(const std::optional<std::string>& target, std::string_view pattern);

// The building block of `install` and `strip`: runs `script` under /bin/sh here or over SSH,
// with `argument` as $1 and `input` on standard input. A failure reads "{target}: {reason}",
// with "this Mac" for this Mac. On this Mac it refuses to run with HOME unset or empty, and holds
// ~/.ssh locked while the script runs, so that two changes of authorized_keys never interleave.
std::expected<void, mulvo::Error> sh(const std::optional<std::string>& target, std::string_view script,
                                     const std::optional<std::string>& argument, std::string_view input);

// Runs `command` with `input` on its standard input; its standard output as text on status 0,
// else the last non-blank line of its standard error ("failed" when there is none).
std::expected<std::string, mulvo::Error> pipe(process::Command command, std::string_view input);

// The two scripts, exactly as they run.
extern const std::string_view INSTALL_SCRIPT;
extern const std::string_view STRIP_SCRIPT;

}  // namespace machine::authkeys
