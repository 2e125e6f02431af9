// Output helpers of the command line: the program name that opens error lines, and the text
// printers of reports.
#pragma once
#include <expected>
#include <string>
#include <string_view>

namespace usage::report {
struct Report;
}
namespace mulvo::model {
struct Snapshot;
}

namespace output {

// "vossaline" when the program was invoked under that file name, else "quillmore".
std::string_view prog();
// Records the invoked file name (the first process argument); called once by the entry.
void set_invoked_name(std::string_view argv0);

// Writes `text` to standard output as it stands.
void write_out(std::string_view text);

// Prints the usage table: day rows, session rows, the totals line and any unpriced models.
void print_usage(const usage::report::Report& report);

// Prints the snapshot as a tree: each workspace, under it its tabs, under each tab its panes,
// each line "<marker><id> <name> [<Status>]" with "*" marking the focused one. Nothing for a
// snapshot without workspaces.
void print_tree(const mulvo::model::Snapshot& snapshot);

// The snapshot as pretty JSON (every member in declaration order, null for none), with a final
// line feed.
std::string snapshot_json(const mulvo::model::Snapshot& snapshot);

// The `status` report of the session: the multiplexer executable, the session's socket, a ping
// and the snapshot's counts, as five text lines or (with `json`) one JSON object. Prints nothing
// and returns the error text when any of the four steps fails.
std::expected<void, std::string> status(const std::string& session, bool json);

}  // namespace output
