// Works out what a terminal program is doing from its screen. load gathers manifests, each parsed
// by way of Toml into names and rules; match picks one by the names that foreground_names reads
// from /proc; screen_state tries its rules on a screen and gives the state of the best one that
// holds. Tracker::update takes such a state as it is, or without one judges by whether the screen
// has changed lately. Parse errors travel up as text, and load drops a manifest that has one. The
// width defined here must come before pcre2.h, which needs it to choose its 8-bit functions.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "mulvo/detect.h"

#include <pcre2.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "core/agents/table.h"
#include "core/fsutil/read.h"
#include "core/jsonio.h"
#include "core/text.h"

namespace mulvo::program::detect {

namespace fs = std::filesystem;
using jsonio::Json;

// Owns one compiled expression and frees it. It must not be copied, since both copies would free
// the same code; compile therefore hands it out behind a shared_ptr.
struct Pattern {
  pcre2_code* code = nullptr;
  ~Pattern() { pcre2_code_free(code); }

  bool found(std::string_view subject) const {
    pcre2_match_data* data = pcre2_match_data_create_from_pattern(code, nullptr);
    if (data == nullptr) return false;
    // Patterns are compiled for UTF, so a subject that is not valid UTF-8 yields a negative code,
    // as does running into a match limit. Both count as not found, like a plain mismatch.
    int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, 0, data, nullptr);
    pcre2_match_data_free(data);
    return rc >= 0;
  }
};

namespace {

// Bounds the recursion of value: a top-level value has depth 0, depth 16 is still read and 17 is
// refused.
constexpr int MAX_DEPTH = 16;

// The subset of TOML the manifests are written in: key = value lines, [table] and [[array]]
// headers, basic and literal strings, integers, booleans, arrays (over several lines) and inline
// tables. Read into JSON values.
class Toml {
 public:
  explicit Toml(std::string_view text) : s_(text) {}

  // Goes through the text once. `table` is where key lines land: the root until the first header,
  // then the table of the latest header, so the keys below a second [[rules]] belong to the second
  // rule.
  std::expected<Json, std::string> document() {
    Json root = Json::object();
    Json* table = &root;
    while (true) {
      skip_blank();
      if (at_end()) break;
      char c = s_[i_];
      if (c == '#') {
        skip_comment();
      } else if (c == '\n' || c == '\r') {
        newline();
      } else if (c == '[') {
        bool array = s_.substr(i_).starts_with("[[");
        i_ += array ? 2 : 1;
        skip_blank();
        auto name = key();
        if (!name) return std::unexpected(name.error());
        skip_blank();
        if (!s_.substr(i_).starts_with(array ? "]]" : "]")) return fail("unclosed table header");
        i_ += array ? 2 : 1;
        // Indexing creates a null slot for a new name, so null means not seen before. A second [x]
        // is refused, while a second [[x]] appends to the array of the first.
        Json& slot = root[*name];
        if (array) {
          if (slot.is_null()) slot = Json::array();
          if (!slot.is_array()) return fail("table " + *name + " defined twice");
          slot.push_back(Json::object());
          table = &slot.back();
        } else {
          if (!slot.is_null()) return fail("table " + *name + " defined twice");
          slot = Json::object();
          table = &slot;
        }
        if (auto end = line_end(); !end) return std::unexpected(end.error());
      } else {
        if (auto entry = pair(*table, 0); !entry) return std::unexpected(entry.error());
        if (auto end = line_end(); !end) return std::unexpected(end.error());
      }
    }
    return root;
  }

 private:
  std::unexpected<std::string> fail(const std::string& reason) const {
    return std::unexpected("line " + std::to_string(line_) + ": " + reason);
  }
  bool at_end() const { return i_ >= s_.size(); }
  void skip_blank() {
    while (!at_end() && (s_[i_] == ' ' || s_[i_] == '\t')) ++i_;
  }
  void skip_comment() {
    while (!at_end() && s_[i_] != '\n') ++i_;
  }
  // Takes "\n", "\r\n" or a lone "\r" as one line end and counts it for the messages of fail. The
  // caller must have checked that a character is left.
  void newline() {
    if (s_[i_] == '\r') ++i_;
    if (!at_end() && s_[i_] == '\n') ++i_;
    ++line_;
  }
  // Blanks, comments and line ends, inside arrays.
  void skip_space() {
    while (!at_end()) {
      char c = s_[i_];
      if (c == ' ' || c == '\t') ++i_;
      else if (c == '#') skip_comment();
      else if (c == '\n' || c == '\r') newline();
      else break;
    }
  }
  // Refuses leftovers, which also catches values outside the subset: "1.5" is read as 1 and fails
  // here on ".5".
  std::expected<void, std::string> line_end() {
    skip_blank();
    if (!at_end() && s_[i_] == '#') skip_comment();
    if (at_end()) return {};
    if (s_[i_] != '\n' && s_[i_] != '\r') return fail("unexpected text after a value");
    newline();
    return {};
  }

  // A dot ends a bare key, so "a.b = 1" fails in pair, where "=" was due, and [a.b] fails in
  // document, where "]" was due.
  std::expected<std::string, std::string> key() {
    if (!at_end() && (s_[i_] == '"' || s_[i_] == '\'')) return string();
    size_t start = i_;
    while (!at_end() && (std::isalnum(static_cast<unsigned char>(s_[i_])) || s_[i_] == '_' || s_[i_] == '-')) ++i_;
    if (start == i_) return fail("a key was expected");
    return std::string(s_.substr(start, i_ - start));
  }

  std::expected<void, std::string> pair(Json& table, int depth) {
    auto name = key();
    if (!name) return std::unexpected(name.error());
    skip_blank();
    if (at_end() || s_[i_] != '=') return fail("\"=\" was expected after " + *name);
    ++i_;
    skip_blank();
    auto v = value(depth);
    if (!v) return std::unexpected(v.error());
    if (table.contains(*name)) return fail("key " + *name + " defined twice");
    table[*name] = std::move(*v);
    return {};
  }

  // Starts on the opening quote and ends just past the closing one. Between single quotes a
  // backslash is an ordinary character; between double quotes it begins an escape, and an unknown
  // escape is an error.
  std::expected<std::string, std::string> string() {
    char quote = s_[i_++];
    std::string out;
    while (true) {
      if (at_end() || s_[i_] == '\n') return fail("unterminated string");
      char c = s_[i_++];
      if (c == quote) return out;
      if (c != '\\' || quote == '\'') {
        out.push_back(c);
        continue;
      }
      if (at_end()) return fail("unterminated string");
      char e = s_[i_++];
      switch (e) {
        case 'b': out.push_back('\b'); break;
        case 't': out.push_back('\t'); break;
        case 'n': out.push_back('\n'); break;
        case 'f': out.push_back('\f'); break;
        case 'r': out.push_back('\r'); break;
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case 'u':
        case 'U': {
          size_t n = e == 'u' ? 4 : 8;
          if (s_.size() - i_ < n) return fail("short unicode escape");
          char32_t cp = 0;
          for (size_t k = 0; k < n; ++k) {
            char h = s_[i_++];
            int d = std::isdigit(static_cast<unsigned char>(h)) ? h - '0'
                    : (h >= 'a' && h <= 'f')                   ? h - 'a' + 10
                    : (h >= 'A' && h <= 'F')                   ? h - 'A' + 10
                                                               : -1;
            if (d < 0) return fail("bad unicode escape");
            cp = cp * 16 + static_cast<char32_t>(d);
          }
          if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return fail("bad unicode escape");
          text::append_utf8(out, cp);
          break;
        }
        default: return fail("bad escape");
      }
    }
  }

  // Reads one value from i_ and leaves i_ just after it. What follows is for the caller to check:
  // "trueish" gives true here, and the caller then fails on "ish".
  std::expected<Json, std::string> value(int depth) {
    if (depth > MAX_DEPTH) return fail("values nested too deeply");
    if (at_end()) return fail("a value was expected");
    char c = s_[i_];
    if (c == '"' || c == '\'') {
      if (s_.substr(i_).starts_with("\"\"\"") || s_.substr(i_).starts_with("'''"))
        return fail("multi-line strings are not supported");
      auto text = string();
      if (!text) return std::unexpected(text.error());
      return Json(std::move(*text));
    }
    if (s_.substr(i_).starts_with("true")) return i_ += 4, Json(true);
    if (s_.substr(i_).starts_with("false")) return i_ += 5, Json(false);
    if (c == '[') {
      ++i_;
      Json array = Json::array();
      while (true) {
        skip_space();
        if (at_end()) return fail("unclosed array");
        // Testing for "]" at the start of each round allows both an empty array and a comma after
        // the last item.
        if (s_[i_] == ']') return ++i_, array;
        auto v = value(depth + 1);
        if (!v) return std::unexpected(v.error());
        array.push_back(std::move(*v));
        skip_space();
        if (!at_end() && s_[i_] == ',') ++i_;
        else if (at_end() || s_[i_] != ']') return fail("\",\" or \"]\" was expected");
      }
    }
    if (c == '{') {
      ++i_;
      Json table = Json::object();
      skip_blank();
      if (!at_end() && s_[i_] == '}') return ++i_, table;
      while (true) {
        skip_blank();
        // Stricter than an array: a key must follow each comma, so a trailing one is an error, and
        // the blanks skipped between entries do not include line ends.
        if (auto entry = pair(table, depth + 1); !entry) return std::unexpected(entry.error());
        skip_blank();
        if (at_end()) return fail("unclosed inline table");
        if (s_[i_] == '}') return ++i_, table;
        if (s_[i_] != ',') return fail("\",\" or \"}\" was expected");
        ++i_;
      }
    }
    if (c == '+' || c == '-' || std::isdigit(static_cast<unsigned char>(c))) {
      size_t start = i_;
      if (c == '+' || c == '-') ++i_;
      size_t digits = i_;
      while (!at_end() && (std::isdigit(static_cast<unsigned char>(s_[i_])) || s_[i_] == '_')) ++i_;
      std::string number(s_.substr(digits, i_ - digits));
      std::erase(number, '_');
      // Eighteen digits, underscores not counted, fit a long long, so stoll cannot overflow:
      // 999999999999999999 is below 9223372036854775807. "-1_000" gives -1000.
      if (number.empty() || number.size() > 18) return fail("bad integer");
      long long n = std::stoll(number);
      return Json(s_[start] == '-' ? -n : n);
    }
    return fail("a value was expected");
  }

  // A view of the caller's text, which must outlive the parser; the strings put into the result
  // are copies.
  std::string_view s_;
  size_t i_ = 0;
  int line_ = 1;
};

// A missing key gives an empty list, which later sets no condition; a value of the wrong type is
// an error, so that a misspelt manifest is not taken for a laxer one.
std::expected<std::vector<std::string>, std::string> texts(const Json& table, const char* key) {
  std::vector<std::string> out;
  auto it = table.find(key);
  if (it == table.end()) return out;
  if (!it->is_array()) return std::unexpected(std::string(key) + " must be an array of strings");
  for (const auto& v : *it) {
    if (!v.is_string()) return std::unexpected(std::string(key) + " must be an array of strings");
    out.push_back(v.get<std::string>());
  }
  return out;
}

std::expected<std::shared_ptr<const Pattern>, std::string> compile(const std::string& source) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(source.data()), source.size(),
                                   PCRE2_UTF | PCRE2_UCP | PCRE2_ALT_BSUX, &error, &offset, nullptr);
  if (code == nullptr) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(error, message, sizeof message);
    return std::unexpected("pattern " + jsonio::string_literal(source) + ": " +
                           reinterpret_cast<const char*>(message));
  }
  auto pattern = std::make_shared<Pattern>();
  pattern->code = code;
  return pattern;
}

// The contains texts are lower-cased here because holds looks for them in a lower-cased region, so
// they ignore ASCII case. The patterns run on the text as it stands.
std::expected<Matchers, std::string> matchers(const Json& table) {
  Matchers m;
  auto contains = texts(table, "contains");
  if (!contains) return std::unexpected(contains.error());
  for (auto& c : *contains) m.contains.push_back(::text::ascii_lower(c));
  for (auto [key, into] : {std::pair{"regex", &m.regex}, std::pair{"line_regex", &m.line_regex}}) {
    auto sources = texts(table, key);
    if (!sources) return std::unexpected(sources.error());
    for (const auto& s : *sources) {
      auto p = compile(s);
      if (!p) return std::unexpected(p.error());
      into->push_back(std::move(*p));
    }
  }
  return m;
}

// The rows are views into `screen`, which must outlive them. Blank rows in the middle are kept as
// empty ones, but a final line end adds none: "a  \n\nb\n" gives "a", "" and "b".
std::vector<std::string_view> rows_of(std::string_view screen) {
  std::vector<std::string_view> rows;
  size_t start = 0;
  while (start < screen.size()) {
    size_t end = screen.find('\n', start);
    if (end == std::string_view::npos) end = screen.size();
    std::string_view row = screen.substr(start, end - start);
    while (!row.empty() && (row.back() == ' ' || row.back() == '\r')) row.remove_suffix(1);
    rows.push_back(row);
    start = end + 1;
  }
  return rows;
}

// Every condition has to be met, so an empty Matchers holds on any screen. A regex sees the whole
// region and may span rows; each line_regex needs one row that fits, and two of them may be met by
// different rows.
bool holds(const Matchers& m, const std::vector<std::string_view>& rows, const std::string& region,
           const std::string& lowered) {
  for (const auto& c : m.contains)
    if (lowered.find(c) == std::string::npos) return false;
  for (const auto& p : m.regex)
    if (!p->found(region)) return false;
  for (const auto& p : m.line_regex)
    if (std::none_of(rows.begin(), rows.end(), [&](std::string_view r) { return p->found(r); })) return false;
  return true;
}

}  // namespace

// Gives a whole manifest or an error, never the part read before the error. Rules are optional;
// without them the manifest still serves to recognize a program by name.
std::expected<Manifest, std::string> parse_manifest(std::string_view text) {
  auto doc = Toml(text).document();
  if (!doc) return std::unexpected(doc.error());
  Manifest out;
  auto id = doc->find("id");
  if (id == doc->end() || !id->is_string() || id->get<std::string>().empty())
    return std::unexpected(std::string("id must be a non-empty string"));
  out.id = id->get<std::string>();
  // The id counts as a name itself, so match can find a manifest that lists no aliases.
  out.names.push_back(out.id);
  auto aliases = texts(*doc, "aliases");
  if (!aliases) return std::unexpected(aliases.error());
  out.names.insert(out.names.end(), aliases->begin(), aliases->end());
  auto rules = doc->find("rules");
  if (rules == doc->end()) return out;
  if (!rules->is_array()) return std::unexpected(std::string("rules must be tables"));
  for (const auto& r : *rules) {
    if (!r.is_object()) return std::unexpected(std::string("rules must be tables"));
    Rule rule;
    if (auto id = r.find("id"); id != r.end()) {
      if (!id->is_string()) return std::unexpected(std::string("rule id must be a string"));
      rule.id = id->get<std::string>();
    }
    auto state = r.find("state");
    if (state == r.end() || !state->is_string()) return std::unexpected("rule " + rule.id + ": state must be a string");
    rule.state = state->get<std::string>();
    if (auto p = r.find("priority"); p != r.end()) {
      if (!p->is_number_integer()) return std::unexpected("rule " + rule.id + ": priority must be an integer");
      rule.priority = p->get<long long>();
    }
    if (auto region = r.find("region"); region != r.end()) {
      if (!region->is_string()) return std::unexpected("rule " + rule.id + ": region must be a string");
      std::string text = region->get<std::string>();
      unsigned n = 0;
      // "bottom_non_empty_lines(5)" sets 5. A text that does not begin this way leaves
      // bottom_lines at its default; screen_state takes 0 as the whole screen.
      if (std::sscanf(text.c_str(), "bottom_non_empty_lines(%u)", &n) == 1) rule.bottom_lines = n;
    }
    // The rule's own table is read as one set of conditions, which must hold together with at
    // least one of the `any` alternatives, if there are some.
    auto all = matchers(r);
    if (!all) return std::unexpected("rule " + rule.id + ": " + all.error());
    rule.all = std::move(*all);
    if (auto any = r.find("any"); any != r.end()) {
      if (!any->is_array()) return std::unexpected("rule " + rule.id + ": any must be an array of tables");
      for (const auto& alternative : *any) {
        if (!alternative.is_object()) return std::unexpected("rule " + rule.id + ": any must be an array of tables");
        auto m = matchers(alternative);
        if (!m) return std::unexpected("rule " + rule.id + ": " + m.error());
        rule.any.push_back(std::move(*m));
      }
    }
    out.rules.push_back(std::move(rule));
  }
  return out;
}

std::vector<Manifest> load(const fs::path& folder) {
  std::vector<Manifest> out;
  // The built-in manifests of the agents whose tools run under these names.
  for (const agents::Descriptor& agent : agents::all)
    if (!agent.detection.empty())
      if (auto m = parse_manifest(agent.detection)) out.push_back(std::move(*m));
  std::vector<fs::path> files;
  std::error_code ec;
  // The error_code forms do not throw, so a folder that is absent or unreadable leaves just the
  // built-in manifests.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().extension() == ".toml") files.push_back(it->path());
  // Directory order is unspecified; sorting settles which file wins when two share an id, namely
  // the later one.
  std::sort(files.begin(), files.end());
  for (const auto& file : files) {
    auto text = fsutil::read_regular(file, 1 << 20);
    if (!text) continue;
    auto m = parse_manifest(*text);
    if (!m) continue;
    auto same = std::find_if(out.begin(), out.end(), [&](const Manifest& e) { return e.id == m->id; });
    // Replaces the earlier manifest where it stands, so its rank in match, which takes the first
    // that fits, does not change.
    if (same != out.end()) *same = std::move(*m);
    else out.push_back(std::move(*m));
  }
  return out;
}

std::optional<std::string> screen_state(const Manifest& manifest, std::string_view screen) {
  // Bad bytes are replaced first, as the patterns refuse invalid UTF-8. The rows and regions below
  // are views into `clean`, which is why it is kept for the whole call.
  std::string clean = text::lossy_utf8(screen);
  auto rows = rows_of(clean);
  const Rule* best = nullptr;
  for (const auto& rule : manifest.rules) {
    // Only a higher priority can displace the best rule so far, so among equals the first one
    // listed wins.
    if (best != nullptr && rule.priority <= best->priority) continue;
    std::vector<std::string_view> region;
    if (rule.bottom_lines == 0) {
      region = rows;
    } else {
      // Collects upwards from the last row but inserts at the front, keeping the order of the
      // screen: from "a", "", "b", "c" a count of 2 gives "b", "c", and 3 gives "a", "b", "c".
      for (auto it = rows.rbegin(); it != rows.rend() && region.size() < rule.bottom_lines; ++it)
        if (!it->empty()) region.insert(region.begin(), *it);
    }
    std::string joined;
    for (auto r : region) joined.append(r).push_back('\n');
    std::string lowered = ::text::ascii_lower(joined);
    if (!holds(rule.all, region, joined, lowered)) continue;
    if (!rule.any.empty() &&
        std::none_of(rule.any.begin(), rule.any.end(), [&](const Matchers& m) { return holds(m, region, joined, lowered); }))
      continue;
    best = &rule;
  }
  if (best == nullptr) return std::nullopt;
  return best->state;
}

namespace {

// A failed read becomes an empty string, because a process may end between two reads of its /proc
// files.
std::string read_small(const fs::path& path) {
  auto text = fsutil::read_regular(path, 64 * 1024);
  return text ? *text : std::string();
}

std::string base_name(std::string_view path) {
  if (auto slash = path.rfind('/'); slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return std::string(path);
}

bool interpreter(std::string_view name) {
  for (std::string_view i : {"node", "nodejs", "bun", "deno", "python", "python3", "sh", "bash", "dash", "zsh", "env",
                             "ruby", "perl"})
    if (name == i) return true;
  return name.starts_with("python3.");
}

}  // namespace

std::vector<std::string> foreground_names(long pid) {
  std::string stat = read_small("/proc/" + std::to_string(pid) + "/stat");
  // The command name in parentheses may itself hold spaces and parentheses, so fields are counted
  // from the last ")". "12 (a) b) S 1 12 12 34816 40" leaves "S 1 12 12 34816 40", whose sixth
  // field, 40, is the terminal's foreground group.
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream fields(stat.substr(close + 1));
  std::string state;
  long ppid = 0, pgrp = 0, session = 0, tty = 0, tpgid = 0;
  // No foreground group, or one led by `pid` itself, means that nothing else runs in front of it.
  if (!(fields >> state >> ppid >> pgrp >> session >> tty >> tpgid) || tpgid <= 0 || tpgid == pid) return {};
  const std::string proc = "/proc/" + std::to_string(tpgid);
  std::vector<std::string> names;
  // The kernel cuts this name to 15 bytes; the base name of argv[0], added below, can supply a
  // longer one.
  std::string comm = read_small(proc + "/comm");
  while (!comm.empty() && comm.back() == '\n') comm.pop_back();
  if (!comm.empty()) names.push_back(comm);
  std::string cmdline = read_small(proc + "/cmdline");
  std::vector<std::string> argv;
  for (size_t start = 0; start < cmdline.size();) {
    size_t end = cmdline.find('\0', start);
    if (end == std::string::npos) end = cmdline.size();
    argv.push_back(cmdline.substr(start, end - start));
    start = end + 1;
  }
  // An interpreter hides the program it runs, so its first argument without a leading "-" is added
  // too: "python3 -u /opt/x/tool.py" adds "python3" and then "tool.py".
  if (!argv.empty()) {
    names.push_back(base_name(argv[0]));
    if (interpreter(names.back()))
      for (size_t k = 1; k < argv.size(); ++k)
        if (!argv[k].starts_with("-")) {
          names.push_back(base_name(argv[k]));
          break;
        }
  }
  return names;
}

// The order of the manifests decides, not that of the names. Names must be equal to the letter,
// and the result points into `manifests`, so it lasts only as long as that vector is left alone.
const Manifest* match(const std::vector<Manifest>& manifests, const std::vector<std::string>& names) {
  for (const auto& m : manifests)
    for (const auto& n : m.names)
      if (std::find(names.begin(), names.end(), n) != names.end()) return &m;
  return nullptr;
}

// Without rule states, a first screen gives "idle", a change gives "working" until QUIET has
// passed without another, and then "done" stays until the next change. A rule's state overrides
// this and is remembered, so a rule's "working" also turns into "done" once the screen is quiet.
std::string Tracker::update(const std::optional<std::string>& rule_state, std::string_view screen,
                            Clock::time_point now) {
  // Only a hash of the last screen is kept. It is updated before a rule's state is returned, so
  // changes seen while a rule answers still count afterwards.
  size_t hash = std::hash<std::string_view>{}(screen);
  bool changed = seen_ && hash != hash_;
  if (changed) changed_ = now;
  hash_ = hash;
  bool first = !seen_;
  seen_ = true;
  if (rule_state) return state_ = *rule_state;
  if (first) return state_ = "idle";
  // A default changed_ means no change yet. Without the second test, a clock whose count is still
  // below QUIET would make an unchanged screen look freshly changed.
  if (now - changed_ < QUIET && changed_ != Clock::time_point{}) return state_ = "working";
  if (state_ == "working" || state_ == "done") return state_ = "done";
  return state_ = "idle";
}

}  // namespace mulvo::program::detect
