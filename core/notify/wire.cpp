/*
 * Builds the JSON of a push, shrinks it to a byte budget and encrypts bytes together with their
 * associated data. bound has to run before the json call whose text is sent, since it changes the
 * members in place and json itself checks no size. seal takes the associated data as given; the
 * receiver must rebuild the same bytes to open the result.
 */
#include "core/notify/wire.h"

#include <memory>

#include <openssl/evp.h>

#include "core/jsonio.h"

namespace notify::wire {

namespace {

// Removes the last character (a whole UTF-8 sequence).
void drop_last(std::string& s) {
  if (s.empty()) return;
  std::size_t i = s.size() - 1;
  while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  s.resize(i);
}

}  // namespace

std::string cut(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  // The byte at n is the first one left out; while it is a continuation byte, the cut would split
  // a character. With a one-byte letter before a two-byte one and limit 2, n goes from 2 to 1 and
  // only the first letter stays.
  std::size_t n = limit;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return std::string(text.substr(0, n));
}

std::string Display::json() const {
  jsonio::Json j = jsonio::Json::object();
  j["title"] = title;
  j["machine"] = machine;
  j["agent"] = agent;
  j["state"] = state;
  j["startedAt"] = started_at;
  j["updatedAt"] = updated_at;
  j["working"] = working;
  j["blocked"] = blocked;
  j["machines"] = machines;
  j["route"] = jsonio::Json::object();
  j["route"]["machine"] = route.machine;
  j["route"]["pane"] = route.pane;
  j["body"] = body;
  if (detail) j["detail"] = *detail;
  return jsonio::compact(j);
}

Result<void> Display::bound(std::size_t budget) {
  title = cut(title, 120);
  machine = cut(machine, 80);
  agent = cut(agent, 32);
  route.pane = cut(route.pane, 128);
  body = cut(body, 400);
  if (detail) detail = cut(*detail, 600);
  if (machines.size() > 8) machines.resize(8);
  for (auto& m : machines) m = cut(m, 80);
  // The size is measured on the serialised text, because escaping can make a character longer
  // there than in the member. Each pass removes one item and serialises again.
  while (json().size() > budget) {
    if (detail) {
      if (detail->empty())
        detail.reset();
      else
        drop_last(*detail);
    } else if (!body.empty()) {
      drop_last(body);
    } else if (!machines.empty()) {
      machines.pop_back();
    } else if (!title.empty()) {
      drop_last(title);
    } else if (!machine.empty()) {
      drop_last(machine);
    } else if (!agent.empty()) {
      drop_last(agent);
    } else {
      // The state, the route and the numbers are not shortened by this loop; when they alone
      // exceed the budget, nothing is left to remove.
      return bad("push display exceeds size limit");
    }
  }
  return {};
}

std::string associated_data(std::string_view kid, std::uint64_t seq, std::int64_t sent, std::string_view kind) {
  return std::string(PAYLOAD_LABEL) + "|" + std::string(kid) + "|" + std::to_string(seq) + "|" +
         std::to_string(sent) + "|" + std::string(kind);
}

Result<std::string> seal(std::string_view key, std::string_view nonce, std::string_view aad,
                         std::string_view plaintext) {
  if (key.size() != 32 || nonce.size() != 12) return bad("encryption failed");
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  auto bytes = [](std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); };
  // GCM ciphertext is as long as its plaintext, so 16 more bytes leave just enough room for the
  // tag.
  std::string out(plaintext.size() + 16, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  int len = 0, total = 0;
  // The order matters: the cipher is chosen first, then the nonce length, then key and nonce are
  // loaded. The update with a null output feeds the associated data, which must come before the
  // plaintext.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, bytes(key), bytes(nonce)) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, bytes(aad), int(aad.size())) != 1 ||
      EVP_EncryptUpdate(ctx.get(), o, &len, bytes(plaintext), int(plaintext.size())) != 1)
    return bad("encryption failed");
  total = len;
  // The tag can be read only after this final call, and is then written right behind the
  // ciphertext.
  if (EVP_EncryptFinal_ex(ctx.get(), o + total, &len) != 1) return bad("encryption failed");
  total += len;
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, o + total) != 1) return bad("encryption failed");
  out.resize(std::size_t(total) + 16);
  return out;
}

}  // namespace notify::wire
