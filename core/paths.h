// Where the system keeps its state, where the user's home folder is, how a typed "~" path is
// expanded and where a companion executable beside the running program lies. Every function
// reads the environment afresh on each call, never creates or checks a folder and never fails.
//
// Paths are joined with `std::filesystem::path::operator/`: one separator between the sides,
// none added after an empty left side or one that already ends in "/", and a right side that
// begins with "/" replaces the left side.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace paths {

// `VOSSALINE_HOME` when set and not empty, taken as it is (no trimming, no "~" expansion);
// otherwise "Library/Application Support/Vossaline" under `HOME`. Without `HOME` the result is
// that relative path. Callers create the folder when they need it.
std::filesystem::path data_dir();

// The value of `HOME`; an empty path when it is not set.
std::filesystem::path home();

// The login name of this process's user: `USER` when it is set, not empty and valid UTF-8;
// otherwise the password database's name for the real user id when that is valid UTF-8 (a
// session started without `USER`, as from some service managers); otherwise none.
std::optional<std::string> login_name();

// "~" alone gives the home folder; "~/" followed by a rest gives the rest joined onto the home
// folder (so "~//x" gives "/x"). Any other text, "~alice/x" included, is returned unchanged.
std::filesystem::path expand_home(std::string_view text);

// The paths of a comma-separated list (as in an environment variable naming several folders):
// each piece trimmed of white space and passed through `expand_home`; empty pieces are skipped.
std::vector<std::filesystem::path> comma_list(std::string_view text);

// `expand_home(text)` when that is an absolute path; none otherwise (an empty text included).
std::optional<std::filesystem::path> expand_absolute(std::string_view text);

// The regular file `name` in the folder of the running executable, resolved to its real path
// first (a program started through a symbolic link looks beside the real file). A symbolic
// link to a regular file counts; anything else, or any failure on the way, gives none.
std::optional<std::filesystem::path> bundled_binary(std::string_view name);

}  // namespace paths
