#include "mulvo/attach.h"

#include <poll.h>
#include <unistd.h>

#include <csignal>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>

#include "fsutil/fd.h"
#include "fsutil/read.h"
#include "jsonio.h"
#include "jsonio/record.h"
#include "mulvo/protocol.h"
#include "mulvo/tmux.h"
#include "codec.h"

namespace multiplexer::attach {

using jsonio::Json;

// The longest control line kept, and how deep its JSON may nest.
constexpr size_t MAX_LINE = 1 << 20;
constexpr size_t MAX_DEPTH = 64;

std::string paint(const Screen& s, const std::vector<std::string>& rows) {
  std::string out = "\x1b[0m\x1b[r\x1b[H\x1b[2J";
  for (size_t i = 0; i < rows.size() && i < s.height; ++i) {
    out += "\x1b[" + std::to_string(i + 1) + ";1H";
    out += rows[i];
    out += "\x1b[0m";
  }
  if (s.region_bottom > s.region_top &&
      (s.region_top != 0 || s.region_bottom + 1 != s.height))
    out += "\x1b[" + std::to_string(s.region_top + 1) + ";" + std::to_string(s.region_bottom + 1) + "r";
  out += "\x1b[" + std::to_string(s.cursor_y + 1) + ";" + std::to_string(s.cursor_x + 1) + "H";
  out += s.cursor_visible ? "\x1b[?25h" : "\x1b[?25l";
  return out;
}

namespace {

// One attach child's state. The reader thread owns the control client's output; the main thread
// reads control lines. Both write frames through `out_mu`, so lines never interleave.
class Attach {
 public:
  Attach(tmux::Tmux& tmux, Options options) : tmux_(tmux), options_(std::move(options)) {}

  int run(std::string window, std::string pane);

 private:
  bool write_frame(const Json& frame);
  // Writes one "terminal.frame" of the pane's current size with `data` as its bytes.
  bool write_paint(bool full, std::string_view data);
  void send_command(const std::string& line, std::string tag);
  void request_full();
  void read_output(fsutil::Fd out);
  void closed(const std::string& reason);
  // Acts on one control line of the given type (unknown types are ignored).
  void handle(const std::string& type, const Json& message);
  // Reads control lines until the release or the end of input.
  void read_controls();

  tmux::Tmux& tmux_;
  Options options_;
  std::string view_, window_, pane_;
  uint16_t width_ = 0, height_ = 0;
  uint64_t seq_ = 0;

  std::mutex out_mu_;
  bool done_ = false;
  std::string line_;  // the frame being written; guarded by out_mu_
  std::mutex in_mu_;
  fsutil::Fd control_in_;
  std::deque<std::string> tags_;  // one per command sent, in order; guarded by in_mu_
  // Commands sent and not yet answered; guarded by in_mu_. A release waits (briefly) for them,
  // so a full frame already asked for still goes out before the end.
  size_t pending_ = 0;
  std::condition_variable answered_;
};

bool Attach::write_paint(bool full, std::string_view data) {
  std::lock_guard lock(out_mu_);
  if (done_) return false;
  // The frame is written as text: the bytes are encoded straight into the line, which is
  // reused from one frame to the next.
  line_.assign(R"({"type":"terminal.frame","seq":)");
  line_ += std::to_string(seq_++);
  line_ += R"(,"width":)";
  line_ += std::to_string(width_);
  line_ += R"(,"height":)";
  line_ += std::to_string(height_);
  line_ += full ? R"(,"full":true,"encoding":"ansi","bytes":")" : R"(,"full":false,"encoding":"ansi","bytes":")";
  codec::base64_append(line_, data);
  line_ += "\"}\n";
  if (!fsutil::write_all(STDOUT_FILENO, line_)) {
    done_ = true;
    return false;
  }
  if (line_.capacity() > (1u << 20)) line_ = std::string();
  return true;
}

bool Attach::write_frame(const Json& frame) {
  std::lock_guard lock(out_mu_);
  if (done_) return false;
  if (frame.value("type", "") == "terminal.closed") done_ = true;
  if (!fsutil::write_all(STDOUT_FILENO, jsonio::compact(frame) + "\n")) {
    done_ = true;
    return false;
  }
  return true;
}

void Attach::closed(const std::string& reason) {
  write_frame({{"type", "terminal.closed"}, {"reason", reason}});
}

void Attach::send_command(const std::string& line, std::string tag) {
  std::lock_guard lock(in_mu_);
  tags_.push_back(std::move(tag));
  ++pending_;
  (void)fsutil::write_all(control_in_.get(), line + "\n");
}

void Attach::request_full() {
  send_command("display-message -p -t " + pane_ +
                   " '#{pane_width} #{pane_height} #{cursor_x} #{cursor_y} #{cursor_flag} "
                   "#{scroll_region_upper} #{scroll_region_lower}'",
               "info");
  send_command("capture-pane -p -e -t " + pane_, "capture");
}

void Attach::read_output(fsutil::Fd out) {
  std::string buffer, line;
  char chunk[65536];
  bool in_block = false;
  bool ours = false;
  std::string tag;
  std::vector<std::string> block;
  Screen screen;
  auto process = [&](const std::string& l) {
    if (in_block) {
      if (l.starts_with("%end ") || l.starts_with("%error ")) {
        in_block = false;
        bool ok = l.starts_with("%end ");
        if (tag == "info" && ok && !block.empty()) {
          std::istringstream words(block.front());
          int cursor = 1;
          words >> screen.width >> screen.height >> screen.cursor_x >> screen.cursor_y >> cursor >>
              screen.region_top >> screen.region_bottom;
          screen.cursor_visible = cursor != 0;
        } else if (tag == "capture" && ok && screen.width > 0) {
          width_ = screen.width;
          height_ = screen.height;
          write_paint(true, paint(screen, block));
        }
        block.clear();
        if (ours) {
          std::lock_guard lock(in_mu_);
          if (pending_ > 0) --pending_;
          answered_.notify_all();
        }
        return;
      }
      block.push_back(l);
      return;
    }
    if (l.starts_with("%begin ")) {
      in_block = true;
      // Flags 1 mark the replies to our own commands; the attach itself answers with 0.
      ours = l.ends_with(" 1");
      if (!ours) {
        tag.clear();
        return;
      }
      std::lock_guard lock(in_mu_);
      tag = tags_.empty() ? "" : tags_.front();
      if (!tags_.empty()) tags_.pop_front();
      return;
    }
    if (l.starts_with("%output ")) {
      size_t space = l.find(' ', 8);
      if (space == std::string::npos || l.compare(8, space - 8, pane_) != 0) return;
      if (width_ == 0) return;  // nothing before the first full frame
      write_paint(false, tmux::unescape_output(std::string_view(l).substr(space + 1)));
      return;
    }
    if (l.starts_with("%window-close ") || l.starts_with("%unlinked-window-close ")) {
      std::string id = l.substr(l.find(' ') + 1);
      if (id == window_) closed("exited");
      return;
    }
    if (l.starts_with("%layout-change ")) {
      std::istringstream words(l.substr(15));
      std::string window, layout;
      words >> window >> layout;
      // The layout starts "checksum,WxH,...": a new size means a new full frame.
      size_t comma = layout.find(',');
      if (window == window_ && comma != std::string::npos) {
        unsigned w = 0, h = 0;
        if (std::sscanf(layout.c_str() + comma + 1, "%ux%u", &w, &h) == 2 &&
            (w != width_ || h != height_))
          request_full();
      }
      return;
    }
    if (l.starts_with("%exit")) closed("exited");
  };
  while (true) {
    ssize_t n = ::read(out.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buffer.append(chunk, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t end; (end = buffer.find('\n', start)) != std::string::npos; start = end + 1) {
      line.assign(buffer, start, end - start);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      process(line);
    }
    buffer.erase(0, start);
  }
  {
    std::lock_guard lock(in_mu_);
    pending_ = 0;
    answered_.notify_all();
  }
  closed("exited");
}

// The members of the control lines that the child acts on, each line read whole: one whose
// members do not have their types is ignored, like a line of an unknown type.
struct Control {
  std::string type;
};
struct Input {
  std::optional<std::string> text, bytes;  // absent or null: none
};
struct Key {
  std::string key;
};
struct Resize {
  uint16_t cols = 0, rows = 0;
};

inline auto json_binding(std::type_identity<Control>) {
  using namespace jsonio::record;
  return binding<Control>("a control line", by_key, member("type", &Control::type));
}
inline auto json_binding(std::type_identity<Input>) {
  using namespace jsonio::record;
  return binding<Input>("terminal.input", by_key, member("text", &Input::text, optional),
                        member("bytes", &Input::bytes, optional));
}
inline auto json_binding(std::type_identity<Key>) {
  using namespace jsonio::record;
  return binding<Key>("terminal.key", by_key, member("key", &Key::key));
}
inline auto json_binding(std::type_identity<Resize>) {
  using namespace jsonio::record;
  return binding<Resize>("terminal.resize", by_key, member("cols", &Resize::cols),
                         member("rows", &Resize::rows));
}

void Attach::handle(const std::string& type, const Json& message) {
  if (type == "terminal.events") return request_full();
  if (!options_.control) return;  // an observer never types or resizes
  std::string bytes;
  if (type == "terminal.input") {
    auto input = jsonio::record::read<Input>(message);
    if (!input) return;
    if (input->text) bytes += *input->text;
    if (input->bytes)
      if (auto raw = codec::base64_decode(*input->bytes)) bytes += *raw;
  } else if (type == "terminal.key") {
    auto key = jsonio::record::read<Key>(message);
    if (key && key->key == "enter") bytes = "\r";
  } else if (type == "terminal.resize") {
    auto size = jsonio::record::read<Resize>(message);
    if (size && size->cols > 0 && size->rows > 0) {
      send_command("resize-window -t " + window_ + " -x " + std::to_string(size->cols) + " -y " +
                       std::to_string(size->rows),
                   "resize");
      request_full();
    }
    return;
  }
  for (size_t at = 0; at < bytes.size(); at += 256) {
    std::string command = "send-keys -H -t " + pane_;
    for (const auto& word : tmux::hex_words(std::string_view(bytes).substr(at, 256)))
      command += " " + word;
    send_command(command, "keys");
  }
}

void Attach::read_controls() {
  std::string buffer;
  char chunk[8192];
  while (true) {
    ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    buffer.append(chunk, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t end; (end = buffer.find('\n', start)) != std::string::npos; start = end + 1) {
      auto message = jsonio::parse(std::string_view(buffer).substr(start, end - start), MAX_DEPTH);
      if (!message || !message->is_object()) continue;
      auto control = jsonio::record::read<Control>(*message);
      if (!control) continue;
      if (control->type == "terminal.release") return;
      handle(control->type, *message);
    }
    buffer.erase(0, std::min(start, buffer.size()));
    if (buffer.size() > MAX_LINE) buffer.clear();  // a line this long is no control line
  }
}

// The tmux window and pane of a target (a pane id or a terminal id) from the session's model.
std::expected<std::pair<std::string, std::string>, std::string> find_pane(
    const std::optional<std::string>& session, const std::string& target) {
  auto text = fsutil::read_regular(state_for(session) / "model.json", MAX_MODEL_FILE);
  auto model = jsonio::parse(text.value_or(""));
  if (model && model->is_object())
    for (const auto& p : model->value("panes", Json::array()))
      if (p.is_object() && (p.value("id", "") == target || p.value("terminal_id", "") == target))
        return std::pair{p.value("window", ""), p.value("tmux_pane", "")};
  return std::unexpected("no pane " + target);
}

// Ids of our own making: tmux ids "%N"/"@N" and session names "v<pid>", never user text.
bool plain_id(std::string_view id) {
  if (id.size() < 2 || id.size() > 32) return false;
  for (char c : id.substr(1))
    if (c < '0' || c > '9') return false;
  return true;
}

int Attach::run(std::string window, std::string pane) {
  window_ = std::move(window);
  pane_ = std::move(pane);
  // The view session: a window of its own made first, the pane's window linked in, the first
  // window killed, so that the session shows the one pane.
  view_ = "v" + std::to_string(::getpid());
  auto made = tmux_.run({"new-session", "-d", "-s", view_, "-P", "-F", "#{window_id}", "cat"});
  if (!made) {
    closed("exited");
    std::cerr << "mulvo: " << made.error().text << "\n";
    return 1;
  }
  std::string first = tmux::lines(*made).empty() ? "" : tmux::lines(*made).front();
  auto linked = tmux_.run({"link-window", "-d", "-s", window_, "-t", "=" + view_ + ":"});
  if (linked && plain_id(first)) linked = tmux_.run({"kill-window", "-t", first});
  if (!linked) {
    (void)tmux_.run({"kill-session", "-t", "=" + view_});
    closed("exited");
    std::cerr << "mulvo: " << linked.error().text << "\n";
    return 1;
  }
  if (options_.control)
    (void)tmux_.run({"resize-window", "-t", window_, "-x", std::to_string(options_.cols), "-y",
                     std::to_string(options_.rows)});

  process::Command client = tmux_.command({"-C", "attach-session", "-t", "=" + view_});
  client.in = process::Stdio::pipe();
  client.out = process::Stdio::pipe();
  client.err = process::Stdio::null();
  auto child = process::Child::spawn(client);
  if (!child) {
    (void)tmux_.run({"kill-session", "-t", "=" + view_});
    closed("exited");
    return 1;
  }
  control_in_ = child->take_stdin();
  // Only once attached: the view session goes with its last client.
  send_command("set-option -t " + view_ + " destroy-unattached on", "option");
  request_full();
  std::jthread reader([this, out = child->take_stdout()]() mutable { read_output(std::move(out)); });

  // Control lines until the release or the end of input. Nothing a line holds ends this early,
  // and should anything still fail the child ends as it would at the end of input: the view
  // session and the control client must go whatever happens, or the reader never returns.
  try {
    read_controls();
  } catch (const std::exception& e) {
    std::cerr << "mulvo: " << e.what() << "\n";
  }
  {
    std::unique_lock lock(in_mu_);
    answered_.wait_for(lock, std::chrono::milliseconds(500), [&] { return pending_ == 0; });
  }
  closed("released");
  (void)tmux_.run({"kill-session", "-t", "=" + view_});
  control_in_ = {};
  child->kill(SIGKILL);
  (void)child->wait();
  return 0;
}

}  // namespace

int run(const std::optional<std::string>& session, const Options& options) {
  tmux::Tmux tmux(tmux_socket_for(session));
  auto found = find_pane(session, options.target);
  if (!found) {
    std::cout << jsonio::compact(Json{{"type", "terminal.closed"}, {"reason", "exited"}}) << "\n";
    std::cerr << "mulvo: " << found.error() << "\n";
    return 1;
  }
  Attach attach(tmux, options);
  return attach.run(found->first, found->second);
}

}  // namespace multiplexer::attach
