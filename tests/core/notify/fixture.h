// A private world for the notification tests: HOME, the data directory and this Mac's host key
// in a temporary folder, one paired phone bound to this Mac, and a push relay served over HTTPS
// on 127.0.0.1 with a certificate this test process alone trusts. The relay registers every
// phone, keeps what it received, and answers pushes and revocations with the statuses a test sets.
#pragma once
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "tests/fakes/https/server.h"
#include "core/jsonio.h"
#include "core/codec.h"
#include "core/notify/store.h"
#include "core/notify/store/delivery.h"
#include "core/notify/idle.h"
#include "core/platform/idle.h"
#include "tests/support/tempdir.h"

namespace notify_test {

namespace fs = std::filesystem;
using testing_support::ScopedEnv;
using testing_support::TempDir;

inline constexpr const char* PHONE = "SHA256:phone-fingerprint";
inline constexpr const char* KEY_ID = "0f4c7a3e-2b1d-4c9a-8e6f-5a4b3c2d1e0f";

inline std::string phone_key() { return std::string(32, '\x42'); }
inline std::string hex_token(std::size_t n, char c = 'a') { return std::string(n, c); }

// Opens an envelope the way the phone does; nothing when the tag does not verify.
inline std::optional<std::string> open_sealed(const std::string& key, const std::string& nonce, const std::string& aad,
                                              const std::string& sealed) {
  if (sealed.size() < 16) return std::nullopt;
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  auto u = [](const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); };
  std::string out(sealed.size() - 16, '\0');
  int len = 0;
  std::string tag = sealed.substr(sealed.size() - 16);
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, u(key), u(nonce)) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, u(aad), int(aad.size())) != 1 ||
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len, u(sealed),
                        int(out.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + len, &len) != 1)
    return std::nullopt;
  return out;
}

// What the relay was asked and how it answers.
struct Relay {
  std::mutex mu;
  int push_status = 200;
  std::string push_body;      // the body of the reply to a push
  bool push_trickle = false;  // the reply to a push never ends (fakes::Reply::trickle)
  int revoke_status = 204;
  int register_status = 201;
  std::optional<std::string> register_body;  // replaces the normal reply
  std::string secret = codec::base64url_encode(std::string(32, '\x07'));

  std::function<void()> on_push;      // runs before a push is answered (outside the lock)
  std::function<void()> on_register;  // runs before a registration is answered (outside the lock)

  fakes::Reply answer(const fakes::Seen& seen) {
    std::function<void()> hook;
    {
      std::lock_guard lock(mu);
      hook = seen.method == "POST" ? on_push : seen.method == "PUT" ? on_register : nullptr;
    }
    if (hook) hook();
    std::lock_guard lock(mu);
    if (seen.method == "PUT") {
      if (register_body) return {register_status, *register_body, {}};
      std::string id = seen.path.substr(seen.path.rfind('/') + 1);
      return {register_status, "{\"id\":\"" + id + "\",\"secret\":\"" + secret + "\"}", {}};
    }
    if (seen.method == "POST") {
      fakes::Reply reply{push_status, push_body, {}};
      reply.trickle = push_trickle;
      return reply;
    }
    if (seen.method == "DELETE") return {revoke_status, "", {}};
    return {405, "", {}};
  }
};

class World {
 public:
  World()
      : home_("HOME", (dir_ / "home").string()),
        data_("VOSSALINE_HOME", (dir_ / "data").string()),
        ssh_("VOSSALINE_SSH_DIR", (dir_ / "hostkeys").string()),
        session_("TAMBERLY_SESSION", std::nullopt),
        display_("DISPLAY", std::nullopt),
        server_([this](const fakes::Seen& seen) { return relay.answer(seen); }) {
    fs::create_directories(dir_ / "home");
    fs::create_directories(dir_ / "hostkeys");
    std::string cmd = "ssh-keygen -q -t ed25519 -N '' -C host -f '" + (dir_ / "hostkeys/ssh_host_ed25519_key").string() +
                      "' >/dev/null 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    pair_phone(PHONE, {"local"});
    EXPECT_TRUE(notify::store::configure({server_.url() + "/", std::nullopt}));
    platform::idle::set_probe([] { return std::optional<std::uint64_t>(1000); });
    notify::idle::forget_answers();
  }
  ~World() { platform::idle::set_probe(nullptr); }

  fs::path root() const { return dir_.path(); }
  fs::path data() const { return dir_ / "data"; }
  fs::path notify_dir() const { return dir_ / "data/notify"; }
  std::string url() const { return server_.url(); }
  std::vector<fakes::Seen> seen() const { return server_.requests(); }
  std::vector<fakes::Seen> seen(const std::string& method) const {
    std::vector<fakes::Seen> out;
    for (auto& s : server_.requests())
      if (s.method == method) out.push_back(s);
    return out;
  }

  // Writes devices.json with the phones given, each bound to the machine ids listed.
  void pair_phone(const std::string& fp, const std::vector<std::string>& machines, bool revoking = false) {
    jsonio::Json list = jsonio::Json::array();
    if (fs::exists(dir_ / "data/devices.json"))
      list = *jsonio::parse(testing_support::read_file(dir_ / "data/devices.json"));
    jsonio::Json device = {{"fp", fp}, {"name", "Phone"}, {"pubkey", ""}, {"machines", jsonio::Json::array()}};
    for (const auto& id : machines)
      device["machines"].push_back({{"id", id},
                                    {"label", id == "local" ? "This Mac" : id},
                                    {"target", id == "local" ? "" : "user@" + id},
                                    {"session", "default"},
                                    {"enabled", true},
                                    {"selected", false}});
    if (revoking) device["revoking"] = true;
    list.push_back(device);
    testing_support::write_file(dir_ / "data/devices.json", jsonio::compact(list));
  }
  void unpair_all() { testing_support::write_file(dir_ / "data/devices.json", "[]"); }

  notify::store::Register registration(const std::string& id, const std::string& fp = PHONE) const {
    notify::store::Register r;
    r.id = id;
    r.device_fp = fp;
    r.key_id = KEY_ID;
    r.key = codec::base64_encode(phone_key());
    r.alert_token = hex_token(64);
    r.revoke_hash = codec::base64url_encode(std::string(32, '\x01'));
    r.alerts = true;
    return r;
  }

  // Registers a phone through the relay and returns its grant.
  notify::store::Grant registered(const std::string& id, bool activity = false) {
    auto r = registration(id);
    if (activity) r.activity_token = hex_token(64, 'b');
    auto done = notify::store::register_phone(r);
    EXPECT_TRUE(done) << done.error();
    auto grant = notify::store::load_grant(notify::store::grant_path(id));
    if (!grant) throw std::runtime_error("no grant for " + id);
    return *grant;
  }

  Relay relay;

 private:
  TempDir dir_;
  ScopedEnv home_, data_, ssh_, session_, display_;
  fakes::HttpsServer server_;
};

// One push as the relay received it, opened with the phone's key.
struct Opened {
  jsonio::Json body;     // the request body
  jsonio::Json display;  // the decrypted payload
  std::string path;
};

inline Opened open_push(const fakes::Seen& seen) {
  Opened o;
  o.path = seen.path;
  o.body = *jsonio::parse(seen.body);
  const auto& env = o.body["envelope"];
  std::string aad = "vossaline-push-v1|" + env["kid"].get<std::string>() + "|" +
                    std::to_string(env["seq"].get<std::uint64_t>()) + "|" + std::to_string(env["sent"].get<std::int64_t>()) +
                    "|" + o.body["kind"].get<std::string>();
  auto plain = open_sealed(phone_key(), *codec::base64_decode(env["nonce"].get<std::string>()), aad,
                           *codec::base64_decode(env["ciphertext"].get<std::string>()));
  EXPECT_TRUE(plain.has_value()) << "the payload does not open with the phone's key";
  if (plain) o.display = *jsonio::parse(*plain);
  return o;
}

}  // namespace notify_test
