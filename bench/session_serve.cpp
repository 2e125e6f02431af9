// The session server as a service manager runs it, for the throughput benchmark and the restart
// tests: unmanaged, TLS WebSocket and QUIC (on 127.0.0.1 unless addresses are given), with the
// certificate in DIR (made on first start, reused by the next process) and the bearer token
// TOKEN. Prints "<websocket port> <quic port>" once it listens; exits 0 after SIGTERM, or 1 with
// the server's error on standard error.
//   session_serve DIR TOKEN [WEBSOCKET_ADDRESS QUIC_ADDRESS]
#include <cstdio>
#include <fstream>

#include "session-server/server.h"
#include "cli/resumable/bootstrap.h"

int main(int argc, char** argv) {
  if (argc != 3 && argc != 5) return 2;
  const char* ws = argc == 5 ? argv[3] : "127.0.0.1:0";
  const char* quic = argc == 5 ? argv[4] : "127.0.0.1:0";
  std::filesystem::path dir = argv[1];
  if (!std::filesystem::exists(dir / "cert.pem")) {
    auto cert = resumable::make_certificate();
    if (!cert) return 1;
    std::ofstream(dir / "cert.pem") << cert->first;
    std::ofstream(dir / "key.pem") << cert->second;
  }
  session_server::auth::Auth auth;
  auth.token = argv[2];
  auto srv = session_server::Server::bind(ws, auth, "/bin/sh");
  if (!srv) {
    std::fprintf(stderr, "%s\n", srv.error().display().c_str());
    return 1;
  }
  if (auto r = srv->enable_tls(dir / "cert.pem", dir / "key.pem"); !r) {
    std::fprintf(stderr, "%s\n", r.error().display().c_str());
    return 1;
  }
  if (auto r = srv->enable_quic_endpoint(quic, dir / "cert.pem", dir / "key.pem"); !r) {
    std::fprintf(stderr, "%s\n", r.error().display().c_str());
    return 1;
  }
  std::printf("%u %u\n", unsigned(srv->local_addr()->port), unsigned(srv->quic_addr()->port));
  std::fflush(stdout);
  auto r = srv->run();
  if (!r) std::fprintf(stderr, "%s\n", r.error().display().c_str());
  return r ? 0 : 1;
}
