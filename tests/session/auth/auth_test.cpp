// Bearer-token and OpenID Connect checks against a local identity provider over HTTPS.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "session-server/auth.h"
#include "tests/session/identity_provider.h"
#include "cli/resumable/state.h"

namespace {

using nlohmann::json;

using session_tests::now;
using session_tests::Provider;
using session_tests::Signer;

TEST(Auth, StaticTokenComparesWholeTokens) {
  session_server::auth::Auth a;
  a.token = "secret";
  EXPECT_TRUE(a.verify("secret"));
  // The wrong tokens are nothing at all, the right one cut short, the right one with its last
  // letter in upper case, and the right one with a letter added. A comparison of prefixes, or one
  // that ignores case, would let one of them through.
  for (std::string bad : {"", "secre", "secreT", "secrets"})
    EXPECT_EQ(a.verify(bad).error().display(), "token rejected") << bad;
  session_server::auth::Auth empty;
  empty.token = "";
  EXPECT_EQ(empty.verify("").error().display(), "token rejected");  // an empty token is no token
  EXPECT_EQ(session_server::auth::Auth{}.verify("").error().display(), "token rejected");
}

TEST(Auth, OidcChecksSignatureIssuerTimeAudienceClientAndSubject) {
  Provider p;
  // The provider publishes the signer's public key as "k1", the key id that the token header below
  // names. Without that match verification would stop at the key lookup and the claims would go
  // untested.
  p.keys.push_back(p.signer.jwk("k1"));
  auto oidc = session_server::auth::Oidc::make(p.issuer(), "app", "alice");
  ASSERT_TRUE(oidc);
  // The verifier's clock stands still, so that the times below hold however long the key
  // set takes to fetch.
  const std::int64_t at = now();
  (*oidc)->clock = [at] { return std::chrono::system_clock::time_point(std::chrono::seconds(at)); };
  session_server::auth::Auth a;
  a.token = "static-token";
  a.oidc = *oidc;
  json base = {{"iss", p.issuer()}, {"sub", "alice"}, {"aud", "app"}, {"exp", at + 600}};
  json header = {{"alg", "EdDSA"}, {"kid", "k1"}};
  // Gives a copy of the base claims with some replaced. A null value removes the claim, so {"exp",
  // nullptr} tests a token without exp. "aud" is the exception: it stays in the token as a JSON
  // null, which the verifier has to treat as no audience.
  auto with = [&](json changes) {
    json c = base;
    for (auto& [k, v] : changes.items()) {
      if (v.is_null() && k != "aud") c.erase(k);
      else c[k] = v;
    }
    return c;
  };
  // The expiry rows bracket a tolerance for clock skew: at - 59 is accepted and at - 61 is
  // refused. They leave the exact limit of 60 seconds untested.
  struct Case {
    json claims;
    std::string result;  // empty: accepted
  } cases[] = {
      {base, ""},
      {with({{"aud", json::array({"x", "app"})}}), ""},
      {with({{"exp", at - 59}}), ""},
      {with({{"exp", at - 61}}), "invalid JWT: token has expired"},
      {with({{"exp", nullptr}}), "invalid JWT: missing required claim exp"},
      {with({{"nbf", at + 3600}}), "invalid JWT: token is not valid yet"},
      {with({{"iss", p.issuer() + "/"}}), "invalid JWT: wrong issuer"},
      {with({{"aud", "other"}}), "token is not addressed to this service"},
      {with({{"aud", json::array({"x"})}}), "token is not addressed to this service"},
      {with({{"aud", 5}}), "invalid JWT: invalid claim aud"},
      // Without an audience the token must name this client.
      {with({{"aud", nullptr}}), "token is not addressed to this service"},
      {with({{"aud", nullptr}, {"azp", "app"}}), ""},
      {with({{"aud", json::array()}, {"client_id", "app"}}), ""},
      {with({{"client_id", "evil"}}), "token was issued to OAuth client \"evil\""},
      {with({{"sub", nullptr}}), "token has no subject"},
      {with({{"sub", "bob\""}}), "token subject \"bob\\\"\" is not allowed"},
  };
  for (const auto& c : cases) {
    // Verification goes through Auth rather than Oidc, with a static token set as well, so each
    // row also shows that a bearer token unlike the static one is passed on to the OIDC check.
    auto r = a.verify(p.signer.token(header, c.claims));
    EXPECT_EQ(r ? std::string() : r.error().display(), c.result) << c.claims.dump();
  }
  // The algorithm comes from the key: "none", HMAC and another family are refused.
  for (std::string alg : {"none", "HS256", "ES256"})
    EXPECT_FALSE(a.verify(p.signer.token({{"alg", alg}, {"kid", "k1"}}, base))) << alg;
  // A forged signature.
  std::string t = p.signer.token(header, base);
  // The replacement differs from whatever character stands there: 'A' becomes 'B' and anything
  // else becomes 'A'. Writing a fixed 'A' would leave some tokens unchanged.
  t.back() = t.back() == 'A' ? 'B' : 'A';
  EXPECT_FALSE(a.verify(t));
  EXPECT_TRUE(a.verify("static-token"));
}

TEST(Auth, UnknownKeyIdsRefetchTheKeySetAtMostOncePerInterval) {
  Provider p;
  p.keys.push_back(p.signer.jwk("old"));
  // The issuer ends in two slashes, and the iss claim below repeats them exactly. Discovery must
  // still find its document, while the issuer comparison uses the text as configured.
  auto oidc = session_server::auth::Oidc::make(p.issuer() + "//", "app", "alice");
  ASSERT_TRUE(oidc);
  (*oidc)->refetch_interval = std::chrono::seconds(0);
  json claims = {{"iss", p.issuer() + "//"}, {"sub", "alice"}, {"aud", "app"}, {"exp", now() + 600}};
  EXPECT_TRUE((*oidc)->verify(p.signer.token({{"alg", "EdDSA"}, {"kid", "old"}}, claims)));
  EXPECT_EQ(p.server.requests().size(), 2u);  // discovery, then key set
  // The verifier still holds the set with "old" when the provider changes keys. The token naming
  // "new" misses that set, and the zero interval permits an immediate refetch: discovery and key
  // set again, from 2 requests to 4.
  p.keys = json::array({p.signer.jwk("new")});
  EXPECT_TRUE((*oidc)->verify(p.signer.token({{"alg", "EdDSA"}, {"kid", "new"}}, claims)));
  EXPECT_EQ(p.server.requests().size(), 4u);
  EXPECT_EQ((*oidc)->verify(p.signer.token({{"alg", "EdDSA"}, {"kid", "gone"}}, claims)).error().display(),
            "no JWKS key matches the token's key id");
  (*oidc)->refetch_interval = std::chrono::seconds(3600);
  // Counted here and not assumed to be 4, because the lookup of "gone" above may itself have
  // fetched. With the interval now an hour, the same unknown id must fail on the keys already
  // held.
  std::size_t before = p.server.requests().size();
  EXPECT_FALSE((*oidc)->verify(p.signer.token({{"alg", "EdDSA"}, {"kid", "gone"}}, claims)));
  EXPECT_EQ(p.server.requests().size(), before);  // rate-limited: no fetch
  // An issuer without HTTPS is turned down when the verifier is made, before there is a token to
  // check.
  EXPECT_FALSE(session_server::auth::Oidc::make("http://127.0.0.1/issuer", "app", "alice"));
}

TEST(Auth, ProviderFailuresNameTheAddress) {
  Provider p;
  auto oidc = session_server::auth::Oidc::make(p.issuer() + "/missing", "app", "alice");
  // Making the verifier succeeds although the address does not work, so the provider's failure
  // first shows in verify.
  ASSERT_TRUE(oidc);
  Signer s;
  // This signer's key is not published and the token lacks most claims, yet the error expected is
  // the failed fetch: discovery comes before those checks can matter.
  auto r = (*oidc)->verify(s.token({{"alg", "EdDSA"}}, {{"exp", now() + 60}}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(),
            "cannot fetch " + p.issuer() + "/missing/.well-known/openid-configuration: HTTP status 404");
}

}  // namespace
