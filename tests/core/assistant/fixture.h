// The three providers' origins pointed at one local HTTPS fake (trusted by this process only)
// whose reply the test sets, with keys in the test session's keyring.
#pragma once
#include "core/assistant/vendor.h"
#include "tests/fakes/https/server.h"
#include "tests/support/tempdir.h"

namespace assistant_tests {

inline const char* env_of(assistant::Vendor p) {
  switch (p) {
    case assistant::Vendor::anthropic: return "QUILLMORE_ASSISTANT_ANTHROPIC_URL";
    case assistant::Vendor::openai: return "QUILLMORE_ASSISTANT_OPENAI_URL";
    case assistant::Vendor::openrouter: return "QUILLMORE_ASSISTANT_OPENROUTER_URL";
  }
  return "";
}

struct ProviderFake {
  testing_support::ScopedEnv keychain{"VOSSALINE_KEYCHAIN", std::nullopt};
  fakes::HttpsServer server{[](const fakes::Seen&) { return fakes::Reply{}; }};
  testing_support::ScopedEnv a{env_of(assistant::Vendor::anthropic), server.url()};
  testing_support::ScopedEnv o{env_of(assistant::Vendor::openai), server.url()};
  testing_support::ScopedEnv r{env_of(assistant::Vendor::openrouter), server.url()};

  // Every later request is answered with `reply`.
  void serve(fakes::Reply reply) {
    server.set_handler([reply = std::move(reply)](const fakes::Seen&) { return reply; });
  }
};

}  // namespace assistant_tests
