// Output helpers of the command line: the program name that opens error lines, and the text
// printers of reports.
#pragma once
#include <string_view>

namespace usage::report {
struct Report;
}

namespace output {

// "vossaline" when the program was invoked under that file name, else "quillmore".
std::string_view prog();
// Records the invoked file name (the first process argument); called once by the entry.
void set_invoked_name(std::string_view argv0);

// Prints the usage table: day rows, session rows, the totals line and any unpriced models.
void print_usage(const usage::report::Report& report);

}  // namespace output
