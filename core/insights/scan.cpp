#include "core/insights/scan.h"

#include <charconv>
#include <cstring>
#include <unordered_set>

#include <sys/stat.h>

#include <simdjson.h>

#include "core/fsutil/read.h"
#include "core/insights/common.h"
#include "core/insights/prompt.h"
#include "core/usage/codex/parse_json.h"
#include "core/usage/cost.h"
#include "core/usage/paths.h"
#include "core/usage/pricing.h"
#include "core/usage/scan.h"

namespace insights::scan {

namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;

simdjson::dom::parser& parser() {
  thread_local simdjson::dom::parser p;
  return p;
}

// The largest history file read: far beyond any real transcript.
constexpr std::uint64_t MAX_TRANSCRIPT = std::uint64_t{4} << 30;

// Parses a line that is followed by at least `usage::scan::PADDING` readable bytes.
simdjson::error_code parse_padded(std::string_view line, element& root) {
  return parser().parse(line.data(), line.size(), false).get(root);
}

bool is_null(element e) { return e.type() == element_type::NULL_VALUE; }

// An optional string member: absent or null gives none; another type makes the view fail.
bool opt_string(element e, std::optional<std::string_view>& out) {
  if (is_null(e)) return true;
  std::string_view s;
  if (e.get_string().get(s)) return false;
  out = s;
  return true;
}
bool opt_bool(element e, std::optional<bool>& out) {
  if (is_null(e)) return true;
  bool b;
  if (e.get_bool().get(b)) return false;
  out = b;
  return true;
}

// One element of a content list.
struct Block {
  std::optional<std::string_view> type, text, name, file_path;
  std::optional<bool> is_error;
};

bool read_block(element e, Block& b) {
  simdjson::dom::object o;
  if (e.get_object().get(o)) return false;
  unsigned seen = 0;
  for (auto field : o) {
    std::string_view k = field.key;
    unsigned bit = 0;
    bool ok = true;
    if (k == "type") bit = 1, ok = opt_string(field.value, b.type);
    else if (k == "text") bit = 2, ok = opt_string(field.value, b.text);
    else if (k == "name") bit = 4, ok = opt_string(field.value, b.name);
    else if (k == "is_error") bit = 8, ok = opt_bool(field.value, b.is_error);
    else if (k == "input") {
      bit = 16;
      if (!is_null(field.value)) {
        simdjson::dom::object in;
        if (field.value.get_object().get(in)) return false;
        bool seen_path = false;
        for (auto f : in) {
          if (f.key != "file_path") continue;
          if (seen_path) return false;
          seen_path = true;
          if (!opt_string(f.value, b.file_path)) return false;
        }
      }
    }
    if (!ok) return false;
    if (bit) {
      if (seen & bit) return false;
      seen |= bit;
    }
  }
  return true;
}

// The blocks of a content list; empty when it is not a list or one block does not read.
std::vector<Block> read_blocks(element content) {
  std::vector<Block> out;
  simdjson::dom::array a;
  if (content.get_array().get(a)) return out;
  for (element e : a) {
    Block b;
    if (!read_block(e, b)) return {};
    out.push_back(b);
  }
  return out;
}

// One transcript line as the behaviour side reads it.
struct Light {
  std::optional<std::string_view> timestamp, cwd;
  std::optional<bool> is_sidechain, is_meta;
  bool interrupted = false;
  bool has_message = false;
  std::optional<std::string_view> role;
  std::optional<element> content;
};

bool read_light(element root, Light& l) {
  simdjson::dom::object o;
  if (root.get_object().get(o)) return false;
  unsigned seen = 0;
  for (auto field : o) {
    std::string_view k = field.key;
    unsigned bit = 0;
    bool ok = true;
    if (k == "timestamp") bit = 1, ok = opt_string(field.value, l.timestamp);
    else if (k == "cwd") bit = 2, ok = opt_string(field.value, l.cwd);
    else if (k == "isSidechain") bit = 4, ok = opt_bool(field.value, l.is_sidechain);
    else if (k == "isMeta") bit = 8, ok = opt_bool(field.value, l.is_meta);
    else if (k == "interruptedMessageId") bit = 16, l.interrupted = !is_null(field.value);
    else if (k == "message") {
      bit = 32;
      if (!is_null(field.value)) {
        simdjson::dom::object m;
        if (field.value.get_object().get(m)) return false;
        l.has_message = true;
        unsigned mseen = 0;
        for (auto f : m) {
          if (f.key == "role") {
            if (mseen & 1) return false;
            mseen |= 1;
            if (!opt_string(f.value, l.role)) return false;
          } else if (f.key == "content") {
            if (mseen & 2) return false;
            mseen |= 2;
            if (!is_null(f.value)) l.content = f.value;
          }
        }
      }
    }
    if (!ok) return false;
    if (bit) {
      if (seen & bit) return false;
      seen |= bit;
    }
  }
  return true;
}

// Whether the line's message content may be a string, read lazily: the other members, and the
// long tool results in a content list, are passed over unread. True when the lazy read cannot
// tell, so that the full reader decides.
bool may_have_text_content(std::string_view line) {
  thread_local simdjson::ondemand::parser lazy;
  simdjson::ondemand::document doc;
  if (lazy.iterate(line.data(), line.size(), line.size() + usage::scan::PADDING).get(doc)) return true;
  simdjson::ondemand::object root;
  if (doc.get_object().get(root)) return true;
  simdjson::ondemand::value message;
  if (auto e = root.find_field_unordered("message").get(message); e) return e != simdjson::NO_SUCH_FIELD;
  simdjson::ondemand::json_type type;
  if (message.type().get(type)) return true;
  if (type != simdjson::ondemand::json_type::object) return false;  // no message, or not one
  simdjson::ondemand::value content;
  if (auto e = message.find_field_unordered("content").get(content); e) return e != simdjson::NO_SUCH_FIELD;
  if (content.type().get(type)) return true;
  return type == simdjson::ondemand::json_type::string;
}

// The marks a line carries, found in one pass over its quotes: every member name and string
// value of the line starts at one.
namespace mark {
constexpr unsigned USER = 1;         // "user"
constexpr unsigned TOOL_USE = 2;     // "tool_use"
constexpr unsigned INTERRUPT = 4;    // "interruptedMessageId"
constexpr unsigned SIDECHAIN = 8;    // "isSidechain":true (or with a blank after the colon)
constexpr unsigned CWD = 16;         // "cwd"
constexpr unsigned TEXT = 32;        // "text"
constexpr unsigned ERROR_TRUE = 64;  // "is_error" followed by the value true
}  // namespace mark

unsigned marks(std::string_view line) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  unsigned out = 0;
  for (std::size_t at = line.find('"'); at != std::string_view::npos; at = line.find('"', at + 1)) {
    std::string_view rest = line.substr(at);
    if (rest.size() < 5) break;
    switch (rest[1]) {
      case 'u':
        if (rest.starts_with("\"user\"")) out |= mark::USER;
        break;
      case 't':
        if (rest.starts_with("\"tool_use\"")) out |= mark::TOOL_USE;
        else if (rest.starts_with("\"text\"")) out |= mark::TEXT;
        break;
      case 'c':
        if (rest.starts_with("\"cwd\"")) out |= mark::CWD;
        break;
      case 'i':
        if (rest.starts_with("\"interruptedMessageId\"")) {
          out |= mark::INTERRUPT;
        } else if (rest.starts_with("\"isSidechain\":true") || rest.starts_with("\"isSidechain\": true")) {
          out |= mark::SIDECHAIN;
        } else if (rest.starts_with("\"is_error\"")) {
          std::size_t i = 10;
          while (i < rest.size() && blank(rest[i])) ++i;
          if (i < rest.size() && rest[i] == ':') {
            ++i;
            while (i < rest.size() && blank(rest[i])) ++i;
            if (rest.substr(i).starts_with("true")) out |= mark::ERROR_TRUE;
          }
        }
        break;
    }
  }
  return out;
}

// Whether a transcript line may change the behaviour: a user message (prompt, tool errors), a
// tool call, an interrupt, a side-chain mark, or the first working folder.
bool wanted(std::string_view line, bool have_cwd) {
  // Every line names "isSidechain" (mostly false): only a true value is looked for.
  const unsigned m = marks(line);
  if ((m & (mark::TOOL_USE | mark::INTERRUPT | mark::SIDECHAIN)) || (!have_cwd && (m & mark::CWD))) return true;
  if (!(m & mark::USER)) return false;
  // A user message counts only through a prompt (a text content or "text" blocks) or a tool
  // result marked as an error. Most user lines carry long tool results and neither: those are
  // told apart without reading the whole line into a tree.
  return (m & (mark::TEXT | mark::ERROR_TRUE)) || may_have_text_content(line);
}

bool is_edit_tool(std::string_view name) {
  return name == "Edit" || name == "Write" || name == "MultiEdit" || name == "NotebookEdit";
}

void prune(std::vector<Activity>& activity) {
  std::erase_if(activity, [](const Activity& a) { return a.empty(); });
}

}  // namespace

bool has_subagents_component(const std::filesystem::path& path) {
  for (const auto& part : path)
    if (part == "subagents") return true;
  return false;
}

namespace {

// The usage record of a transcript line the usage reader accepts, its model named in the fold's
// list; `session_name_hash` stands for a line that names no session.
Rec usage_record(const usage::entry::Accepted& accepted, ClaudeFold& fold, std::uint64_t session_name_hash) {
  const usage::entry::Line& u = accepted.line;
  Rec r;
  r.ts = accepted.timestamp_ms;
  if (u.message.model) {
    std::uint32_t i = 0;
    while (i < fold.models.size() && fold.models[i] != *u.message.model) ++i;
    if (i == fold.models.size()) fold.models.push_back(*u.message.model);
    r.model = i;
  }
  const usage::entry::Usage& us = u.message.usage;
  r.tokens = {us.input_tokens, us.output_tokens, us.cache_creation_input_tokens, us.cache_read_input_tokens, 0, 0};
  if (us.cache_creation) {
    r.flags |= SPLIT;
    r.tokens[4] = us.cache_creation->ephemeral_5m_input_tokens;
    r.tokens[5] = us.cache_creation->ephemeral_1h_input_tokens;
  }
  if (u.is_sidechain) r.flags |= SIDECHAIN;
  if (us.speed == usage::entry::Speed::Fast) r.flags |= FAST;
  if (us.speed == usage::entry::Speed::Standard) r.flags |= STANDARD;
  r.cost = u.cost_usd;
  if (u.message.id) r.message_hash = hash(*u.message.id);
  if (u.request_id) r.request_hash = hash(*u.request_id);
  r.session_hash = u.session_id ? hash(*u.session_id) : session_name_hash;
  return r;
}

// The text of a user message: its content when a string, else its "text" blocks, one a line.
std::string user_text(const Light& l, const std::vector<Block>& blocks) {
  std::string text;
  std::string_view single;
  if (l.content && !l.content->get_string().get(single)) {
    text = single;
  } else {
    bool first = true;
    for (const Block& b : blocks) {
      if (b.type != "text" || !b.text) continue;
      if (!first) text += '\n';
      text += *b.text;
      first = false;
    }
  }
  return text;
}

// What a transcript line tells of the session's behaviour: its working folder, whether it is a
// side chain, its activity (interrupts, tool calls and errors, edits and the files edited) and
// its prompts, the first of which is kept in `first_prompt`. A line none of whose members can
// change the behaviour is not read: its activity entry would be pruned, and its time is found by
// `last_time_in`.
void add_behaviour(std::string_view line, Behaviour& beh, std::optional<std::string>& first_prompt) {
  element root;
  Light l;
  if (!wanted(line, beh.cwd.has_value()) || parse_padded(line, root) || !read_light(root, l)) return;
  std::optional<std::int64_t> ts;
  if (l.timestamp) ts = usage::entry::parse_rfc3339_ms(*l.timestamp);
  if (!beh.cwd && l.cwd) beh.cwd = std::string(*l.cwd);
  if (l.is_sidechain == true) beh.child = true;
  Activity* act = nullptr;
  if (ts) {
    beh.activity.push_back(Activity{.ts = *ts, .interrupts = l.interrupted ? 1u : 0u, .tool_calls = 0, .tool_errors = 0, .edits = 0, .files = {}});
    act = &beh.activity.back();
  }
  if (!l.has_message) return;
  std::vector<Block> blocks;
  if (l.content && l.content->type() == element_type::ARRAY) blocks = read_blocks(*l.content);
  if (l.role == "assistant") {
    for (const Block& b : blocks) {
      if (b.type != "tool_use" || !act) continue;
      act->tool_calls += 1;
      if (b.name && is_edit_tool(*b.name)) {
        act->edits += 1;
        if (b.file_path) act->files.push_back(hash(*b.file_path));
      }
    }
  } else if (l.role == "user" && l.is_meta != true) {
    std::string cleaned = prompt::clean(user_text(l, blocks));
    if (prompt::is_real(cleaned)) {
      if (!first_prompt) first_prompt = cleaned;
      if (ts) beh.prompts.push_back(*ts);
    }
    if (act)
      for (const Block& b : blocks)
        if (b.type == "tool_result" && b.is_error == true) act->tool_errors += 1;
  }
}

// The session's last time: the last line, in file order, that reads and has a valid time. Each
// block is searched from its end, so a later block's find replaces an earlier one's.
void last_time_in(std::string_view block, Behaviour& beh) {
  std::size_t end = block.size();
  for (;;) {
    std::size_t start = end == 0 ? std::string_view::npos : block.rfind('\n', end - 1);
    std::size_t from = start == std::string_view::npos ? 0 : start + 1;
    std::string_view line = block.substr(from, end - from);
    element root;
    Light l;
    if (line.find("timestamp") != std::string_view::npos && !parse_padded(line, root) && read_light(root, l) &&
        l.timestamp)
      if (auto ts = usage::entry::parse_rfc3339_ms(*l.timestamp)) {
        beh.last_ms = *ts;
        return;
      }
    if (start == std::string_view::npos) return;
    end = start;
  }
}

}  // namespace

ClaudeFold claude(const std::filesystem::path& path, const std::string& session, bool* complete) {
  ClaudeFold fold;
  auto fd = fsutil::open_regular(path);
  struct stat st {};
  const bool readable = fd && ::fstat(fd->get(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) <= MAX_TRANSCRIPT;
  if (complete) *complete = readable;
  if (!readable) return fold;
  Behaviour& beh = fold.beh;
  beh.child = has_subagents_component(path);
  const std::uint64_t session_name_hash = hash(session);
  std::optional<std::string> first_prompt;
  // Lines are read in blocks and parsed where they lie (blocks are padded).
  usage::scan::read_blocks(fd->get(), 128 * 1024, [&](std::string_view block) {
    usage::scan::each_line(block, [&](std::string_view line) {
      if (auto accepted = usage::entry::usage_line(line))
        fold.usage.push_back(usage_record(*accepted, fold, session_name_hash));
      add_behaviour(line, beh, first_prompt);
    });
    last_time_in(block, beh);
  });
  if (first_prompt && prompt::agent_spawned(*first_prompt)) beh.child = true;
  prune(beh.activity);
  return fold;
}

namespace {

// A list of entries in the usage pipeline's form, whichever way that form is built.
template <class E = usage::entry::Entries>
E entries_of(std::vector<usage::entry::Entry> list) {
  if constexpr (requires { E::of(std::move(list)); }) {
    return E::of(std::move(list));
  } else {
    E out;
    out.entries = std::move(list);
    return out;
  }
}

}  // namespace

namespace {

void later(std::optional<std::int64_t>& out, std::int64_t t) {
  if (!out || t > *out) out = t;
}

void earlier(std::optional<std::int64_t>& out, std::int64_t t) {
  if (!out || t < *out) out = t;
}

}  // namespace

std::optional<std::int64_t> Behaviour::latest() const {
  std::optional<std::int64_t> out = last_ms;
  for (std::int64_t t : prompts) later(out, t);
  for (const Activity& a : activity) later(out, a.ts);
  return out;
}

std::optional<std::int64_t> ClaudeFold::latest() const {
  std::optional<std::int64_t> out = beh.latest();
  for (const Rec& r : usage) later(out, r.ts);
  return out;
}

std::optional<std::int64_t> ClaudeFold::earliest() const {
  std::optional<std::int64_t> out = beh.last_ms;
  for (std::int64_t t : beh.prompts) earlier(out, t);
  for (const Activity& a : beh.activity) earlier(out, a.ts);
  for (const Rec& r : usage) earlier(out, r.ts);
  return out;
}

std::optional<std::int64_t> CodexFold::latest() const {
  std::optional<std::int64_t> out = beh.latest();
  for (const auto& e : parsed.events) later(out, e.timestamp_ms);
  return out;
}

usage::entry::Entries ClaudeFold::entries(const usage::paths::Transcript& transcript, const Pricing& pricing) const {
  std::vector<usage::entry::Entry> list;
  auto origin = std::make_unique<const usage::entry::Origin>(
      usage::entry::Origin{std::make_shared<const std::string>(transcript.session),
                           std::make_shared<const std::string>(transcript.project)});
  struct Model {
    std::string_view raw, plain, fast;
  };
  std::vector<Model> names;
  names.reserve(models.size());
  for (const std::string& m : models) {
    Model n;
    n.raw = usage::entry::intern(m);
    if (m != "<synthetic>") {
      n.plain = n.raw;
      n.fast = usage::entry::intern(m + "-fast");
    }
    names.push_back(n);
  }
  // Ids are written as hex into one text; the views are set once it stops growing.
  struct Ids {
    std::uint32_t message = 0, message_len = 0, request = 0, request_len = 0, session = 0, session_len = 0;
  };
  std::vector<Ids> ids;
  ids.reserve(usage.size());
  std::string text;
  list.reserve(usage.size());
  auto put_hex = [&](std::uint64_t v, std::uint32_t& at, std::uint32_t& len) {
    char buf[17];
    auto end = std::to_chars(buf, buf + sizeof buf, v, 16).ptr;  // lower-case, no prefix
    at = static_cast<std::uint32_t>(text.size());
    len = static_cast<std::uint32_t>(end - buf);
    text.append(buf, end);
  };
  std::int64_t slot = INT64_MIN;
  std::string day;
  std::optional<std::uint64_t> last_session;
  Ids last_session_ids;
  for (const Rec& r : usage) {
    usage::entry::Entry e;
    Ids id;
    e.usage.input_tokens = r.tokens[0];
    e.usage.output_tokens = r.tokens[1];
    e.usage.cache_creation_input_tokens = r.tokens[2];
    e.usage.cache_read_input_tokens = r.tokens[3];
    if (r.flags & SPLIT) e.usage.cache_creation = usage::entry::CacheCreation{r.tokens[4], r.tokens[5]};
    if (r.flags & FAST) e.usage.speed = usage::entry::Speed::Fast;
    else if (r.flags & STANDARD) e.usage.speed = usage::entry::Speed::Standard;
    e.is_sidechain = (r.flags & SIDECHAIN) != 0;
    std::optional<std::string_view> raw;
    if (r.model && *r.model < names.size()) {
      const Model& m = names[*r.model];
      raw = m.raw;
      e.raw_model = m.raw;
      e.model = e.usage.speed == usage::entry::Speed::Fast ? m.fast : m.plain;
    }
    auto priced = usage::cost::price(raw, e.usage, r.cost, pricing.mode, *pricing.prices);
    if (auto* c = std::get_if<double>(&priced)) e.cost = *c;
    else e.unpriced = true;
    if (r.message_hash) put_hex(*r.message_hash, id.message, id.message_len);
    if (r.request_hash) put_hex(*r.request_hash, id.request, id.request_len);
    if (last_session != r.session_hash) {
      put_hex(r.session_hash, last_session_ids.session, last_session_ids.session_len);
      last_session = r.session_hash;
    }
    id.session = last_session_ids.session;
    id.session_len = last_session_ids.session_len;
    e.timestamp_ms = r.ts;
    std::int64_t s = floor_div(r.ts, 900000);
    if (s != slot) {
      slot = s;
      auto l = local(pricing.zone, r.ts);
      day = l ? usage::day_key(l->day) : std::string();
    }
    e.day = day;
    e.origin = origin.get();
    list.push_back(std::move(e));
    ids.push_back(id);
  }
  auto storage = std::make_unique<char[]>(text.size() + 1);
  std::memcpy(storage.get(), text.data(), text.size());
  const char* base = storage.get();
  for (std::size_t i = 0; i < list.size(); ++i) {
    const Ids& id = ids[i];
    if (id.message_len) list[i].message_id = std::string_view(base + id.message, id.message_len);
    if (id.request_len) list[i].request_id = std::string_view(base + id.request, id.request_len);
    list[i].session_id = std::string_view(base + id.session, id.session_len);
  }
  usage::entry::Entries out = entries_of(std::move(list));
  out.text = std::move(storage);
  out.origin = std::move(origin);
  return out;
}

namespace {

// The instant of a rollout line from its first bytes: `{"timestamp":"...`.
std::optional<std::int64_t> line_time(std::string_view line) {
  constexpr std::string_view HEAD = "{\"timestamp\":\"";
  if (!line.starts_with(HEAD)) return std::nullopt;
  std::size_t end = line.find('"', HEAD.size());
  if (end == std::string_view::npos) return std::nullopt;
  return usage::entry::parse_rfc3339_ms(line.substr(HEAD.size(), end - HEAD.size()));
}

// The needles of the behaviour side and of the usage side of a rollout line.
bool behaviour_line(std::string_view line) {
  static const usage::scan::Finder needles[] = {
      usage::scan::Finder("session_meta"),   usage::scan::Finder("turn_context"),
      usage::scan::Finder("user_message"),   usage::scan::Finder("\"user\""),
      usage::scan::Finder("tool_call"),      usage::scan::Finder("function_call"),
      usage::scan::Finder("custom_tool_call_output"), usage::scan::Finder("web_search_end"),
      usage::scan::Finder("patch_apply_end")};
  for (const auto& f : needles)
    if (f.find(line) != std::string_view::npos) return true;
  return false;
}
bool usage_side_line(std::string_view line) {
  static const usage::scan::Finder needles[] = {usage::scan::Finder("token_count"), usage::scan::Finder("turn_context"),
                                                usage::scan::Finder("thread_settings_applied")};
  for (const auto& f : needles)
    if (f.find(line) != std::string_view::npos) return true;
  return false;
}

std::optional<std::string_view> str_member(element o, std::string_view key) {
  element v;
  std::string_view s;
  if (o.at_key(key).get(v) || v.get_string().get(s)) return std::nullopt;
  return s;
}

}  // namespace

namespace {

// The prompts of a Codex log: each real one once (a log may tell a prompt twice), the first kept.
struct CodexPrompts {
  std::unordered_set<std::uint64_t> seen;
  std::optional<std::string> first;

  void add(const std::string& text, std::optional<std::int64_t> ts, Behaviour& beh) {
    std::string cleaned = prompt::clean(text);
    if (!prompt::is_real(cleaned)) return;
    if (!seen.insert(hash(cleaned)).second) return;
    if (!first) first = cleaned;
    if (ts) beh.prompts.push_back(*ts);
  }
};

// The text of a user response item: its "input_text" parts, one a line.
std::string input_text(element payload) {
  std::string text;
  element content;
  simdjson::dom::array parts;
  if (payload.at_key("content").get(content) || content.get_array().get(parts)) return text;
  bool first = true;
  for (element part : parts) {
    if (part.type() != element_type::OBJECT) continue;
    if (str_member(part, "type") != "input_text") continue;
    auto t = str_member(part, "text");
    if (!t) continue;
    if (!first) text += '\n';
    text += *t;
    first = false;
  }
  return text;
}

// The hashes of the files a patch changed: its "path", else the names of its "changes", sorted.
std::vector<std::uint64_t> patched_files(element payload) {
  if (auto p = str_member(payload, "path")) return {hash(*p)};
  std::vector<std::uint64_t> files;
  element changes;
  simdjson::dom::object co;
  if (payload.at_key("changes").get(changes) || changes.get_object().get(co)) return files;
  std::vector<std::string_view> names;
  for (auto f : co) names.push_back(f.key);
  std::sort(names.begin(), names.end());
  for (std::string_view n : names) files.push_back(hash(n));
  return files;
}

// What a behaviour line of a Codex log tells: its working folder, whether the log is a
// sub-agent's, its prompts, and its activity (a tool call, an edit, a failed tool).
void add_codex_behaviour(element root, std::optional<std::int64_t> ts, Behaviour& beh, CodexPrompts& prompts) {
  std::optional<Activity> act;
  if (ts) act = Activity{.ts = *ts, .interrupts = 0, .tool_calls = 0, .tool_errors = 0, .edits = 0, .files = {}};
  std::string_view top = str_member(root, "type").value_or("");
  element payload;
  bool has_payload = !root.at_key("payload").get(payload) && payload.type() == element_type::OBJECT;
  std::string_view ptype = has_payload ? str_member(payload, "type").value_or("") : "";
  auto take_cwd = [&] {
    if (!beh.cwd && has_payload)
      if (auto c = str_member(payload, "cwd")) beh.cwd = std::string(*c);
  };
  if (top == "session_meta") {
    element source;
    simdjson::dom::object so;
    if (has_payload && !payload.at_key("source").get(source) && !source.get_object().get(so)) {
      element sub;
      if (!so.at_key("subagent").get(sub)) beh.child = true;
    }
    take_cwd();
  } else if (top == "turn_context") {
    take_cwd();
  } else if (ptype == "user_message") {
    prompts.add(std::string(str_member(payload, "message").value_or("")), ts, beh);
  } else if (top == "response_item" && has_payload && str_member(payload, "role") == "user") {
    std::string text = input_text(payload);
    if (!unicode::trim_start(text).starts_with("# AGENTS.md instructions for")) prompts.add(text, ts, beh);
  } else if (ptype == "function_call" || ptype == "custom_tool_call" || ptype == "mcp_tool_call_end" ||
             ptype == "web_search_end") {
    if (act) act->tool_calls = 1;
  } else if (ptype == "patch_apply_end") {
    if (act) {
      act->edits = 1;
      act->files = patched_files(payload);
    }
  } else if (ptype == "custom_tool_call_output") {
    element output, code;
    if (act && !payload.at_key("output").get(output) && output.type() == element_type::OBJECT &&
        !output.at_key("exit_code").get(code)) {
      bool zero = false;
      if (code.type() == element_type::INT64) zero = code.get_int64().value() == 0;
      else if (code.type() == element_type::UINT64) zero = code.get_uint64().value() == 0;
      act->tool_errors = (is_null(code) || zero) ? 0 : 1;
    }
  }
  if (act) beh.activity.push_back(std::move(*act));
}

}  // namespace

CodexFold codex(const std::filesystem::path& path, bool* complete) {
  CodexFold fold;
  auto fd = fsutil::open_regular(path);
  if (complete) *complete = fd.has_value();
  if (!fd) return fold;
  Behaviour& beh = fold.beh;
  usage::codex::parse::State state;
  CodexPrompts prompts;
  auto on_line = [&](std::string_view line) {
    std::optional<std::int64_t> ts = line_time(line);
    if (ts) beh.last_ms = *ts;
    const bool behaviour = behaviour_line(line), usage_side = usage_side_line(line);
    if (!behaviour && !usage_side) return;
    element root;
    if (parse_padded(line, root)) return;
    if (usage_side) usage::codex::parse::line(state, root);
    if (behaviour) add_codex_behaviour(root, ts, beh, prompts);
  };
  usage::scan::read_blocks(fd->get(), 128 * 1024, [&](std::string_view block) { usage::scan::each_line(block, on_line); });
  fold.parsed = std::move(state).finish();
  if (prompts.first && prompt::agent_spawned(*prompts.first)) beh.child = true;
  prune(beh.activity);
  return fold;
}

}  // namespace insights::scan
