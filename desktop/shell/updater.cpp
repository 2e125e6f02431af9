/*
 * Updates an installed copy in one pass through run: the settings give the key and addresses, a
 * manifest names a release, and the downloaded archive goes to install only after its signature
 * and signed version have passed. The manifest merely saves needless downloads; the signed comment
 * decides what may be installed. Failures travel back as text in std::expected, and the first one
 * ends the work, except that an endpoint that cannot be reached or answers with an unexpected
 * status gives way to the next. A process-wide mutex and flag let close_installs wait for a
 * running install and shut out later ones.
 */
#include "desktop/shell/updater.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>
#include <sstream>

#include "core/codec.h"
#include "core/fsutil/fd.h"
#include "core/fsutil/read.h"
#include "core/http/client.h"
#include "core/jsonio.h"
#include "core/process/run.h"
#include "core/text.h"

namespace updater {
namespace {

namespace fs = std::filesystem;
using jsonio::Json;

// Upper bounds on the reply bodies run accepts, 1 MiB for a manifest and 256 MiB for an archive,
// since each reply is held in memory as a whole.
constexpr std::size_t kMaxManifest = 1u << 20;
constexpr std::size_t kMaxArchive = 256u << 20;

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// A failed setup of the key or context counts as a bad signature, so a caller sees true only after
// a completed check.
bool ed25519_verify(const PublicKey& key, std::string_view message, std::string_view signature) {
  if (signature.size() != 64) return false;
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.key.data(), key.key.size()));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  // The digest type stays null because Ed25519 does its own hashing; OpenSSL then accepts only the
  // one-shot EVP_DigestVerify over the whole message, not piecewise updates.
  if (!pkey || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

// Gives the 64 raw bytes, not hex, because verify passes them on as the signed message. None when
// OpenSSL cannot supply the digest.
std::optional<std::string> blake2b512(std::string_view data) {
  unsigned char out[64];
  unsigned int size = 0;
  if (EVP_Digest(data.data(), data.size(), out, &size, EVP_blake2b512(), nullptr) != 1 || size != 64)
    return std::nullopt;
  return std::string(reinterpret_cast<char*>(out), size);
}

// Semantic version parts: numbers, then pre-release identifiers.
struct Version {
  std::array<std::uint64_t, 3> core{};
  std::vector<std::string> pre;
};

// Splits a version for newer: "v1.2.3-rc.1+b5" gives core {1, 2, 3} and pre {"rc", "1"}. An empty
// pre-release identifier, as in "1.2.3-" or "1.2.3-a..b", makes the whole text no version.
std::optional<Version> parse_version(std::string_view text) {
  if (!text.empty() && (text.front() == 'v' || text.front() == 'V')) text.remove_prefix(1);
  // Build metadata has no say in the order. It must go before the search for a dash, since it may
  // contain dashes itself: "1.2.3+a-b" has no pre-release.
  if (auto plus = text.find('+'); plus != std::string_view::npos) text = text.substr(0, plus);
  Version v;
  std::string_view main = text;
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    main = text.substr(0, dash);
    std::string_view rest = text.substr(dash + 1);
    while (true) {
      auto dot = rest.find('.');
      std::string_view id = rest.substr(0, dot);
      if (id.empty()) return std::nullopt;
      v.pre.emplace_back(id);
      if (dot == std::string_view::npos) break;
      rest = rest.substr(dot + 1);
    }
  }
  for (int i = 0; i < 3; ++i) {
    auto dot = main.find('.');
    std::string_view part = main.substr(0, dot);
    // At most 18 digits always fit in 64 bits, so std::stoull below cannot throw for range, and
    // the digit test keeps out signs and blanks that it would accept.
    if (part.empty() || part.size() > 18 || !std::all_of(part.begin(), part.end(), ::isdigit)) return std::nullopt;
    v.core[i] = std::stoull(std::string(part));
    // Too few parts end here: "1.2" has no dot after its second part.
    if (i < 2 && dot == std::string_view::npos) return std::nullopt;
    main = dot == std::string_view::npos ? std::string_view() : main.substr(dot + 1);
  }
  if (!main.empty()) return std::nullopt;
  return v;
}

// Pre-release order: numeric identifiers by value and below alphanumeric ones; a shorter list
// first when it is a prefix of the longer.
int compare_pre(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  // A release ranks above its own pre-releases, so the empty list is the greater one: 1.0.0 comes
  // after 1.0.0-rc.1.
  if (a.empty() || b.empty()) return a.empty() == b.empty() ? 0 : (a.empty() ? 1 : -1);
  for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
    const bool na = std::all_of(a[i].begin(), a[i].end(), ::isdigit);
    const bool nb = std::all_of(b[i].begin(), b[i].end(), ::isdigit);
    if (na && nb) {
      // Numeric identifiers have no length limit, so they are compared without conversion: for
      // numbers written without leading zeros the longer is greater ("9" before "10"), and equal
      // lengths compare as text.
      if (a[i].size() != b[i].size()) return a[i].size() < b[i].size() ? -1 : 1;
      if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
    } else if (na != nb) {
      return na ? -1 : 1;
    } else if (a[i] != b[i]) {
      return a[i] < b[i] ? -1 : 1;
    }
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

// A missing member, one of another type and an empty text all give the same error; `what` is the
// wording the user reads, `key` the JSON name.
std::expected<std::string, std::string> text_member(const Json& object, const char* key, const char* what) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string() || it->get<std::string>().empty())
    return std::unexpected(std::string("the update manifest has no ") + what);
  return it->get<std::string>();
}

// The state install and close_installs share. `closed` is read and written only under the mutex,
// and nothing sets it back to false.
struct Installs {
  std::mutex mutex;
  bool closed = false;
};
// A function-local static is built on first use, and C++ makes that safe when two threads arrive
// together.
Installs& installs() {
  static Installs value;
  return value;
}

std::string system_text(int error) { return std::error_code(error, std::generic_category()).message(); }

// Removes a folder and what it holds, quietly.
struct Staging {
  // An empty path means there is nothing to remove. In install this destructor runs on every
  // return after the folder is made, so the archive, the unpacked files and the links to the old
  // programs go on success and failure alike.
  fs::path dir;
  ~Staging() {
    if (dir.empty()) return;
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

std::expected<void, std::string> write_file(const fs::path& path, std::string_view bytes, mode_t mode) {
  // O_EXCL makes an existing entry at the path an error, so the file written is one this call
  // created, and O_NOFOLLOW refuses a symbolic link there.
  fsutil::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
  if (!fd) return std::unexpected(path.string() + ": " + system_text(errno));
  if (auto w = fsutil::write_all(fd.get(), bytes); !w) return std::unexpected(path.string() + ": " + w.error().message());
  // The umask can take bits away from the mode given to open, so it is set again explicitly; fsync
  // reports write errors that would otherwise surface only later.
  if (::fchmod(fd.get(), mode) != 0 || ::fsync(fd.get()) != 0) return std::unexpected(path.string() + ": " + system_text(errno));
  return {};
}

}  // namespace

// Starts from the built-in entry and lays the installed file over it, member by member. Faults in
// the built-in text are passed over and show only as a missing key or address, while faults in the
// file are reported.
std::expected<Settings, std::string> settings(std::string_view built_in, const fs::path& prefix) {
  Settings out;
  auto base = jsonio::parse(built_in);
  if (base && base->is_object()) {
    if (auto e = base->find("endpoints"); e != base->end() && e->is_array())
      for (const auto& v : *e)
        if (v.is_string()) out.endpoints.push_back(v.get<std::string>());
    if (auto k = base->find("pubkey"); k != base->end() && k->is_string()) out.pubkey = k->get<std::string>();
  }
  const fs::path file = prefix / "share" / "tamberly" / "updater.json";
  auto text = fsutil::read_regular(file, 64u << 10);
  // Only a missing file falls back to the built-in settings; one that exists but cannot be read is
  // an error, so its key is not silently replaced by the built-in one.
  if (!text && text.error() != std::errc::no_such_file_or_directory)
    return std::unexpected("the update settings " + fsutil::describe(file, text.error()));
  if (text) {
    auto parsed = jsonio::parse(*text);
    if (!parsed || !parsed->is_object())
      return std::unexpected("the update settings " + file.string() + " are not a JSON object");
    if (auto k = parsed->find("pubkey"); k != parsed->end()) {
      if (!k->is_string()) return std::unexpected("the update settings " + file.string() + ": `pubkey` is not a text");
      // The file's key wins even when it is empty, which then ends in "no public key" below.
      out.pubkey = k->get<std::string>();
    }
    if (auto e = parsed->find("endpoints"); e != parsed->end()) {
      if (!e->is_array()) return std::unexpected("the update settings " + file.string() + ": `endpoints` is not a list");
      // The file's list replaces the built-in one instead of adding to it, so an empty list leaves
      // no address at all.
      out.endpoints.clear();
      for (const auto& v : *e) {
        if (!v.is_string()) return std::unexpected("the update settings " + file.string() + ": an endpoint is not a text");
        out.endpoints.push_back(v.get<std::string>());
      }
    }
  }
  if (out.pubkey.empty()) return std::unexpected(std::string("updates are not set up: no public key"));
  if (out.endpoints.empty()) return std::unexpected(std::string("updates are not set up: no update address"));
  return out;
}

// Fills in every occurrence of each placeholder: with the default target, "{{target}}/{{arch}}"
// becomes "linux/x86_64". The search resumes after the inserted value, so a value that contained
// its own placeholder could not loop for ever.
std::string address(std::string endpoint, const Target& target) {
  const std::pair<std::string_view, const std::string*> fields[] = {
      {"{{target}}", &target.os}, {"{{arch}}", &target.arch}, {"{{current_version}}", &target.version}};
  for (auto [placeholder, value] : fields)
    for (size_t at = endpoint.find(placeholder); at != std::string::npos;
         at = endpoint.find(placeholder, at + value->size()))
      endpoint.replace(at, placeholder.size(), *value);
  return endpoint;
}

std::expected<Release, std::string> parse_manifest(std::string_view json, const Target& target) {
  auto parsed = jsonio::parse(json);
  if (!parsed || !parsed->is_object()) return std::unexpected(std::string("the update manifest is not a JSON object"));
  const Json& m = *parsed;
  Release r;
  auto version = text_member(m, "version", "version");
  if (!version) return std::unexpected(version.error());
  r.version = *version;
  if (auto notes = m.find("notes"); notes != m.end() && notes->is_string()) r.notes = notes->get<std::string>();
  // A service's answer carries the address and signature at the top level. With "platforms"
  // present, they are read only from the entry for this system, such as "linux-x86_64", with no
  // fallback to the top.
  const Json* entry = &m;
  if (auto platforms = m.find("platforms"); platforms != m.end()) {
    const std::string key = target.os + "-" + target.arch;
    if (!platforms->is_object() || !platforms->contains(key))
      return std::unexpected("the update manifest has no release for " + key);
    entry = &(*platforms)[key];
    if (!entry->is_object()) return std::unexpected("the update manifest has no release for " + key);
  }
  auto url = text_member(*entry, "url", "download address");
  if (!url) return std::unexpected(url.error());
  auto signature = text_member(*entry, "signature", "signature");
  if (!signature) return std::unexpected(signature.error());
  if (!url->starts_with("https://")) return std::unexpected(std::string("the update's download address is not HTTPS"));
  r.url = *url;
  r.signature = *signature;
  return r;
}

// The core arrays compare from the left as numbers, so 0.10.0 is newer than 0.9.9; pre-release
// parts count only between equal cores. Equal versions give false, not none.
std::optional<bool> newer(std::string_view candidate, std::string_view current) {
  auto a = parse_version(candidate), b = parse_version(current);
  if (!a || !b) return std::nullopt;
  if (a->core != b->core) return a->core > b->core;
  return compare_pre(a->pre, b->pre) > 0;
}

std::expected<PublicKey, std::string> parse_public_key(std::string_view base64_file) {
  auto file = codec::base64_decode(base64_file);
  if (!file) return std::unexpected(std::string("the update key is not Base64"));
  auto l = text::lines(*file, text::LineEnd::crlf);
  if (l.size() < 2 || !l[0].starts_with("untrusted comment:"))
    return std::unexpected(std::string("the update key is not a Minisign public key"));
  auto raw = codec::base64_decode(l[1]);
  // The decoded line is 2 + 8 + 32 = 42 bytes: the algorithm "Ed", the key id and the Ed25519 key.
  // The copies below rely on this length.
  if (!raw || raw->size() != 42 || raw->substr(0, 2) != "Ed")
    return std::unexpected(std::string("the update key is not a Minisign Ed25519 public key"));
  PublicKey key;
  std::copy_n(raw->begin() + 2, 8, key.id.begin());
  std::copy_n(raw->begin() + 10, 32, key.key.begin());
  return key;
}

// Nothing from the signature file is returned until both signatures hold: the first covers the
// archive, the second ties the trusted comment to that first signature.
std::expected<std::string, std::string> verify(std::string_view data, std::string_view signature_file,
                                               const PublicKey& key) {
  auto l = text::lines(signature_file, text::LineEnd::crlf);
  const std::string_view trusted_prefix = "trusted comment: ";
  if (l.size() < 4 || !l[0].starts_with("untrusted comment:") || !l[2].starts_with(trusted_prefix))
    return std::unexpected(std::string("the update's signature is not a Minisign signature"));
  auto sig = codec::base64_decode(l[1]);
  auto global = codec::base64_decode(l[3]);
  // The signature line decodes to 2 + 8 + 64 = 74 bytes (algorithm, key id, signature), the global
  // one to a bare 64. The fixed offsets below need these sizes.
  if (!sig || sig->size() != 74 || !global || global->size() != 64)
    return std::unexpected(std::string("the update's signature is not a Minisign signature"));
  const std::string algorithm = sig->substr(0, 2);
  if (algorithm != "Ed" && algorithm != "ED")
    return std::unexpected(std::string("the update's signature uses an unknown algorithm"));
  // The key id is no proof of anything; comparing it first lets the error tell a different key
  // from a damaged archive.
  if (!std::equal(key.id.begin(), key.id.end(), sig->begin() + 2))
    return std::unexpected(std::string("the update is signed with another key"));
  const std::string signature = sig->substr(10, 64);
  std::string message;
  // With "ED" the signature covers the BLAKE2b-512 hash of the data, with "Ed" the data itself.
  // Mixing them up would make every valid signature of that kind fail.
  if (algorithm == "ED") {
    auto hash = blake2b512(data);
    if (!hash) return std::unexpected(std::string("the update's signature cannot be checked here"));
    message = *hash;
  } else {
    message = std::string(data);
  }
  if (!ed25519_verify(key, message, signature)) return std::unexpected(std::string("the update's signature is not valid"));
  const std::string comment(l[2].substr(trusted_prefix.size()));
  // The signed text is the 64 raw signature bytes followed by the comment without its prefix.
  // Because of this, a comment taken from another release's signature, with its version, does not
  // pass.
  if (!ed25519_verify(key, signature + comment, *global))
    return std::unexpected(std::string("the update's signature is not valid"));
  return comment;
}

// Walks the comment word by word, so "version:" counts only at the start of a word: "file:a
// version:0.3.0" gives "0.3.0", while "myversion:1" gives nothing.
std::optional<std::string> signed_version(std::string_view trusted_comment) {
  constexpr std::string_view field = "version:";
  std::optional<std::string> found;
  std::size_t at = 0;
  while (at < trusted_comment.size()) {
    // Without a further separator the search gives npos, which the minimum turns into the end of
    // the text. Two separators in a row yield an empty word, which matches nothing.
    const std::size_t end = std::min(trusted_comment.find_first_of(" \t", at), trusted_comment.size());
    const std::string_view word = trusted_comment.substr(at, end - at);
    if (word.starts_with(field)) {
      // Two version fields leave it open which one the signer meant.
      if (found) return std::nullopt;
      found = std::string(word.substr(field.size()));
    }
    at = end + 1;
  }
  // A bare "version:" counts as no version.
  if (found && found->empty()) return std::nullopt;
  return found;
}

// Install holds this mutex from start to end, so taking it here waits for a running install. It
// can therefore block for as long as the unpacking takes.
void close_installs() {
  std::lock_guard lock(installs().mutex);
  installs().closed = true;
}

// Works in three stages: unpack into a private folder, check and prepare every program, then
// rename them into place. Until the first rename the installed programs are untouched, so an
// earlier failure needs no undoing.
std::expected<void, std::string> install(std::string_view archive, const fs::path& bin) {
  std::lock_guard lock(installs().mutex);
  if (installs().closed) return std::unexpected(std::string("the program is ending"));
  // The staging folder lies inside `bin` so that both are on one filesystem; the hard links and
  // renames below cannot cross from one to another.
  std::string pattern = (bin / ".tamberly-update-XXXXXX").string();
  // mkdtemp replaces the X's in `pattern` itself and makes the folder with mode 0700, so the
  // staging path must be taken from `pattern` after the call.
  if (::mkdtemp(pattern.data()) == nullptr) return std::unexpected(bin.string() + ": " + system_text(errno));
  Staging staging{pattern};
  const fs::path file = staging.dir / "update.tar.gz";
  if (auto w = write_file(file, archive, 0600); !w) return std::unexpected(w.error());

  // Only the programs are taken from the archive, by their exact member names: nothing else in
  // it is ever written.
  auto listed = process::run(process::Command("tar", {"-tzf", file.string()}), {std::chrono::seconds(60)});
  // A tar that could not be run, was ended by a signal or returned an error code is treated alike.
  if (!listed || !listed->status.exited() || listed->status.code() != 0)
    return std::unexpected(std::string("the update archive cannot be read"));
  std::vector<std::string> members;
  for (auto name : kPrograms) {
    std::optional<std::string> found;
    for (const auto& line : text::lines(listed->out, text::LineEnd::crlf))
      for (const std::string& form : {std::string(name), "./" + std::string(name), "bin/" + std::string(name),
                                     "./bin/" + std::string(name)})
        if (line == form) found = line;
    if (!found) return std::unexpected("the update archive has no " + std::string(name));
    members.push_back(*found);
  }
  const fs::path out = staging.dir / "files";
  std::error_code ec;
  fs::create_directory(out, ec);
  if (ec) return std::unexpected(out.string() + ": " + ec.message());
  // --no-same-owner makes the files belong to the user running the update even when that is root,
  // where tar would otherwise restore the owners in the archive. After "--" no member name can be
  // taken for an option.
  process::Command extract("tar", {"-xzf", file.string(), "-C", out.string(), "--no-same-owner", "--"});
  for (const auto& m : members) extract.arg(m);
  auto extracted = process::run(std::move(extract), {std::chrono::seconds(120)});
  if (!extracted || !extracted->status.exited() || extracted->status.code() != 0)
    return std::unexpected(std::string("the update archive cannot be unpacked"));

  // Every new program in place beside the old ones, then swapped in; a failed swap puts back
  // what was swapped already.
  struct Swap {
    // `target` is the installed path, `fresh` the unpacked program and `old` a second link to the
    // program being replaced. `done` marks the swaps that a failure has to undo.
    fs::path target, fresh, old;
    bool had_old = false, done = false;
  };
  std::vector<Swap> swaps;
  for (size_t i = 0; i < kPrograms.size(); ++i) {
    const fs::path staged = out / members[i];
    // lstat does not follow links, so a symbolic link under a program's name is refused, as are
    // folders and empty files.
    struct stat st{};
    if (::lstat(staged.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0)
      return std::unexpected("the update archive's " + std::string(kPrograms[i]) + " is not a program file");
    if (::chmod(staged.c_str(), 0755) != 0) return std::unexpected(staged.string() + ": " + system_text(errno));
    Swap s{bin / kPrograms[i], staged, staging.dir / (std::string(kPrograms[i]) + ".old")};
    struct stat current{};
    s.had_old = ::lstat(s.target.c_str(), &current) == 0;
    // A hard link keeps the old file reachable after the rename takes its name, and unlike moving
    // it away it leaves the installed path filled throughout.
    if (s.had_old && ::link(s.target.c_str(), s.old.c_str()) != 0)
      return std::unexpected(s.target.string() + ": " + system_text(errno));
    swaps.push_back(std::move(s));
  }
  // Starts only once every program has been checked and linked, so the only failure left to undo
  // is that of a rename.
  for (auto& s : swaps) {
    // rename replaces the target in one step: whoever opens the path gets either the old or the
    // new program whole, and a running process keeps the old file it has open.
    if (::rename(s.fresh.c_str(), s.target.c_str()) != 0) {
      // The error text is taken before the undoing, whose own calls may change errno.
      const std::string failure = s.target.string() + ": " + system_text(errno);
      for (auto& back : swaps) {
        if (!back.done) continue;
        // A program that was installed before gets its old file back; one that this update added
        // is removed again.
        if (back.had_old)
          (void)::rename(back.old.c_str(), back.target.c_str());
        else
          (void)::unlink(back.target.c_str());
      }
      return std::unexpected(failure);
    }
    s.done = true;
  }
  // Syncing the folder makes the renames themselves last through a power cut. A failure here is
  // not reported, because the new programs are already in place.
  if (fsutil::Fd dir(::open(bin.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir) (void)::fsync(dir.get());
  return {};
}

std::expected<Outcome, std::string> run(const Settings& settings, const Target& target, const fs::path& bin,
                                        std::stop_token stop, const Progress& progress) {
  auto report = [&](std::string_view step, std::string_view version) {
    if (progress) progress(step, version);
  };
  // The key is read before any request, so a copy with an unusable key fails without touching the
  // network.
  auto key = parse_public_key(settings.pubkey);
  if (!key) return std::unexpected(key.error());
  report("checking", target.version);
  std::optional<Release> release;
  std::string last_error = "no update address";
  for (const auto& endpoint : settings.endpoints) {
    if (stop.stop_requested()) return std::unexpected(std::string("the update was stopped"));
    http::Request request;
    request.url = address(endpoint, target);
    request.max_body = kMaxManifest;
    auto reply = http::send(request);
    if (!reply) {
      last_error = reply.error();
      continue;
    }
    if (reply->status == 204) return Outcome{false, target.version};  // the service has nothing newer
    if (reply->status != 200) {
      last_error = "HTTP " + std::to_string(reply->status) + " from " + request.url;
      continue;
    }
    auto parsed = parse_manifest(reply->body, target);
    // A reply with status 200 settles the choice of endpoint: a malformed manifest, or one without
    // this system, ends the update instead of trying the next address.
    if (!parsed) return std::unexpected(parsed.error());
    release = std::move(*parsed);
    break;
  }
  if (!release) return std::unexpected("no update manifest could be read: " + last_error);
  auto is_newer = newer(release->version, target.version);
  if (!is_newer) return std::unexpected("the update manifest's version " + release->version + " is not a version");
  // Spares the download when the manifest offers nothing newer. It is only a shortcut, since the
  // signed version is checked again below.
  if (!*is_newer) return Outcome{false, target.version};

  if (stop.stop_requested()) return std::unexpected(std::string("the update was stopped"));
  report("downloading", release->version);
  http::Request download;
  download.url = release->url;
  download.max_body = kMaxArchive;
  download.timeout = std::chrono::seconds(600);
  auto archive = http::send(download);
  if (!archive) return std::unexpected("the download failed: " + archive.error());
  if (archive->status != 200) return std::unexpected("the download failed: HTTP " + std::to_string(archive->status));
  // The manifest carries the whole signature file in Base64, so this gives its text, whose
  // signature lines verify decodes once more.
  auto signature = codec::base64_decode(release->signature);
  if (!signature) return std::unexpected(std::string("the update's signature is not Base64"));
  // The archive must pass here before install hands it to tar; `trusted` then holds the comment
  // covered by the global signature.
  auto trusted = verify(archive->body, *signature, *key);
  if (!trusted) return std::unexpected(trusted.error());
  // The manifest is not signed: only the signed version may decide, or an older signed archive
  // served under a higher number would take the programs back to it.
  auto version = signed_version(*trusted);
  if (!version) return std::unexpected(std::string("the update's signature states no version"));
  auto signed_newer = newer(*version, target.version);
  if (!signed_newer) return std::unexpected("the update's signed version " + *version + " is not a version");
  // With 0.3.0 running, a manifest that says 0.4.0 over an archive signed as 0.2.0 gets this far
  // and is refused here.
  if (!*signed_newer)
    return std::unexpected("the update's signed version " + *version + " is not newer than the running version " +
                           target.version);

  // The last point at which a stop counts: install takes no stop token, so once begun it runs to
  // its end or its own failure.
  if (stop.stop_requested()) return std::unexpected(std::string("the update was stopped"));
  report("installing", *version);
  if (auto ok = install(archive->body, bin); !ok) return std::unexpected(ok.error());
  return Outcome{true, *version};
}

}  // namespace updater
