// Finding and starting the `mulvo` executable: session names, the multiplexer's config and
// state homes for this product, the socket of a session, where the executable is, and the
// agent-detection manifest the multiplexer reads. Everything is looked up afresh on each call.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/mulvo/error.h"
#include "core/process/child.h"

namespace mulvo {

// `HOME` joined with ".config/quillmore" (".local/state/quillmore"); relative without `HOME`.
std::filesystem::path config_home();
std::filesystem::path state_home();

// 1 to 64 bytes of ASCII letters, digits, ".", "_" and "-", and neither "." nor "..".
// Otherwise `invalid_session` with the name.
Result<void> validate_session(std::string_view name);

// The desktop side's session: `TAMBERLY_SESSION`, or "quillmore" when it is unset or not UTF-8.
// Never the default session: "default" is refused.
Result<std::string> app_session();

// <config home>/mulvo/mulvo.sock for no name or "default", else
// <config home>/mulvo/sessions/<name>/mulvo.sock after the name is validated.
Result<std::filesystem::path> socket_path(std::optional<std::string_view> session);

// The executable shipped beside the running program: the regular file "mulvo" beside it, else
// that path unchecked; none when the running program's path cannot be resolved.
std::optional<std::filesystem::path> sidecar();

// The executable to run, first hit wins: the sidecar when it is a regular file;
// `TAMBERLY_MULVO` when set and not empty (unchecked); the installed application's copy; the
// first absolute `PATH` entry holding a regular file "mulvo" (relative entries are skipped so
// that the current folder never supplies the program). Otherwise `not_found`.
Result<std::filesystem::path> discover();

// The sidecar only, when it is a regular file (a symbolic link to one counts and is returned
// unresolved); `not_found` otherwise. The phone transport runs nothing else.
Result<std::filesystem::path> bundled();

// The command that runs `executable` for `session` (not started): "--session" and the name
// first when a name is given (callers validate it and append their own arguments), the
// environment without MULVO_* variables and NO_COLOR, QUILLMORE_MULVO_CONFIG_HOME and
// QUILLMORE_MULVO_STATE_HOME set, standard input from the null device. The sidecar also gets
// its own folder in front of PATH. Standard output and error are left to the caller.
process::Command command(const std::filesystem::path& executable,
                         std::optional<std::string_view> session);

// <config home>/mulvo/agent-detection/agy.toml.
std::filesystem::path manifest_path();

// The built-in agent-detection manifest for Antigravity (1564 bytes).
std::string_view manifest_text();

// Writes the manifest when the file is missing or differs from the built-in text. True when it
// (re)wrote the file; false when it was already identical or anything failed.
bool sync_manifests();

}  // namespace mulvo
