/*
 * Reads what git prints for status and line counts into records and writes records out as compact
 * JSON. `porcelain` and `numstat` both cut their input with `records`, take each piece apart by
 * position and pass over what does not fit, so one bad record does not lose the rest. Paths stay
 * raw bytes in the records; `to_json` puts them through `path_text`, and `path_bytes` turns that
 * form back. An escaped path holds NUL, which `check_path` refuses, so text from JSON has to go
 * through `path_bytes` first. No state is kept between calls.
 */
#include "core/git/parse.h"

#include <charconv>

#include "core/jsonio.h"
#include "core/text.h"

namespace git::parse {
namespace {

// Splits `bytes` at NUL; an empty final piece (after the last NUL) is not produced.
std::vector<std::string_view> records(std::string_view bytes) {
  // The pieces are views into `bytes`, which must outlive them. An empty piece between two NULs is
  // kept, so "a\0\0b" gives three pieces and callers can step over records by count.
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start < bytes.size()) {
    auto nul = bytes.find('\0', start);
    if (nul == std::string_view::npos) {
      out.push_back(bytes.substr(start));
      break;
    }
    out.push_back(bytes.substr(start, nul - start));
    start = nul + 1;
  }
  return out;
}

// Splits at blanks into at most `n` fields; the last keeps the rest, blanks included.
std::vector<std::string_view> fields(std::string_view record, std::size_t n) {
  std::vector<std::string_view> out;
  // Stopping one short of `n` keeps a path with blanks whole: "? a b" with `n` 2 gives "?" and "a
  // b". At least one field comes back, even for an empty record.
  while (out.size() + 1 < n) {
    auto sp = record.find(' ');
    if (sp == std::string_view::npos) break;
    out.push_back(record.substr(0, sp));
    record.remove_prefix(sp + 1);
  }
  out.push_back(record);
  return out;
}

// Gives 0 unless the whole text is a number that fits 32 bits: "12x", "" and "-" all read as 0.
std::uint32_t u32(std::string_view s) {
  std::uint32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return 0;
  return v;
}

// Ahead and behind are stored as sizes, so "+2" reads as 2 and "-3" as 3; `u32` alone would give 0
// for both.
std::uint32_t signed_count(std::string_view s) {
  while (!s.empty() && (s.front() == '+' || s.front() == '-')) s.remove_prefix(1);
  return u32(s);
}

// None past the end, so a status field shorter than two letters yields an unset side instead of a
// read out of bounds.
std::optional<char> at(std::string_view s, std::size_t i) {
  if (i < s.size()) return s[i];
  return std::nullopt;
}

jsonio::Json opt(const std::optional<std::string>& v) { return v ? jsonio::Json(*v) : jsonio::Json(nullptr); }

}  // namespace

std::optional<std::string> code(std::optional<char> c) {
  if (!c || *c == '.') return std::nullopt;
  return std::string(1, *c);
}

std::string path_text(std::string_view bytes) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    char32_t cp = 0;
    if (std::size_t n = text::decode_utf8(bytes, i, cp); n > 0) {
      out.append(bytes.substr(i, n));
      i += n;
      continue;
    }
    // Just one byte is consumed, so decoding is tried again at the very next one. The unsigned
    // cast keeps the table index in 0 to 15: 0xE9 gives 14 and 9, written "E9".
    auto c = static_cast<unsigned char>(bytes[i++]);
    out.push_back('\0');
    out.push_back(HEX[c >> 4]);
    out.push_back(HEX[c & 0xF]);
  }
  return out;
}

std::expected<std::string, fault::Error> path_bytes(std::string_view text) {
  auto hex = [](char h) -> int {
    if (h >= '0' && h <= '9') return h - '0';
    if (h >= 'A' && h <= 'F') return h - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\0') {
      out.push_back(text[i]);
      continue;
    }
    // An escape cut off by the end of the text counts as bad digits. A first digit below 8 is
    // refused because a byte under 0x80 is valid UTF-8 by itself and `path_text` does not escape
    // it: NUL followed by "2F" is an error, not a "/".
    int hi = i + 2 < text.size() ? hex(text[i + 1]) : -1, lo = i + 2 < text.size() ? hex(text[i + 2]) : -1;
    if (hi < 8 || lo < 0) {
      std::string display = shown(text);
      // The replacement holds no NUL, so searching again from the same position moves on.
      for (auto nul = display.find('\0'); nul != std::string::npos; nul = display.find('\0', nul))
        display.replace(nul, 1, "\xEF\xBF\xBD");
      return fault::fail(fault::Kind::invalid_input, "Invalid path: " + display);
    }
    // "E9" gives 14 * 16 + 9 = 233, the byte 0xE9. The two digits are skipped here and the NUL by
    // the loop's own step.
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

std::string shown(std::string_view bytes) { return text::lossy_utf8(bytes); }

std::expected<void, fault::Error> check_path(std::string_view path) {
  auto bad = [&] { return fault::fail(fault::Kind::invalid_input, "Invalid path: " + shown(path)); };
  if (path.empty() || path.find('\0') != std::string_view::npos) return bad();
  // Git could take a leading "-" for an option and a leading ":" for pathspec magic.
  if (path.front() == '/' || path.front() == '-' || path.front() == ':') return bad();
  std::string_view rest = path;
  while (!rest.empty()) {
    auto slash = rest.find('/');
    auto part = rest.substr(0, slash);
    // Compares whole components, so "a/../b" is refused while "a..b" passes. Nothing is looked up
    // on disk, and "." components and a trailing "/" pass too.
    if (part == "..") return bad();
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return {};
}

// Sets only what the output mentions and appends to `files`; a missing upstream header leaves the
// old value, so callers should hand in a fresh `Changes`. `root` is not touched.
void porcelain(std::string_view bytes, Changes& changes, std::size_t max_files) {
  auto recs = records(bytes);
  for (std::size_t i = 0; i < recs.size(); ++i) {
    std::string_view rec = recs[i];
    if (rec.empty()) continue;
    if (rec.starts_with("# ")) {
      auto header = rec.substr(2);
      auto sp = header.find(' ');
      if (sp == std::string_view::npos) continue;
      auto key = header.substr(0, sp), value = header.substr(sp + 1);
      if (key == "branch.head") {
        changes.branch = value == "(detached)" ? std::nullopt : std::optional(text::lossy_utf8(value));
      } else if (key == "branch.upstream") {
        changes.upstream = text::lossy_utf8(value);
      } else if (key == "branch.ab") {
        // "+2 -1" becomes ahead 2 and behind 1.
        auto ab = fields(value, 3);
        changes.ahead = signed_count(ab[0]);
        changes.behind = ab.size() > 1 ? signed_count(ab[1]) : 0;
      }
      continue;
    }
    FileChange file;
    switch (rec.front()) {
      // The path is the ninth field and may hold blanks. The second field carries the index
      // letter, then the working-tree letter: ".M" leaves `staged` unset and makes `unstaged` "M".
      case '1': {
        auto f = fields(rec, 9);
        // This `continue` belongs to the `for` loop, so a short record is dropped before it can
        // count toward `max_files`.
        if (f.size() < 9) continue;
        file.path = f[8];
        if (f[2].starts_with('S')) file.submodule = f[2];
        file.staged = code(at(f[1], 0));
        file.unstaged = code(at(f[1], 1));
        break;
      }
      // A rename or copy has one field more than an ordinary entry, which moves the path to index
      // 9.
      case '2': {
        auto f = fields(rec, 10);
        if (f.size() < 10) continue;
        file.path = f[9];
        if (f[2].starts_with('S')) file.submodule = f[2];
        file.staged = code(at(f[1], 0));
        file.unstaged = code(at(f[1], 1));
        // The old path is a record of its own after this one. Consuming it here keeps an old name
        // such as "? x" from being read as an untracked entry.
        if (i + 1 < recs.size()) file.orig_path = std::string(recs[++i]);
        break;
      }
      // The path comes after the modes and hashes of three stages, at index 10. Both sides become
      // "U" whatever the two letters were.
      case 'u': {
        auto f = fields(rec, 11);
        if (f.size() < 11) continue;
        file.path = f[10];
        if (f[2].starts_with('S')) file.submodule = f[2];
        file.staged = "U";
        file.unstaged = "U";
        break;
      }
      case '?': {
        auto f = fields(rec, 2);
        if (f.size() < 2) continue;
        file.path = f[1];
        file.unstaged = "?";
        break;
      }
      default:
        continue;
    }
    // Tested with a further valid entry in hand, so exactly `max_files` entries do not set
    // `truncated`. Git prints the branch headers before the entries, so returning early loses none
    // of them.
    if (changes.files.size() >= max_files) {
      changes.truncated = true;
      return;
    }
    changes.files.push_back(std::move(file));
  }
}

std::unordered_map<std::string, LineCounts> numstat(std::string_view bytes) {
  std::unordered_map<std::string, LineCounts> table;
  auto recs = records(bytes);
  for (std::size_t i = 0; i < recs.size(); ++i) {
    std::string_view rec = recs[i];
    auto t1 = rec.find('\t');
    if (t1 == std::string_view::npos) continue;
    auto t2 = rec.find('\t', t1 + 1);
    if (t2 == std::string_view::npos) continue;
    // Only the first two tabs separate fields; a tab inside the path stays part of it.
    auto added = rec.substr(0, t1), removed = rec.substr(t1 + 1, t2 - t1 - 1), path = rec.substr(t2 + 1);
    std::string key;
    // For a rename the path after the counts is empty and two records follow: "3\t1\t", "old",
    // "new" is keyed by "new".
    if (path.empty()) {
      i += 2;  // the old path, then the new path
      if (i < recs.size()) key = recs[i];
    } else {
      key = path;
    }
    // Git writes "-" for both counts of a binary file; they read as 0 and set the flag. A repeated
    // path keeps its last counts.
    table[std::move(key)] = LineCounts{u32(added), u32(removed), added == "-" && removed == "-"};
  }
  return table;
}

// Looks at line starts only. Lines of file content in a diff carry a leading blank, "+" or "-", so
// a text file that contains these words does not match.
bool binary_diff(std::string_view text) {
  while (!text.empty()) {
    auto nl = text.find('\n');
    auto line = text.substr(0, nl);
    if ((line.size() >= 13 && line.starts_with("Binary files ")) || line == "GIT binary patch") return true;
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return false;
}

// An absent value is written as null, so every row has the same keys.
std::string to_json(const Changes& c) {
  using jsonio::Json;
  Json files = Json::array();
  for (const auto& f : c.files) {
    Json row = Json::object();
    row["path"] = path_text(f.path);
    row["orig_path"] = f.orig_path ? Json(path_text(*f.orig_path)) : Json(nullptr);
    row["staged"] = opt(f.staged);
    row["unstaged"] = opt(f.unstaged);
    row["added"] = f.added;
    row["removed"] = f.removed;
    row["binary"] = f.binary;
    files.push_back(std::move(row));
  }
  Json out = Json::object();
  out["root"] = c.root;
  out["branch"] = opt(c.branch);
  out["upstream"] = opt(c.upstream);
  out["ahead"] = c.ahead;
  out["behind"] = c.behind;
  out["files"] = std::move(files);
  out["truncated"] = c.truncated;
  return jsonio::compact(out);
}

std::string to_json(const FileDiff& d) {
  jsonio::Json out = jsonio::Json::object();
  out["text"] = d.text;
  out["truncated"] = d.truncated;
  out["binary"] = d.binary;
  return jsonio::compact(out);
}

}  // namespace git::parse
