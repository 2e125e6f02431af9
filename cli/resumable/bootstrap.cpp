/*
 * Carries out the phone's handshake and starts its helper. `challenge` stores a nonce in the
 * device's private folder; `bootstrap` consumes it, checks the signature and the device's
 * approval, and then either returns the descriptor of a helper that still answers or prepares a
 * new one. For a new helper it clears away the stale process, writes the certificate, key and
 * pending descriptor, spawns `resumable serve` and polls until the descriptor is live. Both steps
 * take the same per-device lock, so they cannot interleave on these files.
 */
#include "cli/resumable/bootstrap.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <ctime>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "core/fsutil/fd.h"
#include "core/jsonio.h"
#include "core/machine/devices.h"
#include "core/machine/devices_adopt.h"
#include "core/process/child.h"
#include "cli/resumable/transport.h"
#include "core/codec.h"

namespace resumable {

namespace fs = std::filesystem;

namespace {

using fsutil::errno_text;

std::uint64_t now_seconds() { return static_cast<std::uint64_t>(std::time(nullptr)); }

std::expected<std::string, std::string> read_file(const fs::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno_text(errno));
  fsutil::Fd owner(fd);
  auto t = fsutil::read_to_end(fd, 1 << 20);
  if (!t) return std::unexpected(t.error().message());
  return *t;
}

}  // namespace

std::expected<Proof, std::string> read_proof(std::string_view text) {
  if (text.size() > 1024) return std::unexpected("proof too large");
  auto j = jsonio::parse_strict(text);
  // Two members in all, together with both names being found below, means that an extra key is
  // refused.
  if (!j || !j->is_object() || j->size() != 2) return std::unexpected("invalid proof JSON");
  auto n = j->find("nonce"), s = j->find("signature");
  if (n == j->end() || s == j->end() || !n->is_string() || !s->is_string()) return std::unexpected("invalid proof JSON");
  return Proof{n->get<std::string>(), s->get<std::string>()};
}

std::expected<std::string, std::string> challenge(const std::string& fp) {
  if (!active(fp)) return std::unexpected("device is not approved on this host");
  auto dir = private_dir(fp);
  if (!dir) return std::unexpected(dir.error());
  // Waits while a bootstrap or another challenge for this device is running, so that
  // challenge.json is not replaced under it.
  auto held = lock(*dir / "bootstrap.lock");
  if (!held) return std::unexpected(held.error());
  auto nonce = random_hex();
  if (!nonce) return std::unexpected(nonce.error());
  // Stored with the nonce, so that bootstrap can tell when the device's authorization has changed
  // since the challenge was issued.
  auto generation = machine::devices::transport_generation(fp);
  if (!generation) return std::unexpected(generation.error().message());
  Challenge c{*nonce, now_seconds(), *generation};
  // There is one file per device: a second challenge replaces the first, whose nonce is then
  // refused.
  if (auto w = write_private(*dir / "challenge.json", to_json(c)); !w) return std::unexpected(w.error());
  jsonio::Json out = jsonio::Json::object();
  out["nonce"] = *nonce;
  return jsonio::compact(out);
}

// Works from the key line to the signature: splits the line on whitespace, checks the decoded
// blob, compares its fingerprint with `fp`, and only then verifies. The fields after the second,
// such as a key comment, are ignored.
std::expected<void, std::string> verify_signature(const std::string& pubkey_line, const std::string& fp,
                                                  const Proof& proof) {
  std::vector<std::string> fields;
  std::size_t i = 0;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (i < pubkey_line.size()) {
    while (i < pubkey_line.size() && space(pubkey_line[i])) ++i;
    std::size_t start = i;
    while (i < pubkey_line.size() && !space(pubkey_line[i])) ++i;
    if (i > start) fields.push_back(pubkey_line.substr(start, i - start));
  }
  if (fields.size() < 2) return std::unexpected("invalid device public key");
  auto blob = codec::base64_decode(fields[1]);
  // The length is given because the text contains zero bytes. It is a four-byte length (11), the
  // 11 letters of the key type and another four-byte length (32), 19 bytes in all; with the
  // 32-byte key the blob must be 51.
  static const std::string HEAD = std::string("\0\0\0\x0bssh-ed25519\0\0\0\x20", 19);
  if (!blob || blob->size() != 51 || blob->compare(0, 19, HEAD) != 0) return std::unexpected("invalid device public key");
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(blob->data()), blob->size(), d);
  // Ties the key to the device: a valid key stored under another fingerprint is refused here.
  if ("SHA256:" + codec::base64_encode(std::string_view(reinterpret_cast<char*>(d), sizeof d), false) != fp)
    return std::unexpected("device fingerprint mismatch");
  auto sig = codec::base64_decode(proof.signature);
  if (!sig) return std::unexpected("invalid signature");
  // The phone must sign exactly these bytes, with no newline at the end. Including the fingerprint
  // and the nonce keeps a signature from serving another device or another challenge.
  std::string message = "quillmore-resumable-v1\n" + fp + "\n" + proof.nonce;
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                              reinterpret_cast<const unsigned char*>(blob->data() + 19), 32);
  if (!key) return std::unexpected("invalid device public key");
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Ed25519 does its own hashing, so OpenSSL wants no digest here and the whole message in a
  // single call.
  bool ok = EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
            EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig->data()), sig->size(),
                             reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  if (!ok) return std::unexpected("invalid signature");
  return {};
}

// Builds the certificate in memory, signs it with its own new key and returns both as PEM text,
// certificate first. A failure after the key exists falls through to the shared cleanup before the
// error is returned.
std::expected<std::pair<std::string, std::string>, std::string> make_certificate() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (!key) return std::unexpected("cannot generate the certificate key");
  X509* cert = X509_new();
  std::string cert_pem, key_pem;
  bool ok = cert != nullptr;
  if (ok) {
    // X.509 counts versions from zero, so 2 means version 3, which is needed for extensions.
    X509_set_version(cert, 2);
    unsigned char serial[16];
    RAND_bytes(serial, sizeof serial);
    // With the top bit cleared, the serial fits in 16 bytes as a positive DER integer; otherwise a
    // leading zero byte could be needed.
    serial[0] &= 0x7F;
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
    BN_free(bn);
    // Starting an hour in the past tolerates a phone whose clock runs a little behind. The end
    // lies ten years of 365 days ahead.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 60L * 60 * 24 * 365 * 10);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("quillmore-transport"),
                               -1, -1, 0);
    // Issuer and subject are the same name, as a self-signed certificate requires.
    X509_set_issuer_name(cert, name);
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
    // TLS clients match the server name against this extension rather than the common name.
    X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, "DNS:quillmore-transport");
    // Adding stores a copy, so the extension is freed here in either case.
    ok = san && X509_add_ext(cert, san, -1) == 1;
    X509_EXTENSION_free(san);
    ok = ok && X509_sign(cert, key, EVP_sha256()) > 0;
  }
  if (ok) {
    BIO* b = BIO_new(BIO_s_mem());
    ok = PEM_write_bio_X509(b, cert) == 1;
    char* p;
    long n = BIO_get_mem_data(b, &p);
    // The bytes belong to the BIO, so they are copied out before it is freed.
    cert_pem.assign(p, static_cast<std::size_t>(n));
    BIO_free(b);
    b = BIO_new(BIO_s_mem());
    ok = ok && PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    n = BIO_get_mem_data(b, &p);
    key_pem.assign(p, static_cast<std::size_t>(n));
    BIO_free(b);
  }
  X509_free(cert);
  EVP_PKEY_free(key);
  if (!ok) return std::unexpected("cannot create the certificate");
  return std::make_pair(cert_pem, key_pem);
}

namespace {

// The first paired device that passes the device test.
std::expected<machine::devices::Device, std::string> approved_device(const std::string& fp) {
  auto list = machine::devices::devices();
  if (!list) return std::unexpected(list.error().message());
  for (const auto& d : *list) {
    // A matching fingerprint is not enough: the device must be active and have its "local" machine
    // enabled. This is the test of `active` in state.cpp, but here the device itself is returned,
    // because its public key is needed.
    if (d.fp != fp || !machine::devices::adopt::active(d)) continue;
    for (const auto& m : d.machines)
      if (m.id == "local" && m.enabled) return d;
  }
  return std::unexpected("device is not approved on this host");
}

// Whether the process named by the pid file is this device's helper: a quillmore process
// running "resumable serve --dir <dir>".
bool is_helper(pid_t pid, const fs::path& dir) {
  // Linux separates the arguments in this file with zero bytes, and a process that has ended has
  // no such file, so it counts as not ours.
  auto cmdline = read_file(fs::path("/proc") / std::to_string(pid) / "cmdline");
  if (!cmdline) return false;
  std::vector<std::string> argv;
  std::size_t start = 0;
  for (std::size_t i = 0; i < cmdline->size(); ++i)
    if ((*cmdline)[i] == '\0') {
      argv.push_back(cmdline->substr(start, i - start));
      start = i + 1;
    }
  // Compares from the end, so the path of the executable does not matter: for "quillmore resumable
  // serve --dir /d" the last four of five arguments must match.
  return argv.size() >= 5 && argv[argv.size() - 4] == "resumable" && argv[argv.size() - 3] == "serve" &&
         argv[argv.size() - 2] == "--dir" && fs::path(argv.back()) == dir;
}

// Asks a stale helper to stop and makes sure serve.lock is free before a new one starts.
std::expected<void, std::string> clear_way(const fs::path& dir) {
  int fd = ::open((dir / "serve.lock").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(errno_text(errno));
  fsutil::Fd owner(fd);
  // Getting the lock at once means that no helper holds it. It is released again when `owner`
  // closes the descriptor on return, which leaves it free for the new helper.
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return {};
  auto pid_text = read_file(dir / "pid");
  std::optional<long> pid;
  if (pid_text) {
    std::string t = *pid_text;
    while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.pop_back();
    while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front()))) t.erase(0, 1);
    char* end = nullptr;
    errno = 0;
    long v = t.empty() ? 0 : std::strtol(t.c_str(), &end, 10);
    // Values of 1 and below are refused: kill treats 0 and negative numbers as process groups, and
    // 1 is the init process.
    if (!t.empty() && errno == 0 && end && *end == '\0' && v > 1) pid = v;
  }
  // The pid file may be stale and name an unrelated process: signal only our helper.
  if (pid && is_helper(static_cast<pid_t>(*pid), dir)) {
    ::kill(static_cast<pid_t>(*pid), SIGTERM);
    // Gives the helper up to a second, 20 tries 50 ms apart, to exit and drop its lock.
    for (int i = 0; i < 20; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return {};
    }
  }
  // Also reached without a signal, when the pid file was missing, unreadable or named some other
  // process. A lock that is still held then ends the bootstrap rather than risk two helpers.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK)
    return std::unexpected("existing helper is not responding");
  return {};
}

}  // namespace

std::expected<Descriptor, std::string> bootstrap(const std::string& fp, const std::optional<bind::Address>& bind_to,
                                                 const Proof& proof) {
  if (!active(fp)) return std::unexpected("device is not approved on this host");
  auto dir = private_dir(fp);
  if (!dir) return std::unexpected(dir.error());
  // Held until this function returns, including the wait for the new helper, so a second bootstrap
  // finds the finished helper instead of starting its own.
  auto held = lock(*dir / "bootstrap.lock");
  if (!held) return std::unexpected(held.error());
  auto text = read_file(*dir / "challenge.json");
  if (!text) return std::unexpected("missing challenge");
  auto c = read_challenge(*text);
  if (!c) return std::unexpected("invalid challenge");
  // Removed before it is checked, so that a challenge serves one attempt: after a wrong nonce or
  // signature the phone has to ask for a new one.
  if (::unlink((*dir / "challenge.json").c_str()) != 0) return std::unexpected(errno_text(errno));
  std::uint64_t now = now_seconds();
  // A challenge issued at 1000 is accepted from 1000 to 1060 inclusive. A clock that has been set
  // back to 999 refuses it too.
  if (!(c->issued_at <= now && now <= c->issued_at + 60 && proof.nonce == c->nonce))
    return std::unexpected("invalid or expired challenge");
  if (!authorized(fp, c->generation)) return std::unexpected("device authorization changed");
  auto device = approved_device(fp);
  if (!device) return std::unexpected(device.error());
  if (auto v = verify_signature(device->pubkey, fp, proof); !v) return std::unexpected(v.error());
  // Asked again after the signature check, in case the approval was withdrawn in the meantime.
  if (!active(fp)) return std::unexpected("device is not approved on this host");
  auto generation = machine::devices::transport_generation(fp);
  if (!generation) return std::unexpected(generation.error().message());
  auto address = bind::bind_address(bind_to);
  if (!address) return std::unexpected(address.error());
  std::string host = address->text();
  // Reuse comes before any file is written: new certificate files or a new token would not fit the
  // helper that is still running.
  if (auto live = read_live_descriptor(*dir, fp, host)) return *live;

  if (auto cleared = clear_way(*dir); !cleared) return std::unexpected(cleared.error());
  auto cert = make_certificate();
  if (!cert) return std::unexpected(cert.error());
  auto token = random_hex();
  if (!token) return std::unexpected(token.error());
  auto epoch = random_hex();
  if (!epoch) return std::unexpected(epoch.error());
  Descriptor d;
  d.host = host;
  d.ca_pem = cert->first;
  d.token = *token;
  d.device_fp = fp;
  d.epoch = *epoch;
  if (auto w = write_private(*dir / "cert.pem", cert->first); !w) return std::unexpected(w.error());
  if (auto w = write_private(*dir / "key.pem", cert->second); !w) return std::unexpected(w.error());
  // The certificate, key and pending descriptor are all in place before the spawn, so the helper
  // can find them as soon as it starts.
  if (auto w = write_private(*dir / "pending.json", to_json(Pending{d, *generation})); !w)
    return std::unexpected(w.error());

  std::error_code ec;
  // Starts the same executable that is running now, whatever the search path says.
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(ec.message());
  // Truncated at each start, so the log covers the latest helper alone.
  int log = ::open((*dir / "serve.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (log < 0) return std::unexpected(errno_text(errno));
  fsutil::Fd log_owner(log);
  process::Command cmd(self.string(), {"resumable", "serve", "--dir", dir->string()});
  // Detached from this process's standard input and output; otherwise the helper could hold the
  // SSH session's channel open.
  cmd.in = process::Stdio::null();
  cmd.out = process::Stdio::null();
  cmd.err = process::Stdio::from_fd(log);
  // Signals sent to the group of this command, such as an interrupt from the terminal, do not
  // reach the helper.
  cmd.new_process_group = true;
  auto child = process::Child::spawn(cmd);
  if (!child) return std::unexpected(child.error().message());
  child->release();  // the helper outlives this process and is never waited for

  // A steady clock, so that a change of the system time neither shortens nor stretches the eight
  // seconds.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(8);
  for (;;) {
    // Checked before the deadline, so a helper that became ready during the last sleep is still
    // accepted.
    if (auto live = read_live_descriptor(*dir, fp, host)) return *live;
    if (std::chrono::steady_clock::now() >= deadline) return std::unexpected("resumable helper did not become ready");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace resumable
