/*
 * Keeps the per-device state that bootstrap works with and decides whether an existing helper can
 * be reused. Private folders, locks and random tokens come first, then the JSON forms of the
 * challenge, the descriptor and the pending record. The last part reads descriptor.json, proves
 * over the control socket that the helper behind it is alive, and then tries its TCP port.
 */
#include "cli/resumable/state.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include "core/codec.h"
#include "core/fsutil/atomic.h"
#include "core/fsutil/dirs.h"
#include "core/fsutil/fd.h"
#include "core/jsonio.h"
#include "core/jsonio/record.h"
#include "core/machine/devices.h"
#include "core/machine/devices_adopt.h"
#include "core/paths.h"

namespace resumable {

namespace fs = std::filesystem;

namespace {

using fsutil::errno_text;

// Creates the folder, refuses a symbolic link, and makes it private.
std::expected<void, std::string> private_folder(const fs::path& p) {
  (void)fsutil::create_private_dirs(p);
  struct stat st{};
  // The result of the creation is ignored; a folder that could not be made shows up here as a
  // missing path. lstat looks at the entry itself, so a link is seen as a link.
  if (::lstat(p.c_str(), &st) != 0) return std::unexpected(errno_text(errno));
  if (S_ISLNK(st.st_mode)) return std::unexpected("resumable state directory is a symlink");
  // Also narrows a folder that already existed with a wider mode.
  if (::chmod(p.c_str(), 0700) != 0) return std::unexpected(errno_text(errno));
  return {};
}

}  // namespace

// 32 random bytes become 64 hex digits; the probe's reply buffer relies on that length.
std::expected<std::string, std::string> random_hex() {
  char raw[32];
  if (::getentropy(raw, sizeof raw) != 0) return std::unexpected(errno_text(errno));
  return codec::hex(std::string_view(raw, sizeof raw));
}

std::string sha256_hex(std::string_view bytes) { return codec::hex(codec::sha256(bytes)); }

std::expected<fs::path, std::string> private_dir(std::string_view fp) {
  fs::path a = paths::data_dir() / "resumable";
  // The fingerprint is hashed because its Base64 part may contain '/', which would split the path.
  fs::path b = a / sha256_hex(fp);
  if (auto r = private_folder(a); !r) return std::unexpected(r.error());
  if (auto r = private_folder(b); !r) return std::unexpected(r.error());
  return b;
}

std::expected<fs::path, std::string> control_path(std::string_view fp) {
  // A short path under /tmp, because a Unix socket address holds about a hundred bytes. For user
  // 1000 the whole path has 59 characters, however long the data folder's path is.
  fs::path c = fs::path("/tmp") / ("quillmore-r-" + std::to_string(::geteuid()));
  (void)fsutil::create_private_dirs(c);
  struct stat st{};
  if (::lstat(c.c_str(), &st) != 0) return std::unexpected(errno_text(errno));
  // Everyone can create entries in /tmp, so the name may already be taken: a link or a folder of
  // another user is refused.
  if (S_ISLNK(st.st_mode) || st.st_uid != ::geteuid()) return std::unexpected("invalid control directory");
  if (::chmod(c.c_str(), 0700) != 0) return std::unexpected(errno_text(errno));
  // Includes the data folder, so that two installations of the same user with the same device get
  // separate sockets.
  std::string key = paths::data_dir().string() + ":" + std::string(fp);
  return c / (sha256_hex(key).substr(0, 32) + ".sock");
}

std::expected<void, std::string> write_private(const fs::path& path, std::string_view bytes) {
  if (auto written = fsutil::atomic_write(path, bytes, 0600); !written)
    return std::unexpected(errno_text(written.error().value()));
  return {};
}

// Blocks until the lock is free. The lock lives as long as the returned descriptor, so the caller
// must keep the result in a variable while it works.
std::expected<fsutil::Fd, std::string> lock(const fs::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(errno_text(errno));
  fsutil::Fd owner(fd);
  // The mode given to open applies to a new file only and is cut by the umask; this sets it for an
  // existing file as well.
  if (::fchmod(fd, 0600) != 0) return std::unexpected(errno_text(errno));
  int r;
  // A signal can interrupt the wait, which is then started again.
  do r = ::flock(fd, LOCK_EX); while (r != 0 && errno == EINTR);
  if (r != 0) return std::unexpected(errno_text(errno));
  return owner;
}

bool active(std::string_view fp) {
  auto list = machine::devices::devices();
  // A device list that cannot be read counts as not approved.
  if (!list) return false;
  for (const auto& d : *list) {
    if (d.fp != fp || !machine::devices::adopt::active(d)) continue;
    for (const auto& m : d.machines)
      if (m.id == "local" && m.enabled) return true;
  }
  return false;
}

// Readers name the member at fault and bound each integer by its width.
inline auto json_binding(std::type_identity<Challenge>) {
  using namespace jsonio::record;
  return binding<Challenge>("an object", by_key_up_to,
      member("nonce", &Challenge::nonce),
      member("issued_at", &Challenge::issued_at),
      member("generation", &Challenge::generation));
}

inline auto json_binding(std::type_identity<Descriptor>) {
  using namespace jsonio::record;
  // The key names are what the phone receives and what descriptor.json holds, so renaming one
  // breaks both.
  return binding<Descriptor>("an object", by_key_up_to,
      member("version", &Descriptor::version),
      member("host", &Descriptor::host),
      member("quicPort", &Descriptor::quic_port),
      member("wssPort", &Descriptor::wss_port),
      member("serverName", &Descriptor::server_name),
      member("caPem", &Descriptor::ca_pem),
      member("token", &Descriptor::token),
      member("deviceFp", &Descriptor::device_fp),
      member("epoch", &Descriptor::epoch));
}

inline auto json_binding(std::type_identity<Pending>) {
  using namespace jsonio::record;
  return binding<Pending>("an object", by_key_up_to,
      member("descriptor", &Pending::descriptor),
      member("generation", &Pending::generation));
}

namespace {

// `checked` lists the keys that may not repeat.
template <class T>
std::expected<T, std::string> read_text(std::string_view text, std::initializer_list<std::string_view> checked) {
  auto j = jsonio::parse_strict(text, checked);
  if (!j) return std::unexpected(j.error());
  return jsonio::record::read<T>(*j, {jsonio::record::Messages::by_key_up_to, ""});
}

}  // namespace

std::string to_json(const Challenge& c) { return jsonio::compact(jsonio::record::write(c)); }
std::string to_json(const Descriptor& d) { return jsonio::compact(jsonio::record::write(d)); }
std::string to_json(const Pending& p) { return jsonio::compact(jsonio::record::write(p)); }

std::expected<Challenge, std::string> read_challenge(std::string_view text) {
  return read_text<Challenge>(text, {"nonce", "issued_at", "generation"});
}

std::expected<Descriptor, std::string> read_descriptor(std::string_view text) {
  return read_text<Descriptor>(
      text, {"version", "host", "quicPort", "wssPort", "serverName", "caPem", "token", "deviceFp", "epoch"});
}

std::expected<Pending, std::string> read_pending(std::string_view text) {
  // The keys of the nested descriptor are listed beside the two outer ones, so that a repeat
  // inside it is covered as well.
  return read_text<Pending>(text, {"descriptor", "generation", "version", "host", "quicPort", "wssPort",
                                   "serverName", "caPem", "token", "deviceFp", "epoch"});
}

namespace {

// Sends one probe line on the control socket and expects the nonce back within 500 ms.
bool probe(const fs::path& socket_path, const std::string& token) {
  // A fresh nonce for each probe, so that an old or fixed reply cannot pass for a live helper.
  auto nonce = random_hex();
  if (!nonce) return false;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  fsutil::Fd owner(fd);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string p = socket_path.string();
  // Strictly shorter than the field, which leaves room for the terminating zero copied below.
  if (p.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
  timeval tv{0, 500000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  std::string line = token + " " + *nonce + "\n";
  if (!fsutil::write_all(fd, line)) return false;
  // 64 hex digits and the newline. A stream may deliver them in pieces, hence the loop; a timeout
  // or an early close counts as no answer.
  char reply[65];
  std::size_t got = 0;
  while (got < sizeof reply) {
    ssize_t n = ::read(fd, reply + got, sizeof reply - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return std::string_view(reply, 64) == *nonce && reply[64] == '\n';
}

// Connects to host:port within one second: 0 connected, ECONNREFUSED refused, else the error.
int tcp_reachable(const std::string& host, std::uint16_t port) {
  sockaddr_storage ss{};
  socklen_t len;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  // Both views share the same storage; the family is set once the text has parsed as that kind of
  // address.
  if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    len = sizeof *v4;
  } else if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    len = sizeof *v6;
  } else {
    return EINVAL;
  }
  // Non-blocking, so that connect returns at once and the poll below sets the time limit.
  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return errno;
  fsutil::Fd owner(fd);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0) return 0;
  if (errno != EINPROGRESS) return errno;
  pollfd pfd{fd, POLLOUT, 0};
  int r = ::poll(&pfd, 1, 1000);
  if (r == 0) return ETIMEDOUT;
  if (r < 0) return errno;
  // poll also reports the socket as writable when the connection failed; the pending socket error
  // tells the two cases apart and is 0 on success.
  int err = 0;
  socklen_t elen = sizeof err;
  ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen);
  return err;
}

}  // namespace

// Returns the descriptor when its helper should be kept, and nothing when the caller should start
// or go on waiting for one. A missing or malformed file, another device or host, and a failed
// probe all give nothing.
std::optional<Descriptor> read_live_descriptor(const fs::path& dir, std::string_view fp, std::string_view host) {
  std::string text;
  {
    int fd = ::open((dir / "descriptor.json").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    fsutil::Fd owner(fd);
    auto t = fsutil::read_to_end(fd, 1 << 20);
    if (!t) return std::nullopt;
    text = std::move(*t);
  }
  auto d = read_descriptor(text);
  if (!d || d->device_fp != fp || d->host != host) return std::nullopt;
  auto socket = control_path(d->device_fp);
  if (!socket || !probe(*socket, d->token)) return std::nullopt;
  int r = tcp_reachable(d->host, d->wss_port);
  if (r == 0) return *d;
  // A refusal shows that nobody listens on the port, although the control socket answered, so the
  // helper is replaced.
  if (r == ECONNREFUSED) {
    std::fprintf(stderr, "resumable helper listener %s:%u refuses connections; replacing it\n", d->host.c_str(),
                 unsigned(d->wss_port));
    return std::nullopt;
  }
  // A timeout or another error proves nothing about the listener, and the helper has just answered
  // its probe, so its sessions are not sacrificed.
  std::fprintf(stderr, "resumable helper listener %s:%u did not answer (%s); keeping it\n", d->host.c_str(),
               unsigned(d->wss_port), errno_text(r).c_str());
  return *d;
}

}  // namespace resumable
