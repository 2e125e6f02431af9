// For tests only: makes this process trust one more certificate authority, so a test can serve
// HTTPS on 127.0.0.1 with a certificate of its own. Nothing outside the calling process is
// affected, and nothing reads it from the environment or from a file.
#pragma once
#include <string>

namespace http::testing {

// Adds the PEM certificates to the trust store of every later request of this process.
void trust_ca(const std::string& pem);

}  // namespace http::testing
