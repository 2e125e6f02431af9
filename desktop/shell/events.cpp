/*
 * Keeps the listeners in order of registration and decides whom an event reaches. The choice of
 * listeners rests on matches, while reaches_view and reaches_app answer the same question for a
 * page and for the application, so the three must agree on what each kind of target means. Nothing
 * here locks, so calls on one registry belong on one thread.
 */
#include "desktop/shell/events.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace events {
namespace {

bool labelled(Target::Kind k) { return k != Target::Kind::any && k != Target::Kind::app; }

bool matches(const Listener& l, const std::optional<Target>& to) {
  if (!to || to->kind == Target::Kind::any) return true;
  if (to->kind == Target::Kind::app) return l.filter.kind == Target::Kind::any || l.filter.kind == Target::Kind::app;
  // A listener open to any target still hears a labelled event only when the label is that of its
  // own view.
  if (l.filter.kind == Target::Kind::any) return l.view == to->label;
  // Kinds are not compared: an event to window "main" also reaches a listener that filters on
  // webview "main".
  return labelled(l.filter.kind) && l.filter.label == to->label;
}

}  // namespace

bool valid_name(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '/' || c == ':' || c == '_';
  });
}

std::optional<Target::Kind> kind_from(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, Target::Kind>, 6> kinds = {{
      {"Any", Target::Kind::any},
      {"AnyLabel", Target::Kind::any_label},
      {"App", Target::Kind::app},
      {"Window", Target::Kind::window},
      {"Webview", Target::Kind::webview},
      {"WebviewWindow", Target::Kind::webview_window},
  }};
  for (auto [n, k] : kinds)
    if (n == name) return k;
  return std::nullopt;
}

std::uint32_t Registry::add(std::string event, Target filter, std::string view, std::uint32_t channel) {
  const std::uint32_t id = next_++;
  listeners_.push_back({id, std::move(event), std::move(filter), std::move(view), channel});
  return id;
}

bool Registry::remove(std::string_view event, std::uint32_t id) {
  // Both must match: a right id with another event's name removes nothing.
  auto it = std::find_if(listeners_.begin(), listeners_.end(),
                         [&](const Listener& l) { return l.id == id && l.event == event; });
  if (it == listeners_.end()) return false;
  listeners_.erase(it);
  return true;
}

void Registry::drop_view(std::string_view view) {
  std::erase_if(listeners_, [&](const Listener& l) { return l.view == view; });
}

void Registry::drop_channel(std::uint32_t channel) {
  std::erase_if(listeners_, [&](const Listener& l) { return l.channel == channel; });
}

// Returns copies, so a caller may drop listeners while walking the result.
std::vector<Listener> Registry::reached(std::string_view event, const std::optional<Target>& to) const {
  std::vector<Listener> out;
  for (const auto& l : listeners_)
    if (l.event == event && matches(l, to)) out.push_back(l);
  return out;
}

bool reaches_view(const std::optional<Target>& to, std::string_view view) {
  if (!to || to->kind == Target::Kind::any) return true;
  // An event for the application alone reaches no page here.
  return labelled(to->kind) && to->label == view;
}

bool reaches_app(const std::optional<Target>& to) {
  return !to || to->kind == Target::Kind::any || to->kind == Target::Kind::app;
}

}  // namespace events
