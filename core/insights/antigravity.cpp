/*
 * Reads conversation databases, SQLite tables whose blobs hold Protocol Buffers messages, into
 * folds and turns the folds into dated, priced report items. `scan` opens a database, through a
 * private copy when a write-ahead log lies beside it, then reads the workspace, the steps and the
 * generations. Steps must come before generations, which take their times from them. `write_json`
 * and `read_json` carry a fold to text and back. Titles come from a separate summary database
 * through a process-wide cache guarded by a mutex.
 */
#include "core/insights/antigravity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include <simdjson.h>

#include "core/fsutil/dirs.h"
#include "core/fsutil/fd.h"
#include "core/fsutil/read.h"
#include "core/fsutil/stamp.h"
#include "core/insights/antigravity_json.h"
#include "core/insights/common.h"
#include "core/insights/prompt.h"
#include "core/insights/scan_json.h"
#include "core/insights/sqlite.h"
#include "core/paths.h"
#include "core/saturating.h"
#include "core/text.h"  // the shared UTF-8 helpers
#include "core/usage/entry.h"
#include "core/usage/paths.h"
#include "core/usage/pricing.h"

namespace insights::antigravity {

namespace fs = std::filesystem;

// ---- JSON form ----

void write_json(std::string& o, const AgyFold& f) {
  // The form must stay in step with `read_json` and `read_gen`. A generation is an array by
  // position: time 5, no model and tokens 1, 2, 3 are written [5,null,[1,2,3]].
  o += "{\"v\":";
  json::u64(o, f.v);
  o += ",\"parent\":";
  if (f.parent) json::str(o, *f.parent);
  else o += "null";
  o += ",\"gens\":[";
  for (std::size_t i = 0; i < f.gens.size(); ++i) {
    const Gen& g = f.gens[i];
    if (i) o += ',';
    o += '[';
    json::i64(o, g.ts);
    o += ',';
    if (g.model) json::str(o, *g.model);
    else o += "null";
    o += ",[";
    json::u64(o, g.tokens[0]);
    o += ',';
    json::u64(o, g.tokens[1]);
    o += ',';
    json::u64(o, g.tokens[2]);
    o += "]]";
  }
  o += "],\"beh\":";
  scan::write_json(o, f.beh);
  o += '}';
}

namespace {
// Both array lengths are checked before their elements are read, which keeps the index into
// `g.tokens` below 3. On failure `g` may be partly filled.
bool read_gen(json::element e, Gen& g) {
  simdjson::dom::array a;
  if (e.get_array().get(a) || a.size() != 3) return false;
  std::size_t i = 0;
  for (json::element x : a) {
    bool ok = true;
    switch (i++) {
      case 0: ok = json::get(x, g.ts); break;
      case 1: ok = json::get(x, g.model); break;
      default: {
        simdjson::dom::array t;
        if (x.get_array().get(t) || t.size() != 3) return false;
        std::size_t k = 0;
        for (json::element n : t)
          if (!json::get(n, g.tokens[k++])) return false;
      }
    }
    if (!ok) return false;
  }
  return true;
}
}  // namespace

bool read_json(json::element e, AgyFold& f) {
  // The bits of 0b1101 match positions 0, 2 and 3 of the name list, leaving out "parent"; the
  // switch below uses the same positions.
  return json::object(e, {"v", "parent", "gens", "beh"}, 0b1101, [&](std::size_t i, json::element x) {
    switch (i) {
      case 0: return json::get(x, f.v);
      case 1: return json::get(x, f.parent);
      case 2: return json::list(x, f.gens, [](json::element y, Gen& g) { return read_gen(y, g); });
      default: return scan::read_json(x, f.beh);
    }
  });
}

// ---- Protocol Buffers fields ----

namespace {

// Each byte carries seven bits, lowest group first, and its top bit says whether another follows:
// AC 02 gives 44 + (2 << 7) = 300. More than ten bytes, or a message that ends early, is a
// failure.
bool read_varint(std::string_view m, std::size_t& pos, std::uint64_t& out) {
  out = 0;
  for (int i = 0; i < 10; ++i) {
    if (pos >= m.size()) return false;
    auto b = static_cast<unsigned char>(m[pos++]);
    out |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
    if (!(b & 0x80)) return true;
  }
  return false;
}

// Walks the fields; `on(field, wire, value, slice)` returns true to stop.
template <class On>
void walk(std::string_view m, On&& on) {
  // The low three bits of a tag are the wire type and the rest the field number, so 0x0A is field
  // 1 with wire type 2. Broken or truncated input ends the walk silently; fields already handed to
  // `on` stay valid.
  std::size_t pos = 0;
  while (pos < m.size()) {
    std::uint64_t tag;
    if (!read_varint(m, pos, tag)) return;
    std::uint64_t field = tag >> 3;
    unsigned wire = static_cast<unsigned>(tag & 7);
    switch (wire) {
      case 0: {
        std::uint64_t v;
        if (!read_varint(m, pos, v)) return;
        if (on(field, 0u, v, std::string_view())) return;
        break;
      }
      case 2: {
        std::uint64_t len;
        // `pos` is at most the size here, so the subtraction cannot wrap, whereas `pos + len`
        // could overflow with a huge length.
        if (!read_varint(m, pos, len) || len > m.size() - pos) return;
        std::string_view s = m.substr(pos, static_cast<std::size_t>(len));
        pos += static_cast<std::size_t>(len);
        if (on(field, 2u, 0, s)) return;
        break;
      }
      // Fixed-width values of 8 and 4 bytes are stepped over without calling `on`, so that the
      // fields after them are still found.
      case 1:
        if (m.size() - pos < 8) return;
        pos += 8;
        break;
      case 5:
        if (m.size() - pos < 4) return;
        pos += 4;
        break;
      default:
        return;
    }
  }
}

}  // namespace

// Gives the first length-delimited field of that number. The view points into `m`, whose storage
// must outlive it. A field that is present but empty gives an empty view, not nullopt.
std::optional<std::string_view> bytes(std::string_view m, std::uint64_t field) {
  std::optional<std::string_view> out;
  walk(m, [&](std::uint64_t f, unsigned wire, std::uint64_t, std::string_view s) {
    if (f == field && wire == 2) {
      out = s;
      return true;
    }
    return false;
  });
  return out;
}

// Takes the first match too, and ignores a field of the same number with another wire type.
// Absence is kept apart from zero; callers that see no difference use `value_or(0)`.
std::optional<std::uint64_t> varint(std::string_view m, std::uint64_t field) {
  std::optional<std::uint64_t> out;
  walk(m, [&](std::uint64_t f, unsigned wire, std::uint64_t v, std::string_view) {
    if (f == field && wire == 0) {
      out = v;
      return true;
    }
    return false;
  });
  return out;
}

// ---- Files and opening ----

std::vector<fs::path> files(const fs::path& home) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::path dir = home / ".gemini/antigravity-cli/conversations";
  // A missing folder sets `ec`, so the loop does not run and the list is empty. An error midway
  // ends the listing with the paths found so far.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    if (p.extension() == ".db") out.push_back(p);
  }
  // Directory order is unspecified; sorting makes the result the same on each run.
  std::sort(out.begin(), out.end());
  return out;
}

// Takes the presence of a regular "-wal" file as the sign of a database in use, even when that log
// is empty.
bool live(const fs::path& path) {
  struct stat st;
  std::string wal = path.string() + "-wal";
  return ::stat(wal.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

namespace {

// A private folder holding copies of a database being written and of its log; removed, known
// files first, with the value.
class PrivateCopy {
 public:
  static std::unique_ptr<PrivateCopy> make(const fs::path& db) {
    fs::path root;
    const char* rt = std::getenv("XDG_RUNTIME_DIR");
    struct stat st;
    // The runtime folder is used only when its path is absolute and it is a directory owned by the
    // effective user; otherwise the copy goes under the data directory.
    if (rt && rt[0] == '/' && ::stat(rt, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid()) {
      root = rt;
    } else {
      root = paths::data_dir();
      (void)fsutil::create_private_dirs(root);
    }
    std::string tid = std::to_string(std::hash<std::thread::id>{}(std::this_thread::get_id()));
    std::string templ = (root / ("vossaline-agy-" + std::to_string(::getpid()) + "-" + tid + "-XXXXXX")).string();
    if (::mkdtemp(templ.data()) == nullptr) return nullptr;  // mkdtemp makes it 0700
    auto c = std::make_unique<PrivateCopy>();
    // Set before copying, so that when either copy fails the destructor removes the folder and
    // whatever was already written into it.
    c->dir_ = templ;
    if (!copy(db, c->db()) || !copy(db.string() + "-wal", c->db().string() + "-wal")) return nullptr;
    return c;
  }
  PrivateCopy() = default;
  PrivateCopy(const PrivateCopy&) = delete;
  PrivateCopy& operator=(const PrivateCopy&) = delete;
  ~PrivateCopy() {
    if (dir_.empty()) return;
    // SQLite may have made side files next to the copy. They have to go first, since `rmdir`
    // removes only an empty folder; unlinking a name that does not exist does no harm.
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) ::unlink((db().string() + suffix).c_str());
    ::rmdir(dir_.c_str());
  }
  fs::path db() const { return dir_ / "c.db"; }

 private:
  static bool copy(const fs::path& from, const fs::path& to) {
    auto in = fsutil::open_regular(from);
    if (!in) return false;
    // O_EXCL makes creation fail if the name exists, so the data goes only into a file made here.
    fsutil::Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out.get() < 0) return false;
    char buf[1 << 16];
    for (;;) {
      ssize_t n = ::read(in->get(), buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      if (n == 0) return true;
      if (!fsutil::write_all(out.get(), std::string_view(buf, static_cast<std::size_t>(n)))) return false;
    }
  }
  fs::path dir_;
};

// The connection of a database (and the copy it reads from, when live); no connection on failure.
struct Opened {
  // Members are destroyed in reverse order, so the connection in `db` goes before `copy` deletes
  // the files it reads. Keep this order.
  std::unique_ptr<PrivateCopy> copy;
  sqlite::Db db;
};

// With a log present, recent commits may exist only in that log. The copy is opened for writing so
// that SQLite can work with the log and its side files without touching the originals.
Opened open_db(const fs::path& path) {
  Opened o;
  if (!live(path)) {
    o.db = sqlite::open_immutable(path);
    return o;
  }
  o.copy = PrivateCopy::make(path);
  if (o.copy) o.db = sqlite::open_readwrite(o.copy->db());
  return o;
}

using sqlite::Value;

std::string lossy(std::string_view s) { return ::text::lossy_utf8(s); }

// The workspace folder of a URL text: its percent-decoded path when it is a local absolute path.
std::optional<std::string> url_path(std::string_view url) {
  // A scheme is a letter followed by letters, digits, plus, minus or dot. Its name is not compared
  // with anything; the host and the path decide whether the URL is local.
  std::size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  for (std::size_t i = 0; i < colon; ++i) {
    char c = url[i];
    bool ok = std::isalpha(static_cast<unsigned char>(c)) ||
              (i > 0 && (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'));
    if (!ok) return std::nullopt;
  }
  std::string_view rest = url.substr(colon + 1);
  std::string host;
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    std::size_t end = rest.find_first_of("/?#");
    std::string_view auth = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    // User information ends at the last @ and a port starts at the last colon. An authority with a
    // closing bracket is an IPv6 address, whose colons belong to the host, so it is left whole.
    if (std::size_t at = auth.rfind('@'); at != std::string_view::npos) auth = auth.substr(at + 1);
    if (std::size_t p = auth.rfind(':'); p != std::string_view::npos && auth.find(']') == std::string_view::npos)
      auth = auth.substr(0, p);
    for (char c : auth) host += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  std::string_view path = rest.substr(0, rest.find_first_of("?#"));
  if (!path.starts_with("/") || !(host.empty() || host == "localhost")) return std::nullopt;
  std::string decoded;
  for (std::size_t i = 0; i < path.size(); ++i) {
    auto hexv = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    // "%20" becomes 2 * 16 + 0 = 32, a space. An escape that is cut short or has a non-hex digit
    // is kept as written.
    if (path[i] == '%' && i + 2 < path.size() && hexv(path[i + 1]) >= 0 && hexv(path[i + 2]) >= 0) {
      decoded += static_cast<char>(hexv(path[i + 1]) * 16 + hexv(path[i + 2]));
      i += 2;
    } else {
      decoded += path[i];
    }
  }
  // Decoding can yield bytes that are not UTF-8, so the text is repaired only after all escapes
  // are resolved.
  return lossy(decoded);
}

// Reads an open conversation database into a fold.
// The conversation's workspace folder, from its "main" metadata.
std::optional<std::string> read_workspace(const sqlite::Db& db) {
  auto rs = sqlite::rows(db, "select id, data from trajectory_metadata_blob where id = 'main'");
  if (!rs) return std::nullopt;
  for (const auto& r : *rs) {
    // A row with unexpected types, or whose field 7 is no local URL, is passed over and the next
    // one tried.
    if (r.size() < 2 || r[0].kind != Value::Kind::Text || r[1].kind != Value::Kind::Blob) continue;
    auto field = bytes(r[1].bytes, 7);
    if (!field || !::text::valid_utf8(*field)) continue;
    if (auto p = url_path(*field)) return *p;
  }
  return std::nullopt;
}

// The activity of a tool call step at `ms` (its metadata `meta`): an edit, with the file it names,
// when the tool is one that writes files.
scan::Activity tool_call(std::string_view meta, std::int64_t ms, std::uint32_t error) {
  // The step counts as a tool call whatever its metadata holds; each early return below gives up
  // only the details not yet read.
  scan::Activity a{.ts = ms, .tool_calls = 1, .tool_errors = error, .edits = 0, .files = {}};
  auto call = bytes(meta, 4);
  if (!call) return a;
  auto name = bytes(*call, 2);
  if (!name || !::text::valid_utf8(*name) || (*name != "write_file" && *name != "multi_edit" && *name != "edit_file"))
    return a;
  // Set before the arguments are read, so an edit with missing or unreadable arguments still
  // counts, just without a file.
  a.edits = 1;
  auto args = bytes(*call, 3);
  if (!args) return a;
  simdjson::dom::element root;
  std::optional<std::string> file;
  if (json::parser().parse(args->data(), args->size()).get(root)) return a;
  simdjson::dom::object o;
  bool ok = !root.get_object().get(o);
  bool seen = false;
  if (ok)
    for (auto field : o) {
      if (field.key != "Path" && field.key != "path" && field.key != "file_path") continue;
      // Two path keys leave it unclear which file is meant, so none is recorded: an object with
      // both "path" and "Path" gives one edit and no file.
      if (seen) {
        ok = false;
        break;
      }
      seen = true;
      if (!json::get(field.value, file)) ok = false;
    }
  // Only a hash of the path enters the fold, not the path itself.
  if (ok && file) a.files.push_back(hash(*file));
  return a;
}

// The steps of the conversation: their instants by index, and the behaviour they tell (the last
// time, the tool calls and edits, the prompts, the first of which is kept in `first_prompt`).
std::map<std::int64_t, std::int64_t> read_steps(const sqlite::Db& db, scan::Behaviour& beh,
                                                std::optional<std::string>& first_prompt) {
  std::map<std::int64_t, std::int64_t> step_ms;
  auto steps = sqlite::rows(db,
                            "select idx, step_type, metadata, case when step_type = 14 then step_payload end, status "
                            "from steps order by idx");
  // When the first query fails, as it does on a table without a status column, the steps are read
  // again with 0 in its place, which counts as no error.
  if (!steps)
    steps = sqlite::rows(db,
                         "select idx, step_type, metadata, case when step_type = 14 then step_payload end, 0 "
                         "from steps order by idx");
  if (!steps) return step_ms;
  for (const auto& r : *steps) {
    if (r.size() < 5 || r[0].kind != Value::Kind::Integer || r[1].kind != Value::Kind::Integer) continue;
    auto nullable_blob = [](const Value& v) { return v.kind == Value::Kind::Blob || v.kind == Value::Kind::Null; };
    if (!nullable_blob(r[2]) || !nullable_blob(r[3])) continue;
    if (r[4].kind != Value::Kind::Integer && r[4].kind != Value::Kind::Null) continue;
    std::int64_t idx = r[0].integer, type = r[1].integer;
    std::string_view meta = r[2].bytes;
    auto time = bytes(meta, 1);
    if (!time) continue;
    auto secs = varint(*time, 1);
    // Seconds above the signed 64-bit range turn negative in the cast and are dropped here.
    if (!secs || static_cast<std::int64_t>(*secs) < 0) continue;
    std::int64_t nanos = static_cast<std::int64_t>(varint(*time, 2).value_or(0));
    // A time past what milliseconds can hold is no usable time either.
    std::int64_t ms;
    // 2 seconds and 500000000 nanoseconds give 2000 + 500 = 2500.
    if (__builtin_mul_overflow(static_cast<std::int64_t>(*secs), 1000, &ms) ||
        __builtin_add_overflow(ms, nanos / 1000000, &ms))
      continue;
    // Recorded for every step type, also those that add no activity, because a generation may name
    // any step as its last.
    step_ms[idx] = ms;
    beh.last_ms = beh.last_ms ? std::max(*beh.last_ms, ms) : ms;
    std::int64_t status = r[4].kind == Value::Kind::Integer ? r[4].integer : 0;
    std::uint32_t error = (status == 4 || status == 7) ? 1 : 0;
    // Each of these types is one tool call and type 5 is also an edit. Type 132 needs its metadata
    // read to tell, so it goes through `tool_call`.
    if (type == 5 || type == 7 || type == 8 || type == 21 || type == 91) {
      beh.activity.push_back(scan::Activity{.ts = ms, .tool_calls = 1, .tool_errors = error, .edits = type == 5 ? 1u : 0u, .files = {}});
    } else if (type == 14) {
      std::string text;
      if (auto input = bytes(r[3].bytes, 19))
        if (auto t = bytes(*input, 2)) text = lossy(*t);
      std::string cleaned = prompt::clean(text);
      if (prompt::is_real(cleaned)) {
        beh.prompts.push_back(ms);
        // Rows come in index order, so this keeps the earliest real prompt, which `read_db` uses
        // to recognise a spawned agent.
        if (!first_prompt) first_prompt = cleaned;
      }
    } else if (type == 132) {
      beh.activity.push_back(tool_call(meta, ms, error));
    }
  }
  return step_ms;
}

// The generations of the conversation, each at the instant of its last step (else the
// conversation's last time), with the parent conversation and whether it is a sub-agent's.
void read_generations(const sqlite::Db& db, const std::map<std::int64_t, std::int64_t>& step_ms, AgyFold& f) {
  scan::Behaviour& beh = f.beh;
  auto gens = sqlite::rows(db, "select idx, data from gen_metadata order by idx");
  if (!gens) return;
  for (const auto& r : *gens) {
    if (r.size() < 2 || r[0].kind != Value::Kind::Integer || r[1].kind != Value::Kind::Blob) continue;
    auto g = bytes(r[1].bytes, 1);
    if (!g) continue;
    // Without a usage message the view is empty and all three token counts become 0; the
    // generation is still kept.
    std::string_view u = bytes(*g, 4).value_or(std::string_view());
    std::optional<std::int64_t> step;
    // Field 20 repeats, one key and value pair per entry. The callback returns false throughout so
    // that all entries are visited, where `bytes` would stop at the first.
    walk(*g, [&](std::uint64_t field, unsigned wire, std::uint64_t, std::string_view entry) {
      if (field != 20 || wire != 2) return false;
      auto k = bytes(entry, 1), v = bytes(entry, 2);
      if (!k || !v) return false;
      if (*k == "parent_cascade_id" && !v->empty()) {
        // The root conversation wins over the direct parent in either order: a parent only fills
        // an empty place, while a root overwrites.
        if (!f.parent) f.parent = lossy(*v);
      } else if (*k == "root_cascade_id" && !v->empty()) {
        f.parent = lossy(*v);
      } else if (*k == "last_step_index") {
        std::int64_t n = 0;
        auto res = std::from_chars(v->data(), v->data() + v->size(), n);
        // The number must fill the whole text; "12x" leaves `step` unset and the fallback time
        // applies.
        if (res.ec == std::errc() && res.ptr == v->data() + v->size()) step = n;
      } else if (*k == "subagent_type" && !v->empty()) {
        beh.child = true;
      }
      return false;
    });
    std::optional<std::int64_t> ts;
    if (step)
      if (auto it = step_ms.find(*step); it != step_ms.end()) ts = it->second;
    if (!ts) ts = beh.last_ms;
    // No step of the conversation had a usable time, so the generation cannot be placed on a day
    // and is dropped.
    if (!ts) continue;
    Gen gen;
    gen.ts = *ts;
    if (auto m = bytes(*g, 21)) gen.model = lossy(*m);
    // Fields 2, 3 and 5 are the input, output and cache-read counts, in the order `AgyFold::items`
    // takes them.
    gen.tokens = {varint(u, 2).value_or(0), varint(u, 3).value_or(0), varint(u, 5).value_or(0)};
    f.gens.push_back(std::move(gen));
  }
}

AgyFold read_db(const sqlite::Db& db) {
  AgyFold f;
  f.beh.cwd = read_workspace(db);
  std::optional<std::string> first_prompt;
  const std::map<std::int64_t, std::int64_t> step_ms = read_steps(db, f.beh, first_prompt);
  // This assigns the flag, so it has to run before `read_generations`, which only ever sets it to
  // true.
  f.beh.child = first_prompt && prompt::agent_spawned(*first_prompt);
  read_generations(db, step_ms, f);
  return f;
}

}  // namespace

AgyFold scan(const fs::path& path) {
  Opened o = open_db(path);
  if (!o.db) {
    AgyFold empty;
    // Version 0 tells a database that could not be opened from one that was read and held nothing.
    empty.v = 0;
    return empty;
  }
  AgyFold f = read_db(o.db);
  std::string own = stem(path);
  // A conversation that names itself as root has no parent; keeping the link would mark it as a
  // sub-agent's below.
  if (f.parent && *f.parent == own) f.parent.reset();
  if (f.parent) f.beh.child = true;
  return f;
}

// ---- Prices and items ----

namespace {

struct Price {
  std::string_view name;
  double input, output, read;
};

// The last millisecond of the lower Argon and Carbon price: a generation at exactly this time
// costs 2 and 10 per million, a later one 4 and 20.
constexpr std::int64_t PRICE_CHANGE_MS = 1796083199999;

std::optional<Price> gemini_price(std::string_view n, std::int64_t ts) {
  static constexpr Price TABLE[] = {
      {"Gemini 4 Neon", 3, 15, 0.15},      {"Gemini 4 Hydrogen", 1.5, 7.5, 0.075},
      {"Gemini Pro", 2, 12, 0.2},          {"Gemini Flash", 0.75, 3.75, 0.075},
      {"Gemini 3 Flash", 0.5, 3, 0.05},    {"Gemini 3.1 Pro", 2, 12, 0.2},
      {"Gemini 2.5 Pro", 1.25, 10, 0.125}, {"Gemini 3.5 Flash", 1.5, 9, 0.15},
      {"Gemini 3.6 Flash", 0.75, 3.75, 0.075}, {"Gemini 3.7 Flash", 0.75, 3.75, 0.075},
      {"Gemini 3.8 Flash", 0.75, 3.75, 0.075}, {"Gemini 2.5 Flash", 0.3, 2.5, 0.03},
  };
  if (n == "Gemini 4 Argon" || n == "Gemini 4 Carbon") {
    if (ts > PRICE_CHANGE_MS) return Price{n, 4, 20, 0.2};
    return Price{n, 2, 10, 0.1};
  }
  for (const Price& p : TABLE)
    if (p.name == n) return p;
  return std::nullopt;
}

}  // namespace

// Nullopt means that no price is known, which differs from a cost of 0. For "Gemini Pro", 1000000
// input and 100000 output tokens cost 2 + 1.2 = 3.2.
std::optional<double> price(std::string_view n, std::int64_t ts, std::uint64_t input, std::uint64_t output,
                            std::uint64_t read) {
  auto per_million = [&](const Price& p) {
    return (static_cast<double>(input) * p.input + static_cast<double>(output) * p.output +
            static_cast<double>(read) * p.read) /
           1000000.0;
  };
  // Handled before the general suffix rule, which would take "Neon)" for an unknown suffix and
  // give no price. 15 is the length of the prefix plus the closing bracket.
  if (n.size() >= 15 && n.starts_with("Orchestrator (") && n.ends_with(")")) {
    if (n == "Orchestrator (Neon)") return per_million(Price{n, 3, 15, 0.15});
    // Argon and Carbon share one price, and `gemini_price` has a value for Argon at any time, so
    // the dereference holds.
    if (n == "Orchestrator (Argon)" || n == "Orchestrator (Carbon)") return per_million(*gemini_price("Gemini 4 Argon", ts));
    if (n == "Orchestrator (Hydrogen)") return per_million(Price{n, 1.5, 7.5, 0.075});
    return std::nullopt;
  }
  std::string_view name = n;
  if (std::size_t at = n.rfind(" ("); at != std::string_view::npos) {
    std::string_view suffix = n.substr(at + 2);
    // These suffixes do not change the price: "Gemini Pro (High)" costs the same as "Gemini Pro".
    // Any other bracketed ending gives no price instead of a guess.
    if (suffix != "Low)" && suffix != "High)" && suffix != "XHigh)" && suffix != "Extra)" && suffix != "Medium)" &&
        suffix != "Orchestrator)")
      return std::nullopt;
    name = n.substr(0, at);
  }
  if (name.size() > 8)
    if (auto p = gemini_price(name, ts)) return per_million(*p);
  std::string key;
  for (char c : name) {
    char l = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Brings a display name to the form of the embedded table's keys: "Some Model 4.5" becomes
    // "some-model-4-5".
    key += (l == ' ' || l == '.') ? '-' : l;
  }
  auto entry = usage::pricing::embedded().find(key);
  if (!entry) return std::nullopt;
  // Embedded prices are applied per token, so there is no division by a million here.
  return static_cast<double>(input) * entry->input + static_cast<double>(output) * entry->output +
         static_cast<double>(read) * entry->cache_read;
}

std::vector<usage::report::Item> AgyFold::items(const std::string& stem_id, const usage::Zone& zone,
                                                std::int64_t from, std::int64_t to) const {
  std::vector<usage::report::Item> out;
  // Generations of a sub-agent are booked under the parent's session, so both appear as one. The
  // names are shared by all items instead of copied into each.
  auto session = std::make_shared<const std::string>(parent && !parent->empty() ? *parent : stem_id);
  auto project = std::make_shared<const std::string>(beh.cwd && !beh.cwd->empty() ? *beh.cwd : "Unknown Project");
  std::int64_t slot = INT64_MIN;
  std::string day;
  bool day_ok = false;
  for (const Gen& g : gens) {
    if (g.ts < from || g.ts >= to) continue;
    // The local day is worked out once per run of generations in the same 15-minute slot, which
    // relies on no day starting inside a slot. Times 1800000 to 2699999 all fall in slot 2.
    std::int64_t s = floor_div(g.ts, 900000);
    if (s != slot) {
      slot = s;
      auto l = local(zone, g.ts);
      day_ok = l.has_value();
      day = l ? usage::day_key(l->day) : std::string();
    }
    if (!day_ok) continue;
    usage::report::Item it;
    it.day = day;
    it.provider = "antigravity";
    it.session = session;
    it.project = project;
    it.timestamp_ms = g.ts;
    it.input = g.tokens[0];
    it.output = g.tokens[1];
    it.cache_read = g.tokens[2];
    it.total = saturating::sum({g.tokens[0], g.tokens[1], g.tokens[2]});
    if (g.model) {
      std::string_view m = usage::entry::intern(*g.model);
      it.model = m;
      auto cost = price(m, g.ts, it.input, it.output, it.cache_read);
      if (cost) it.cost = *cost;
      else if (it.total > 0) it.unpriced = m;
    }
    out.push_back(std::move(it));
  }
  return out;
}

// ---- Titles ----

namespace {

struct TitlesEntry {
  fs::path path;
  fsutil::FileStamp db;
  // Empty when no log was present, so a log that appears or disappears also makes the entry stale.
  std::optional<fsutil::FileStamp> wal;
  std::map<std::string, std::string> titles;
};
std::mutex CACHE_LOCK;
std::optional<TitlesEntry> CACHE;

}  // namespace

std::map<std::string, std::string> all_titles(const fs::path& home) {
  fs::path db_path = home / ".gemini/antigravity-cli/conversation_summaries.db";
  // Both stamps are taken before the database is read. If it changes during the read, the entry
  // carries the older stamp and the next call reads again.
  std::optional<fsutil::FileStamp> st = fsutil::stamp(db_path);
  if (!st) return {};
  std::optional<fsutil::FileStamp> wal = live(db_path) ? fsutil::stamp(db_path.string() + "-wal") : std::nullopt;
  {
    std::lock_guard lock(CACHE_LOCK);
    if (CACHE && usage::paths::same_path(CACHE->path, db_path) && CACHE->db == *st && CACHE->wal == wal)
      return CACHE->titles;
  }
  std::map<std::string, std::string> out;
  {
    // The lock is not held while reading, so a slow database does not block other callers. Two
    // threads may read at once; the later one to finish replaces the entry.
    Opened o = open_db(db_path);
    if (o.db)
      if (auto rs = sqlite::rows(o.db, "select conversation_id, title from conversation_summaries where title != ''"))
        for (const auto& r : *rs) {
          if (r.size() < 2 || r[0].kind != Value::Kind::Text) continue;
          if (r[1].kind == Value::Kind::Null) continue;
          if (r[1].kind != Value::Kind::Text) continue;
          out[r[0].bytes] = title_line(r[1].bytes);
        }
  }
  std::lock_guard lock(CACHE_LOCK);
  CACHE = TitlesEntry{db_path, *st, wal, out};
  return out;
}

std::map<std::string, std::string> titles(const fs::path& home, const std::vector<std::string>& ids) {
  // Returns before the database or the cache is touched. Below, ids without a title are left out
  // and a repeated id gives one entry.
  if (ids.empty()) return {};
  std::map<std::string, std::string> all = all_titles(home), out;
  for (const std::string& id : ids)
    if (auto it = all.find(id); it != all.end()) out.insert(*it);
  return out;
}

}  // namespace insights::antigravity
