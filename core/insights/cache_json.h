// The typed lookup of the fold cache: `get_or` answers a fold from its shard or computes and
// stores it. A fold type needs `write_json(std::string&, const Fold&)` and
// `read_json(json::element, Fold&)` found by argument-dependent lookup.
#pragma once
#include <string>

#include "core/insights/cache.h"
#include "core/insights/json.h"

namespace insights::cache {

// The fold of a shard's text when the shard is of this version (the fold shard's by default),
// of this path and of this stamp.
template <class Fold>
std::optional<Fold> decode(std::string_view text, std::string_view path, const Stamp& st,
                           std::uint32_t version = VERSION) {
  json::element root;
  if (json::parser().parse(text.data(), text.size()).get(root)) return std::nullopt;
  std::uint32_t v = 0;
  std::string stored_path;
  Stamp stored;
  Fold fold{};
  bool ok = json::object(root, {"v", "path", "mtime", "size", "ctime", "ino", "fold"}, json::all(7),
                         [&](std::size_t i, json::element x) {
                           switch (i) {
                             case 0: return json::get(x, v);
                             case 1: return json::get(x, stored_path);
                             case 2: return json::get(x, stored.mtime);
                             case 3: return json::get(x, stored.size);
                             case 4: return json::get(x, stored.changed);
                             case 5: return json::get(x, stored.inode);
                             default: return read_json(x, fold);
                           }
                         });
  if (!ok || v != version || stored_path != path || !(stored == st)) return std::nullopt;
  return fold;
}

template <class Fold>
std::string encode(std::string_view path, const Stamp& st, const Fold& fold, std::uint32_t version = VERSION) {
  std::string out = "{\"v\":";
  json::u64(out, version);
  out += ",\"path\":";
  json::str(out, path);
  out += ",\"mtime\":";
  json::i64(out, st.mtime);
  out += ",\"size\":";
  json::u64(out, st.size);
  out += ",\"ctime\":";
  json::i64(out, st.changed);
  out += ",\"ino\":";
  json::u64(out, st.inode);
  out += ",\"fold\":";
  write_json(out, fold);
  out += '}';
  return out;
}

// The fold of `path`: its shard's when valid for the file's current stamp (a hit), otherwise
// `compute()`, stored for the next report (a miss) unless `keep(fold)` says the source could not
// be read whole: a passing read failure is never kept as the file's fold. A source without a
// stamp is computed and neither counted nor stored. `held(path_text, stamp, fold)` is told of
// every fold the cache holds for the source's stamp (a hit or a stored miss). Never fails.
// The fold stored for `path` at its current stamp, if any; nothing is counted or written.
template <class Fold>
std::optional<Fold> peek(const Store& store, const std::filesystem::path& path) {
  std::optional<Stamp> st = stamp(path);
  if (!st) return std::nullopt;
  std::string text = path_text(path);
  std::optional<std::string> shard = store.read(text);
  if (!shard) return std::nullopt;
  return decode<Fold>(*shard, text, *st);
}

template <class Compute, class Keep, class Held>
auto get_or(Store& store, const std::filesystem::path& path, Compute&& compute, Keep&& keep, Held&& held)
    -> decltype(compute()) {
  using Fold = decltype(compute());
  std::optional<Stamp> st = stamp(path);
  if (!st) return compute();
  std::string text = path_text(path);
  if (std::optional<std::string> shard = store.read(text))
    if (std::optional<Fold> fold = decode<Fold>(*shard, text, *st)) {
      store.hit();
      held(std::string_view(text), *st, *fold);
      return std::move(*fold);
    }
  store.miss();
  Fold fold = compute();
  if (keep(fold)) {
    store.write(text, encode(text, *st, fold));
    held(std::string_view(text), *st, fold);
  }
  return fold;
}

template <class Compute, class Keep>
auto get_or(Store& store, const std::filesystem::path& path, Compute&& compute, Keep&& keep)
    -> decltype(compute()) {
  return get_or(store, path, std::forward<Compute>(compute), std::forward<Keep>(keep),
                [](std::string_view, const Stamp&, const auto&) {});
}

template <class Compute>
auto get_or(Store& store, const std::filesystem::path& path, Compute&& compute) -> decltype(compute()) {
  return get_or(store, path, std::forward<Compute>(compute), [](const auto&) { return true; });
}

}  // namespace insights::cache
