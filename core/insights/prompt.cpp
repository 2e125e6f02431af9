#include "core/insights/prompt.h"

#include <array>

#include "core/insights/common.h"
#include "core/text.h"  // the shared UTF-8 decoder

namespace insights::prompt {

namespace {

constexpr std::array<std::string_view, 9> TAGS = {
    "in-app-browser-context", "recommended_plugins", "environment_context",
    "user_instructions",      "system-reminder",     "user-prompt-submit-hook",
    "ide_context",            "ide_opened_file",     "local-command-caveat"};

char fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// First occurrence of `needle` (lower-case ASCII) in `hay` at or after `from`, ASCII case folded.
// The needles start with '<', which folding leaves alone, so only the places of that byte
// (found with memchr) are candidates.
std::size_t find_folded(std::string_view hay, std::string_view needle, std::size_t from) {
  if (needle.empty()) return from <= hay.size() ? from : std::string_view::npos;
  if (needle.size() > hay.size()) return std::string_view::npos;
  const char first = needle.front();
  const bool plain_first = fold(first) == first && !(first >= 'a' && first <= 'z');
  for (std::size_t i = from; i + needle.size() <= hay.size(); ++i) {
    if (plain_first) {
      i = hay.find(first, i);
      if (i == std::string_view::npos || i + needle.size() > hay.size()) return std::string_view::npos;
    }
    std::size_t k = 0;
    while (k < needle.size() && fold(hay[i + k]) == needle[k]) ++k;
    if (k == needle.size()) return i;
  }
  return std::string_view::npos;
}

bool ident(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

std::string clean(std::string_view input) {
  std::string t(input);
  for (std::string_view tag : TAGS) {
    std::string open = "<" + std::string(tag);
    std::string close = "</" + std::string(tag) + ">";
    std::size_t pos = 0;
    for (;;) {
      std::size_t at = find_folded(t, open, pos);
      if (at == std::string::npos) break;
      std::size_t after = at + open.size();
      if (after < t.size() && ident(t[after])) {
        pos = after;
        continue;
      }
      std::size_t c = find_folded(t, close, at);
      std::size_t end = c == std::string::npos ? t.size() : c + close.size();
      t.erase(at, end - at);
      pos = at;
    }
  }
  std::string_view v = unicode::trim_start(t);
  if (!v.empty() && v.front() == '#') {
    std::string_view r = v;
    while (!r.empty() && r.front() == '#') r.remove_prefix(1);
    r = unicode::trim_start(r);
    constexpr std::string_view MARK = "My request for Codex:";
    if (r.starts_with(MARK)) v = r.substr(MARK.size());
  }
  return std::string(unicode::trim(v));
}

bool is_real(std::string_view text) {
  std::string_view t = unicode::trim_start(text);
  if (t.empty()) return false;
  if (t.front() == '<' || t.front() == '[') return false;
  std::string l = unicode::lower(t);
  for (std::string_view marker :
       {"<command-name>", "<local-command", "caveat", "<system-reminder", "tool_result",
        "[request interrupted", "<command-message>", "<recommended_plugins", "<user_instructions",
        "<environment_context"})
    if (l.find(marker) != std::string::npos) return false;
  return true;
}

bool within(std::string_view t, std::string_view prefix, std::size_t max_chars,
            std::initializer_list<std::string_view> needles, std::size_t count) {
  if (!t.starts_with(prefix)) return false;
  std::string_view rest = t.substr(prefix.size());
  // An occurrence preceded by at most `max_chars` characters starts within the bytes of the
  // first `max_chars` characters, so only that head (and a needle's length past it) is looked
  // at, however long the line: the cost does not grow with the text.
  const std::size_t head = unicode::first_chars(rest, max_chars).size();
  std::size_t k = 0;
  for (std::string_view needle : needles) {
    if (k++ >= count) break;
    std::string_view window = rest.substr(0, head + needle.size());
    window = window.substr(0, window.find('\n'));  // the first line only
    for (std::size_t at = window.find(needle); at != std::string_view::npos; at = window.find(needle, at + 1))
      if (unicode::chars(window.substr(0, at)) <= max_chars) return true;
  }
  return false;
}

bool agent_spawned(std::string_view s) {
  std::string t = unicode::lower(unicode::trim(s));
  for (std::string_view p :
       {"the following is the codex agent history", "you are subagent", "you are worker", "you are a ",
        "you are an ", "you are the ", "read-only investigation", "read-only reverse",
        "fresh independent pass", "you are reviewing /"})
    if (t.starts_with(p)) return true;
  for (std::string_view p : {"research task", "research track"}) {
    if (!t.starts_with(p)) continue;
    if (t.size() == p.size()) return true;
    char32_t cp;
    std::size_t n = ::text::decode_utf8(t, p.size(), cp);
    if (n == 0) return true;  // not a character at all, so neither alphanumeric nor '_'
    if (!unicode::is_alnum(cp) && cp != U'_') return true;
  }
  if (within(t, "repo: ", 120, {"you are worker"}, 1)) return true;
  if (within(t, "use the ", 30, {"approach."}, 1)) return true;
  if (within(t, "in /volumes/", 120, {"inspect", "audit", "investigate"}, 3)) return true;
  return false;
}

}  // namespace insights::prompt
