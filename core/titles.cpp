/*
 * Asks an outside program for short forms of titles and turns its reply into a map. The path runs
 * through shorten: it finds the program, writes the capped JSON request to its input, checks the
 * output's encoding and hands it to the parser. No state is kept between calls, so the search is
 * repeated on each one.
 */
#include "core/titles.h"

#include <sys/stat.h>

#include <cstdlib>

#include "core/jsonio.h"
#include "core/machine/utf8.h"
#include "core/paths.h"
#include "core/process/run.h"
#include "core/text.h"

namespace titles {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t MAX_TITLES = 512;
constexpr std::size_t MAX_TITLE_CHARS = 80;
constexpr std::size_t MAX_SHORT_CHARS = 48;
// An answer for the most titles a request holds, with room to spare; a longer one is refused.
constexpr std::size_t MAX_ANSWER_BYTES = 1 << 20;

bool regular(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}


}  // namespace

std::optional<fs::path> helper() {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "";
  while (true) {
    auto colon = rest.find(':');
    // For the last entry colon is npos, so substr takes all that remains. An empty entry, as in
    // "/a::/b", gives an empty path, which is not absolute and is skipped.
    fs::path dir(rest.substr(0, colon));
    if (dir.is_absolute() && regular(dir / "mulvo-title")) return dir / "mulvo-title";
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  if (fs::path home = paths::home(); home.is_absolute()) {
    fs::path candidate = home / ".local/bin/mulvo-title";
    if (regular(candidate)) return candidate;
  }
  return std::nullopt;
}

std::string request(const std::vector<std::string>& titles) {
  jsonio::Json list = jsonio::Json::array();
  for (std::size_t i = 0; i < titles.size() && i < MAX_TITLES; ++i)
    list.push_back(machine::utf8::first_chars(titles[i], MAX_TITLE_CHARS));
  return jsonio::compact(jsonio::Json{{"titles", std::move(list)}});
}

std::map<std::string, std::string> answer(std::string_view output) {
  std::map<std::string, std::string> out;
  auto doc = jsonio::parse(output);
  if (!doc || !doc->is_object()) return out;
  auto it = doc->find("titles");
  if (it == doc->end() || !it->is_object()) return out;
  // A bad member is dropped alone and the others still count. Keys are taken as the helper wrote
  // them, without matching them to the request.
  for (const auto& [title, value] : it->items()) {
    if (!value.is_string()) continue;
    const auto& short_form = value.get_ref<const std::string&>();
    // The limit applies to the decoded length, so 48 two-byte letters pass although they fill 96
    // bytes.
    auto decoded = machine::utf8::decode(short_form);
    if (decoded && !decoded->empty() && decoded->size() <= MAX_SHORT_CHARS) out.emplace(title, short_form);
  }
  return out;
}

std::map<std::string, std::string> shorten(const std::vector<std::string>& titles, std::chrono::milliseconds limit) {
  auto program = helper();
  if (!program) return {};
  process::RunOptions options = process::RunOptions::strict(limit, MAX_ANSWER_BYTES);
  options.input = request(titles);
  options.check = true;
  auto ran = process::run(process::Command(program->string()), options);
  if (!ran || !text::valid_utf8(ran->out)) return {};
  return answer(ran->out);
}

}  // namespace titles
