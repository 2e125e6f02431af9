/*
 * Runs a child process under a time limit and output caps, and reduces captured standard error to
 * short messages.
 */
#include "core/machine/child_io.h"

#include "core/machine/utf8.h"
#include "core/text.h"

namespace machine::child_io {

std::expected<Output, mulvo::Error> run(process::Command command, std::optional<std::string_view> input,
                                        std::chrono::seconds timeout) {
  process::RunOptions options;
  options.timeout = timeout;
  options.out_cap = OUTPUT_CAP;
  options.err_cap = 64 * 1024;
  if (input) options.input = std::string(*input);
  // Copied before `command` is moved away, because the timeout message still needs the name.
  std::string program = command.program;
  auto ran = process::run(std::move(command), options);
  if (!ran) {
    if (ran.error().kind == process::Failure::Kind::timed_out)
      return std::unexpected(err(program + " timed out"));
    return std::unexpected(io_err(ran.error().code));
  }
  return std::move(*ran);
}

std::string trimmed(std::string_view err_text) {
  return std::string(text::trim(text::lossy_utf8(err_text)));
}

// Scans from the end: "a\nb\r\n\n" skips two empty pieces, then gives "b".
std::string last_line(std::string_view err_text) {
  std::string text = text::lossy_utf8(err_text);
  std::string_view rest = text;
  while (!rest.empty()) {
    auto nl = rest.rfind('\n');
    std::string_view line = nl == std::string_view::npos ? rest : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string_view t = utf8::trim(line);
    if (!t.empty()) return std::string(t);
    // The first line was blank too; without this break, `substr(0, npos)` would leave `rest`
    // unchanged and the loop would never end.
    if (nl == std::string_view::npos) break;
    rest = rest.substr(0, nl);
  }
  return {};
}

}  // namespace machine::child_io
