// The machine catalogue of this computer's multiplexer: the other machines the application
// reaches, kept in one JSON file of the config home and changed under its lock file. Every
// command line of `mulvo machine` goes through here; none contacts a machine.
#pragma once
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/machine/catalogue.h"

namespace mulvo::program::catalogue {

// <config>/mulvo/machines.json and its lock <config>/mulvo/machines.lock.
std::filesystem::path file();

// The catalogue in insertion order; a missing file is the empty catalogue, an unreadable or
// malformed one an error (never read as empty, so that a change cannot wipe it).
std::expected<std::vector<machine::Machine>, std::string> load();

// Runs `mulvo machine ARGS...` (the words after "machine"): prints the catalogue for
// "list --json"; otherwise changes it and prints nothing. The exit status; a failure's reason is
// one line on standard error.
int command(const std::vector<std::string>& args);

// The id a new machine gets: its target's host, lower-cased, with every byte other than an ASCII
// letter or digit made "-", cut to 48 bytes and trimmed of "-" ("machine" when nothing is left),
// then "-2", "-3"... while `taken` holds it or it is "local", the id of this computer itself.
std::string new_id(const std::string& target, const std::vector<machine::Machine>& taken);

}  // namespace mulvo::program::catalogue
