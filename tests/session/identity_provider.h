// An OpenID Connect identity provider on 127.0.0.1 for the login tests: an Ed25519 signing key,
// the discovery document and key set served over HTTPS by the test's own fake, and tokens signed
// with that key.
#pragma once
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "core/codec.h"
#include "tests/fakes/https/server.h"

namespace session_tests {

inline std::string b64url(std::string_view bytes) {
  std::string s = codec::base64_encode(bytes, false);
  for (char& c : s) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return s;
}

// An Ed25519 signing key and its JWK.
struct Signer {
  EVP_PKEY* key = nullptr;
  Signer() {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(ctx);
    EVP_PKEY_keygen(ctx, &key);
    EVP_PKEY_CTX_free(ctx);
  }
  ~Signer() { EVP_PKEY_free(key); }
  Signer(const Signer&) = delete;
  Signer& operator=(const Signer&) = delete;
  nlohmann::json jwk(const std::string& kid) const {
    unsigned char pub[32];
    size_t n = 32;
    EVP_PKEY_get_raw_public_key(key, pub, &n);
    return {{"kty", "OKP"}, {"crv", "Ed25519"}, {"kid", kid}, {"x", b64url(std::string_view((char*)pub, 32))}};
  }
  std::string token(nlohmann::json header, const nlohmann::json& claims) const {
    std::string input = b64url(header.dump()) + "." + b64url(claims.dump());
    unsigned char sig[64];
    size_t n = 64;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key);
    EVP_DigestSign(ctx, sig, &n, (const unsigned char*)input.data(), input.size());
    EVP_MD_CTX_free(ctx);
    return input + "." + b64url(std::string_view((char*)sig, n));
  }
};

// Serves "<issuer>/.well-known/openid-configuration" and the key set `keys`, which the fake's
// thread reads: set them before the first login.
struct Provider {
  Signer signer;
  nlohmann::json keys = nlohmann::json::array();
  fakes::HttpsServer server{[this](const fakes::Seen& seen) {
    if (seen.path == "/issuer/.well-known/openid-configuration")
      return fakes::Reply{200, nlohmann::json({{"jwks_uri", server.url() + "/jwks"}}).dump(), {}};
    if (seen.path == "/jwks") return fakes::Reply{200, nlohmann::json({{"keys", keys}}).dump(), {}};
    return fakes::Reply{404, "", {}};
  }};
  std::string issuer() const { return server.url() + "/issuer"; }
};

inline std::int64_t now() { return static_cast<std::int64_t>(std::time(nullptr)); }

}  // namespace session_tests
