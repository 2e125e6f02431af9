#include "core/usage/paths.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <type_traits>
#include <simdjson.h>

#include "core/paths.h"  // the home folder helpers (this folder has a paths.h of its own)
#include "core/accounts/native_claude.h"
#include "core/usage/listing.h"
#include "core/work/par_map.h"
#include "core/text.h"

namespace usage::paths {
namespace fs = std::filesystem;

namespace {

bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// Offers a data folder: kept when it has a "projects" folder and is not already listed.
void offer(std::vector<fs::path>& dirs, const fs::path& candidate) {
  if (!is_dir(candidate / "projects")) return;
  for (const auto& d : dirs)
    if (same_path(d, candidate)) return;
  dirs.push_back(candidate);
}

// Whether a text is plain ASCII, which is valid UTF-8: nearly every path is, and this is
// checked eight bytes at a time before the full check.
bool ascii(std::string_view s) {
  std::uint64_t high = 0;
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, s.data() + i, 8);
    high |= word;
  }
  for (; i < s.size(); ++i) high |= static_cast<unsigned char>(s[i]);
  return (high & 0x8080808080808080ULL) == 0;
}

bool utf8(std::string_view s) { return ascii(s) || text::valid_utf8(s); }

// The text of a path for sorting: invalid UTF-8 sequences become U+FFFD.
std::string sort_key(const fs::path& p) {
  const std::string& s = p.native();
  if (utf8(s)) return s;
  std::string out;
  for (unsigned char c : s) {
    if (c < 0x80)
      out.push_back(static_cast<char>(c));
    else
      out += "\xEF\xBF\xBD";
  }
  return out;
}

}  // namespace

std::string component_key(const fs::path& p) { return text_component_key(p.native()); }

std::string text_component_key(std::string_view text) {
  // Works on the text itself: this runs for every transcript of every report.
  std::string key;
  key.reserve(text.size());
  std::size_t i = 0;
  if (!text.empty() && text[0] == '/') {
    key.push_back('/');
    while (i < text.size() && text[i] == '/') ++i;
  }
  while (i < text.size()) {
    std::size_t end = text.find('/', i);
    if (end == std::string::npos) end = text.size();
    const std::size_t start = i, length = end - i;
    i = end + 1;
    // Empty components go, and so does "." after the first component.
    if (length == 0 || (length == 1 && text[start] == '.' && !key.empty())) continue;
    if (!key.empty() && key.back() != '/') key += '/';
    key.append(text, start, length);
  }
  return key;
}

bool same_path(const fs::path& a, const fs::path& b) { return component_key(a) == component_key(b); }

std::expected<std::vector<fs::path>, Error> claude_dirs() {
  std::vector<fs::path> dirs;
  const char* env = std::getenv("CLAUDE_CONFIG_DIR");
  if (env != nullptr && text::valid_utf8(env)) {
    std::string_view raw(env);
    for (const fs::path& expanded : ::paths::comma_list(raw)) {
      fs::path candidate = expanded;
      // A path ending in "projects" names the data folder above it.
      fs::path last = expanded.filename().empty() ? expanded.parent_path().filename()
                                                  : expanded.filename();
      if (last == "projects" && is_dir(expanded)) {
        fs::path trimmed = expanded.filename().empty() ? expanded.parent_path() : expanded;
        candidate = trimmed.parent_path();
      }
      offer(dirs, candidate);
    }
    if (dirs.empty()) return std::unexpected(Error{Error::Kind::NoClaudeDir, std::string(raw)});
    return dirs;
  }
  fs::path home = ::paths::home();
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"))
    offer(dirs, fs::path(xdg) / "claude");
  else
    offer(dirs, home / ".config" / "claude");
  offer(dirs, home / ".claude");
  // Transcripts of native Claude profiles live in the profiles' own folders.
  for (const auto& dir : accounts::native_claude::historical_dirs()) offer(dirs, dir);
  return dirs;
}

namespace {

bool jsonl_name(std::string_view name) {
  auto dot = name.rfind('.');
  return dot != std::string_view::npos && dot != 0 && name.substr(dot + 1) == "jsonl";
}

// Lists one folder, `path` holding its name: calls `on_folder` for every folder and `on_file`
// for every regular "*.jsonl" file in it, in listing order, with `path` holding the entry's
// name. The listing's own entry types decide (one status call only for the rare file system
// that does not report them); symbolic links are neither followed nor collected. With
// `listings`, a folder whose kept listing matches its status is not read, and a folder that is
// read has its listing kept.
template <class OnFolder, class OnFile>
void list_folder(std::string& path, OnFolder&& on_folder, OnFile&& on_file, listing::Cache* listings) {
  const std::size_t length = path.size();
  auto emit = [&](std::string_view name, bool folder) {
    path.resize(length);
    if (path.empty() || path.back() != '/') path += '/';
    path += name;
    if (folder)
      on_folder();
    else
      on_file();
  };
  if (listings != nullptr) {
    struct ::stat st;
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
    if (auto kept = listings->find(path, listing::stamp_of(st))) {
      for (const listing::Entry& e : *kept) emit(e.name, e.folder);
      path.resize(length);
      return;
    }
  }
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return;
  std::unique_ptr<DIR, int (*)(DIR*)> guard(dir, &::closedir);
  // The folder's status before it is read: a change during the listing gives a later stamp.
  std::optional<listing::Stamp> stamp;
  if (struct ::stat st; listings != nullptr && ::fstat(::dirfd(dir), &st) == 0) stamp = listing::stamp_of(st);
  std::vector<std::pair<std::string, bool>> taken;
  while (const dirent* entry = ::readdir(dir)) {
    std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    unsigned char type = entry->d_type;
    if (type == DT_UNKNOWN) {
      if (path.empty() || path.back() != '/') path += '/';
      path += name;
      struct ::stat st;
      const bool known = ::lstat(path.c_str(), &st) == 0;
      path.resize(length);
      if (!known) continue;
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
    }
    const bool folder = type == DT_DIR;
    if (!folder && !(type == DT_REG && jsonl_name(name))) continue;
    if (stamp) taken.emplace_back(name, folder);
    emit(name, folder);
  }
  path.resize(length);
  if (stamp) {
    struct ::timespec now;
    ::clock_gettime(CLOCK_REALTIME, &now);
    listings->keep(path, *stamp, taken, static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec);
  }
}

// Walks one folder and everything below it, depth first.
void collect_below(std::string& path, std::vector<fs::path>& out, listing::Cache* listings) {
  list_folder(path, [&] { collect_below(path, out, listings); }, [&] { out.emplace_back(path); }, listings);
}

// Walks `dir` and everything below it, the folders right below it (a data folder holds one per
// project) on several workers, and hands the files of each part of the walk to `made`: a folder
// right below `dir` is one part, made on the worker that walked it; a run of files right in
// `dir` between two such folders is another, made on the calling thread. With `late`, `after`
// then runs on every part, on the workers once every folder has been taken for walking (for a run
// of files, on the calling thread): a step that may wait on something beside the walk (an index
// being read) waits only once every walk has begun. The parts come in the order of one
// depth-first walk of the listing.
template <class Made, class After>
auto walk_parts(const fs::path& dir, Made&& made, bool late, After&& after, listing::Cache* listings)
    -> std::vector<std::invoke_result_t<Made&, std::vector<fs::path>&&>> {
  using Part = std::invoke_result_t<Made&, std::vector<fs::path>&&>;
  std::string path = dir.native();
  if (listings != nullptr) listings->walking(path);
  std::vector<std::pair<std::size_t, std::string>> folders;  // (files before it, name)
  std::vector<fs::path> top;
  list_folder(path, [&] { folders.emplace_back(top.size(), path); }, [&] { top.emplace_back(path); }, listings);
  // Items 0 to n - 1 walk a folder each; when late, item n + k runs `after` on what item k made,
  // once it has. Items are taken in order, so those come only after every walk has been taken.
  const std::size_t n = folders.size();
  std::vector<std::optional<Part>> below(n);
  std::vector<std::atomic<bool>> walked(n);
  std::vector<std::size_t> items(late ? 2 * n : n);
  for (std::size_t i = 0; i < items.size(); ++i) items[i] = i;
  work::par_map(items, [&](std::size_t i) {
    if (i < n) {
      // Marked walked even when the walk throws, so that no later item waits for ever.
      struct Done {
        std::atomic<bool>& flag;
        ~Done() {
          flag.store(true);
          flag.notify_all();
        }
      } done{walked[i]};
      std::vector<fs::path> found;
      std::string walk = folders[i].second;
      collect_below(walk, found, listings);
      below[i].emplace(made(std::move(found)));
    } else {
      walked[i - n].wait(false);
      if (below[i - n]) after(*below[i - n]);
    }
    return 0;
  });
  std::vector<Part> parts;
  std::size_t next_top = 0;
  auto take_top = [&](std::size_t upto) {
    if (next_top == upto) return;
    std::vector<fs::path> run(std::make_move_iterator(top.begin() + static_cast<std::ptrdiff_t>(next_top)),
                              std::make_move_iterator(top.begin() + static_cast<std::ptrdiff_t>(upto)));
    next_top = upto;
    parts.push_back(made(std::move(run)));
    if (late) after(parts.back());
  };
  for (std::size_t f = 0; f < n; ++f) {
    take_top(folders[f].first);
    parts.push_back(std::move(*below[f]));
  }
  take_top(top.size());
  return parts;
}

}  // namespace

void collect_jsonl(const fs::path& dir, std::vector<fs::path>& out, listing::Cache* listings) {
  auto found = [](std::vector<fs::path>&& files) { return std::move(files); };
  for (auto& part : walk_parts(dir, found, false, [](std::vector<fs::path>&) {}, listings))
    for (auto& p : part) out.push_back(std::move(p));
}

namespace {

// `session_parts` of the valid UTF-8 components of a path, in order.
std::pair<std::string, std::string> parts_to_session(const std::vector<std::string_view>& parts);

// `session_parts` of a path text without a root. Its components are the texts between its
// separators (a run of separators counts as one, a trailing one adds nothing): it is split here,
// without building a path and its component list.
std::pair<std::string, std::string> relative_session_parts(std::string_view text) {
  std::vector<std::string_view> parts;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('/', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view c = text.substr(at, end - at);
    if (!c.empty() && utf8(c)) parts.push_back(c);
    at = end + 1;
  }
  return parts_to_session(parts);
}

}  // namespace

std::pair<std::string, std::string> session_parts(const fs::path& relative) {
  if (!relative.native().starts_with('/')) return relative_session_parts(relative.native());
  std::vector<std::string_view> parts;
  std::vector<fs::path> components(relative.begin(), relative.end());
  for (const auto& c : components) {
    const std::string& s = c.native();
    if (s.empty()) continue;  // a trailing separator
    if (utf8(s)) parts.push_back(s);
  }
  return parts_to_session(parts);
}

namespace {

std::pair<std::string, std::string> parts_to_session(const std::vector<std::string_view>& parts) {
  auto join = [&](std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
      if (i) out += '/';
      out += parts[i];
    }
    return out.empty() ? std::string("Unknown Project") : out;
  };
  if (parts.size() == 2 && parts[1].size() > 6 && parts[1].ends_with(".jsonl"))
    return {std::string(parts[1].substr(0, parts[1].size() - 6)), std::string(parts[0])};
  auto sub = std::find(parts.begin(), parts.end(), "subagents");
  if (sub != parts.end() && sub - parts.begin() >= 2) {
    std::size_t i = static_cast<std::size_t>(sub - parts.begin());
    return {std::string(parts[i - 1]), join(i - 1)};
  }
  std::size_t n = parts.size();
  if (n == 0) return {"unknown", "Unknown Project"};
  if (n == 1) return {std::string(parts[0]), "Unknown Project"};
  return {std::string(parts[n - 2]), n >= 3 ? join(n - 2) : std::string("Unknown Project")};
}

}  // namespace

namespace {

// The transcript of a file collected below `root`: its session and project from the path below
// it (the rest of the text, since the walk built the path from the root's).
Transcript transcript_of(const fs::path& root, fs::path file) {
  const std::string& whole = file.native();
  const std::string& base = root.native();
  const bool below = whole.size() > base.size() && whole.starts_with(base) &&
                     (base.ends_with('/') || whole[base.size()] == '/');
  const std::string_view rest =
      below ? std::string_view(whole).substr(base.size() + (base.ends_with('/') ? 0 : 1)) : std::string_view();
  auto [session, project] = below && !rest.starts_with('/') ? relative_session_parts(rest)
                            : below                         ? session_parts(fs::path(rest))
                                                            : session_parts(file);
  return Transcript{std::move(file), std::move(session), std::move(project)};
}

// The order in which `files` sort: by their paths' texts, with invalid UTF-8 sequences replaced
// (only those paths get a copy); a stable order.
std::vector<std::size_t> sorted_order(const std::vector<Transcript>& files) {
  const std::size_t n = files.size();
  std::vector<std::string> keys(n);
  std::vector<std::string_view> key_of(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::string& text = files[i].path.native();
    if (utf8(text)) {
      key_of[i] = text;
    } else {
      keys[i] = sort_key(files[i].path);
      key_of[i] = keys[i];
    }
  }
  std::vector<std::size_t> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return key_of[a] < key_of[b]; });
  return order;
}

// A part of a walk: the transcripts of one folder right below a "projects" folder, or a run of
// files right in one, with their probes. Sorted on its worker, when asked, if all its paths are
// valid UTF-8 (nearly always), which are then their own sort keys.
struct Part {
  Probed got;
  bool plain = true;
  bool folder = false;  // a folder's part, not a run of files right in "projects"
};

// The transcripts below the data folders in parts, in the order of the walk, with the probe of
// each when `probe` is given: the transcripts of a folder right below a "projects" folder are
// made and probed on the workers (`walk_parts`), the probes once every folder's walk has begun,
// since a probe may wait for an index that is read beside the walk.
std::vector<Part> transcript_parts(const std::vector<fs::path>& dirs, const ProbeFn* probe, listing::Cache* listings,
                                   bool sort) {
  std::vector<Part> parts;
  for (const auto& dir : dirs) {
    const fs::path root = dir / "projects";
    auto made = [&](std::vector<fs::path>&& found) {
      Part part;
      part.got.files.reserve(found.size());
      for (auto& file : found) {
        part.plain = part.plain && utf8(file.native());
        part.got.files.push_back(transcript_of(root, std::move(file)));
      }
      if (!part.got.files.empty()) {
        const std::string& first = part.got.files.front().path.native();
        part.folder = first.find('/', root.native().size() + 1) != std::string::npos;
      }
      if (sort && part.plain)
        std::stable_sort(part.got.files.begin(), part.got.files.end(),
                         [](const Transcript& a, const Transcript& b) { return a.path.native() < b.path.native(); });
      return part;
    };
    auto probed = [&](Part& part) {
      part.got.probes.reserve(part.got.files.size());
      for (const auto& t : part.got.files) part.got.probes.push_back((*probe)(t));
    };
    for (Part& part : walk_parts(root, made, probe != nullptr, probed, listings)) parts.push_back(std::move(part));
  }
  return parts;
}

// The transcripts below the data folders, sorted.
std::vector<Transcript> sorted_transcripts(const std::vector<fs::path>& dirs) {
  std::vector<Part> parts = transcript_parts(dirs, nullptr, nullptr, true);
  std::size_t n = 0;
  bool plain = true;
  for (const Part& part : parts) n += part.got.files.size(), plain = plain && part.plain;
  std::vector<Transcript> out;
  out.reserve(n);
  if (plain) {
    // The files below one folder of "projects" share its path and a slash as a prefix, so they
    // follow each other in the sorted whole: the sorted parts are put in the order of their first
    // paths (a file right in "projects" as a part of its own).
    struct Block {
      std::string_view first;
      std::size_t part, begin, end;
    };
    std::vector<Block> blocks;
    for (std::size_t p = 0; p < parts.size(); ++p) {
      const auto& files = parts[p].got.files;
      if (files.empty()) continue;
      if (parts[p].folder)
        blocks.push_back(Block{files.front().path.native(), p, 0, files.size()});
      else
        for (std::size_t i = 0; i < files.size(); ++i) blocks.push_back(Block{files[i].path.native(), p, i, i + 1});
    }
    std::stable_sort(blocks.begin(), blocks.end(), [](const Block& a, const Block& b) { return a.first < b.first; });
    for (const Block& b : blocks)
      for (std::size_t i = b.begin; i < b.end; ++i) out.push_back(std::move(parts[b.part].got.files[i]));
    return out;
  }
  for (Part& part : parts)
    for (auto& t : part.got.files) out.push_back(std::move(t));
  sort_transcripts(out);
  return out;
}

}  // namespace

std::vector<Transcript> transcripts(const std::vector<fs::path>& dirs) { return sorted_transcripts(dirs); }

std::vector<Probed> probed_transcripts(const std::vector<fs::path>& dirs, const ProbeFn& probe,
                                       listing::Cache* listings) {
  std::vector<Probed> parts;
  for (auto& part : transcript_parts(dirs, &probe, listings, false)) parts.push_back(std::move(part.got));
  return parts;
}

void sort_transcripts(std::vector<Transcript>& files) {
  const std::vector<std::size_t> order = sorted_order(files);
  std::vector<Transcript> sorted;
  sorted.reserve(files.size());
  for (std::size_t index : order) sorted.push_back(std::move(files[index]));
  files = std::move(sorted);
}

std::optional<std::int64_t> modified_ms(const fs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  if (st.st_mtim.tv_sec < 0) return std::nullopt;
  std::int64_t sec = st.st_mtim.tv_sec;
  if (sec > std::numeric_limits<std::int64_t>::max() / 1000 - 1) return std::nullopt;
  return sec * 1000 + st.st_mtim.tv_nsec / 1'000'000;
}

namespace {

// The lines of an open file, one at a time, each held only while it is at most `max` bytes long.
class BoundedLines {
 public:
  BoundedLines(FILE* f, std::size_t max) : f_(f), max_(max) {}
  // The next line with its line feed, if any, in `line`; a longer line than the bound is read
  // past and comes back empty. False at the end of the file or on a read error.
  bool next(std::string& line) {
    line.clear();
    bool any = false, held = true;
    for (;;) {
      if (at_ == end_) {
        at_ = 0;
        end_ = std::fread(chunk_, 1, sizeof chunk_, f_);
        if (end_ == 0) return any && !std::ferror(f_);
      }
      any = true;
      const void* nl = std::memchr(chunk_ + at_, '\n', end_ - at_);
      std::size_t upto = nl == nullptr ? end_ : static_cast<std::size_t>(static_cast<const char*>(nl) - chunk_) + 1;
      if (held && line.size() + (upto - at_) > max_ + 1) {
        held = false;
        std::string().swap(line);
      }
      if (held) line.append(chunk_ + at_, upto - at_);
      at_ = upto;
      if (nl != nullptr) return true;
    }
  }

 private:
  FILE* f_;
  std::size_t max_;
  char chunk_[8192];
  std::size_t at_ = 0, end_ = 0;
};

}  // namespace

std::optional<std::string> recorded_session_id(const fs::path& path, std::size_t max_line) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return std::nullopt;
  std::unique_ptr<FILE, int (*)(FILE*)> guard(f, &std::fclose);
  std::setvbuf(f, nullptr, _IONBF, 0);
  simdjson::dom::parser parser;
  BoundedLines lines(f, max_line);
  std::string text;
  for (int n = 0; n < 16; ++n) {
    if (!lines.next(text)) return std::nullopt;
    std::string_view line(text);
    if (line.find("\"sessionId\"") == std::string_view::npos) continue;
    simdjson::dom::element root;
    if (parser.parse(line.data(), line.size(), true).get(root) != simdjson::SUCCESS) continue;
    simdjson::dom::object obj;
    if (root.get_object().get(obj) != simdjson::SUCCESS) continue;
    int count = 0;
    std::optional<std::string> id;
    bool bad = false;
    for (auto field : obj) {
      if (field.key != "sessionId") continue;
      if (++count > 1) bad = true;
      std::string_view s;
      if (field.value.is_null()) continue;
      if (field.value.get_string().get(s) != simdjson::SUCCESS)
        bad = true;
      else
        id = std::string(s);
    }
    if (!bad && id) return id;
    if (std::ferror(f)) return std::nullopt;
  }
  return std::nullopt;
}

void Groups::reserve(std::size_t texts) {
  parent.reserve(texts);
  texts_.reserve(texts);
  std::size_t cells = 16;
  while (cells < 2 * texts) cells <<= 1;
  if (cells > cells_.size()) rehash(cells);
}

void Groups::rehash(std::size_t cells) {
  cells_.assign(cells, 0);
  for (std::size_t i = 0; i < texts_.size(); ++i) {
    std::size_t at = std::hash<std::string_view>{}(texts_[i]) & (cells - 1);
    while (cells_[at] != 0) at = (at + 1) & (cells - 1);
    cells_[at] = static_cast<std::uint32_t>(i + 1);
  }
}

std::size_t Groups::id(std::string_view text) {
  if (cells_.size() < 2 * (texts_.size() + 1)) rehash(std::max<std::size_t>(16, 2 * cells_.size()));
  const std::size_t mask = cells_.size() - 1;
  std::size_t at = std::hash<std::string_view>{}(text) & mask;
  for (; cells_[at] != 0; at = (at + 1) & mask)
    if (texts_[cells_[at] - 1] == text) return cells_[at] - 1;
  const std::size_t index = texts_.size();
  cells_[at] = static_cast<std::uint32_t>(index + 1);
  texts_.push_back(text);
  parent.push_back(index);
  return index;
}

std::size_t Groups::root(std::size_t index) const {
  while (parent[index] != index) index = parent[index];
  return index;
}

Probe probe_file(const Transcript& t) { return Probe{modified_ms(t.path), recorded_session_id(t.path), std::nullopt}; }

std::vector<Transcript> prune_before(std::vector<Transcript> files, std::int64_t since_ms,
                                     std::int64_t now_ms, const ProbeFn& probe) {
  return prune_outside(std::move(files), since_ms, std::numeric_limits<std::int64_t>::max(), now_ms, probe);
}

std::vector<Transcript> prune_outside(std::vector<Transcript> files, std::int64_t since_ms, std::int64_t end_ms,
                                      std::int64_t now_ms, const ProbeFn& probe) {
  if (now_ms < since_ms) return files;
  std::vector<Probed> one(1);
  one[0].probes = work::par_map(files, [&](const Transcript& t) { return probe(t); });
  one[0].files = std::move(files);
  return prune_outside(std::move(one), since_ms, end_ms, now_ms);
}

std::vector<Transcript> prune_outside(std::vector<Probed> parts, std::int64_t since_ms, std::int64_t end_ms,
                                      std::int64_t now_ms) {
  std::vector<Transcript> kept;
  if (now_ms < since_ms) {
    for (Probed& part : parts)
      for (Transcript& t : part.files) kept.push_back(std::move(t));
    return kept;
  }
  constexpr std::int64_t DAY = 86'400'000;
  std::int64_t cutoff = since_ms < std::numeric_limits<std::int64_t>::min() + DAY
                            ? std::numeric_limits<std::int64_t>::min()
                            : since_ms - DAY;
  std::int64_t end_cutoff = end_ms > std::numeric_limits<std::int64_t>::max() - DAY
                                ? std::numeric_limits<std::int64_t>::max()
                                : end_ms + DAY;
  std::size_t count = 0;
  for (const Probed& part : parts) count += part.files.size();
  Groups groups;
  groups.reserve(count + count / 4);
  std::vector<std::size_t> index;  // each transcript's group, in the parts' order
  index.reserve(count);
  for (const Probed& part : parts)
    for (std::size_t i = 0; i < part.files.size(); ++i) {
      std::size_t a = groups.id(part.files[i].session);
      if (part.probes[i].recorded) {
        std::size_t b = groups.id(*part.probes[i].recorded);
        std::size_t ra = groups.root(a), rb = groups.root(b);
        if (ra != rb) groups.parent[rb] = ra;
      }
      index.push_back(a);
    }
  std::vector<bool> live(groups.parent.size(), false);
  std::size_t at = 0;
  for (const Probed& part : parts)
    for (const Probe& p : part.probes) {
      if ((!p.latest || *p.latest >= cutoff) && (!p.earliest || *p.earliest < end_cutoff))
        live[groups.root(index[at])] = true;
      ++at;
    }
  at = 0;
  for (Probed& part : parts)
    for (Transcript& t : part.files)
      if (live[groups.root(index[at++])]) kept.push_back(std::move(t));
  // Thousands of paths, each a list of components, and the groups' table.
  work::release_beside(std::move(parts));
  work::release_beside(std::move(groups));
  return kept;
}

}  // namespace usage::paths
