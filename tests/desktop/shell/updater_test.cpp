/*
 * Drives the updater against an HTTPS server started inside the test and checks which programs end
 * up in a temporary install folder. `Signer` generates a key pair and produces the Minisign public
 * key and signature texts, and `archive` packs the new programs. The server hands out a manifest
 * pointing at that archive, and `updater::run` gets the manifest address, the public key and the
 * running version. `Install` then shows whether the folder holds the old programs, the new ones or
 * leftovers. The last tests skip the network and call the installing, parsing, version, signature
 * and settings functions directly.
 */
#include "desktop/shell/updater.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>

#include "core/codec.h"
#include "tests/fakes/https/server.h"
#include "core/jsonio.h"
#include "core/process/run.h"
#include "tests/support/tempdir.h"

namespace {

namespace fs = std::filesystem;
using jsonio::Json;

// An Ed25519 key pair made for the test, and Minisign files made with it.
struct Signer {
  // Owns the key through OpenSSL's own free function, which makes a `Signer` movable but not
  // copyable.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{nullptr, EVP_PKEY_free};
  std::string id;

  // `key_id` has to be eight bytes long: the id goes unpadded into both file formats, where its
  // place and length are fixed.
  explicit Signer(std::string key_id) : id(std::move(key_id)) {
    EVP_PKEY* made = nullptr;
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr),
                                                                    EVP_PKEY_CTX_free);
    // Key generation needs the context initialised first. The second call allocates the key into
    // `made`, which `key` then takes over.
    EVP_PKEY_keygen_init(ctx.get());
    EVP_PKEY_keygen(ctx.get(), &made);
    key.reset(made);
  }

  // Returns the 64 raw signature bytes. Both Minisign signatures, the one over the hash and the
  // global one, come from here.
  std::string sign(std::string_view message) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    unsigned char sig[64];
    // `n` works both ways: it goes in as the size of the buffer and comes back as the number of
    // bytes written.
    size_t n = sizeof sig;
    // The digest argument stays null because Ed25519 does its own hashing and OpenSSL rejects a
    // digest for it. For the same reason the message is signed in one call instead of being fed in
    // parts.
    EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get());
    EVP_DigestSign(ctx.get(), sig, &n, reinterpret_cast<const unsigned char*>(message.data()), message.size());
    return std::string(reinterpret_cast<char*>(sig), n);
  }

  // Base64 of the public-key file, as the settings hold it.
  std::string public_key() const {
    unsigned char pk[32];
    size_t n = sizeof pk;
    EVP_PKEY_get_raw_public_key(key.get(), pk, &n);
    // The key line encodes 42 bytes: 2 for the algorithm, 8 for the id and 32 for the key. The
    // whole two-line file is then encoded once more, so a reader of the setting has to decode
    // twice.
    const std::string raw = "Ed" + id + std::string(reinterpret_cast<char*>(pk), 32);
    return codec::base64_encode("untrusted comment: minisign public key\n" + codec::base64_encode(raw) + "\n");
  }

  // Base64 of the signature file of `data` (prehashed, as Minisign signs by default), whose
  // trusted comment states `version` (none: states no version).
  std::string signature(std::string_view data, std::optional<std::string> version = "0.3.0") const {
    // The signature covers the 64-byte BLAKE2b hash and not the data itself. The upper-case "ED"
    // below marks that, while "Ed" in the key file names the plain algorithm.
    unsigned char hash[64];
    unsigned int size = 0;
    EVP_Digest(data.data(), data.size(), hash, &size, EVP_blake2b512(), nullptr);
    const std::string sig = sign(std::string_view(reinterpret_cast<char*>(hash), size));
    // The version is a tab-separated field of the trusted comment, so the global signature covers
    // it. With `std::nullopt` the field is dropped along with its tab.
    const std::string trusted =
        "timestamp:1700000000\tfile:update.tar.gz" + (version ? "\tversion:" + *version : std::string());
    // Four lines: a free comment, the signature with its key id, the trusted comment, and the
    // global signature. The last one signs the raw signature bytes followed by the trusted text,
    // which ties the comment to this one archive.
    const std::string file = "untrusted comment: signature from minisign secret key\n" +
                             codec::base64_encode("ED" + id + sig) + "\ntrusted comment: " + trusted + "\n" +
                             codec::base64_encode(sign(sig + trusted)) + "\n";
    return codec::base64_encode(file);
  }
};

// A file that cannot be opened reads as an empty string, so a missing program shows up as an empty
// place in `programs()` and fails the comparison there.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The temporary stream closes at the end of the statement, so the text is on disk when the
// function returns. The parent folder must exist already.
void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// A gzip-compressed tar archive of the programs, each holding "<prefix> <name>".
std::string archive(const fs::path& dir, const std::string& prefix,
                    std::vector<std::string> names = {updater::kPrograms.begin(), updater::kPrograms.end()}) {
  // The source folder is named after the prefix and is not emptied first. A second call with the
  // same prefix therefore packs the earlier files too, so its names should include the earlier
  // ones.
  const fs::path src = dir / ("src-" + prefix);
  fs::create_directories(src / "bin");
  for (const auto& n : names) write(src / "bin" / n, prefix + " " + n);
  // `-C` makes tar enter the source folder first, so the entries are named `bin/<name>` without
  // the temporary path.
  process::Command tar("tar", {"-czf", (dir / (prefix + ".tar.gz")).string(), "-C", src.string(), "bin"});
  auto done = process::run(std::move(tar), {});
  // An EXPECT because gtest's ASSERT macros return without a value and so cannot be used in a
  // function that returns a string.
  EXPECT_TRUE(done && done->status.success());
  return read(dir / (prefix + ".tar.gz"));
}

// An install folder filled with the old programs. `dir` must stay declared before `bin`, since
// members are initialised in that order and `bin` is built from the path of `dir`.
struct Install {
  testing_support::TempDir dir;
  fs::path bin = dir.path() / "prefix" / "bin";
  Install() {
    fs::create_directories(bin);
    for (auto n : updater::kPrograms) write(bin / n, "old " + std::string(n));
  }
  // Joins the contents in the order of `kPrograms`, so one string comparison covers all the
  // programs and shows a half-done update, such as "new tamberly|old quillmore|...".
  std::string programs() const {
    std::string all;
    for (auto n : updater::kPrograms) all += (all.empty() ? "" : "|") + read(bin / n);
    return all;
  }
  // Nothing of an update is left behind in the folder.
  bool tidy() const {
    // A name starting with a dot counts as a leftover. The iterator leaves out "." and "..", so
    // they do not trip the check.
    for (const auto& e : fs::directory_iterator(bin))
      if (e.path().filename().string().starts_with(".")) return false;
    return true;
  }
};

// Takes the whole path from manifest to replaced programs, once per case, with 0.2.1 as the
// running version.
TEST(Updater, InstallsASignedNewerReleaseAndRefusesEverythingElse) {
  const Signer release("K3Y1D000"), stranger("0THERK3Y");
  testing_support::TempDir work;
  const std::string good = archive(work.path(), "new");
  struct Case {
    std::string name;
    std::string version;
    std::string signature;
    bool truncated;
    std::string outcome;  // "installed", "none", or the error
  };
  // Two versions are in play: the manifest's, in the second column, and the signed one, which is
  // 0.3.0 unless the signature call says otherwise. "older" and "same" end on the manifest's
  // version, before their valid 0.3.0 signature matters. The 9.0.0 case passes that first
  // comparison and is refused for its signed 0.2.0.
  const std::vector<Case> cases = {
      {"good", "0.3.0", release.signature(good), false, "installed"},
      {"bad signature", "0.3.0", release.signature(good + "x"), false, "the update's signature is not valid"},
      {"another key", "0.3.0", stranger.signature(good), false, "the update is signed with another key"},
      {"truncated", "0.3.0", release.signature(good), true, "the download failed"},
      {"older", "0.1.9", release.signature(good), false, "none"},
      {"same", "0.2.1", release.signature(good), false, "none"},
      // The signed version decides, not the manifest's.
      {"manifest lower than signed", "0.2.5", release.signature(good), false, "installed"},
      {"older signed archive as newer", "9.0.0", release.signature(good, "0.2.0"), false,
       "the update's signed version 0.2.0 is not newer than the running version 0.2.1"},
      {"same signed archive as newer", "0.3.0", release.signature(good, "0.2.1"), false,
       "the update's signed version 0.2.1 is not newer than the running version 0.2.1"},
      {"signed without a version", "0.3.0", release.signature(good, std::nullopt), false,
       "the update's signature states no version"},
      {"signed version not a version", "0.3.0", release.signature(good, "soon"), false,
       "the update's signed version soon is not a version"},
  };
  // A new folder and server for each case keep the program contents and the request count from
  // carrying over.
  for (const auto& c : cases) {
    Install install;
    // Captured by reference because the handler needs the server's address, which is known once
    // the server exists. It is filled in before the updater sends its first request.
    std::string url;
    fakes::HttpsServer server([&](const fakes::Seen& seen) {
      if (seen.path == "/latest.json") {
        Json platform{{"url", url + "/update.tar.gz"}, {"signature", c.signature}};
        return fakes::Reply(200, jsonio::compact(Json{{"version", c.version}, {"notes", "n"},
                                                      {"platforms", Json{{"linux-x86_64", platform}}}}));
      }
      // This test has to come before the plain reply for the same path, or the truncated case
      // would get the full archive.
      if (seen.path == "/update.tar.gz" && c.truncated) {
        fakes::Reply cut;
        // Half of the archive goes out and then the connection is reset, so the failure comes in
        // the middle of the transfer.
        cut.chunks = fakes::chunked(good.substr(0, good.size() / 2), {});
        cut.reset = true;
        return cut;
      }
      if (seen.path == "/update.tar.gz") return fakes::Reply(200, good);
      return fakes::Reply(404, "");
    });
    url = server.url();
    // The settings hold the key of `release` in every case, which is why a signature by `stranger`
    // is turned down although it is valid for its own key.
    updater::Settings settings{{url + "/latest.json"}, release.public_key()};
    std::vector<std::string> steps;
    auto outcome = updater::run(settings, {"linux", "x86_64", "0.2.1"}, install.bin, std::stop_token{},
                                [&](std::string_view step, std::string_view) { steps.emplace_back(step); });
    // Folds the three possible results into one string: the error text, "installed", or "none" for
    // a run that succeeded without finding anything newer.
    const std::string got = !outcome ? outcome.error() : outcome->installed ? "installed" : "none";
    // A prefix comparison, so an error may carry more detail after the expected words.
    EXPECT_TRUE(got.starts_with(c.outcome)) << c.name << ": " << got;
    if (c.outcome == "installed") {
      EXPECT_EQ(install.programs(), "new tamberly|new quillmore|new mulvo|new libmulvo_eternal_server.so") << c.name;
      // The reported version is the signed one: the case whose manifest says 0.2.5 also reports
      // 0.3.0.
      EXPECT_EQ(outcome->version, "0.3.0");
      EXPECT_EQ(steps, (std::vector<std::string>{"checking", "downloading", "installing"}));
      // `write` creates files without execute bits, so the 0755 found here has to come from the
      // installing step and not from the archive.
      struct stat st{};
      ASSERT_EQ(::stat((install.bin / "tamberly").c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0755u);
    } else {
      EXPECT_EQ(install.programs(), "old tamberly|old quillmore|old mulvo|old libmulvo_eternal_server.so") << c.name;
    }
    if (c.outcome == "none") {
      // The single request is the one for the manifest.
      EXPECT_EQ(server.requests().size(), 1u) << c.name << ": nothing downloaded";
    }
    EXPECT_TRUE(install.tidy()) << c.name;
  }
}

// The first endpoint answers 404 and the second 204, so the run has to move on after a failure and
// take "no content" as a successful answer with nothing to install.
TEST(Updater, EndpointsInOrderAndTheServicesAnswers) {
  const Signer release("K3Y1D000");
  Install install;
  int manifests = 0;
  fakes::HttpsServer server([&](const fakes::Seen& seen) {
    if (seen.path == "/missing/latest.json") return fakes::Reply(404, "");
    ++manifests;
    return fakes::Reply(204, "");  // the service: nothing newer for linux/x86_64/0.2.1
  });
  // The second address has placeholders, which the updater fills from the target before the
  // request; the path recorded by the server proves it.
  updater::Settings settings{{server.url() + "/missing/latest.json", server.url() + "/update/{{target}}/{{arch}}/{{current_version}}"},
                             release.public_key()};
  auto outcome = updater::run(settings, {"linux", "x86_64", "0.2.1"}, install.bin, std::stop_token{});
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_FALSE(outcome->installed);
  EXPECT_EQ(manifests, 1);
  EXPECT_EQ(server.requests().back().path, "/update/linux/x86_64/0.2.1");

  // No endpoint answers: the last failure is told.
  updater::Settings dead{{server.url() + "/missing/latest.json"}, release.public_key()};
  auto failed = updater::run(dead, {"linux", "x86_64", "0.2.1"}, install.bin, std::stop_token{});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("no update manifest could be read: HTTP 404")) << failed.error();
}

// The stop arrives at a fixed point, inside the handler for the manifest, so the test does not
// depend on timing.
TEST(Updater, AStopWhileCheckingDownloadsAndChangesNothing) {
  const Signer release("K3Y1D000");
  testing_support::TempDir work;
  const std::string good = archive(work.path(), "new");
  Install install;
  std::stop_source stop;
  std::string url;
  fakes::HttpsServer server([&](const fakes::Seen& seen) {
    // The archive is served if asked for, so an updater that ignored the stop would install it and
    // fail the checks below.
    if (seen.path != "/latest.json") return fakes::Reply(200, good);
    // The program begins its exit while the manifest is on its way.
    stop.request_stop();
    Json platform{{"url", url + "/update.tar.gz"}, {"signature", release.signature(good)}};
    return fakes::Reply(200, jsonio::compact(Json{{"version", "0.3.0"}, {"platforms", Json{{"linux-x86_64", platform}}}}));
  });
  url = server.url();
  updater::Settings settings{{url + "/latest.json"}, release.public_key()};
  auto outcome = updater::run(settings, {"linux", "x86_64", "0.2.1"}, install.bin, stop.get_token());
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "the update was stopped");
  // One request means the download was not begun, although the manifest offers a newer, correctly
  // signed release.
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(install.programs(), "old tamberly|old quillmore|old mulvo|old libmulvo_eternal_server.so");
  EXPECT_TRUE(install.tidy());
}

// Calls `updater::install` directly with archive bytes, so no manifest or signature plays a part.
TEST(Updater, AllProgramsOrNone) {
  testing_support::TempDir work;
  const std::string old_all = "old tamberly|old quillmore|old mulvo|old libmulvo_eternal_server.so";
  // A program the archive lacks: nothing changes. The session server module counts as one, or
  // a new quillmore would load the old module.
  for (const auto& [names, missing] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"tamberly", "quillmore"}, "mulvo"}, {{"tamberly", "quillmore", "mulvo"}, "libmulvo_eternal_server.so"}}) {
    Install install;
    auto r = updater::install(archive(work.path(), "partial", names), install.bin);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "the update archive has no " + missing);
    EXPECT_EQ(install.programs(), old_all);
    EXPECT_TRUE(install.tidy());
  }
  {
    // The last program cannot be replaced (a folder stands in its place): the others go back.
    Install install;
    // The last of `kPrograms` is the module, so the other three may have been replaced by the time
    // the failure comes. A file cannot be renamed over a folder, and the entry inside keeps a
    // plain remove from clearing the way.
    const fs::path last = install.bin / std::string(updater::kPrograms.back());
    fs::remove(last);
    fs::create_directories(last / "inside");
    auto r = updater::install(archive(work.path(), "full"), install.bin);
    ASSERT_FALSE(r);
    EXPECT_EQ(read(install.bin / "tamberly"), "old tamberly");
    EXPECT_EQ(read(install.bin / "quillmore"), "old quillmore");
    EXPECT_EQ(read(install.bin / "mulvo"), "old mulvo");
    EXPECT_TRUE(fs::is_directory(last / "inside"));
    EXPECT_TRUE(install.tidy());
  }
}

// Checks the pure parts one by one, mostly as tables of input and expected result.
TEST(Updater, ManifestsVersionsKeysAndSettings) {
  const updater::Target linux{"linux", "x86_64", "0.2.1"};
  EXPECT_EQ(updater::address("https://u/update/{{target}}/{{arch}}/{{current_version}}", linux),
            "https://u/update/linux/x86_64/0.2.1");
  struct Case {
    std::string manifest, error;
  };
  // An empty error stands for a manifest that parses. The first row has its address and signature
  // at the top level, without a `platforms` object; the second has that object, but with no entry
  // for this target.
  for (const auto& c : std::vector<Case>{
           {R"({"version":"1.0.0","url":"https://x/a.tar.gz","signature":"c2ln"})", ""},
           {R"({"version":"1.0.0","platforms":{"darwin-aarch64":{"url":"https://x","signature":"s"}}})",
            "the update manifest has no release for linux-x86_64"},
           {R"({"url":"https://x","signature":"s"})", "the update manifest has no version"},
           {R"({"version":"1.0.0","url":"http://x/a.tar.gz","signature":"s"})", "the update's download address is not HTTPS"},
           {R"({"version":"1.0.0","url":"https://x/a.tar.gz"})", "the update manifest has no signature"},
           {R"([1])", "the update manifest is not a JSON object"},
       }) {
    auto r = updater::parse_manifest(c.manifest, linux);
    EXPECT_EQ(r ? std::string() : r.error(), c.error) << c.manifest;
  }
  struct Order {
    std::string a, b;
    std::optional<bool> newer;
  };
  // Numeric parts compare as numbers: 10 is above 9 in "0.10.0", and beta.11 is above beta.2,
  // which a comparison of text would reverse. A pre-release ranks below its release, "rc" above
  // "beta", and a leading "v" is ignored.
  for (const auto& o : std::vector<Order>{{"0.3.0", "0.2.1", true},
                                          {"v0.2.2", "0.2.1", true},
                                          {"0.2.1", "0.2.1", false},
                                          {"0.2.1-beta.2", "0.2.1", false},
                                          {"0.2.1", "0.2.1-beta.2", true},
                                          {"0.2.1-beta.11", "0.2.1-beta.2", true},
                                          {"0.2.1-rc.1", "0.2.1-beta.2", true},
                                          {"0.10.0", "0.9.9", true},
                                          {"1.0", "0.2.1", std::nullopt},
                                          {"1.0.0.0", "0.2.1", std::nullopt}})
    EXPECT_EQ(updater::newer(o.a, o.b), o.newer) << o.a << " " << o.b;

  EXPECT_FALSE(updater::parse_public_key("not base64!"));
  // The outer encoding is fine here, but the key line decodes to 3 bytes instead of 42.
  EXPECT_FALSE(updater::parse_public_key(codec::base64_encode("untrusted comment: x\nAAAA\n")));
  const Signer signer("K3Y1D000");
  auto key = updater::parse_public_key(signer.public_key());
  ASSERT_TRUE(key) << key.error();
  EXPECT_EQ(std::string(key->id.begin(), key->id.end()), "K3Y1D000");
  // `verify` takes the signature file already decoded once, unlike the public key, which is passed
  // in its encoded form. On success it returns the trusted comment.
  auto trusted = updater::verify("data", *codec::base64_decode(signer.signature("data")), *key);
  ASSERT_TRUE(trusted) << trusted.error();
  EXPECT_EQ(*trusted, "timestamp:1700000000\tfile:update.tar.gz\tversion:0.3.0");
  struct Comment {
    std::string trusted;
    std::optional<std::string> version;
  };
  // The version counts when a field, set off by a tab or a space, begins with "version:". The same
  // word later in a field or as the end of "myversion:" does not count, and neither does an empty
  // value. Two version fields give no version at all instead of a choice between them.
  for (const auto& c : std::vector<Comment>{{"timestamp:1\tfile:update.tar.gz\tversion:0.3.0", "0.3.0"},
                                            {"version:1.0.0 file:update.tar.gz", "1.0.0"},
                                            {"timestamp:1\tfile:update.tar.gz", std::nullopt},
                                            {"file:version:9.9.9", std::nullopt},
                                            {"myversion:9.9.9", std::nullopt},
                                            {"version:", std::nullopt},
                                            {"version:1.0.0\tversion:9.9.9", std::nullopt}})
    EXPECT_EQ(updater::signed_version(c.trusted), c.version) << c.trusted;
  // A changed trusted comment breaks the global signature.
  std::string file = *codec::base64_decode(signer.signature("data"));
  // The replacement has the same length and turns 1700000000 into 2700000000. The signature over
  // the data still matches, so the global signature alone causes the refusal.
  file.replace(file.find("timestamp:1"), 11, "timestamp:2");
  EXPECT_EQ(updater::verify("data", file, *key).error(), "the update's signature is not valid");

  testing_support::TempDir prefix;
  const std::string built_in = R"({"endpoints":["https://a/latest.json","https://b/{{target}}"],"pubkey":""})";
  EXPECT_EQ(updater::settings(built_in, prefix.path()).error(), "updates are not set up: no public key");
  fs::create_directories(prefix.path() / "share" / "tamberly");
  // The file in the prefix overrides the built-in settings field by field: with a key alone, the
  // two built-in endpoints stay.
  write(prefix.path() / "share" / "tamberly" / "updater.json", R"({"pubkey":"S0VZ"})");
  auto s = updater::settings(built_in, prefix.path());
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->pubkey, "S0VZ");
  EXPECT_EQ(s->endpoints.size(), 2u);
  write(prefix.path() / "share" / "tamberly" / "updater.json", R"({"pubkey":"S0VZ","endpoints":["https://c/l.json"]})");
  // Endpoints given in the file replace the built-in list and are not added to it.
  EXPECT_EQ(updater::settings(built_in, prefix.path())->endpoints, std::vector<std::string>{"https://c/l.json"});
  // A file that cannot be parsed is an error; the built-in settings do not quietly take its place.
  write(prefix.path() / "share" / "tamberly" / "updater.json", "{");
  EXPECT_TRUE(updater::settings(built_in, prefix.path()).error().ends_with("are not a JSON object"));
}

}  // namespace
