// A session server for the throughput benchmark: TLS WebSocket and QUIC on 127.0.0.1 with a
// fresh certificate in DIR and the token TOKEN, unmanaged, until SIGTERM. Prints
// "<websocket port> <quic port>" once it listens.
//   session_serve DIR TOKEN
#include <cstdio>
#include <fstream>

#include "lib.h"
#include "resumable/bootstrap.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  std::filesystem::path dir = argv[1];
  auto cert = resumable::make_certificate();
  if (!cert) return 1;
  std::ofstream(dir / "cert.pem") << cert->first;
  std::ofstream(dir / "key.pem") << cert->second;
  auth::Auth auth;
  auth.token = argv[2];
  auto srv = server::Server::bind("127.0.0.1:0", auth, "/bin/sh");
  if (!srv || !srv->enable_tls(dir / "cert.pem", dir / "key.pem") ||
      !srv->enable_quic_endpoint("127.0.0.1:0", dir / "cert.pem", dir / "key.pem"))
    return 1;
  std::printf("%u %u\n", unsigned(srv->local_addr()->port), unsigned(srv->quic_addr()->port));
  std::fflush(stdout);
  auto r = srv->run();
  if (!r) std::fprintf(stderr, "%s\n", r.error().display().c_str());
  return r ? 0 : 1;
}
