/*
 * Summarises a commit by running git, and reports what kind of thing each of a list of paths is.
 * Both functions expand the home folder and accept absolute paths only. An unknown commit or path
 * yields a JSON null, while a bad folder, too long a list or a git that cannot start yields an
 * error.
 */
#include "links.h"

#include <cctype>
#include <filesystem>

#include "fsutil/fd.h"
#include "jsonio.h"
#include "paths.h"
#include "process/child.h"
#include "text.h"

namespace links {

bool commit_hash_ok(std::string_view hash) {
  if (hash.size() < 7 || hash.size() > 40) return false;
  // std::isxdigit is undefined for negative values, which a plain char can hold, hence the
  // unsigned type.
  for (unsigned char c : hash)
    if (!std::isxdigit(c)) return false;
  return true;
}

app::Reply git_commit(const std::string& cwd, const std::string& hash) {
  if (!commit_hash_ok(hash)) return std::string("null");
  auto folder = paths::expand_home(cwd);
  std::error_code ec;
  if (folder.empty() || !folder.native().starts_with('/') || !std::filesystem::is_directory(folder, ec))
    return std::unexpected(std::string("cwd must be an absolute folder"));
  // The suffix makes git resolve a tag to its commit, and the closing "--" keeps the hash from
  // being read as a path.
  process::Command cmd("git", {"-C", folder.native(), "show", "--no-color", "--stat=64,40",
                               "--format=%h %s%n%an \u00B7 %ar", hash + "^{commit}", "--"});
  cmd.set_env("GIT_OPTIONAL_LOCKS", "0");
  cmd.in = process::Stdio::null();
  cmd.out = process::Stdio::pipe();
  cmd.err = process::Stdio::null();
  auto child = process::Child::spawn(cmd);
  if (!child) return std::unexpected(child.error().message());
  auto out_fd = child->take_stdout();
  // Drained before the wait, since git would block on a full pipe and never exit.
  auto out = fsutil::read_to_end(out_fd.get(), std::string::npos - 1);
  auto status = child->wait();
  if (!out || !status || !status->success()) return std::string("null");
  std::string summary = text::lossy_utf8(*out);
  while (!summary.empty() && std::isspace(static_cast<unsigned char>(summary.back()))) summary.pop_back();
  return jsonio::string_literal(summary);
}

app::Reply path_kinds(const std::vector<std::string>& list) {
  if (list.size() > MAX_KINDS) return std::unexpected(std::string("Too many paths"));
  jsonio::Json out = jsonio::Json::array();
  for (const auto& p : list) {
    auto path = paths::expand_home(p);
    std::error_code ec;
    auto st = std::filesystem::status(path, ec);
    if (path.empty() || !path.native().starts_with('/') || ec || !std::filesystem::exists(st)) {
      out.push_back(nullptr);
      continue;
    }
    // Whatever exists and is not a folder counts as "file", devices and sockets included.
    out.push_back(std::filesystem::is_directory(st) ? "dir" : "file");
  }
  return jsonio::compact(out);
}

}  // namespace links
