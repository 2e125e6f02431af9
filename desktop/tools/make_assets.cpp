// Build tool: make_assets <front-end folder> <output.cpp>
// Compresses every file of the folder with Brotli (22-bit window) into a static table keyed by
// "/" + its relative path, adds the CSP hash source ('sha256-<base64>') of every ".js" file,
// sorted, and for every HTML page the hashes of its inline scripts. Output is written only when
// it changed, so an unchanged front end rebuilds nothing.
#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string hash_source(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  unsigned char b64[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
  int n = EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), n) + "'";
}

std::string compress(const std::string& bytes) {
  size_t size = BrotliEncoderMaxCompressedSize(bytes.size());
  if (size == 0) size = bytes.size() + 1024;
  std::string out(size, '\0');
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, 22, BROTLI_MODE_GENERIC, bytes.size(),
                             reinterpret_cast<const uint8_t*>(bytes.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data()))) {
    throw std::runtime_error("brotli compression failed");
  }
  out.resize(size);
  return out;
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The bodies of <script> elements without a src attribute.
std::vector<std::string> inline_scripts(const std::string& html) {
  std::vector<std::string> out;
  std::string low = lower(html);
  size_t pos = 0;
  while ((pos = low.find("<script", pos)) != std::string::npos) {
    size_t tag_end = low.find('>', pos);
    if (tag_end == std::string::npos) break;
    std::string tag = low.substr(pos, tag_end - pos);
    size_t close = low.find("</script", tag_end);
    if (close == std::string::npos) break;
    bool has_src = tag.find(" src=") != std::string::npos || tag.find(" src ") != std::string::npos;
    if (!has_src) out.push_back(html.substr(tag_end + 1, close - tag_end - 1));
    pos = close;
  }
  return out;
}

std::string cpp_string(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    }
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: make_assets <front-end folder> <output.cpp>\n";
    return 2;
  }
  try {
    fs::path root = argv[1];
    std::map<std::string, fs::path> files;  // sorted by key
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      if (!entry.is_regular_file()) continue;
      std::string rel = fs::relative(entry.path(), root).generic_string();
      files.emplace("/" + rel, entry.path());
    }
    std::ostringstream out;
    out << "// Generated from the front-end folder; do not edit.\n#include \"desktop/host/assets.h\"\n\nnamespace {\n";
    std::vector<std::string> script_hashes;
    std::map<std::string, std::vector<std::string>> page_hashes;
    size_t i = 0;
    for (const auto& [key, path] : files) {
      std::string bytes = read_all(path);
      std::string packed = compress(bytes);
      out << "const unsigned char f" << i << "[] = {";
      for (size_t j = 0; j < packed.size(); ++j) {
        if (j % 24 == 0) out << "\n ";
        out << static_cast<unsigned>(static_cast<unsigned char>(packed[j])) << ',';
      }
      out << "};\n";
      if (key.size() >= 3 && key.ends_with(".js")) script_hashes.push_back(hash_source(bytes));
      if (key.ends_with(".html")) {
        auto& list = page_hashes[key];
        for (const auto& script : inline_scripts(bytes)) list.push_back(hash_source(script));
      }
      ++i;
    }
    std::sort(script_hashes.begin(), script_hashes.end());
    out << "const assets::Entry files[] = {\n";
    i = 0;
    for (const auto& [key, path] : files) {
      out << "  {" << cpp_string(key) << ", {f" << i << ", sizeof f" << i << "}},\n";
      ++i;
    }
    if (files.empty()) out << "  {\"\", {}},\n";
    out << "};\nconst std::string_view script_hashes[] = {\n";
    for (const auto& h : script_hashes) out << "  " << cpp_string(h) << ",\n";
    if (script_hashes.empty()) out << "  \"\",\n";
    out << "};\n";
    size_t p = 0;
    for (const auto& [key, list] : page_hashes) {
      out << "const std::string_view page" << p << "[] = {";
      for (const auto& h : list) out << cpp_string(h) << ", ";
      if (list.empty()) out << "\"\"";
      out << "};\n";
      ++p;
    }
    out << "const assets::PageHashes pages[] = {\n";
    p = 0;
    for (const auto& [key, list] : page_hashes) {
      out << "  {" << cpp_string(key) << ", std::span<const std::string_view>(page" << p << ", " << list.size()
          << ")},\n";
      ++p;
    }
    if (page_hashes.empty()) out << "  {\"\", {}},\n";
    out << "};\n}  // namespace\n\n"
        << "AssetTable assets::embedded() {\n"
        << "  return AssetTable(std::span(files, " << files.size() << "), std::span(script_hashes, "
        << script_hashes.size() << "), std::span(pages, " << page_hashes.size() << "));\n}\n";
    std::string text = out.str();
    fs::path target = argv[2];
    fs::create_directories(target.parent_path());
    if (fs::exists(target) && read_all(target) == text) return 0;
    std::ofstream(target, std::ios::binary) << text;
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "make_assets: " << e.what() << "\n";
    return 1;
  }
}
