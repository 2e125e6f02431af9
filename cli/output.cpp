/*
 * Prints the usage report as aligned text and keeps the program name for other code to ask for.
 * The table is built as one string from rows and headers of equal column widths, then written at
 * once. The name is shared state: set_invoked_name must run before prog is asked, or the default
 * is returned.
 */
#include "cli/output.h"

#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "core/text.h"
#include "core/usage/report.h"

namespace output {

void write_out(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }
namespace {

std::string_view PROG = "quillmore";

// The widths must stay equal to those in header. They are minimums: a first column over 38
// characters is not cut and pushes the rest right.
std::string row(std::string_view first, const usage::report::Tokens& t, double cost) {
  return fmt::format("{:<38} {:>12} {:>12} {:>14} {:>16} {:>16} {:>10.2f}\n", first, t.input,
                     t.output, t.cache_creation, t.cache_read, t.total, cost);
}

std::string header(std::string_view first) {
  return fmt::format("{:<38} {:>12} {:>12} {:>14} {:>16} {:>16} {:>10}\n", first, "input",
                     "output", "cache write", "cache read", "total", "cost $");
}

}  // namespace

std::string_view prog() { return PROG; }

void set_invoked_name(std::string_view argv0) {
  auto slash = argv0.rfind('/');
  std::string_view name = slash == std::string_view::npos ? argv0 : argv0.substr(slash + 1);
  // Storing a literal, not the view into argv0, keeps PROG valid for the whole run.
  PROG = name == "vossaline" ? "vossaline" : "quillmore";
}

void print_usage(const usage::report::Report& report) {
  std::string out = header("day");
  for (const auto& d : report.daily) out += row(d.date, d.tokens, d.total_cost);
  out += "\n";
  out += header("session");
  // Session ids and model names come from the agents' logs: never raw to the terminal.
  for (const auto& s : report.sessions)
    out += row(text::printable(s.session_id), s.tokens, s.total_cost);
  out += "\n";
  out += row(fmt::format("total ({} sessions)", report.sessions.size()), report.totals.tokens,
             report.totals.total_cost);
  if (!report.totals.unpriced_models.empty())
    out += fmt::format(
        "unpriced (counted as $0): {}\n",
        text::printable(fmt::format("{}", fmt::join(report.totals.unpriced_models, ", "))));
  std::fwrite(out.data(), 1, out.size(), stdout);
}

}  // namespace output
