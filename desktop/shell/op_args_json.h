// The arguments of one shell operation a page calls: members of the call's JSON object read by
// name, with the refusal worded as for the application's commands ("invalid args `rid` for
// command `size`: …"). A getter that cannot give its value throws `ArgError`; the operation
// dispatch catches it and answers with its text, so no other code sees it.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/jsonio.h"

namespace shell {

struct ArgError {
  std::string text;
};

class OpArgs {
 public:
  OpArgs(std::string_view operation, jsonio::Json value);

  bool has(const char* key) const;  // present and not null
  const jsonio::Json& json(const char* key) const;  // null when absent
  const jsonio::Json& value() const { return value_; }  // the whole argument object

  std::string text(const char* key) const;
  std::optional<std::string> maybe_text(const char* key) const;
  bool flag(const char* key) const;
  std::optional<bool> maybe_flag(const char* key) const;
  double number(const char* key) const;
  std::int64_t integer(const char* key, std::int64_t min, std::int64_t max) const;
  std::uint32_t u32(const char* key) const { return static_cast<std::uint32_t>(integer(key, 0, 0xffffffffLL)); }
  std::vector<std::string> texts(const char* key) const;
  // A per-call channel: {"channel": <id>}.
  std::uint32_t channel(const char* key) const;

  // Refuses the value of `key` with `reason`.
  [[noreturn]] void fail(const char* key, const std::string& reason) const;

 private:
  const jsonio::Json& required(const char* key) const;
  std::string operation_;
  jsonio::Json value_;
};

}  // namespace shell
