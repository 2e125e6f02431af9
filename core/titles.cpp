#include "titles.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include "fsutil/fd.h"
#include "jsonio.h"
#include "machine/utf8.h"
#include "paths.h"
#include "process/child.h"
#include "text.h"

namespace titles {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t MAX_TITLES = 512;
constexpr std::size_t MAX_TITLE_CHARS = 80;
constexpr std::size_t MAX_SHORT_CHARS = 48;

bool regular(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// What the reader thread leaves for the caller; the thread may outlive the call.
struct Output {
  std::mutex mutex;
  std::string text;
  bool done = false;
  bool ok = false;
};

}  // namespace

std::optional<fs::path> helper() {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "";
  while (true) {
    auto colon = rest.find(':');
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
  for (const auto& [title, value] : it->items()) {
    if (!value.is_string()) continue;
    const auto& short_form = value.get_ref<const std::string&>();
    auto decoded = machine::utf8::decode(short_form);
    if (decoded && !decoded->empty() && decoded->size() <= MAX_SHORT_CHARS) out.emplace(title, short_form);
  }
  return out;
}

std::map<std::string, std::string> shorten(const std::vector<std::string>& titles, std::chrono::milliseconds limit) {
  auto program = helper();
  if (!program) return {};
  process::Command command(program->string());
  command.in = process::Stdio::pipe();
  command.out = process::Stdio::pipe();
  command.err = process::Stdio::null();
  auto child = process::Child::spawn(command);
  if (!child) return {};
  auto output = std::make_shared<Output>();
  try {
    // Neither thread is joined while the helper may still hold its pipes: the writer ends when
    // the helper reads or closes its input, the reader when its output closes.
    std::thread([in = child->take_stdin(), req = request(titles)]() mutable {
      std::string_view left = req;
      while (!left.empty()) {
        ssize_t n = fsutil::write_nosignal(in.get(), left.data(), left.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        left.remove_prefix(static_cast<std::size_t>(n));
      }
    }).detach();
    std::thread([out = child->take_stdout(), output] {
      auto text = fsutil::read_to_end(out.get(), std::size_t{1} << 62);
      std::lock_guard lock(output->mutex);
      if (text) output->text = std::move(*text);
      output->ok = text.has_value();
      output->done = true;
    }).detach();
  } catch (const std::system_error&) {
    return {};
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::optional<process::ExitStatus> status;
  while (true) {
    auto done = child->try_wait();
    if (!done) break;
    if (*done) {
      status = **done;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!status) {
    child->kill_and_reap();
    return {};
  }
  if (!status->success()) return {};
  // The helper has exited: its output is complete once every copy of the pipe is closed. A
  // descendant that keeps it open is given the rest of the limit.
  while (true) {
    {
      std::lock_guard lock(output->mutex);
      if (output->done) break;
    }
    if (std::chrono::steady_clock::now() >= deadline) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::string text;
  {
    std::lock_guard lock(output->mutex);
    if (!output->ok) return {};
    text = std::move(output->text);
  }
  if (!text::valid_utf8(text)) return {};
  return answer(text);
}

}  // namespace titles
