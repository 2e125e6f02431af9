// Every `ssh` invocation of the system. Each starts from the same fixed options with connection
// sharing (`ssh`) and runs one of three fixed remote shell programs: the multiplexer
// (`command`), the command-line program (`vossaline`) or a caller's script (`sh`). None starts
// a process: each returns an unstarted command whose caller owns its deadline and streams.
#pragma once
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/machine/errors.h"
#include "core/process/child.h"

namespace machine::ssh {

// The SSH target rule: at most 255 bytes; after an optional "ssh://" prefix not empty, not
// beginning with "-", only ASCII letters, digits and "%-.:@_". Else "invalid ssh target " and the
// target in its `text::quoted` form.
std::expected<void, mulvo::Error> check_target(std::string_view target);

// `ssh -T -o BatchMode=yes -o ConnectTimeout=5 -o ServerAliveInterval=5 -o ServerAliveCountMax=2`
// and, when the private control folder can be used, the connection-sharing options. `target`
// must be checked already; it is only used to name the control socket.
process::Command ssh(std::string_view target);

// The multiplexer on `target` for `session` with `args` ("quillmore" runs the command-line
// program's `transport` instead, which serves the application's own session on a Mac).
std::expected<process::Command, mulvo::Error> command(std::string_view target, std::string_view session,
                                                      const std::vector<std::string>& args);

// The command-line program on `target`; exit status 127 and "...: not found" when no copy is
// installed there.
std::expected<process::Command, mulvo::Error> vossaline(std::string_view target,
                                                        const std::vector<std::string>& args);

// `/bin/sh -c <script> sh <args...>` on `target`; the standard streams are left to the caller.
std::expected<process::Command, mulvo::Error> sh(std::string_view target, std::string_view script,
                                                 const std::vector<std::string>& args);

// A POSIX shell word in single quotes; quoting a list joins the words with one blank.
std::string quote(std::string_view text);
std::string quote(const std::vector<std::string>& words);

// The connection-sharing folder: "qm-ssh-<euid>" in XDG_RUNTIME_DIR (when it is absolute, at
// most 40 bytes and free of "%") or "/tmp".
std::filesystem::path control_dir();
// The control socket of `target` in `dir`: the first 8 bytes of SHA-256(target) in hex.
std::filesystem::path control_path(const std::filesystem::path& dir, std::string_view target);

// The remote probes, exactly as they are sent.
extern const std::string_view MULVO_PROBE;
extern const std::string_view VOSSALINE_PROBE;

}  // namespace machine::ssh
