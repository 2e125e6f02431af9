// Fuzz target for the QUIC listener's datagram path. The input is a run of datagrams, each a
// 2-byte big-endian length and that many bytes (a last one cut short takes what is left), sent
// in order from one address to a fresh listener on 127.0.0.1. Whatever they hold, the listener
// answers or drops them without failing, and shuts down cleanly afterwards.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "cli/resumable/bootstrap.h"
#include "session-server/server.h"
#include "session-server/quic.h"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// A certificate and key made once for every run, removed at exit.
struct Certificate {
  fs::path dir;
  Certificate() {
    std::string tmpl = (fs::temp_directory_path() / "datagram-fuzz-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    dir = tmpl;
    auto made = resumable::make_certificate();
    if (!made) std::abort();
    std::ofstream(dir / "cert.pem") << made->first;
    std::ofstream(dir / "key.pem") << made->second;
  }
  ~Certificate() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// A connection that got as far as its stream is ended there.
asio::awaitable<void> refuse(std::shared_ptr<session_server::channel::Channel> ch, std::shared_ptr<void>) {
  ch->abort();
  co_return;
}

void drain(asio::io_context& io) {
  io.restart();
  while (io.poll() > 0) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Certificate cert;
  asio::io_context io;
  auto listener = session_server::quic::Listener::open(io.get_executor(), "127.0.0.1:0", cert.dir / "cert.pem",
                                                       cert.dir / "key.pem");
  if (!listener) std::abort();
  auto local = (*listener)->local_addr();
  if (!local) std::abort();
  (*listener)->serve(
      refuse,
      [](std::string, std::function<void()>) { return std::shared_ptr<void>(); }, {});
  asio::ip::udp::socket out(io, asio::ip::udp::v4());
  asio::ip::udp::endpoint to(asio::ip::make_address(local->host), local->port);
  boost::system::error_code ec;
  while (size > 0) {
    std::size_t len = size >= 2 ? (std::size_t(data[0]) << 8 | data[1]) : size;
    std::size_t skip = size >= 2 ? 2 : 0;
    len = std::min(len, size - skip);
    // Loopback delivers at once: the datagram waits on the listener's socket when this returns.
    out.send_to(asio::buffer(data + skip, len), to, 0, ec);
    data += skip + len;
    size -= skip + len;
    drain(io);
  }
  (*listener)->close(0, {});
  drain(io);
  listener->reset();
  drain(io);
  return 0;
}
