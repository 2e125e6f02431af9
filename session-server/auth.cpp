/*
 * Decides whether a presented credential is admitted, either by comparing it with a configured
 * static token or by verifying it as a signed JWT. Auth::verify tries the static token first and
 * falls through to Oidc::verify, which splits the token, picks a key from the issuer's cached set,
 * checks the signature and only then reads the claims. key_from_jwk pairs an OpenSSL key with the
 * algorithm names it may verify, and check_signature relies on that pairing having been checked.
 * The cached set and its fetch time are shared between calls under one mutex, while signature and
 * claim checks run outside it.
 */
#include "session-server/auth.h"

#include <cstring>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include "core/http/client.h"
#include "core/jsonio.h"
#include "core/codec.h"

namespace session_server::auth {

// Entries stay raw JSON and become OpenSSL keys at lookup, so an entry of an unsupported type does
// not fail the fetch.
struct KeySet {
  std::vector<jsonio::Json> keys;
};

namespace {

// Leaves url empty, so Fetch errors, whose text needs it, are built in place instead.
std::unexpected<AuthError> fail(AuthError::Kind kind, std::string detail = {}) {
  return std::unexpected(AuthError{kind, {}, std::move(detail)});
}
std::unexpected<AuthError> invalid(std::string detail) { return fail(AuthError::Kind::InvalidJwt, std::move(detail)); }

// Ties the OpenSSL handle to its Key, which makes Key move-only and frees the handle on every
// return path.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// An absent member and one that is not a string both give nullopt; a caller that must tell them
// apart checks the type itself, as verify does for sub, client_id and azp.
std::optional<std::string> member(const jsonio::Json& obj, const char* name) {
  auto it = obj.find(name);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A public key and the one signature algorithm family it serves.
struct Key {
  Pkey pkey;
  std::vector<std::string> algorithms;  // the JWS names this key may verify
};

// Builds the OpenSSL key for one JWK and the list of algorithms its type allows, which an "alg"
// member then narrows to one. Errors come back as plain text, which verify wraps as InvalidJwt.
std::expected<Key, std::string> key_from_jwk(const jsonio::Json& jwk) {
  auto kty = member(jwk, "kty");
  if (!kty) return std::unexpected("key has no type");
  Key key;
  if (*kty == "RSA") {
    auto n = member(jwk, "n"), e = member(jwk, "e");
    auto nb = n ? codec::base64url_decode(*n) : std::nullopt, eb = e ? codec::base64url_decode(*e) : std::nullopt;
    if (!nb || !eb || nb->empty() || eb->empty()) return std::unexpected("invalid RSA key");
    BIGNUM* bn_n = BN_bin2bn(reinterpret_cast<const unsigned char*>(nb->data()), static_cast<int>(nb->size()), nullptr);
    BIGNUM* bn_e = BN_bin2bn(reinterpret_cast<const unsigned char*>(eb->data()), static_cast<int>(eb->size()), nullptr);
    // The builder keeps pointers to both numbers until OSSL_PARAM_BLD_to_param copies them, so
    // they are freed only after that call.
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bn_n);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, bn_e);
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY* raw = nullptr;
    // A failure at any step leaves raw null, so the single test after the cleanup covers them all.
    if (ctx && params && EVP_PKEY_fromdata_init(ctx) == 1) EVP_PKEY_fromdata(ctx, &raw, EVP_PKEY_PUBLIC_KEY, params);
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    BN_free(bn_n);
    BN_free(bn_e);
    if (!raw) return std::unexpected("invalid RSA key");
    // raw has no owner yet, so this path frees it by hand. The size is that of the modulus: 256
    // bytes with the top bit set give exactly 2048 and pass.
    if (EVP_PKEY_get_bits(raw) < 2048) {
      EVP_PKEY_free(raw);
      return std::unexpected("RSA key shorter than 2048 bits");
    }
    key.pkey.reset(raw);
    key.algorithms = {"RS256", "RS384", "RS512", "PS256", "PS384", "PS512"};
  } else if (*kty == "EC") {
    auto crv = member(jwk, "crv"), x = member(jwk, "x"), y = member(jwk, "y");
    auto xb = x ? codec::base64url_decode(*x) : std::nullopt, yb = y ? codec::base64url_decode(*y) : std::nullopt;
    std::size_t width;
    const char* group;
    // A missing crv is an empty optional, equals neither name and ends as an unsupported curve, so
    // width and group are set whenever execution goes on.
    if (crv == "P-256") width = 32, group = "prime256v1", key.algorithms = {"ES256"};
    else if (crv == "P-384") width = 48, group = "secp384r1", key.algorithms = {"ES384"};
    else return std::unexpected("unsupported curve");
    // Coordinates must have the curve's full width; one whose leading zero bytes were stripped is
    // refused, since the point below is split by position.
    if (!xb || !yb || xb->size() != width || yb->size() != width) return std::unexpected("invalid EC key");
    // The uncompressed point form: a 0x04 byte, then x, then y, making 1 + 32 + 32 = 65 bytes for
    // P-256 and 97 for P-384.
    std::string point = "\x04" + *xb + *yb;
    // These entries point at group and point without copying, so both must stay alive until
    // EVP_PKEY_fromdata has run.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>(group), 0),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()),
        OSSL_PARAM_construct_end()};
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    EVP_PKEY* raw = nullptr;
    if (ctx && EVP_PKEY_fromdata_init(ctx) == 1) EVP_PKEY_fromdata(ctx, &raw, EVP_PKEY_PUBLIC_KEY, params);
    EVP_PKEY_CTX_free(ctx);
    if (!raw) return std::unexpected("invalid EC key");
    key.pkey.reset(raw);
  } else if (*kty == "OKP") {
    auto crv = member(jwk, "crv"), x = member(jwk, "x");
    auto xb = x ? codec::base64url_decode(*x) : std::nullopt;
    if (crv != "Ed25519" || !xb || xb->size() != 32) return std::unexpected("invalid OKP key");
    key.pkey.reset(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                               reinterpret_cast<const unsigned char*>(xb->data()), 32));
    if (!key.pkey) return std::unexpected("invalid OKP key");
    key.algorithms = {"EdDSA"};
  } else {
    // Symmetric keys ("oct") never verify: a published key set cannot hold a shared secret.
    return std::unexpected("unsupported key type " + *kty);
  }
  // A key that names its algorithm serves only that one.
  if (auto alg = member(jwk, "alg")) {
    // An RSA key with alg "PS256" ends up serving PS256 alone, while one with alg "ES256" is
    // refused.
    if (std::find(key.algorithms.begin(), key.algorithms.end(), *alg) == key.algorithms.end())
      return std::unexpected("key algorithm does not match its type");
    key.algorithms = {*alg};
  }
  return key;
}

// Picks the hash by the name's suffix, so RS256, PS256 and ES256 share SHA-256. EdDSA has no such
// suffix and is handled by the caller.
const EVP_MD* digest_of(std::string_view alg) {
  if (alg.ends_with("256")) return EVP_sha256();
  if (alg.ends_with("384")) return EVP_sha384();
  if (alg.ends_with("512")) return EVP_sha512();
  return nullptr;
}

// Expects alg to be one of key.algorithms, because padding, digest and signature layout follow
// from the name alone. sig is taken by value since the ES branch replaces it with its DER form.
bool check_signature(const Key& key, std::string_view alg, std::string_view input, std::string sig) {
  if (alg.starts_with("ES")) {
    // JWS carries r || s; OpenSSL verifies the DER form.
    std::size_t half = alg == "ES256" ? 32 : 48;
    // Guards the two fixed-size reads below: ES256 needs 64 bytes, ES384 needs 96.
    if (sig.size() != 2 * half) return false;
    ECDSA_SIG* es = ECDSA_SIG_new();
    BIGNUM* r = BN_bin2bn(reinterpret_cast<const unsigned char*>(sig.data()), static_cast<int>(half), nullptr);
    BIGNUM* s = BN_bin2bn(reinterpret_cast<const unsigned char*>(sig.data() + half), static_cast<int>(half), nullptr);
    // Ownership of r and s passes to es here, so ECDSA_SIG_free releases all three.
    ECDSA_SIG_set0(es, r, s);
    unsigned char* der = nullptr;
    // With der null, OpenSSL allocates the output itself, hence the OPENSSL_free after the copy.
    int len = i2d_ECDSA_SIG(es, &der);
    ECDSA_SIG_free(es);
    if (len <= 0) return false;
    sig.assign(reinterpret_cast<char*>(der), static_cast<std::size_t>(len));
    OPENSSL_free(der);
  }
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = nullptr;
  // Ed25519 does its own hashing, and OpenSSL requires a null digest for it.
  const EVP_MD* md = alg == "EdDSA" ? nullptr : digest_of(alg);
  // pctx belongs to ctx and is released with it, so it is not freed separately.
  bool ok = EVP_DigestVerifyInit(ctx, &pctx, md, nullptr, key.pkey.get()) == 1;
  if (ok && alg.starts_with("PS")) {
    // RSA keys default to PKCS #1 v1.5 padding, which the RS names use, so PSS must be chosen
    // explicitly. The salt must be as long as the digest, 32 bytes for PS256.
    ok = EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
         EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) == 1;
  }
  // Ed25519 works only through this one-shot call. Failure may be 0 or negative, so only 1 counts
  // as success.
  ok = ok && EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                              reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
}

std::expected<jsonio::Json, std::string> get_json(const std::string& url, std::chrono::seconds timeout) {
  // Covers the discovery address and also the jwks_uri, which comes from the fetched document
  // rather than from configuration.
  if (!url.starts_with("https://")) return std::unexpected("only https addresses are fetched");
  http::Request req;
  req.url = url;
  req.timeout = timeout;
  // Limits a response body to 1 MiB (1,048,576 bytes).
  req.max_body = 1u << 20;
  auto resp = http::send(req);
  if (!resp) return std::unexpected(resp.error());
  if (resp->status < 200 || resp->status > 299) return std::unexpected("HTTP status " + std::to_string(resp->status));
  auto json = jsonio::parse(resp->body);
  if (!json) return std::unexpected(json.error());
  return *json;
}

// Seconds of clock difference tolerated either way: exp 1000 passes until 1060 and fails at 1061,
// and nbf 1000 passes from 940 on.
constexpr std::int64_t LEEWAY = 60;

}  // namespace

// For SubjectNotAllowed and WrongClient the detail is a value out of the token, so it goes through
// jsonio::string_literal instead of being inserted raw.
std::string AuthError::display() const {
  switch (kind) {
    case Kind::Rejected: return "token rejected";
    case Kind::Fetch: return "cannot fetch " + url + ": " + detail;
    case Kind::InvalidJwt: return "invalid JWT: " + detail;
    case Kind::NoMatchingKey: return "no JWKS key matches the token's key id";
    case Kind::SubjectNotAllowed: return "token subject " + jsonio::string_literal(detail) + " is not allowed";
    case Kind::MissingSubject: return "token has no subject";
    case Kind::WrongAudience: return "token is not addressed to this service";
    case Kind::WrongClient: return "token was issued to OAuth client " + jsonio::string_literal(detail);
  }
  return detail;
}

// True for a missing or empty audience means only that nothing contradicts `expected`; verify then
// demands a matching client_id or azp.
bool Audience::accepts(std::string_view expected) const {
  if (shape == Shape::Missing || values.empty()) return true;
  for (const auto& v : values)
    if (v == expected) return true;
  return false;
}

std::expected<void, AuthError> Auth::verify(std::string_view presented) const {
  // An empty configured token is no token: an empty presented token must not open the door.
  if (token && !token->empty() && token->size() == presented.size()) {
    // Collects the differences of all byte pairs instead of stopping at the first, so the loop's
    // length does not show where a mismatch lies. The equal sizes tested above keep both indexes
    // in range.
    unsigned char diff = 0;
    for (std::size_t i = 0; i < presented.size(); ++i)
      diff |= static_cast<unsigned char>((*token)[i] ^ presented[i]);
    if (diff == 0) return {};
  }
  // A credential that differs from the static token may still be a JWT; without a verifier it ends
  // as Rejected.
  if (oidc) return oidc->verify(presented);
  return std::unexpected(AuthError{AuthError::Kind::Rejected, {}, {}});
}

std::expected<std::shared_ptr<Oidc>, std::string> Oidc::make(std::string issuer, std::string client_id,
                                                             std::string subject) {
  if (!issuer.starts_with("https://")) return std::unexpected("the issuer must be an https address");
  // The constructor is private, which std::make_shared could not call.
  std::shared_ptr<Oidc> o(new Oidc());
  o->issuer_ = std::move(issuer);
  o->client_id_ = std::move(client_id);
  o->subject_ = std::move(subject);
  return o;
}

Oidc::~Oidc() = default;

// Reads the discovery document, follows its jwks_uri and returns a new set. It leaves the cache
// alone, so a failed fetch keeps the previous set in place.
std::expected<std::shared_ptr<const KeySet>, AuthError> Oidc::fetch_jwks() {
  // Trailing slashes are cut from a copy to avoid a doubled slash in the path; issuer_ keeps its
  // exact text because the iss claim is compared with it.
  std::string base = issuer_;
  while (base.ends_with('/')) base.pop_back();
  std::string discovery_url = base + "/.well-known/openid-configuration";
  auto discovery = get_json(discovery_url, fetch_timeout);
  if (!discovery) return std::unexpected(AuthError{AuthError::Kind::Fetch, discovery_url, discovery.error()});
  auto jwks_uri = discovery->is_object() ? member(*discovery, "jwks_uri") : std::nullopt;
  if (!jwks_uri)
    return std::unexpected(AuthError{AuthError::Kind::Fetch, discovery_url, "missing field `jwks_uri`"});
  auto set = get_json(*jwks_uri, fetch_timeout);
  if (!set) return std::unexpected(AuthError{AuthError::Kind::Fetch, *jwks_uri, set.error()});
  auto keys = set->is_object() ? set->find("keys") : set->end();
  if (!set->is_object() || keys == set->end() || !keys->is_array())
    return std::unexpected(AuthError{AuthError::Kind::Fetch, *jwks_uri, "missing field `keys`"});
  auto out = std::make_shared<KeySet>();
  for (const auto& k : *keys) out->keys.push_back(k);
  return out;
}

std::expected<void, AuthError> Oidc::verify(std::string_view token) {
  auto dot1 = token.find('.');
  // Without the npos test, dot1 + 1 would wrap to 0 and the search would start over. Exactly two
  // dots pass: "a.b.c" does, "a.b" and "a.b.c.d" do not.
  auto dot2 = dot1 == std::string_view::npos ? dot1 : token.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos || token.find('.', dot2 + 1) != std::string_view::npos)
    return invalid("malformed token");
  auto header_text = codec::base64url_decode(token.substr(0, dot1));
  auto payload_text = codec::base64url_decode(token.substr(dot1 + 1, dot2 - dot1 - 1));
  auto signature = codec::base64url_decode(token.substr(dot2 + 1));
  if (!header_text || !payload_text || !signature) return invalid("malformed base64");
  auto header = jsonio::parse_strict(*header_text);
  if (!header || !header->is_object()) return invalid("malformed header");
  auto alg = member(*header, "alg");
  if (!alg) return invalid("header has no algorithm");
  // Refused before the key lookup, so such a token never causes a fetch.
  if (*alg == "none" || alg->starts_with("HS")) return invalid("algorithm " + *alg + " is not accepted");
  std::optional<std::string> kid = member(*header, "kid");

  // The key decides which algorithm verifies: the header only names one of the key's.
  std::optional<Key> key;
  {
    std::lock_guard lock(jwks_mutex_);
    // Pass 0 searches the cached set, filling it on first use; pass 1 runs only if no key matched,
    // and searches a fresh set.
    for (int pass = 0; pass < 2 && !key; ++pass) {
      if (pass == 0 && !jwks_) {
        auto set = fetch_jwks();
        if (!set) return std::unexpected(set.error());
        jwks_ = *set;
        last_fetch_ = std::chrono::steady_clock::now();
      } else if (pass == 1) {
        // A forced re-fetch for an unknown key id, at most once per interval.
        auto now = std::chrono::steady_clock::now();
        // With the default 30 seconds, an unknown key id 10 seconds after the last fetch ends as
        // NoMatchingKey without network traffic. The same test stops a second fetch right after
        // the first one.
        if (last_fetch_ && now - *last_fetch_ < refetch_interval) break;
        auto set = fetch_jwks();
        if (!set) return std::unexpected(set.error());
        jwks_ = *set;
        last_fetch_ = now;
      }
      for (const auto& jwk : jwks_->keys) {
        if (kid) {
          // A set entry without a kid never matches a token that names one.
          if (member(jwk, "kid") != kid) continue;
        }
        auto made = key_from_jwk(jwk);
        if (!made) return invalid(made.error());
        key = std::move(*made);
        break;
      }
    }
  }
  if (!key) return fail(AuthError::Kind::NoMatchingKey);
  // Must come before check_signature, which takes the algorithm name as given.
  if (std::find(key->algorithms.begin(), key->algorithms.end(), *alg) == key->algorithms.end())
    return invalid("algorithm " + *alg + " does not match the key");
  // The signature covers the encoded header and payload with the dot between them, as sent, not
  // the decoded text.
  std::string_view signing_input = token.substr(0, dot2);
  if (!check_signature(*key, *alg, signing_input, *signature)) return invalid("signature does not verify");

  auto claims = jsonio::parse_strict(*payload_text, {"sub", "aud", "client_id", "azp", "exp", "nbf", "iss"});
  if (!claims || !claims->is_object()) return invalid(claims ? "claims are not an object" : claims.error());
  auto exp = claims->find("exp");
  if (exp == claims->end() || !exp->is_number()) return invalid("missing required claim exp");
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(clock().time_since_epoch()).count();
  // Compared as floating point because JWT times may carry fractions of a second.
  if (exp->get<double>() + LEEWAY < static_cast<double>(now)) return invalid("token has expired");
  auto nbf = claims->find("nbf");
  if (nbf != claims->end()) {
    if (!nbf->is_number()) return invalid("invalid claim nbf");
    if (nbf->get<double>() > static_cast<double>(now + LEEWAY)) return invalid("token is not valid yet");
  }
  // A missing iss is an empty optional and so never equals issuer_.
  if (member(*claims, "iss") != issuer_) return invalid("wrong issuer");

  Audience aud;
  auto a = claims->find("aud");
  if (a == claims->end() || a->is_null()) {
    aud.shape = Audience::Shape::Missing;
  } else if (a->is_string()) {
    aud.shape = Audience::Shape::One;
    aud.values = {a->get<std::string>()};
  } else if (a->is_array()) {
    aud.shape = Audience::Shape::Many;
    for (const auto& v : *a) {
      if (!v.is_string()) return invalid("invalid claim aud");
      aud.values.push_back(v.get<std::string>());
    }
  } else {
    return invalid("invalid claim aud");
  }
  // After this loop a nullopt from member() for these names can only mean the claim is absent.
  for (const char* name : {"sub", "client_id", "azp"}) {
    auto it = claims->find(name);
    if (it != claims->end() && !it->is_string()) return invalid(std::string("invalid claim ") + name);
  }
  if (!aud.accepts(client_id_)) return fail(AuthError::Kind::WrongAudience);
  auto token_client = member(*claims, "client_id");
  // A client_id claim must match even when the audience already did.
  if (token_client && *token_client != client_id_) return fail(AuthError::Kind::WrongClient, *token_client);
  if (aud.shape == Audience::Shape::Missing || aud.values.empty()) {
    // Without an audience the token must still say it was issued to this client.
    auto azp = member(*claims, "azp");
    // A client_id still present here has already matched, so azp decides only when client_id is
    // absent.
    if (token_client != client_id_ && azp != client_id_) return fail(AuthError::Kind::WrongAudience);
    warned_no_audience_.exchange(true);
  }
  auto sub = member(*claims, "sub");
  if (!sub) return fail(AuthError::Kind::MissingSubject);
  if (*sub != subject_) return fail(AuthError::Kind::SubjectNotAllowed, *sub);
  return {};
}

}  // namespace session_server::auth
