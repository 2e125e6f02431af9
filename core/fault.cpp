#include "fault.h"

#include <array>
#include <ostream>
#include <utility>

namespace fault {

namespace {

constexpr std::array<std::pair<Kind, std::string_view>, 15> codes{{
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
}};

static_assert(static_cast<std::size_t>(Kind::conflict) + 1 == codes.size(), "every kind needs its code");

}  // namespace

std::string_view code(Kind kind) {
  for (const auto& [k, c] : codes)
    if (k == kind) return c;
  return "error";
}

Kind from_code(std::string_view text) {
  for (const auto& [k, c] : codes)
    if (c == text) return k;
  return Kind::other;
}

std::ostream& operator<<(std::ostream& out, const Error& error) { return out << error.message(); }

}  // namespace fault
