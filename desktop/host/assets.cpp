/*
 * Looks up Brotli-compressed files in a sorted table and turns a request path into a response with
 * body, media type and, for pages, a content security policy. The request path is cut, decoded and
 * tried as several keys in turn; the first key whose file decompresses decides the rest of the
 * response. The table keeps spans only, so the arrays behind them must outlive it.
 */
#include "desktop/host/assets.h"

#include <brotli/decode.h>

#include <algorithm>

#include <algorithm>

#include "core/text.h"

AssetTable::AssetTable(std::span<const assets::Entry> files, std::span<const std::string_view> script_hashes,
                       std::span<const assets::PageHashes> page_hashes)
    : files_(files), script_hashes_(script_hashes), page_hashes_(page_hashes) {}

std::optional<std::string> AssetTable::get(std::string_view key) const {
  // Binary search, so the entries must stay in ascending key order; an entry out of place could be
  // missed. The search yields the first key not less than the wanted one, hence the equality test
  // that follows.
  auto it = std::lower_bound(files_.begin(), files_.end(), key,
                             [](const assets::Entry& e, std::string_view k) { return e.key < k; });
  if (it != files_.end() && it->key == key) {
    const assets::Entry& e = *it;
    BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (state == nullptr) return std::nullopt;
    std::string out;
    size_t in_left = e.data.size();
    const uint8_t* in = e.data.data();
    BrotliDecoderResult r;
    // The decoder gets the whole input at once and fills a 16 KiB buffer per pass. On each pass,
    // `sizeof buf - out_left` is the number of bytes written. A truncated stream ends the loop
    // asking for more input, which counts as failure below, and the partial output is dropped.
    do {
      uint8_t buf[16384];
      size_t out_left = sizeof buf;
      uint8_t* next = buf;
      r = BrotliDecoderDecompressStream(state, &in_left, &in, &out_left, &next, nullptr);
      out.append(reinterpret_cast<char*>(buf), sizeof buf - out_left);
    } while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
    BrotliDecoderDestroyInstance(state);
    if (r != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
    return out;
  }
  return std::nullopt;
}

std::vector<std::string> AssetTable::hashes(std::string_view key) const {
  std::vector<std::string> out(script_hashes_.begin(), script_hashes_.end());
  for (const auto& p : page_hashes_)
    if (p.key == key) out.insert(out.end(), p.hashes.begin(), p.hashes.end());
  return out;
}

namespace assets {

namespace {

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  // A "%" without two hex digits after it is kept as it stands. For "a%20b", 2 * 16 + 0 gives 32,
  // a space, and `i` skips both digits. UTF-8 repair waits until the end because one character may
  // span several escapes, as in "%C3%A9".
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return text::lossy_utf8(out);
}

}  // namespace

std::string csp_with_hashes(std::string_view policy, const std::vector<std::string>& hashes) {
  struct Directive {
    std::string name;
    std::vector<std::string> sources;
  };
  std::vector<Directive> directives;
  size_t pos = 0;
  // The bound is inclusive so that `pos` may equal the size, where `substr` is still valid and
  // yields an empty part. Empty parts, as after a final ";", are skipped.
  while (pos <= policy.size()) {
    size_t end = policy.find(';', pos);
    if (end == std::string_view::npos) end = policy.size();
    std::string part(text::trim(policy.substr(pos, end - pos), " \t"));
    if (!part.empty()) {
      Directive d;
      size_t i = 0;
      while (i < part.size()) {
        size_t j = part.find(' ', i);
        if (j == std::string::npos) j = part.size();
        if (j > i) {
          if (d.name.empty()) d.name = part.substr(i, j - i);
          else d.sources.push_back(part.substr(i, j - i));
        }
        i = j + 1;
      }
      directives.push_back(std::move(d));
    }
    pos = end + 1;
  }
  Directive* script = nullptr;
  for (auto& d : directives)
    if (d.name == "script-src") script = &d;
  // `script` points into `directives`, so nothing may be appended to that vector once it is set.
  // Here the pointer is taken after the append.
  if (script == nullptr) {
    directives.push_back({"script-src", {}});
    script = &directives.back();
  }
  if (std::find(script->sources.begin(), script->sources.end(), "'self'") == script->sources.end())
    script->sources.push_back("'self'");
  for (const auto& h : hashes) script->sources.push_back(h);
  std::string out;
  for (const auto& d : directives) {
    if (!out.empty()) out += "; ";
    out += d.name;
    for (const auto& s : d.sources) out += " " + s;
  }
  return out;
}

std::string content_type(std::string_view key) {
  static constexpr std::pair<std::string_view, std::string_view> types[] = {
      {".html", "text/html"},      {".js", "text/javascript"},  {".mjs", "text/javascript"},
      {".css", "text/css"},        {".json", "application/json"}, {".svg", "image/svg+xml"},
      {".png", "image/png"},       {".jpg", "image/jpeg"},      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},       {".webp", "image/webp"},     {".ico", "image/x-icon"},
      {".woff", "font/woff"},      {".woff2", "font/woff2"},    {".ttf", "font/ttf"},
      {".otf", "font/otf"},        {".mp4", "video/mp4"},       {".webm", "video/webm"},
      {".txt", "text/plain"},      {".wasm", "application/wasm"},
  };
  // The match is case-sensitive.
  for (auto [ext, type] : types)
    if (key.ends_with(ext)) return std::string(type);
  return "application/octet-stream";
}

std::optional<Response> serve(const AssetTable& table, std::string_view request_path, std::string_view policy) {
  std::string_view path = request_path;
  // The query is cut before decoding, so an escaped "%3F" stays part of the path.
  if (auto q = path.find_first_of("?#"); q != std::string_view::npos) path = path.substr(0, q);
  if (path.ends_with('/')) path.remove_suffix(1);
  std::string decoded = percent_decode(path);
  std::string_view p = decoded;
  if (p.starts_with('/')) p.remove_prefix(1);
  std::string rel = p.empty() ? "index.html" : std::string(p);
  // For "/docs/" the keys are "/docs", "/docs.html", "/docs/index.html" and "/index.html". Type
  // and policy follow the key that matched, so a missing "/a.png" is answered with the entry page
  // as text/html.
  for (const std::string& key : {"/" + rel, "/" + rel + ".html", "/" + rel + "/index.html", std::string("/index.html")}) {
    auto body = table.get(key);
    if (!body) continue;
    Response r{key, std::move(*body), content_type(key), std::nullopt};
    if (key.ends_with(".html")) r.csp = csp_with_hashes(policy, table.hashes(key));
    return r;
  }
  return std::nullopt;
}

}  // namespace assets
