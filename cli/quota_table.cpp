/*
 * Renders the quota reports as text for the terminal and returns it as a string for the caller to
 * write. Both tables are put together from padded cells, with amounts and percentages rounded to
 * whole numbers by one helper. Text from the reports is made printable before it is padded, so the
 * padding is measured on what is shown.
 */
#include "cli/quota_table.h"

#include <cmath>
#include <cstdio>

#include "core/text.h"

namespace quota_table {

namespace {

// Counts code points, because the byte length would misalign names with accents: "é" is two bytes
// but one column. The decoder returns the number of bytes it used, which moves the index on.
std::size_t chars(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp;
    i += text::decode_utf8(s, i, cp);
    ++n;
  }
  return n;
}

// Text that fills or exceeds the width is returned uncut and without a trailing space, so the next
// cell follows directly.
std::string pad(const std::string& s, std::size_t width) {
  std::size_t n = chars(s);
  return n >= width ? s : s + std::string(width - n, ' ');
}

std::string right(const std::string& s, std::size_t width) {
  std::size_t n = chars(s);
  return n >= width ? s : std::string(width - n, ' ') + s;
}

// Rounded half to even (the default rounding mode), without a sign for zero.
std::string whole(double v) {
  // 2.5 gives 2 and 3.5 gives 4. A value such as -0.4 rounds to negative zero, which would print
  // as "-0"; the assignment below replaces it with plain zero.
  double r = std::nearbyint(v);
  if (r == 0) r = 0;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.0f", r);
  return buf;
}

}  // namespace

// An unknown amount shows as a dash, which keeps it apart from a known $0.
std::string money(const std::optional<double>& amount) {
  if (!amount) return "\u2014";
  return "$" + whole(*amount);
}

std::string local(const quota::output::QuotaReport& report) {
  using Kind = quota::output::State::Kind;
  std::string out;
  for (const auto& a : report.accounts) {
    std::string line = std::string(a.active ? "*" : " ") + " " + pad(text::printable(a.provider), 7) +
                       pad(text::printable(a.name), 14);
    std::string windows;
    for (const auto& w : a.windows) {
      if (!windows.empty()) windows += " \u00b7 ";
      // A window without a reading shows "?" and no percent sign.
      windows += text::printable(w.label) + " " + (w.left ? whole(*w.left) + "%" : std::string("?")) + " left";
      if (!w.resets_local.empty()) windows += " (resets " + text::printable(w.resets_local) + ")";
    }
    line += windows + "  ";
    // The account's note is shown only when neither of these two states explains the missing
    // limits.
    if (a.state.kind == Kind::NeverFetched)
      line += "no reading yet";
    else if (a.state.kind == Kind::NotSetUp)
      line += text::printable(a.state.text);
    else
      line += text::printable(a.note);
    out += line + "\n";
  }
  out += "\n";
  out += "this month: Claude " + money(report.monthly_costs.claude) + " \u00b7 Codex " +
         money(report.monthly_costs.codex) + " \u00b7 Cursor " + money(report.monthly_costs.cursor) + "\n";
  out += text::printable(report.monthly_note) + "\n";
  return out;
}

std::string fleet(const quota::fleet::Fleet& fleet) {
  std::string out;
  for (const auto& m : fleet.machines) {
    std::string status = m.status == quota::fleet::Status::NoCli ? "nocli" : quota::fleet::status_name(m.status);
    // A missing cost counts as zero here, so a machine without figures shows $0, not the dash.
    double cost = m.costs.claude.value_or(0) + m.costs.codex.value_or(0);
    out += pad(text::printable(m.label), 14) + pad(status, 8) + right(money(cost), 6) + "  seen " +
           std::to_string(m.age_secs.value_or(-1)) + "s ago\n";
  }
  for (const auto& a : fleet.accounts) {
    std::string entries;
    for (const auto& chip : a.machines) {
      // Tested before each name, so the comma falls only between entries.
      if (!entries.empty()) entries += ", ";
      entries += std::string(chip.active ? "*" : "") + text::printable(chip.alias) +
                 (chip.different ? " (different)" : "");
    }
    out += pad(text::printable(a.account.provider), 7) + pad(text::printable(a.account.name), 14) + entries + "\n";
  }
  out += "\nfleet " + text::printable(fleet.month) + ": " + money(fleet.total.total) +
         (fleet.total.incomplete ? " (partial)" : "") + "\n";
  return out;
}

}  // namespace quota_table
