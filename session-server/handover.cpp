/*
 * Turns session records into compact JSON text and back, reads that text from disk, and trades
 * descriptors with the service manager. Writing appends straight to one string. Reading runs the
 * text through a SAX handler that builds a tree, then checks the tree member by member and stops
 * at the first error. The two directions must change together: the reader demands the keys the
 * writer emits, yet it accepts fewer message variants than the writer can write. The descriptor
 * functions share no state with the JSON code; taking the passed descriptors uses up the
 * environment variables that announce them, so a second call returns nothing.
 */
#include "session-server/handover.h"

#include <charconv>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "core/fsutil/socket.h"
#include "core/jsonio.h"

namespace session_server::handover {

namespace {

using Json = jsonio::Json;

// The longest value has 20 digits, so the buffer cannot be too small and `ec` needs no check.
// `to_chars` writes no terminator, hence the append up to `end`.
void put_uint(std::string& out, std::uint64_t v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

void put_int(std::string& out, std::int64_t v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

// Writes each byte as a decimal number, so the bytes 0, 10 and 255 become [0,10,255]. Builder
// folds such an array back into one binary value, but only under the key "data".
void put_bytes(std::string& out, const proto::Bytes& data) {
  out += '[';
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (i) out += ',';
    put_uint(out, data[i]);
  }
  out += ']';
}

// One channel message: "Cancel" bare, every other variant as {"Variant":{fields...}}.
void put_message(std::string& out, const proto::ChannelMessage& m) {
  // Leaves two braces open, the outer object and the fields. The shared "}}" after the branches
  // closes both, which is why the bare "Cancel" returns before reaching it.
  auto open = [&](const char* name) {
    out += "{\"";
    out += name;
    out += "\":{";
  };
  auto seq_data = [&](const char* name, std::uint64_t seq, const proto::Bytes& data) {
    open(name);
    out += "\"seq\":";
    put_uint(out, seq);
    out += ",\"data\":";
    put_bytes(out, data);
  };
  // A variant added to the message type needs its own branch here; without one, only the closing
  // braces would be written.
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, proto::Cancel>) {
          out += "\"Cancel\"";
          return;
        } else if constexpr (std::is_same_v<T, proto::Started>) {
          open("Started");
          out += "\"resume_token\":";
          // An absent token is the bare word null, which differs from any quoted token text.
          out += v.resume_token ? jsonio::string_literal(*v.resume_token) : "null";
        } else if constexpr (std::is_same_v<T, proto::Denied>) {
          open("Denied");
          out += "\"reason\":" + jsonio::string_literal(v.reason);
        } else if constexpr (std::is_same_v<T, proto::Stdin>) {
          seq_data("Stdin", v.seq, v.data);
        } else if constexpr (std::is_same_v<T, proto::Stdout>) {
          seq_data("Stdout", v.seq, v.data);
        } else if constexpr (std::is_same_v<T, proto::Stderr>) {
          seq_data("Stderr", v.seq, v.data);
        } else if constexpr (std::is_same_v<T, proto::StdinEof>) {
          open("StdinEof");
          out += "\"seq\":";
          put_uint(out, v.seq);
        } else if constexpr (std::is_same_v<T, proto::Exit>) {
          open("Exit");
          out += "\"seq\":";
          put_uint(out, v.seq);
          out += ",\"code\":";
          put_int(out, v.code);
        } else if constexpr (std::is_same_v<T, proto::Ack>) {
          open("Ack");
          out += "\"seq\":";
          put_uint(out, v.seq);
        } else if constexpr (std::is_same_v<T, proto::AgentOpen>) {
          open("AgentOpen");
          out += "\"id\":";
          put_uint(out, v.id);
        } else if constexpr (std::is_same_v<T, proto::AgentData>) {
          open("AgentData");
          out += "\"id\":";
          put_uint(out, v.id);
          out += ",\"data\":";
          put_bytes(out, v.data);
        } else if constexpr (std::is_same_v<T, proto::AgentClose>) {
          open("AgentClose");
          out += "\"id\":";
          put_uint(out, v.id);
        }
        out += "}}";
      },
      m);
}

// Builds a DOM in which every array under a key "data" is one binary value: a session's retained
// output stays one byte per byte in memory instead of one JSON value per byte. Objects are capped
// in size and depth, and a repeated key is an error, so hostile text costs little.
class Builder : public nlohmann::json_sax<Json> {
 public:
  // Applies to objects below the top level; the top one is limited by `max_top_`.
  static constexpr std::size_t MAX_MEMBERS = 256;
  // Counts containers open at once. An ordinary file needs five: the root, a record, its buffer, a
  // message and the message's fields. A data array is not counted.
  static constexpr std::size_t MAX_DEPTH = 16;

  explicit Builder(std::size_t max_top) : max_top_(max_top) {}

  // `stack_` holds pointers into this tree, so a Builder must not be copied or moved while a parse
  // is running.
  Json root;
  std::string error;

  bool null() override { return add(Json(nullptr)); }
  bool boolean(bool v) override { return add(Json(v)); }
  // The parser reports integers with a minus sign here and the others through `number_unsigned`,
  // so nothing that arrives here can be a byte.
  bool number_integer(number_integer_t v) override {
    if (in_bytes_) return fail("a data array holds a value that is not a byte");
    return add(Json(v));
  }
  bool number_unsigned(number_unsigned_t v) override {
    if (in_bytes_) {
      if (v > 255) return fail("a data array holds a value that is not a byte");
      bytes_.push_back(static_cast<std::uint8_t>(v));
      return true;
    }
    return add(Json(v));
  }
  bool number_float(number_float_t v, const string_t&) override {
    if (in_bytes_) return fail("a data array holds a value that is not a byte");
    return add(Json(v));
  }
  bool string(string_t& v) override {
    if (in_bytes_) return fail("a data array holds a value that is not a byte");
    return add(Json(std::move(v)));
  }
  bool binary(binary_t&) override { return fail("unexpected binary value"); }
  bool start_object(std::size_t) override {
    if (in_bytes_) return fail("a data array holds a value that is not a byte");
    return open(Json::object());
  }
  // Keeps the key until its value arrives. The duplicate test is needed because `place` uses
  // `emplace`, which would keep the first value and silently drop the second. The size is taken
  // before insertion: with a limit of 2, the third key finds two members and fails.
  bool key(string_t& k) override {
    Json& top = *stack_.back();
    if (top.contains(k)) return fail("duplicate key \"" + k + "\"");
    std::size_t limit = stack_.size() == 1 ? max_top_ : MAX_MEMBERS;
    if (top.size() >= limit)
      return fail(stack_.size() == 1 ? "more than " + std::to_string(max_top_) + " sessions" : "an object is too large");
    key_ = std::move(k);
    return true;
  }
  bool end_object() override {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    if (in_bytes_) return fail("a data array holds a value that is not a byte");
    // The object test matters because `key_` still holds the last key seen while an array is being
    // filled. After a buffer's first message it is "data", and an array placed next to that
    // message would otherwise be taken for bytes.
    if (!stack_.empty() && stack_.back()->is_object() && key_ == "data") {
      in_bytes_ = true;
      bytes_.clear();
      return true;
    }
    return open(Json::array());
  }
  bool end_array() override {
    if (in_bytes_) {
      in_bytes_ = false;
      // The data array was never put on `stack_`, so nothing is popped here; the collected bytes
      // go into the enclosing object as a single value.
      return add(Json::binary(std::move(bytes_)));
    }
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    if (error.empty()) {
      // The parser's sentence without its "[json.exception...] " tag.
      std::string what = e.what();
      auto tag = what.find("] ");
      error = tag == std::string::npos ? what : what.substr(tag + 2);
    }
    return false;
  }

 private:
  // Returning false from a callback ends the parse. The first text is kept, so the error names the
  // earliest cause.
  bool fail(std::string text) {
    if (error.empty()) error = std::move(text);
    return false;
  }
  // Stores a value in the innermost open container, or as the root, and returns where it now lies.
  // The pointers on `stack_` stay valid because only the innermost container grows: a reallocation
  // moves its finished children, never a container that is still open.
  Json* place(Json v) {
    if (stack_.empty()) {
      root = std::move(v);
      return &root;
    }
    Json& top = *stack_.back();
    if (top.is_array()) {
      top.push_back(std::move(v));
      return &top.back();
    }
    auto [it, inserted] = top.emplace(key_, std::move(v));
    return &*it;
  }
  bool add(Json v) {
    place(std::move(v));
    return true;
  }
  // The depth is tested before anything is stored: with 16 containers open, the next one fails.
  bool open(Json container) {
    if (stack_.size() >= MAX_DEPTH) return fail("nested too deeply");
    stack_.push_back(place(std::move(container)));
    return true;
  }

  std::size_t max_top_;
  // The open containers, outermost first; empty before the root is opened and after it is closed.
  std::vector<Json*> stack_;
  std::string key_;
  bool in_bytes_ = false;
  proto::Bytes bytes_;
};

// Reading one record; every failure is a short sentence naming the field.
struct Fields {
  // A reference, so the JSON value must outlive this reader and the pointers `get` returns.
  const Json& object;
  std::string where;

  std::expected<const Json*, std::string> get(const char* key) const {
    auto it = object.find(key);
    if (it == object.end()) return std::unexpected(where + "missing key \"" + key + "\"");
    return &*it;
  }
  std::string wrong(const char* key, const char* type) const {
    return where + "\"" + key + "\" is not " + type;
  }
  // Negative numbers and fractions are refused. So is 18446744073709551616, one past the largest
  // 64-bit value, which the parser turns into a floating-point number.
  std::expected<std::uint64_t, std::string> u64(const char* key) const {
    auto v = get(key);
    if (!v) return std::unexpected(v.error());
    if (!(*v)->is_number_unsigned()) return std::unexpected(wrong(key, "an unsigned integer"));
    return (*v)->get<std::uint64_t>();
  }
  // An empty optional comes back only for a null with `nullable` set. Callers that pass false may
  // therefore dereference twice once they have checked for an error.
  std::expected<std::optional<std::int32_t>, std::string> i32(const char* key, bool nullable) const {
    auto v = get(key);
    if (!v) return std::unexpected(v.error());
    if (nullable && (*v)->is_null()) return std::optional<std::int32_t>();
    // Unsigned comes first because `is_number_integer` is true for unsigned values too, and a huge
    // one read as signed would wrap. 2147483648 fails the range test and falls through to the
    // error.
    if ((*v)->is_number_unsigned()) {
      auto u = (*v)->get<std::uint64_t>();
      if (u <= static_cast<std::uint64_t>(INT32_MAX)) return std::optional<std::int32_t>(static_cast<std::int32_t>(u));
    } else if ((*v)->is_number_integer()) {
      auto i = (*v)->get<std::int64_t>();
      if (i >= INT32_MIN && i <= INT32_MAX) return std::optional<std::int32_t>(static_cast<std::int32_t>(i));
    }
    return std::unexpected(wrong(key, "a signed 32-bit integer"));
  }
  std::expected<proto::Bytes, std::string> bytes(const char* key) const {
    auto v = get(key);
    if (!v) return std::unexpected(v.error());
    if (!(*v)->is_binary()) return std::unexpected(wrong(key, "an array of bytes"));
    return proto::Bytes((*v)->get_binary().begin(), (*v)->get_binary().end());
  }
};

// Takes the form `put_message` writes, but accepts just the three variants a session's log holds;
// a bare string is the form of "Cancel".
std::expected<proto::ChannelMessage, std::string> read_message(const Json& j, const std::string& where) {
  if (j.is_string()) return std::unexpected(where + "the buffer holds " + j.get<std::string>() + ", which no log keeps");
  // The size test must precede `begin().value()`, as an empty object has no first member to read.
  if (!j.is_object() || j.size() != 1 || !j.begin().value().is_object())
    return std::unexpected(where + "a buffer entry is not a message");
  const std::string& name = j.begin().key();
  Fields f{j.begin().value(), where + name + ": "};
  if (name == "Stdout" || name == "Stderr") {
    auto seq = f.u64("seq");
    if (!seq) return std::unexpected(seq.error());
    auto data = f.bytes("data");
    if (!data) return std::unexpected(data.error());
    if (name == "Stdout") return proto::Stdout{*seq, std::move(*data)};
    return proto::Stderr{*seq, std::move(*data)};
  }
  if (name == "Exit") {
    auto seq = f.u64("seq");
    if (!seq) return std::unexpected(seq.error());
    auto code = f.i32("code", false);
    if (!code) return std::unexpected(code.error());
    return proto::Exit{*seq, **code};
  }
  return std::unexpected(where + "the buffer holds " + name + ", which no log keeps");
}

// Expects a message that `read_message` accepted; for another variant `std::get` throws.
std::uint64_t seq_of(const proto::ChannelMessage& m) {
  if (auto* o = std::get_if<proto::Stdout>(&m)) return o->seq;
  if (auto* e = std::get_if<proto::Stderr>(&m)) return e->seq;
  return std::get<proto::Exit>(m).seq;
}

// An exit counts as zero bytes, so it still fits in a buffer that has reached its limit.
std::uint64_t payload(const proto::ChannelMessage& m) {
  if (auto* o = std::get_if<proto::Stdout>(&m)) return o->data.size();
  if (auto* e = std::get_if<proto::Stderr>(&m)) return e->data.size();
  return 0;
}

bool token_text(std::string_view t) {
  if (t.size() != 64) return false;
  for (char c : t)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Checks each field by itself first and compares fields at the end, when the exit code, the
// completion time and the whole buffer are known. Every key must be present, even where its value
// may be null.
std::expected<SessionRecord, std::string> read_record(const Json& j, const std::string& token,
                                                      std::uint64_t max_bytes) {
  // Eight characters are enough to tell sessions apart in a message without printing the whole
  // resume token.
  std::string where = "session " + token.substr(0, 8) + "…: ";
  if (!j.is_object()) return std::unexpected(where + "the record is not an object");
  Fields f{j, where};
  SessionRecord r;
  auto pgid = f.i32("pgid", false);
  if (!pgid) return std::unexpected(pgid.error());
  r.pgid = **pgid;
  auto code = f.i32("exit_code", true);
  if (!code) return std::unexpected(code.error());
  r.exit_code = *code;
  auto trimmed = f.u64("trimmed");
  if (!trimmed) return std::unexpected(trimmed.error());
  r.trimmed = *trimmed;
  auto applied = f.u64("stdin_applied");
  if (!applied) return std::unexpected(applied.error());
  r.stdin_applied = *applied;
  auto agent = f.get("forward_agent");
  if (!agent) return std::unexpected(agent.error());
  if (!(*agent)->is_boolean()) return std::unexpected(f.wrong("forward_agent", "a boolean"));
  r.forward_agent = (*agent)->get<bool>();
  auto completed = f.get("completed_at");
  if (!completed) return std::unexpected(completed.error());
  if (!(*completed)->is_null()) {
    if (!(*completed)->is_object()) return std::unexpected(f.wrong("completed_at", "an object or null"));
    Fields t{**completed, where + "completed_at: "};
    auto secs = t.u64("secs_since_epoch");
    if (!secs) return std::unexpected(secs.error());
    auto nanos = t.u64("nanos_since_epoch");
    if (!nanos) return std::unexpected(nanos.error());
    // The nanoseconds are the part below one second, not the whole time. The cap on seconds keeps
    // the sum below in range: 9,000,000,000 s is 9.0e18 ns, and a signed 64-bit count ends near
    // 9.22e18.
    if (*nanos >= 1'000'000'000 || *secs > 9'000'000'000ull)
      return std::unexpected(where + "completed_at is out of range");
    r.completed_at = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(*secs) + std::chrono::nanoseconds(*nanos)));
  }
  auto buffer = f.get("buffer");
  if (!buffer) return std::unexpected(buffer.error());
  if (!(*buffer)->is_array()) return std::unexpected(f.wrong("buffer", "an array"));
  std::uint64_t bytes = 0;
  for (const auto& item : **buffer) {
    auto m = read_message(item, where);
    if (!m) return std::unexpected(m.error());
    // Tested before each append, so an exit can only be the last entry; a second exit is refused
    // as well.
    if (!r.buffer.empty() && std::holds_alternative<proto::Exit>(r.buffer.back()))
      return std::unexpected(where + "output follows the exit in the buffer");
    // With `trimmed` 5 and two entries read, the next must carry 5 + 2 + 1 = 8. The first test
    // keeps that sum from wrapping: a `trimmed` of UINT64_MAX would otherwise expect number 0.
    if (r.trimmed > UINT64_MAX - r.buffer.size() - 1 || seq_of(*m) != r.trimmed + r.buffer.size() + 1)
      return std::unexpected(where + "the buffer is not numbered on from trimmed");
    bytes += payload(*m);
    if (bytes > max_bytes) return std::unexpected(where + "the buffer holds more output than a log keeps");
    r.buffer.push_back(std::move(*m));
  }
  // The reverse is allowed: an exit code without a completion time passes as long as the buffer
  // does not end in an exit.
  if (r.completed_at && !r.exit_code) return std::unexpected(where + "completed without an exit code");
  // A buffer without an exit is accepted even for a completed session. When there is one, an
  // absent exit code compares unequal to it and is refused too.
  if (!r.buffer.empty()) {
    if (auto* exit = std::get_if<proto::Exit>(&r.buffer.back())) {
      if (!r.completed_at || r.exit_code != exit->code)
        return std::unexpected(where + "the exit in the buffer does not match the record");
    }
  }
  return r;
}

// Fills `addr` and `len` for the later send and returns an unconnected datagram socket, which the
// caller must close.
std::expected<int, std::error_code> notify_socket(const std::string& path, sockaddr_un& addr, socklen_t& len) {
  // Equality is refused too, which leaves room for the terminator of a file system path.
  if (path.empty() || path.size() >= sizeof addr.sun_path) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (path[0] == '@') addr.sun_path[0] = 0;
  // An abstract name is exactly the bytes counted, so a terminator would become part of it. "@ab"
  // adds 3 to the offset, while "/ab" adds 4 for its final zero.
  len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + (path[0] == '@' ? 0 : 1));
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(fsutil::last_error());
  // A service manager reads its socket at once; a stuck one must not stop the server for good.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return fd;
}

// Opens a socket for this one datagram and closes it on return. A call with nothing to attach
// passes -1 as `fd`.
std::expected<void, std::error_code> notify(const std::string& socket, const std::string& state, int fd) {
  sockaddr_un addr;
  socklen_t len = 0;
  auto s = notify_socket(socket, addr, len);
  if (!s) return std::unexpected(s.error());
  fsutil::Fd owner(*s);
  auto sent = fsutil::send_with_fd(owner.get(), state, fd, 0, reinterpret_cast<const sockaddr*>(&addr), len);
  if (!sent) return std::unexpected(sent.error());
  return {};
}

}  // namespace

// Keeps the order of `records`. Tokens must be distinct, since `read_sessions` refuses a repeated
// key.
std::expected<std::string, std::string> write_sessions(const Records& records) {
  std::string out = "{";
  bool first = true;
  for (const auto& [token, r] : records) {
    if (!first) out += ',';
    first = false;
    out += jsonio::string_literal(token);
    out += ":{\"pgid\":";
    put_int(out, r.pgid);
    out += ",\"exit_code\":";
    if (r.exit_code) put_int(out, *r.exit_code);
    else out += "null";
    out += ",\"trimmed\":";
    put_uint(out, r.trimmed);
    out += ",\"buffer\":[";
    for (std::size_t i = 0; i < r.buffer.size(); ++i) {
      if (i) out += ',';
      put_message(out, r.buffer[i]);
    }
    out += "],\"stdin_applied\":";
    put_uint(out, r.stdin_applied);
    out += ",\"forward_agent\":";
    out += r.forward_agent ? "true" : "false";
    out += ",\"completed_at\":";
    if (r.completed_at) {
      auto since = r.completed_at->time_since_epoch();
      // The counts are cast to unsigned below, where a negative one would turn into a huge number.
      if (since < std::chrono::system_clock::duration::zero())
        return std::unexpected("completion time is before 1970-01-01");
      // Splits the time into whole seconds and the rest: 1.5 s after the epoch gives 1 and
      // 500000000. `read_record` refuses a rest of a full second or more.
      auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
      auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
      out += "{\"secs_since_epoch\":";
      put_uint(out, static_cast<std::uint64_t>(secs.count()));
      out += ",\"nanos_since_epoch\":";
      put_uint(out, static_cast<std::uint64_t>(nanos.count()));
      out += '}';
    } else {
      out += "null";
    }
    out += '}';
  }
  out += '}';
  return out;
}

std::expected<Records, std::string> read_sessions(std::string_view text, std::size_t max_sessions,
                                                  std::uint64_t max_bytes) {
  Builder b(max_sessions);
  bool ok = false;
  try {
    // The final `true` makes the parser insist that nothing but white space follows the object.
    ok = Json::sax_parse(text.begin(), text.end(), &b, nlohmann::detail::input_format_t::json, true);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  // A callback that stopped the parse has left its own sentence in `error`; the general text
  // covers a failure that left none.
  if (!ok) return std::unexpected(b.error.empty() ? std::string("not valid JSON") : b.error);
  if (!b.root.is_object()) return std::unexpected(std::string("not a JSON object"));
  Records out;
  for (auto it = b.root.begin(); it != b.root.end(); ++it) {
    // The bad key can be of any length, so the message quotes at most 80 characters of it.
    if (!token_text(it.key())) return std::unexpected("\"" + it.key().substr(0, 80) + "\" is not a resume token");
    auto r = read_record(it.value(), it.key(), max_bytes);
    if (!r) return std::unexpected(r.error());
    out.emplace_back(it.key(), std::move(*r));
  }
  return out;
}

// Opens first and then examines the descriptor, so the checks apply to the very file that is read,
// even if the path is replaced in between.
std::expected<std::string, std::string> load_state_file(const std::filesystem::path& path, std::size_t limit) {
  // Without O_NONBLOCK, opening a FIFO would wait for a writer before the file type could be
  // checked. O_NOFOLLOW concerns the last path component only.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ELOOP) return std::unexpected(std::string("it is a symbolic link"));
    return std::unexpected(fsutil::last_error().message());
  }
  fsutil::Fd owner(fd);
  struct stat st{};
  if (::fstat(fd, &st) != 0) return std::unexpected(fsutil::last_error().message());
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("it is not a regular file"));
  if (st.st_uid != ::geteuid()) return std::unexpected(std::string("it is owned by another user"));
  // Reading by others is allowed: mode 0644 passes, 0664 does not.
  if (st.st_mode & (S_IWGRP | S_IWOTH)) return std::unexpected(std::string("it is writable by other users"));
  auto text = fsutil::read_to_end(fd, limit);
  if (!text) return std::unexpected(text.error().message());
  if (text->size() > limit) return std::unexpected(std::string("it is too large"));
  return std::move(*text);
}

// Lines separate the assignments, so `name` must not contain a newline. It must not contain a
// colon either, because names come back in a colon-separated list.
std::expected<void, std::error_code> store_fd(const std::string& socket, const std::string& name, int fd) {
  return notify(socket, "FDSTORE=1\nFDNAME=" + name + "\n", fd);
}

std::expected<void, std::error_code> remove_stored(const std::string& socket, const std::string& name) {
  return notify(socket, "FDSTOREREMOVE=1\nFDNAME=" + name + "\n", -1);
}

// Call it early, before other threads start: changing the environment while another thread reads
// it is not safe.
std::vector<std::pair<std::string, fsutil::Fd>> take_passed_fds() {
  std::vector<std::pair<std::string, fsutil::Fd>> out;
  const char* pid = std::getenv("LISTEN_PID");
  const char* count = std::getenv("LISTEN_FDS");
  const char* names = std::getenv("LISTEN_FDNAMES");
  // Copied now, because the pointer from `getenv` may not be read after the variable is removed.
  // Later, `names` is only compared with null.
  std::string name_list = names ? names : "";
  bool mine = false;
  long n = 0;
  if (pid && count) {
    char* end = nullptr;
    long p = std::strtol(pid, &end, 10);
    // The whole text must be a number equal to this process's id. A child that inherited the
    // variables has another id and takes nothing.
    mine = *pid && !*end && p == ::getpid();
    n = std::strtol(count, &end, 10);
    // A malformed or out-of-range count is treated as zero descriptors.
    if (*end || n < 0 || n > 4096) n = 0;
  }
  ::unsetenv("LISTEN_PID");
  ::unsetenv("LISTEN_FDS");
  ::unsetenv("LISTEN_FDNAMES");
  // Comes after the variables are removed, so they disappear even when they were meant for another
  // process.
  if (!mine) return out;
  std::vector<std::string> split;
  // Empty names keep their place, so "a::b" gives three entries and the positions still match the
  // descriptors.
  for (std::size_t start = 0;;) {
    auto colon = name_list.find(':', start);
    split.push_back(name_list.substr(start, colon - start));
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  for (long i = 0; i < n; ++i) {
    int fd = 3 + static_cast<int>(i);
    // Fails for a number that is not open. That one is skipped, and the names of the later ones do
    // not shift, as they go by `i`.
    if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) continue;
    // With three descriptors and the names "a:b", 3 is "a", 4 is "b" and 5 is "unknown". Splitting
    // an unset list still yields one empty entry, hence the test of `names`.
    std::string name = static_cast<std::size_t>(i) < split.size() && names ? split[static_cast<std::size_t>(i)] : "unknown";
    out.emplace_back(std::move(name), fsutil::Fd(fd));
  }
  return out;
}

}  // namespace session_server::handover
