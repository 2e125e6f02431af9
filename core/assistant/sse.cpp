/*
 * Turns chunks cut at arbitrary points into whole lines. Bytes gather in line_ until an LF
 * arrives; line_done then checks, strips and delivers the line. An end other than more drops the
 * rest of the chunk, so reading cannot resume after it.
 */
#include "core/assistant/sse.h"

#include "core/text.h"

namespace assistant::sse {

End Splitter::line_done(const OnLine& on_line) {
  if (line_.size() > MAX_LINE) return End::too_large;
  // Checked per line, since a chunk may cut a character in two.
  if (!text::valid_utf8(line_)) return End::unreadable;
  std::string_view line = line_;
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  std::optional<std::string_view> payload;
  if (line.starts_with("data:")) {
    line.remove_prefix(5);
    if (line.starts_with(' ')) line.remove_prefix(1);
    payload = line;
  }
  bool go_on = on_line(payload);
  // The payload points into line_, so it is valid only during the callback.
  line_.clear();
  return go_on ? End::more : End::stopped;
}

End Splitter::feed(std::string_view chunk, const OnLine& on_line) {
  while (!chunk.empty()) {
    auto lf = chunk.find('\n');
    std::size_t take = lf == std::string_view::npos ? chunk.size() : lf + 1;
    // Never hold more than one byte past the limit: that byte already decides.
    std::size_t room = MAX_LINE + 1 - std::min(line_.size(), MAX_LINE + 1);
    // With 4194300 bytes held, room is 5: a 10-byte chunk without LF adds 5, and 4194305 is too
    // large.
    line_.append(chunk.substr(0, std::min(take, room)));
    if (line_.size() > MAX_LINE) return End::too_large;
    chunk.remove_prefix(take);
    if (lf == std::string_view::npos) break;
    if (auto end = line_done(on_line); end != End::more) return end;
  }
  return End::more;
}

End Splitter::finish(const OnLine& on_line) {
  // A body that ended in LF leaves nothing here, and no extra blank line is reported.
  if (line_.empty()) return End::more;
  return line_done(on_line);
}

std::string_view message(End end) {
  switch (end) {
    case End::too_large: return "Assistant reply too large";
    case End::unreadable: return "Assistant reply is unreadable";
    case End::stopped: return "cancelled";
    case End::more: break;
  }
  return "";
}

}  // namespace assistant::sse
