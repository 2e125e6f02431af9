// The phone's two steps over SSH: `challenge` issues a nonce, `bootstrap` checks the device's
// Ed25519 signature over it and reuses the device's live helper or starts a new one, and prints
// the helper's descriptor. `serve` is the helper itself.
#pragma once
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "cli/resumable/bind.h"
#include "cli/resumable/state.h"

namespace resumable {

struct Proof {
  std::string nonce;
  std::string signature;  // standard Base64 of the Ed25519 signature
};

// Exactly the two keys, at most 1024 bytes; "proof too large" / "invalid proof JSON".
std::expected<Proof, std::string> read_proof(std::string_view text);

// Prints {"nonce":...}.
std::expected<std::string, std::string> challenge(const std::string& fp);
std::expected<Descriptor, std::string> bootstrap(const std::string& fp, const std::optional<bind::Address>& bind,
                                                 const Proof& proof);
// The helper: serves the device whose private folder is `dir` until SIGTERM or until the device
// loses its authorization.
std::expected<void, std::string> serve(const std::filesystem::path& dir);

// A fresh self-signed certificate for "quillmore-transport" (ECDSA P-256, SHA-256): PEM
// certificate and PKCS #8 PEM key.
std::expected<std::pair<std::string, std::string>, std::string> make_certificate();

// The SSH wire form of an Ed25519 key line's blob checked, its fingerprint, and the signature
// over "quillmore-resumable-v1\n<fp>\n<nonce>" verified.
std::expected<void, std::string> verify_signature(const std::string& pubkey_line, const std::string& fp,
                                                  const Proof& proof);

}  // namespace resumable
