// Short forms of pane titles from the optional outside helper `mulvo-title`. Best effort: a
// missing, failing, slow or badly answering helper gives an empty map, never an error.
//
// The helper reads {"titles":[...]} (compact, no line feed, then end of input) and prints one
// JSON value whose "titles" object maps a title to its short form.
#pragma once
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace titles {

// How long the helper may take.
inline constexpr std::chrono::seconds LIMIT{10};

// The helper: the first regular file (links followed) named "mulvo-title" in the PATH entries,
// in order, then in $HOME/.local/bin. Relative PATH entries and a relative or empty HOME are
// never searched, so the current folder cannot supply a helper.
std::optional<std::filesystem::path> helper();

// The request for `titles`: the first 512, each cut to 80 characters.
std::string request(const std::vector<std::string>& titles);

// The map an answer gives: members of its "titles" object whose value is a string of 1 to 48
// characters; empty when the text is not one JSON value or has no "titles" object.
std::map<std::string, std::string> answer(std::string_view output);

// Runs the helper once; a helper still running after `limit` is killed with its process group and
// reaped, and an answer longer than 1 MiB gives nothing.
std::map<std::string, std::string> shorten(const std::vector<std::string>& titles,
                                           std::chrono::milliseconds limit = LIMIT);

}  // namespace titles
