// The embedded front end: every file of desktop/frontend compressed with Brotli into a static
// table at build time, the CSP hash sources of its scripts, and the answer to a page request.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace assets {

// One stored file: its key ("/" + path relative to the front-end folder) and its Brotli stream.
struct Entry {
  std::string_view key;
  std::span<const std::uint8_t> data;
};

// One page's extra hash sources (the hashes of its inline scripts).
struct PageHashes {
  std::string_view key;
  std::span<const std::string_view> hashes;
};

}  // namespace assets

// The files are ordered by key, byte for byte, as the build tool writes them.
class AssetTable {
 public:
  AssetTable(std::span<const assets::Entry> files, std::span<const std::string_view> script_hashes,
             std::span<const assets::PageHashes> page_hashes);

  // The decompressed bytes of the file with exactly this key; none when there is none or its
  // stream does not decompress. Each lookup decompresses anew.
  std::optional<std::string> get(std::string_view key) const;
  // The script hash list, then the page's own list.
  std::vector<std::string> hashes(std::string_view key) const;
  std::span<const assets::Entry> entries() const { return files_; }

 private:
  std::span<const assets::Entry> files_;
  std::span<const std::string_view> script_hashes_;
  std::span<const assets::PageHashes> page_hashes_;
};

namespace assets {

// The table compiled into this program from desktop/frontend.
AssetTable embedded();

// What the application's own scheme answers for one request.
struct Response {
  std::string key;           // the file that answered ("/index.html" for every unknown path)
  std::string body;
  std::string content_type;  // from the key's extension
  std::optional<std::string> csp;  // for ".html" keys: the policy with the page's script hashes
};

// Answers the request path (query and fragment ignored, one trailing "/" dropped,
// percent-decoded): the file, else path + ".html", path + "/index.html", "/index.html". None only
// when even the entry page is missing.
std::optional<Response> serve(const AssetTable& table, std::string_view request_path, std::string_view policy);

// The policy with "'self'" and `hashes` added to its "script-src" directive (made when absent).
std::string csp_with_hashes(std::string_view policy, const std::vector<std::string>& hashes);

std::string content_type(std::string_view key);

}  // namespace assets
