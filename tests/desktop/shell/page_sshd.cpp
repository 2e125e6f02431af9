// The loopback sshd of the SSH tests (integration/ssh/loopback.h), served to a page test that
// runs in another process:
//   page_sshd ROOT LOGIN_PATH [NAME=value...]
// starts the server with ROOT as its folder (its home is ROOT/home), LOGIN_PATH as the PATH of
// its logins and the NAME=value words added to their environment, prints one JSON line
// {"port", "home", "client_config", "host_keys"} once it accepts connections, and serves until
// its standard input closes. Then the server ends, with the connection-sharing masters of ROOT.
#include <csignal>
#include <iostream>

#include "tests/integration/ssh/loopback.h"
#include "core/jsonio.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: page_sshd ROOT LOGIN_PATH [NAME=value...]\n";
    return 2;
  }
  // The harness stops the server by closing our input; a broken pipe on the way out is no reason
  // to leave it running.
  std::signal(SIGPIPE, SIG_IGN);
  std::string extra;
  for (int i = 3; i < argc; ++i) extra += (extra.empty() ? "" : " ") + std::string(argv[i]);
  try {
    loopback::Sshd sshd(argv[1], argv[2], extra);
    jsonio::Json ready{{"port", sshd.port()},
                       {"home", sshd.home().string()},
                       {"client_config", sshd.client_config().string()},
                       {"host_keys", sshd.host_keys().string()}};
    std::cout << jsonio::compact(ready) << std::endl;
    std::string ignored;
    while (std::getline(std::cin, ignored)) {
    }
  } catch (const std::exception& e) {
    std::cerr << "page_sshd: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
