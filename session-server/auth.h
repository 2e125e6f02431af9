// Who may use the session server: the one static bearer token the embedder configured, or a
// JWT issued by one OpenID Connect provider to one OAuth client for one subject. The answer is
// yes or no; nothing of the token is kept.
#pragma once
#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace session_server::auth {

struct AuthError {
  enum class Kind { Rejected, Fetch, InvalidJwt, NoMatchingKey, SubjectNotAllowed, MissingSubject, WrongAudience, WrongClient };
  Kind kind = Kind::Rejected;
  std::string url;     // Fetch
  std::string detail;  // Fetch: the client's failure; InvalidJwt: the verification failure;
                       // SubjectNotAllowed / WrongClient: the token's value
  std::string display() const;
};

// The `aud` claim in its three shapes.
struct Audience {
  enum class Shape { Missing, One, Many };
  Shape shape = Shape::Missing;
  std::vector<std::string> values;
  // Missing accepts; One when equal; Many when it holds `expected`. An empty list is treated as
  // a missing audience.
  bool accepts(std::string_view expected) const;
};

// One fetched JSON Web Key Set: the raw key objects in document order.
struct KeySet;

// Verifies JWTs from one issuer, for one client and one subject. Keys come from the issuer's
// discovery document and key set, fetched over https on first use and again (at most once per
// `refetch_interval`) when a token names a key id the cached set lacks.
class Oidc {
 public:
  // Fails when `issuer` is not an https address.
  static std::expected<std::shared_ptr<Oidc>, std::string> make(std::string issuer, std::string client_id,
                                                                std::string subject);
  ~Oidc();
  std::expected<void, AuthError> verify(std::string_view token);

  // Seconds a fetch may take, and the least time between two forced re-fetches.
  std::chrono::seconds fetch_timeout{10};
  std::chrono::seconds refetch_interval{30};
  // The wall clock a token's `exp` and `nbf` are checked against, read once per verification
  // after the key is known.
  std::function<std::chrono::system_clock::time_point()> clock = std::chrono::system_clock::now;

 private:
  Oidc() = default;
  std::expected<std::shared_ptr<const KeySet>, AuthError> fetch_jwks();
  std::string issuer_, client_id_, subject_;
  std::mutex jwks_mutex_;  // held across a fetch, so concurrent logins share it
  std::shared_ptr<const KeySet> jwks_;
  std::optional<std::chrono::steady_clock::time_point> last_fetch_;
  std::atomic<bool> warned_no_audience_{false};
  friend struct OidcAccess;
};

// The static token (absent or empty: none) and the optional verifier.
struct Auth {
  std::optional<std::string> token;
  std::shared_ptr<Oidc> oidc;
  // Blocking when a key set must be fetched; safe from any thread.
  std::expected<void, AuthError> verify(std::string_view presented) const;
};

}  // namespace session_server::auth
