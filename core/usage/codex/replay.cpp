/*
 * Extracts session metadata from the first line of a Codex log and strips the events that a child
 * log repeats. `meta` looks in a process-wide cache first and reads the file on a miss, while
 * `remember` fills the same cache from a line the caller already holds; both go through
 * `meta_of_line` and `store`. One mutex guards the cache and is not held while a file is read or
 * parsed. `apply` touches no shared state and walks the child's events once, in order.
 */
#include "core/usage/codex/replay.h"

#include <cstdio>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "core/fsutil/stamp.h"
#include "core/usage/codex/parse_json.h"
#include "core/usage/paths.h"

namespace usage::codex::replay {
namespace {

constexpr std::size_t CACHE_LIMIT = 8192;
std::mutex CACHE_LOCK;
std::unordered_map<std::string, std::pair<fsutil::FileStamp, Meta>> CACHE;

// Follows the keys through nested objects to a string; a missing key, a non-object on the way or a
// non-string at the end gives none. The view points into the parser's memory, so `meta_of` copies
// what it keeps.
std::optional<std::string_view> text_at(simdjson::dom::element obj,
                                        std::initializer_list<std::string_view> keys) {
  simdjson::dom::element v = obj;
  for (auto key : keys) {
    if (v.type() != simdjson::dom::element_type::OBJECT) return std::nullopt;
    if (v.get_object().value_unsafe().at_key(key).get(v) != simdjson::SUCCESS) return std::nullopt;
  }
  std::string_view s;
  if (v.get_string().get(s) != simdjson::SUCCESS) return std::nullopt;
  return s;
}

std::optional<Meta> meta_of(simdjson::dom::element record);

// The metadata of a first line; none when it is not JSON.
std::optional<Meta> meta_of_line(std::string_view line) {
  simdjson::dom::parser parser;
  simdjson::dom::element record;
  if (parser.parse(line.data(), line.size(), true).get(record) != simdjson::SUCCESS)
    return std::nullopt;
  return meta_of(record);
}

void store(const std::string& key, const fsutil::FileStamp& stamp, const Meta& m) {
  std::lock_guard guard(CACHE_LOCK);
  // A full cache is emptied whole instead of evicting one entry; `meta` reads the dropped logs
  // again when asked.
  if (CACHE.size() >= CACHE_LIMIT) CACHE.clear();
  CACHE[key] = {stamp, m};
}

std::optional<Meta> read_meta(const std::filesystem::path& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return std::nullopt;
  std::unique_ptr<FILE, int (*)(FILE*)> guard(f, &std::fclose);
  std::setvbuf(f, nullptr, _IOFBF, 8192);
  char* raw = nullptr;
  std::size_t capacity = 0;
  ssize_t got = ::getline(&raw, &capacity, f);
  // getline may allocate the buffer even when it fails, so ownership is taken before the result is
  // checked.
  std::unique_ptr<char, void (*)(void*)> raw_guard(raw, &std::free);
  if (got <= 0 || std::ferror(f)) return std::nullopt;
  return meta_of_line(std::string_view(raw, static_cast<std::size_t>(got)));
}

std::optional<Meta> meta_of(simdjson::dom::element record) {
  Meta m;
  simdjson::dom::element ts;
  if (record.type() == simdjson::dom::element_type::OBJECT &&
      record.get_object().value_unsafe().at_key("timestamp").get(ts) == simdjson::SUCCESS)
    m.start_ms = parse::timestamp_ms(ts);
  simdjson::dom::element payload;
  // A record of another type still yields a Meta, holding at most the start time. A matching type
  // also proves that `record` is an object, which value_unsafe relies on.
  if (text_at(record, {"type"}) != std::optional<std::string_view>("session_meta") ||
      record.get_object().value_unsafe().at_key("payload").get(payload) != simdjson::SUCCESS)
    return m;
  if (auto id = text_at(payload, {"id"})) m.id = std::string(*id);
  auto parent = text_at(payload, {"forked_from_id"});
  // Tried only when forked_from_id is absent or not a string.
  if (!parent) parent = text_at(payload, {"source", "subagent", "thread_spawn", "parent_thread_id"});
  if (parent && !parent->empty()) m.parent = std::string(*parent);
  if (auto cwd = text_at(payload, {"cwd"}); cwd && !cwd->empty()) m.cwd = std::string(*cwd);
  return m;
}

}  // namespace

Meta meta(const std::filesystem::path& path) {
  // Taken before the read: if the log changes in between, the entry carries the old stamp and a
  // lookup with the new one misses.
  auto stamp = fsutil::stamp(path);
  std::string key = paths::component_key(path);
  if (stamp) {
    std::lock_guard guard(CACHE_LOCK);
    if (auto it = CACHE.find(key); it != CACHE.end() && it->second.first == *stamp)
      return it->second.second;
  }
  auto m = read_meta(path);
  if (!m) return Meta{};
  if (stamp) store(key, *stamp, *m);
  return *m;
}

void remember(const std::filesystem::path& path, const fsutil::FileStamp& stamp,
              std::string_view first_line) {
  if (auto m = meta_of_line(first_line)) store(paths::component_key(path), stamp, *m);
}

std::vector<parse::Event> apply(std::vector<parse::Event> child,
                                const std::vector<parse::Raw>& parent,
                                std::optional<std::int64_t> burst_start) {
  // Modes only move forward. Once Keeping, every later event stays, even one equal to a parent's:
  // parent A B C and child A B D C give D C.
  enum class Mode { Matching, Burst, Keeping } mode = Mode::Matching;
  std::size_t position = 0;
  std::int64_t last = 0;
  std::vector<parse::Event> kept;
  for (auto& event : child) {
    if (mode == Mode::Matching) {
      if (position < parent.size() && event.usage == parent[position]) {
        ++position;
        continue;
      }
      if (burst_start && position == 0) {
        mode = Mode::Burst;
        last = *burst_start;
      } else {
        mode = Mode::Keeping;
      }
    }
    if (mode == Mode::Burst) {
      // The gap is measured from the last dropped event, not from the burst's start: with a start
      // of 1000, events at 1800 and 2700 go and 4000 stays. An event earlier than `last` wraps to
      // a huge unsigned gap and so ends the burst.
      if (static_cast<std::uint64_t>(event.timestamp_ms) - static_cast<std::uint64_t>(last) <= 1000) {
        last = event.timestamp_ms;
        continue;
      }
      mode = Mode::Keeping;
    }
    kept.push_back(std::move(event));
  }
  return kept;
}

}  // namespace usage::codex::replay
