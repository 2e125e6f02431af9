/*
 * Translates between failure kinds and their text codes through one table, searched by kind in
 * `code` and by text in `from_code`. Because both directions read the same rows, a code written by
 * one is read back as the same kind by the other.
 */
#include "core/fault.h"

#include <array>
#include <ostream>
#include <utility>

namespace fault {

namespace {

constexpr std::array<std::pair<Kind, std::string_view>, 26> codes{{
    {Kind::other, "error"},
    {Kind::invalid_input, "invalid_input"},
    {Kind::not_found, "not_found"},
    {Kind::folder_missing, "folder_missing"},
    {Kind::not_a_repository, "not_a_repository"},
    {Kind::refused, "refused"},
    {Kind::not_done, "not_done"},
    {Kind::tool_failed, "tool_failed"},
    {Kind::not_installed, "not_installed"},
    {Kind::timeout, "timeout"},
    {Kind::unreachable, "unreachable"},
    {Kind::invalid_reply, "invalid_reply"},
    {Kind::storage_failed, "storage_failed"},
    {Kind::busy, "busy"},
    {Kind::conflict, "conflict"},
    {Kind::unsupported, "unsupported"},
    {Kind::forbidden, "forbidden"},
    {Kind::storage_unavailable, "storage_unavailable"},
    {Kind::storage_mismatch, "storage_mismatch"},
    {Kind::ui_unavailable, "ui_unavailable"},
    {Kind::signing_required, "signing_required"},
    {Kind::permission_required, "permission_required"},
    {Kind::operation_unavailable, "operation_unavailable"},
    {Kind::upstream_unavailable, "upstream_unavailable"},
    {Kind::upstream_rejected, "upstream_rejected"},
    {Kind::upstream_invalid, "upstream_invalid"},
}};

// `upstream_invalid` has the value 25, so 26 rows are required. A new kind goes before it: that
// raises its value and stops the build until the table grows.
static_assert(static_cast<std::size_t>(Kind::upstream_invalid) + 1 == codes.size(), "every kind needs its code");

}  // namespace

std::string_view code(Kind kind) {
  for (const auto& [k, c] : codes)
    if (k == kind) return c;
  // Reached only for a value that has no row, such as an integer cast to `Kind`.
  return "error";
}

Kind from_code(std::string_view text) {
  for (const auto& [k, c] : codes)
    if (c == text) return k;
  return Kind::other;
}

// Prints the sentence alone; a reader who needs the kind must ask for it.
std::ostream& operator<<(std::ostream& out, const Error& error) { return out << error.message(); }

}  // namespace fault
