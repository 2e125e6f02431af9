// The desktop application as the end-to-end tests, the page walks of the assistant and the
// desktop benchmark run it. Three things differ from the program: the broker's provider
// operations and the assistant's three providers go to one loopback HTTPS fake, whose
// certificate authority only this process trusts; the broker's clock moves 301 s ahead at every
// SIGUSR2 (SIGUSR1 belongs to the JavaScript engine's collector), so that a test can let waiting
// requests expire; and with TAMBERLY_TEST_KEYCHAIN=memory the keys live in memory instead of the
// keyring. Its user's script (`--test`) may run for 200 s.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tests/fakes/https/server.h"
#include "core/jsonio.h"
#include "core/platform/keychain_memory.h"
#include "core/secrets/provider.h"
#include "desktop/shell/program.h"

namespace {

using namespace std::chrono_literals;

std::atomic<long> skipped_seconds{0};

extern "C" void skip_ahead(int) { skipped_seconds.fetch_add(301); }

// The credential a request carries: a bearer, or Anthropic's key header.
std::string credential(const fakes::Seen& seen) {
  if (auto key = seen.headers.find("x-api-key"); key != seen.headers.end()) return key->second;
  auto auth = seen.headers.find("authorization");
  if (auth == seen.headers.end() || !auth->second.starts_with("Bearer ")) return "";
  return auth->second.substr(7);
}

// The text of the last message of a chat request: a plain string content, or the first text part
// of a list; blanks in place of control characters.
std::string last_said(const std::string& body) {
  auto doc = jsonio::parse(body);
  if (!doc || !doc->is_object() || !doc->contains("messages") || !(*doc)["messages"].is_array() ||
      (*doc)["messages"].empty())
    return "";
  const auto& content = (*doc)["messages"].back().value("content", jsonio::Json());
  std::string said;
  if (content.is_string()) said = content.get<std::string>();
  if (content.is_array())
    for (const auto& part : content)
      if (part.is_object() && part.value("type", "") == "text" && part.value("text", jsonio::Json()).is_string()) {
        said = part["text"].get<std::string>();
        break;
      }
  for (char& c : said)
    if (static_cast<unsigned char>(c) < 0x20 || c == '"' || c == '\\') c = ' ';
  return said;
}

// The assistant's providers, for a key that starts "qm-e2e-": the key check and the model list
// (two models, the first priced), and a streamed reply in the provider's own shape that echoes the
// last message and names a link and a path. A message holding "slow" is answered with one word
// and then a word every 50 ms for two minutes, a reply to stop; "bench N" is answered with N
// words 5 ms apart.
fakes::Reply assistant(const fakes::Seen& seen) {
  if (!credential(seen).starts_with("qm-e2e-")) return {401, R"({"error":{"message":"Invalid key"}})", {}};
  if (seen.method == "GET")
    return {200,
            R"({"data":[{"id":"page-mini","name":"Page Mini","pricing":{"prompt":"0.000001","completion":"0.000002"}},)"
            R"({"id":"page-large"}]})",
            {}};
  std::string provider = seen.path == "/v1/messages" ? "anthropic"
                         : seen.path.starts_with("/api/") ? "openrouter"
                                                          : "openai";
  std::string said = last_said(seen.body);
  std::vector<std::string> words{"You said: ", said, ". See https://example.invalid/guide or /tmp."};
  auto gap = 0ms;
  if (said.find("slow") != std::string::npos) {
    words.assign(2400, " on");
    words.front() = "Working";
    gap = 50ms;
  } else if (said.starts_with("bench ")) {
    words.assign(std::strtoul(said.c_str() + 6, nullptr, 10), " word");
    gap = 5ms;
  }
  // Each event of the reply (up to its blank line) is sent and flushed on its own, `gap` apart.
  auto body = fakes::sse_reply(provider, words).body;
  std::vector<std::size_t> sizes;
  for (std::size_t at = 0, end; (end = body.find("\n\n", at)) != std::string::npos; at = end + 2)
    sizes.push_back(end + 2 - at);
  fakes::Reply reply;
  reply.chunks = fakes::chunked(body, sizes, gap);
  return reply;
}

// The broker's providers for a bearer the tests stored ("qm-e2e-..."), any other refused, and the
// assistant's for every other path. Neither answer repeats the credential.
fakes::Reply providers(const fakes::Seen& seen) {
  if (seen.path != "/user" && seen.path != "/v1/balance") return assistant(seen);
  auto auth = seen.headers.find("authorization");
  if (seen.method != "GET" || auth == seen.headers.end() || !auth->second.starts_with("Bearer qm-e2e-"))
    return {401, R"({"message":"Bad credentials"})", {}};
  if (seen.path == "/user")
    return {200, R"({"login":"octo-e2e","id":4242,"name":"Octo","email":"octo@example.invalid"})", {}};
  return {200,
          R"({"object":"balance","livemode":false,"available":[{"amount":1200,"currency":"eur",)"
          R"("source_types":{"card":1200}}],"pending":[]})",
          {}};
}

}  // namespace

int main(int argc, char** argv) {
  fakes::HttpsServer fake(providers);
  for (const char* name :
       {"QUILLMORE_ASSISTANT_ANTHROPIC_URL", "QUILLMORE_ASSISTANT_OPENAI_URL", "QUILLMORE_ASSISTANT_OPENROUTER_URL"})
    ::setenv(name, fake.url().c_str(), 1);
  platform::keychain::MemoryStore memory;
  std::unique_ptr<platform::keychain::ScopedStore> in_memory;
  if (const char* keys = std::getenv("TAMBERLY_TEST_KEYCHAIN"); keys && std::string_view(keys) == "memory")
    in_memory = std::make_unique<platform::keychain::ScopedStore>(memory);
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
