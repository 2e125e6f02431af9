#include "desktop/terminal/events.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "jsonio.h"
#include "codec.h"

namespace terminal::events {

using jsonio::Json;

namespace {

// A JSON number written as a plain non-negative integer of 64 bits.
bool non_negative(const Json& v) { return v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0); }

bool in_range(const Json& v, std::uint64_t lo, std::uint64_t hi) {
  if (!non_negative(v)) return false;
  auto n = v.get<std::uint64_t>();
  return n >= lo && n <= hi;
}

bool frame_ok(const Json& f) {
  auto type = f.find("type");
  if (type == f.end() || !type->is_string()) return false;
  const std::string& t = type->get_ref<const std::string&>();
  auto has = [&](const char* k) { return f.contains(k); };
  if (t == "terminal.frame") {
    if (!has("seq") || !has("width") || !has("height") || !has("full") || !has("encoding") || !has("bytes"))
      return false;
    const Json& bytes = f["bytes"];
    return non_negative(f["seq"]) && in_range(f["width"], 1, 65535) && in_range(f["height"], 1, 65535) &&
           f["full"].is_boolean() && f["encoding"] == "ansi" && bytes.is_string() &&
           bytes.get_ref<const std::string&>().size() <= MAX_FRAME_BYTES &&
           valid_base64(bytes.get_ref<const std::string&>());
  }
  if (t == "terminal.bell") return has("count") && non_negative(f["count"]);
  if (t == "terminal.title") return has("title") && (f["title"].is_string() || f["title"].is_null());
  if (t == "terminal.notify")
    return has("message") && f["message"].is_string() && (!has("body") || f["body"].is_null() || f["body"].is_string());
  if (t == "terminal.clipboard")
    return has("data") && f["data"].is_string() && f["data"].get_ref<const std::string&>().size() <= MAX_CLIPBOARD &&
           valid_base64(f["data"].get_ref<const std::string&>());
  if (t == "terminal.mouse_capture")
    return has("enabled") && has("sgr_pixels") && f["enabled"].is_boolean() && f["sgr_pixels"].is_boolean();
  if (t == "terminal.closed") return has("reason") && f["reason"].is_string();
  return false;
}

}  // namespace

bool valid_base64(std::string_view text) { return codec::base64_valid(text); }

bool accepted(const std::string& line, std::string* compact_out, bool* closed_out) {
  auto parsed = jsonio::parse(line);
  if (!parsed || !parsed->is_object() || !frame_ok(*parsed)) return false;
  *closed_out = (*parsed)["type"] == "terminal.closed";
  *compact_out = jsonio::compact(*parsed);
  return true;
}

void relay_frames(Channel channel, fsutil::Fd stream) {
  std::string reason = "eof";
  std::string line;
  char buf[8192];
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
        ssize_t n = ::read(stream.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          ended = true;
          break;
        }
        have = static_cast<size_t>(n);
        used = 0;
      }
      const char* start = buf + used;
      const char* nl = static_cast<const char*>(std::memchr(start, '\n', have - used));
      size_t take = nl ? static_cast<size_t>(nl - start) + 1 : have - used;
      if (line.size() + take > MAX_LINE) take = MAX_LINE + 1 - line.size();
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
    bool closed = false;
    if (!accepted(line, &message, &closed)) {
      reason = "invalid frame";
      return closing();
    }
    if (line.capacity() > 262'144) {
      line.clear();
      line.shrink_to_fit();
      line.reserve(65'536);
    }
    if (!channel(std::move(message))) {
      if (closed) return;
      reason = "eof";
      return closing();
    }
    if (closed) return;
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
