// The desktop application as the end-to-end tests run it. Two things differ from the program:
// the broker's provider operations go to a loopback HTTPS fake of both providers, whose
// certificate authority only this process trusts, and the broker's clock moves 301 s ahead at
// every SIGUSR2 (SIGUSR1 belongs to the JavaScript engine's collector), so that a test can let
// waiting requests expire. Its user's script (`--test`) may run for 200 s.
#include <atomic>
#include <chrono>
#include <csignal>

#include "fakes/https/server.h"
#include "secrets/provider.h"
#include "desktop/shell/program.h"

namespace {

std::atomic<long> skipped_seconds{0};

extern "C" void skip_ahead(int) { skipped_seconds.fetch_add(301); }

// The providers' answers for a bearer the tests stored ("qm-e2e-..."); any other is refused.
// Neither answer repeats the credential.
fakes::Reply providers(const fakes::Seen& seen) {
  auto auth = seen.headers.find("authorization");
  if (seen.method != "GET" || auth == seen.headers.end() || !auth->second.starts_with("Bearer qm-e2e-"))
    return {401, R"({"message":"Bad credentials"})", {}};
  if (seen.path == "/user")
    return {200, R"({"login":"octo-e2e","id":4242,"name":"Octo","email":"octo@example.invalid"})", {}};
  if (seen.path == "/v1/balance")
    return {200,
            R"({"object":"balance","livemode":false,"available":[{"amount":1200,"currency":"eur",)"
            R"("source_types":{"card":1200}}],"pending":[]})",
            {}};
  return {404, "{}", {}};
}

}  // namespace

int main(int argc, char** argv) {
  fakes::HttpsServer fake(providers);
  std::signal(SIGUSR2, skip_ahead);
  shell::Overrides overrides;
  overrides.clock = [] { return std::chrono::steady_clock::now() + std::chrono::seconds(skipped_seconds.load()); };
  overrides.execute = [base = fake.url()](secrets::Operation operation, std::string_view value) {
    return secrets::provider::execute_at(operation, value,
                                         base + (operation == secrets::Operation::github_user ? "/user" : "/v1/balance"));
  };
  // A whole scenario plays in the user's script, started under the sanitizers on a busy machine.
  overrides.test_deadline_seconds = 200;
  return shell::run_program(argc, argv, overrides);
}
