#include "machine/host_pin.h"

#include <cctype>
#include <chrono>
#include <map>
#include <mutex>
#include <vector>

#include <openssl/sha.h>

#include "machine/devices_fleet.h"
#include "machine/identity.h"

namespace machine {

namespace {

using Clock = std::chrono::steady_clock;

// Pins by (machine id, SSH target); each is fresh for 600 s. Failures are not stored.
std::mutex PINS_MU;
std::map<std::pair<std::string, std::string>, std::pair<Clock::time_point, std::string>> PINS;

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard Base64 with the padding the length needs and no stray bits in the last group.
std::optional<std::vector<unsigned char>> decode_base64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::vector<unsigned char> out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    int pad = 0;
    if (last && text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
    unsigned v = 0;
    for (int k = 0; k < 4; ++k) {
      if (k >= 4 - pad) {
        v <<= 6;
        continue;
      }
      int d = base64_value(text[i + k]);
      if (d < 0) return std::nullopt;
      v = (v << 6) | static_cast<unsigned>(d);
    }
    if ((pad == 1 && (v & 0xFF) != 0) || (pad == 2 && (v & 0xFFFF) != 0)) return std::nullopt;
    out.push_back(static_cast<unsigned char>(v >> 16));
    if (pad < 2) out.push_back(static_cast<unsigned char>(v >> 8));
    if (pad < 1) out.push_back(static_cast<unsigned char>(v));
  }
  return out;
}

std::string encode_base64_unpadded(const unsigned char* data, std::size_t n) {
  static constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    unsigned v = (unsigned(data[i]) << 16) | (unsigned(data[i + 1]) << 8) | data[i + 2];
    for (int s = 18; s >= 0; s -= 6) out += ALPHABET[(v >> s) & 0x3F];
  }
  if (n - i == 1) {
    unsigned v = unsigned(data[i]) << 16;
    out += ALPHABET[(v >> 18) & 0x3F];
    out += ALPHABET[(v >> 12) & 0x3F];
  } else if (n - i == 2) {
    unsigned v = (unsigned(data[i]) << 16) | (unsigned(data[i + 1]) << 8);
    out += ALPHABET[(v >> 18) & 0x3F];
    out += ALPHABET[(v >> 12) & 0x3F];
    out += ALPHABET[(v >> 6) & 0x3F];
  }
  return out;
}

}  // namespace

std::optional<std::string> pin_of_key(std::string_view key_text) {
  std::vector<std::string_view> f;
  std::size_t i = 0;
  while (i < key_text.size() && f.size() < 2) {
    while (i < key_text.size() && std::isspace(static_cast<unsigned char>(key_text[i]))) ++i;
    std::size_t start = i;
    while (i < key_text.size() && !std::isspace(static_cast<unsigned char>(key_text[i]))) ++i;
    if (i > start) f.push_back(key_text.substr(start, i - start));
  }
  if (f.size() < 2) return std::nullopt;
  auto blob = decode_base64(f[1]);
  if (!blob) return std::nullopt;
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(blob->data(), blob->size(), digest);
  return "SHA256:" + encode_base64_unpadded(digest, sizeof digest);
}

std::optional<std::string> host_pin(const Machine& machine) {
  if (machine.id == LOCAL_ID) return id();
  auto key = std::make_pair(machine.id, machine.target);
  {
    std::lock_guard g(PINS_MU);
    auto it = PINS.find(key);
    if (it != PINS.end() && Clock::now() - it->second.first < std::chrono::seconds(600)) return it->second.second;
  }
  auto entries = devices::fleet({machine});
  if (!entries || entries->empty() || !entries->front().hostkey) return std::nullopt;
  auto pin = pin_of_key(*entries->front().hostkey);
  if (!pin) return std::nullopt;
  std::lock_guard g(PINS_MU);
  PINS.insert_or_assign(key, std::make_pair(Clock::now(), *pin));
  return pin;
}

}  // namespace machine
