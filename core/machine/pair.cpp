#include "core/machine/pair.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/fsutil/atomic.h"
#include "core/fsutil/dirs.h"
#include "core/fsutil/fd.h"
#include "core/fsutil/read.h"
#include "core/machine/authkeys.h"
#include "core/machine/catalogue_json.h"
#include "core/machine/child_io.h"
#include "core/machine/devices.h"
#include "core/machine/devices_fleet.h"
#include "core/machine/identity.h"
#include "core/machine/read_json.h"
#include "core/machine/pair_json.h"
#include "core/machine/routes_json.h"
#include "core/machine/utf8.h"
#include "core/paths.h"
#include "core/platform/systool.h"

namespace machine::pair {

using jsonio::Json;
namespace fs = std::filesystem;
namespace jr = read_json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto WAIT = std::chrono::seconds(120);
constexpr auto POLL = std::chrono::milliseconds(50);
constexpr std::size_t REQUEST_LIMIT = 4096;

// The pairing an `accept` has taken for itself: "pending.json" renamed here, so that of two
// logins with the one-time key exactly one finds the pairing.
constexpr const char* CLAIMED = "accepting.json";

// The pairing files and keys: read without blocking, regular files only, at most 1 MiB.
std::optional<std::string> read_file(const fs::path& file, std::error_code& ec) {
  auto bytes = fsutil::read_regular(file, std::size_t{1} << 20);
  if (!bytes) {
    ec = bytes.error();
    return std::nullopt;
  }
  return std::move(*bytes);
}

std::expected<void, mulvo::Error> write_json(std::string_view name, const Json& record) {
  auto written = fsutil::atomic_write(dir() / name, jsonio::compact(record), 0600);
  if (!written) return std::unexpected(io_err(written.error()));
  return {};
}

// Nothing when the file is missing; a file that cannot be read or does not hold the record is an
// error naming the file, as for the other state files.
template <class T, class Parse>
std::expected<std::optional<T>, mulvo::Error> read_record(const fs::path& file, Parse parse) {
  std::error_code ec;
  auto text = read_file(file, ec);
  if (!text) {
    if (ec == std::errc::no_such_file_or_directory) return std::optional<T>{};
    return std::unexpected(err(fsutil::describe(file, ec)));
  }
  auto record = parse(*text);
  if (!record) return std::unexpected(err(file.string() + ": " + record.error().message()));
  return std::optional<T>(std::move(*record));
}

// The one-time key files; removed on every way out of `offer`.
class KeyFiles {
 public:
  explicit KeyFiles(fs::path private_key) : private_(std::move(private_key)), public_(private_.string() + ".pub") {}
  ~KeyFiles() { (void)remove(); }
  KeyFiles(const KeyFiles&) = delete;
  KeyFiles& operator=(const KeyFiles&) = delete;

  const fs::path& private_key() const { return private_; }
  const fs::path& public_key() const { return public_; }

  // Removes both files; an error of either (other than a file already gone) is reported.
  std::expected<void, std::error_code> remove() {
    std::error_code first;
    for (const auto& p : {private_, public_})
      if (::unlink(p.c_str()) != 0 && errno != ENOENT && !first) first = std::error_code(errno, std::generic_category());
    if (first) return std::unexpected(first);
    return {};
  }

 private:
  fs::path private_, public_;
};

std::optional<std::string> first_subnet(const std::vector<routes::Route>& routes) {
  for (const auto& r : routes)
    if (r.subnet) return r.subnet;
  return std::nullopt;
}

// Reads the request line: up to the first line feed, the end of input or 4096 bytes.
std::expected<std::string, mulvo::Error> read_request_line(int fd) {
  std::string line;
  char buf[512];
  while (line.size() < REQUEST_LIMIT) {
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, REQUEST_LIMIT - line.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_err());
    }
    if (n == 0) break;
    line.append(buf, static_cast<std::size_t>(n));
    if (auto nl = line.find('\n'); nl != std::string::npos) {
      line.resize(nl + 1);
      break;
    }
  }
  if (!utf8::decode(line)) return std::unexpected(err("stream did not contain valid UTF-8"));
  return line;
}

// Writes `bytes` to a new private file ".NAME.<pid>.TAG.tmp" in the claimed pairing's folder
// `folder` and gives back its name, for the caller to move into place. A folder that was removed
// takes no new file (ENOENT): the pairing was cancelled. A failed write leaves no file behind.
std::expected<std::string, std::error_code> stage_at(int folder, std::string_view name, std::string_view tag,
                                                     std::string_view bytes) {
  std::string temp = "." + std::string(name) + "." + std::to_string(::getpid()) + "." + std::string(tag) + ".tmp";
  ::unlinkat(folder, temp.c_str(), 0);
  fsutil::Fd out(::openat(folder, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) return std::unexpected(fsutil::last_error());
  auto written = fsutil::write_all(out.get(), bytes);
  if (written && ::close(out.release()) != 0) written = std::unexpected(fsutil::last_error());
  if (!written) {
    ::unlinkat(folder, temp.c_str(), 0);
    return std::unexpected(written.error());
  }
  return temp;
}

// Replaces "request.json" in the claimed pairing's folder `folder`. A folder that was removed
// takes no new file: the pairing was cancelled.
std::expected<void, mulvo::Error> write_request(int folder, const Json& record) {
  auto temp = stage_at(folder, "request.json", "req", jsonio::compact(record));
  if (!temp) {
    if (temp.error() == std::errc::no_such_file_or_directory)
      return std::unexpected(err("the pairing was cancelled", fault::Kind::not_found));
    return std::unexpected(io_err(temp.error()));
  }
  if (::renameat(folder, temp->c_str(), folder, "request.json") != 0) {
    const std::error_code failed = fsutil::last_error();
    ::unlinkat(folder, temp->c_str(), 0);
    return std::unexpected(io_err(failed));
  }
  return {};
}

// The mark `accept` leaves in "decision.json" when it stops waiting: the fingerprint of its
// request behind this prefix, so that it answers no request and no answer comes after it.
constexpr std::string_view STOPPED = "stopped waiting: ";

bool is_stop_mark(const std::optional<Decision>& d) { return d && d->fp.starts_with(STOPPED); }

// Puts `record` in "decision.json" and gives back the decision it displaced, each in one step:
// the file is created only where there is none, else the two trade places.
std::expected<std::optional<Decision>, mulvo::Error> swap_decision(const Json& record) {
  fs::path target = dir() / "decision.json";
  std::string bytes = jsonio::compact(record);
  fs::path staged = fsutil::temp_path(target).string() + ".new";
  if (auto written = fsutil::atomic_write(staged, bytes, 0600); !written)
    return std::unexpected(io_err(written.error()));
  const bool linked = ::link(staged.c_str(), target.c_str()) == 0;
  const int link_errno = errno;
  ::unlink(staged.c_str());
  if (linked) return std::optional<Decision>{};
  if (link_errno != EEXIST) return std::unexpected(io_err(std::error_code(link_errno, std::generic_category())));
  auto replaced = fsutil::atomic_exchange(target, bytes, 0600, std::size_t{1} << 20);
  if (!replaced) return std::unexpected(io_err(replaced.error()));
  if (!*replaced) return std::optional<Decision>{};
  auto old = parse_decision(**replaced);
  if (!old) return std::optional<Decision>{};
  return std::optional<Decision>(std::move(*old));
}

// The record `name` in the pairing folder `folder` (held open): nothing while there is none, or
// when the folder was removed (its pairing ended; a later pairing's folder of the same name is
// never looked at).
template <class T, class Parse>
std::expected<std::optional<T>, mulvo::Error> read_at(int folder, const char* name, Parse parse) {
  fsutil::Fd in(::openat(folder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!in) {
    const std::error_code failed = fsutil::last_error();
    if (failed == std::errc::no_such_file_or_directory) return std::optional<T>{};
    return std::unexpected(err(fsutil::describe(dir() / name, failed)));
  }
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return std::unexpected(errno_err());
  if (!S_ISREG(st.st_mode)) return std::unexpected(err(fsutil::describe(dir() / name, fsutil::Refusal::not_regular)));
  auto text = fsutil::read_to_end(in.get(), std::size_t{1} << 20);
  if (!text) return std::unexpected(io_err(text.error()));
  auto record = parse(*text);
  if (!record) return std::unexpected(err((dir() / name).string() + ": " + record.error().message()));
  return std::optional<T>(std::move(*record));
}

std::expected<std::optional<Decision>, mulvo::Error> read_decision_at(int folder) {
  return read_at<Decision>(folder, "decision.json", parse_decision);
}

// Puts `record` in `folder`'s "decision.json" and gives back the decision it displaced, as
// `swap_decision` does, but in the held folder itself: a folder that was removed takes nothing
// ("the pairing was cancelled"). `tag` names the staged file of this kind of writer.
std::expected<std::optional<Decision>, mulvo::Error> swap_decision_at(int folder, const Json& record,
                                                                      std::string_view tag) {
  auto temp = stage_at(folder, "decision.json", tag, jsonio::compact(record));
  if (!temp) {
    if (temp.error() == std::errc::no_such_file_or_directory)
      return std::unexpected(err("the pairing was cancelled", fault::Kind::not_found));
    return std::unexpected(io_err(temp.error()));
  }
  std::expected<std::optional<Decision>, mulvo::Error> displaced = std::optional<Decision>{};
  if (::linkat(folder, temp->c_str(), folder, "decision.json", 0) != 0) {
    if (errno != EEXIST) {
      displaced = std::unexpected(errno_err());
    } else if (::renameat2(folder, temp->c_str(), folder, "decision.json", RENAME_EXCHANGE) != 0) {
      displaced = std::unexpected(errno_err());
    } else {
      fsutil::Fd old(::openat(folder, temp->c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
      if (old)
        if (auto text = fsutil::read_to_end(old.get(), std::size_t{1} << 20))
          if (auto d = parse_decision(*text)) displaced = std::optional<Decision>(std::move(*d));
    }
  }
  ::unlinkat(folder, temp->c_str(), 0);
  return displaced;
}

// Puts the stop mark for `fp` in the claimed pairing's folder and gives back the decision it
// displaced; a folder that was removed takes no mark.
std::optional<Decision> mark_stopped_at(int folder, std::string_view fp) {
  auto displaced =
      swap_decision_at(folder, to_json(Decision{false, {}, std::string(STOPPED) + std::string(fp)}), "stop");
  return displaced ? *displaced : std::nullopt;
}

std::expected<std::optional<Decision>, mulvo::Error> wait_decision(int folder, std::string_view fp,
                                                                   Clock::time_point deadline) {
  for (;;) {
    auto d = read_decision_at(folder);
    if (!d || (*d && (*d)->fp == fp)) return d;
    if (Clock::now() >= deadline) {
      // The stop mark goes in, so that an answer given from now on fails where it is given; an
      // answer that got there between the last look and the mark is still taken.
      auto displaced = mark_stopped_at(folder, fp);
      if (displaced && displaced->fp == fp) return displaced;
      return std::optional<Decision>{};
    }
    std::this_thread::sleep_for(POLL);
  }
}

}  // namespace

fs::path dir() { return paths::data_dir() / "pair"; }

bool held_current(int folder) {
  struct stat held {};
  struct stat now {};
  return ::fstat(folder, &held) == 0 && ::stat(dir().c_str(), &now) == 0 && held.st_dev == now.st_dev &&
         held.st_ino == now.st_ino;
}

Json to_json(const Pending& p) { return jsonio::record::write(p); }
Json to_json(const Offer& o) { return jsonio::record::write(o); }
Json to_json(const Request& r) { return jsonio::record::write(r); }
Json to_json(const Decision& d) { return jsonio::record::write(d); }

std::expected<Pending, mulvo::Error> parse_pending(std::string_view text) { return jr::parse<Pending>(text); }
std::expected<Request, mulvo::Error> parse_request(std::string_view text) { return jr::parse<Request>(text); }
std::expected<Decision, mulvo::Error> parse_decision(std::string_view text) { return jr::parse<Decision>(text); }

std::expected<std::optional<Pending>, mulvo::Error> read_pending(const fs::path& file) {
  return read_record<Pending>(file, parse_pending);
}
std::expected<std::optional<Request>, mulvo::Error> read_request(const fs::path& file) {
  return read_record<Request>(file, parse_request);
}
std::expected<std::optional<Decision>, mulvo::Error> read_decision(const fs::path& file) {
  return read_record<Decision>(file, parse_decision);
}

std::expected<Offer, mulvo::Error> offer(std::string_view program, std::string_view host, std::string_view user,
                                         std::uint16_t port, std::vector<routes::Route> routes) {
  auto offered = offer_held(program, host, user, port, std::move(routes));
  if (!offered) return std::unexpected(offered.error());
  return std::move(offered->offer);
}

std::expected<Offered, mulvo::Error> offer_held(std::string_view program, std::string_view host, std::string_view user,
                                                std::uint16_t port, std::vector<routes::Route> routes) {
  std::optional<std::string> subnet = first_subnet(routes);
  if (auto synced = devices::sync_lines(subnet); !synced) return std::unexpected(synced.error());
  if (auto cancelled = cancel(); !cancelled) return std::unexpected(cancelled.error());

  fs::path folder = dir();
  if (auto made = fsutil::make_private_dir(folder); !made) return std::unexpected(io_err(made.error()));
  fsutil::Fd held(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!held) return std::unexpected(errno_err());

  KeyFiles keys(folder / "onetime");
  std::error_code ec;
  auto made = child_io::run(process::Command("ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-C", "vossaline-pair",
                                                            "-f", keys.private_key().string()}),
                            std::nullopt, child_io::TOOL_TIMEOUT);
  if (!made) return std::unexpected(made.error());
  if (!made->status.success()) return std::unexpected(err("ssh-keygen failed", fault::Kind::tool_failed));

  auto private_key = read_file(keys.private_key(), ec);
  if (!private_key) return std::unexpected(err(fsutil::describe(keys.private_key(), ec)));
  auto public_text = read_file(keys.public_key(), ec);
  if (!public_text) return std::unexpected(err(fsutil::describe(keys.public_key(), ec)));
  auto onetime = authkeys::parse_pubkey(*public_text);
  if (!onetime) return std::unexpected(onetime.error());
  if (auto removed = keys.remove(); !removed) {
    // The private key must not outlive the offer on disk; without that, there is no offer.
    (void)cancel();
    return std::unexpected(io_err(removed.error()));
  }

  std::string expires = authkeys::expiry(std::chrono::system_clock::now() + WAIT);
  auto host_key = read_file(host_key_dir() / "ssh_host_ed25519_key.pub", ec);
  if (!host_key) return std::unexpected(err(fsutil::describe(host_key_dir() / "ssh_host_ed25519_key.pub", ec)));
  // Everything that can fail comes before the one-time line goes in: an offer that fails has
  // shown its key to no one, and its line would only stand there until the next pairing.
  auto pin = authkeys::fingerprint(*host_key);
  if (!pin) return std::unexpected(pin.error());
  auto line = authkeys::onetime_line(program, paths::data_dir().native(), expires, *onetime, subnet);
  if (!line) return std::unexpected(line.error());

  Pending pending{*onetime, std::string(host), std::string(user), port, routes};
  if (auto w = write_json("pending.json", to_json(pending)); !w) return std::unexpected(w.error());
  if (auto installed = authkeys::install(std::nullopt, *line); !installed) {
    (void)cancel();
    return std::unexpected(installed.error());
  }

  Offer o;
  o.host = host;
  o.user = user;
  o.port = port;
  o.routes = std::move(routes);
  o.hostkey_sha256 = *pin;
  o.key = std::move(*private_key);
  o.expires = expires;
  return Offered{std::move(o), std::move(held)};
}

std::expected<void, mulvo::Error> cancel() {
  fs::path folder = dir();
  // A pairing being accepted right now is cancelled too: its one-time line goes either way.
  for (const char* name : {"pending.json", CLAIMED}) {
    // A file that does not say which line to strip ends the cancel with the folder untouched.
    auto pending = read_pending(folder / name);
    if (!pending) return std::unexpected(pending.error());
    if (*pending) {
      if (auto stripped = authkeys::strip(std::nullopt, authkeys::pairing_tag((*pending)->onetime)); !stripped)
        return std::unexpected(stripped.error());
    }
  }
  std::error_code ec;
  fs::remove_all(folder, ec);
  return {};
}

std::expected<void, mulvo::Error> cancel_held(int folder) {
  if (!held_current(folder)) return {};
  return cancel();
}

std::expected<void, mulvo::Error> decide_held(int folder, const Decision& decision) {
  auto displaced = swap_decision_at(folder, to_json(decision), "dec");
  if (!displaced) return std::unexpected(displaced.error());
  if (is_stop_mark(*displaced)) {
    (void)swap_decision_at(folder, to_json(**displaced), "dec");
    return std::unexpected(err("the device stopped waiting for an answer", fault::Kind::timeout));
  }
  return {};
}

std::expected<void, mulvo::Error> decide(const Decision& decision) {
  auto displaced = swap_decision(to_json(decision));
  if (!displaced) return std::unexpected(displaced.error());
  if (is_stop_mark(*displaced)) {
    // The device is gone: the mark goes back, and no answer stands unread as if taken.
    (void)swap_decision(to_json(**displaced));
    return std::unexpected(err("the device stopped waiting for an answer", fault::Kind::timeout));
  }
  return {};
}

std::expected<std::optional<Request>, mulvo::Error> wait_request() {
  return wait_request_until(Clock::now() + WAIT);
}

std::expected<std::optional<Request>, mulvo::Error> wait_request_until(Clock::time_point deadline) {
  for (;;) {
    auto r = read_request(dir() / "request.json");
    if (!r || *r) return r;
    if (Clock::now() >= deadline) return r;
    std::this_thread::sleep_for(POLL);
  }
}

std::expected<std::optional<Request>, mulvo::Error> read_request_held(int folder) {
  if (!held_current(folder)) return std::optional<Request>{};
  return read_at<Request>(folder, "request.json", parse_request);
}

std::expected<std::optional<Request>, mulvo::Error> wait_request_held(int folder, Clock::time_point deadline) {
  for (;;) {
    auto r = read_at<Request>(folder, "request.json", parse_request);
    if (!r || *r) return r;
    if (!held_current(folder)) return std::unexpected(err("the pairing was cancelled", fault::Kind::not_found));
    if (Clock::now() >= deadline) return r;
    std::this_thread::sleep_for(POLL);
  }
}

std::expected<std::vector<devices::FleetEntry>, mulvo::Error> accept(int input_fd) {
  return accept_until(input_fd, Clock::time_point::max());
}

std::expected<std::vector<devices::FleetEntry>, mulvo::Error> accept_until(int input_fd,
                                                                           Clock::time_point deadline) {
  fs::path folder = dir();
  fs::path claimed = folder / CLAIMED;
  // The folder of the pairing claimed here stays open: a pairing that ends while the device is
  // still to send its request takes its folder along, and the next pairing's folder of the same
  // name never receives this request.
  fsutil::Fd held(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!held || ::renameat(held.get(), "pending.json", held.get(), CLAIMED) != 0)
    return std::unexpected(err("no pairing in progress", fault::Kind::not_found));
  auto read = read_pending(claimed);
  // A claimed file that cannot be read stays for `cancel` to report, as "pending.json" would.
  if (!read) return std::unexpected(read.error());
  if (!*read) return std::unexpected(err("no pairing in progress", fault::Kind::not_found));
  const Pending& pending = **read;
  // A line that cannot be stripped keeps its claimed record: no second login finds the pairing,
  // and `cancel` (or the next offer) still knows which line to take away.
  if (auto stripped = authkeys::strip(std::nullopt, authkeys::pairing_tag(pending.onetime)); !stripped)
    return std::unexpected(stripped.error());
  if (::unlinkat(held.get(), CLAIMED, 0) != 0 && errno != ENOENT) return std::unexpected(errno_err());

  auto line = read_request_line(input_fd);
  if (!line) return std::unexpected(line.error());
  auto request = parse_request(*line);
  if (!request) return std::unexpected(request.error());
  auto pubkey = authkeys::parse_pubkey(request->pubkey);
  if (!pubkey) return std::unexpected(pubkey.error());
  if (auto named = authkeys::validate_name(request->name); !named) return std::unexpected(named.error());
  auto fp = authkeys::fingerprint(*pubkey);
  if (!fp) return std::unexpected(fp.error());
  Request checked{*pubkey, request->name, *fp};
  if (auto w = write_request(held.get(), to_json(checked)); !w) return std::unexpected(w.error());

  if (deadline == Clock::time_point::max()) deadline = Clock::now() + WAIT;
  auto waited = wait_decision(held.get(), *fp, deadline);
  if (!waited) return std::unexpected(waited.error());
  if (!*waited) return std::unexpected(err("no answer on the Mac", fault::Kind::timeout));
  const Decision* decision = &**waited;
  std::error_code ec;
  fs::remove_all(folder, ec);
  if (!decision->allow) return std::unexpected(err("denied on the Mac", fault::Kind::refused));

  devices::Device device{*fp, request->name, *pubkey, {}, decision->machines, false, false};
  if (auto saved = devices::save_device(device); !saved) return std::unexpected(saved.error());

  std::vector<Machine> approved;
  std::vector<std::string> failures;
  for (const auto& m : decision->machines) {
    if (auto ok = devices::authorize(*fp, m); ok)
      approved.push_back(m);
    else
      failures.push_back(text(ok.error()));
  }
  if (!failures.empty()) {
    std::string joined;
    for (const auto& f : failures) joined += (joined.empty() ? "" : "; ") + f;
    return std::unexpected(err(joined));
  }

  std::vector<devices::FleetEntry> answer;
  for (const auto& m : approved) {
    if (m.id == LOCAL_ID) {
      answer.push_back(devices::local_entry(m, pending.host, pending.user, pending.port, pending.routes));
      continue;
    }
    auto entries = devices::fleet({m});
    if (!entries) return std::unexpected(entries.error());
    answer.push_back(std::move(entries->front()));
  }
  return answer;
}

std::optional<std::string> tailscale(const std::vector<std::string>& args) {
  return routes::detail::tailscale_with(platform::systool::run, args);
}

std::expected<std::string, mulvo::Error> tailnet_ip() {
  auto ip = routes::detail::tailnet_ip_with(platform::systool::run);
  if (!ip) return std::unexpected(err("no tailnet address (is Tailscale up?)", fault::Kind::unreachable));
  return *ip;
}

}  // namespace machine::pair
