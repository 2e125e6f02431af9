#include "desktop/terminal/events.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include <simdjson.h>

#include "core/codec.h"
#include "core/jsonio.h"

namespace terminal::events {

using jsonio::Json;

namespace {

using simdjson::dom::element;

// What the relay reads at a time: the most a pipe holds by default.
constexpr size_t READ_SIZE = 65'536;
// The most room a line's buffer may have beyond its bytes and the parser's padding when it goes
// on to the page.
constexpr size_t LINE_SLACK = 4096;

// A JSON number written as a plain non-negative integer of 64 bits (5.0, -1 and 1e3 are not).
bool non_negative(element v) { return v.is_uint64() || (v.is_int64() && v.get_int64().value_unsafe() >= 0); }

bool in_range(element v, std::uint64_t lo, std::uint64_t hi) {
  if (!non_negative(v)) return false;
  std::uint64_t n = v.get_uint64().value_unsafe();
  return n >= lo && n <= hi;
}

// The members a frame is checked on, by name; nullptr when absent. A member given twice counts
// as given once, with its last value, as a reader that builds the object would see it.
struct Members {
  explicit Members(simdjson::dom::object object) : object_(object) {}
  const element* find(std::string_view key) {
    found_ = {};
    bool any = false;
    for (auto field : object_)
      if (field.key == key) {
        found_ = field.value;
        any = true;
      }
    return any ? &found_ : nullptr;
  }

 private:
  simdjson::dom::object object_;
  element found_;
};

bool is_string(const element* v) { return v != nullptr && v->is_string(); }
std::string_view text(const element* v) { return v->get_string().value_unsafe(); }

bool frame_ok(simdjson::dom::object frame, bool* closed, std::uint64_t* output) {
  Members m(frame);
  const element* type = m.find("type");
  if (!is_string(type)) return false;
  const std::string_view t = text(type);
  *closed = t == "terminal.closed";
  if (t == "terminal.frame") {
    const element* v = nullptr;
    if (!(v = m.find("seq")) || !non_negative(*v)) return false;
    if (!(v = m.find("width")) || !in_range(*v, 1, 65535)) return false;
    if (!(v = m.find("height")) || !in_range(*v, 1, 65535)) return false;
    if (!(v = m.find("full")) || !v->is_bool()) return false;
    if (!is_string(v = m.find("encoding")) || text(v) != "ansi") return false;
    if (!is_string(v = m.find("bytes"))) return false;
    if (text(v).size() > MAX_FRAME_BYTES || !valid_base64(text(v))) return false;
    *output = decoded_size(text(v));
    return true;
  }
  if (t == "terminal.bell") {
    const element* count = m.find("count");
    return count != nullptr && non_negative(*count);
  }
  if (t == "terminal.title") {
    const element* title = m.find("title");
    return title != nullptr && (title->is_string() || title->is_null());
  }
  if (t == "terminal.notify") {
    if (!is_string(m.find("message"))) return false;
    const element* body = m.find("body");
    return body == nullptr || body->is_null() || body->is_string();
  }
  if (t == "terminal.clipboard") {
    const element* data = m.find("data");
    return is_string(data) && text(data).size() <= MAX_CLIPBOARD && valid_base64(text(data));
  }
  if (t == "terminal.mouse_capture") {
    const element* enabled = m.find("enabled");
    const element* pixels = m.find("sgr_pixels");
    return enabled != nullptr && pixels != nullptr && enabled->is_bool() && pixels->is_bool();
  }
  if (t == "terminal.closed") return is_string(m.find("reason"));
  return false;
}

// Whether `text` holds no space and no control byte, so no JSON blank: a valid JSON text without
// any is its own compact form, as the child writes its lines. Whole blocks are tested without a
// branch a byte, which the compiler turns into vector compares.
bool without_blanks(std::string_view text) {
  constexpr size_t BLOCK = 64;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  size_t i = 0;
  for (; i + BLOCK <= text.size(); i += BLOCK) {
    unsigned blank = 0;
    for (size_t k = 0; k < BLOCK; ++k) blank |= unsigned(p[i + k] <= ' ');
    if (blank != 0) return false;
  }
  for (; i < text.size(); ++i)
    if (p[i] <= ' ') return false;
  return true;
}

// The output bytes of a frame of output laid out exactly as the attach child writes it,
// {"type":"terminal.frame","seq":N,"width":W,"height":H,"full":true|false,"encoding":"ansi",
// "bytes":"..."} (a line feed after it or not), when its members pass frame_ok's checks; none for
// any other line, which the general check takes. Such a line is compact and means to the general
// check just what it means here: it spares each frame a parse whose first touch of its tables and
// code costs microseconds on a keystroke's way to the page.
std::optional<std::uint64_t> child_frame(std::string_view line) {
  if (line.ends_with('\n')) line.remove_suffix(1);
  size_t at = 0;
  auto word = [&](std::string_view w) {
    if (line.substr(at, w.size()) != w) return false;
    at += w.size();
    return true;
  };
  // A number as frame_ok takes it, short enough to need no care for its width: no sign, no
  // fraction or exponent, no leading zero.
  auto number = [&](std::uint64_t lo, std::uint64_t hi) {
    size_t digits = 0;
    std::uint64_t n = 0;
    while (at + digits < line.size() && line[at + digits] >= '0' && line[at + digits] <= '9' && digits < 19)
      n = n * 10 + static_cast<std::uint64_t>(line[at + digits++] - '0');
    if (digits == 0 || (digits > 1 && line[at] == '0') || n < lo || n > hi) return false;
    at += digits;
    return true;
  };
  if (!word(R"({"type":"terminal.frame","seq":)") || !number(0, UINT64_MAX) || !word(R"(,"width":)") ||
      !number(1, 65535) || !word(R"(,"height":)") || !number(1, 65535) || !word(R"(,"full":)") ||
      !(word("true") || word("false")) || !word(R"(,"encoding":"ansi","bytes":")"))
    return std::nullopt;
  const size_t close = line.find('"', at);
  if (close == std::string_view::npos || line.substr(close) != R"("})") return std::nullopt;
  const std::string_view bytes = line.substr(at, close - at);
  if (bytes.size() > MAX_FRAME_BYTES || !valid_base64(bytes)) return std::nullopt;
  return decoded_size(bytes);
}

// Checks one line with `parser` and writes its compact form to `compact_out`; when the line less
// its line feed is compact already, `*as_written` says so instead and `compact_out` is left as it
// is. The line's buffer must have simdjson's padding readable past its end (reserved capacity
// counts).
bool check(simdjson::dom::parser& parser, std::string_view line, bool padded, std::string* compact_out,
           bool* as_written, bool* closed_out, std::uint64_t* output_out) {
  if (auto output = child_frame(line)) {
    *closed_out = false;
    *output_out = *output;
    *as_written = true;
    return true;
  }
  element root;
  if (parser.parse(line.data(), line.size(), !padded).get(root) != simdjson::SUCCESS) return false;
  simdjson::dom::object object;
  if (root.get_object().get(object) != simdjson::SUCCESS) return false;
  bool closed = false;
  std::uint64_t output = 0;
  if (!frame_ok(object, &closed, &output)) return false;
  *closed_out = closed;
  *output_out = output;
  *as_written = without_blanks(line.ends_with('\n') ? line.substr(0, line.size() - 1) : line);
  if (*as_written) return true;
  // The line is valid JSON, so dropping the white space between its tokens is its compact form;
  // its strings go on exactly as the child wrote them.
  compact_out->resize(line.size() + simdjson::SIMDJSON_PADDING);  // room for its block writes
  size_t written = 0;
  if (simdjson::minify(line.data(), line.size(), compact_out->data(), written) != simdjson::SUCCESS) return false;
  compact_out->resize(written);
  return true;
}

}  // namespace

void Backlog::sent(std::uint64_t bytes) {
  std::lock_guard lock(mutex_);
  sent_ += bytes;
}

void Backlog::parsed(std::uint64_t total) {
  {
    std::lock_guard lock(mutex_);
    // The page cannot have parsed what was not sent yet: a larger report gives no room ahead.
    total = std::min(total, sent_);
    if (total <= parsed_) return;
    parsed_ = total;
  }
  room_.notify_all();
}

void Backlog::unlimit() {
  {
    std::lock_guard lock(mutex_);
    unlimited_ = true;
  }
  room_.notify_all();
}

std::uint64_t Backlog::behind() const {
  std::lock_guard lock(mutex_);
  return sent_ - parsed_;
}

void Backlog::wait_for_room() {
  std::unique_lock lock(mutex_);
  room_.wait_for(lock, patience_, [&] { return unlimited_ || sent_ - parsed_ < window_; });
}

std::uint64_t decoded_size(std::string_view base64) {
  std::uint64_t pad = 0;
  for (size_t i = base64.size(); i > 0 && pad < 2 && base64[i - 1] == '='; --i) ++pad;
  return base64.size() / 4 * 3 - pad;
}

bool valid_base64(std::string_view text) { return codec::base64_valid(text); }

bool accepted(const std::string& line, std::string* compact_out, bool* closed_out) {
  simdjson::dom::parser parser;
  std::uint64_t output = 0;
  bool as_written = false;
  if (!check(parser, line, false, compact_out, &as_written, closed_out, &output)) return false;
  if (as_written) compact_out->assign(line.ends_with('\n') ? line.substr(0, line.size() - 1) : line);
  return true;
}

void relay_frames(Channel channel, fsutil::Fd stream, std::shared_ptr<Backlog> backlog) {
  std::string reason = "eof";
  std::string line;
  simdjson::dom::parser parser;
  // Room for a few whole frames of the child's (16 KiB of output is about 22 KiB of line): one
  // read takes what the pipe holds, instead of three reads and three wake-ups of a writer that
  // waits for room in it for every frame.
  std::string buf(READ_SIZE, '\0');
  size_t have = 0, used = 0;  // bytes in buf and consumed
  auto closing = [&] {
    (void)channel(jsonio::compact(Json{{"type", "terminal.closed"}, {"reason", reason}}));
  };
  while (true) {
    line.clear();
    bool complete = false;
    bool ended = false;
    while (!complete) {
      if (used == have) {
        ssize_t n = ::read(stream.get(), buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          ended = true;
          break;
        }
        have = static_cast<size_t>(n);
        used = 0;
      }
      const char* start = buf.data() + used;
      const char* nl = static_cast<const char*>(std::memchr(start, '\n', have - used));
      size_t take = nl ? static_cast<size_t>(nl - start) + 1 : have - used;
      if (line.size() + take > MAX_LINE) take = MAX_LINE + 1 - line.size();
      // A line that ends here gets room for all of it and the parser's padding, and little more
      // (a string's own growth doubles it, and a buffer kept from a longer line is longer still):
      // a line that goes on as written then holds hardly more memory than its bytes while it
      // waits for the page.
      const size_t room_needed = line.size() + take + simdjson::SIMDJSON_PADDING;
      if (nl && (line.capacity() < room_needed || line.capacity() > room_needed + LINE_SLACK)) {
        std::string room;
        room.reserve(room_needed);
        room.append(line);
        line.swap(room);
      }
      line.append(start, take);
      used += take;
      if (line.size() > MAX_LINE) break;  // a line feed this late still makes the line too long
      if (!line.empty() && line.back() == '\n') complete = true;
    }
    if (!complete) {
      reason = ended && line.empty() ? "eof" : "invalid frame";
      return closing();
    }
    std::string message;
    bool closed = false, as_written = false;
    std::uint64_t output = 0;
    line.reserve(line.size() + simdjson::SIMDJSON_PADDING);
    if (!check(parser, line, true, &message, &as_written, &closed, &output)) {
      reason = "invalid frame";
      return closing();
    }
    if (as_written) {
      // The line goes on as it came, less its line feed: no copy of a frame's bytes.
      line.pop_back();
      message = std::move(line);
      line = std::string();
    } else if (line.capacity() > 262'144) {
      line.clear();
      line.shrink_to_fit();
      line.reserve(65'536);
    }
    // The parser grows to the largest line it has read; after a large one it starts small again.
    if (parser.capacity() > 262'144) parser = simdjson::dom::parser();
    if (!channel(std::move(message))) {
      if (closed) return;
      reason = "eof";
      return closing();
    }
    if (closed) return;
    if (backlog && output > 0) {
      backlog->sent(output);
      backlog->wait_for_room();
    }
  }
}

void log_stderr(fsutil::Fd stream) {
  char buf[8192];
  while (true) {
    ssize_t n = ::read(stream.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
  }
}

}  // namespace terminal::events
