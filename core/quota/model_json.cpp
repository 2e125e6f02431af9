/*
 * Converts an account state to and from tagged JSON, and loads quota files as parsed JSON. One
 * table of kind names serves both directions, and the kind decides which single extra member is
 * written or required.
 */
#include "core/quota/model_json.h"

#include "core/fsutil/read.h"

namespace quota::output {

using jsonio::Json;

namespace {
// A new kind needs an entry here: without one the writer leaves out "kind" and the reader rejects
// its name.
constexpr std::pair<State::Kind, const char*> KINDS[] = {
    {State::Kind::Ok, "ok"},           {State::Kind::Stale, "stale"},
    {State::Kind::Loading, "loading"}, {State::Kind::NeverFetched, "never_fetched"},
    {State::Kind::Error, "error"},     {State::Kind::NotSetUp, "not_set_up"},
};
}  // namespace

Json json_write(const State& v) {
  Json j = Json::object();
  for (const auto& [kind, name] : KINDS)
    if (kind == v.kind) j["kind"] = name;
  if (v.kind == State::Kind::Stale) j["age_secs"] = v.age_secs;
  if (v.kind == State::Kind::Error) j["reason"] = v.text;
  if (v.kind == State::Kind::NotSetUp) j["hint"] = v.text;
  return j;
}

jsonio::record::Status read_json(const Json& j, State& v, const jsonio::record::Where&) {
  using jsonio::record::Codec;
  using jsonio::record::Messages;
  if (!j.is_object()) return std::unexpected("invalid type: expected an account state");
  // The one member the kind carries, read by key like every quota record.
  auto text_member = [&](const char* key, auto& out) -> jsonio::record::Status {
    const Json* member = jsonio::record::find_member(j, key);
    if (member == nullptr) return jsonio::record::missing_field(key);
    return Codec<std::remove_reference_t<decltype(out)>>::read(*member, out, {Messages::by_key, key});
  };
  std::string kind;
  if (auto r = text_member("kind", kind); !r) return r;
  // Clears values left from an earlier state, but only once "kind" has been read; an unknown kind
  // therefore leaves a default state behind.
  v = State{};
  bool known = false;
  for (const auto& [k, name] : KINDS) {
    if (kind == name) {
      v.kind = k;
      known = true;
    }
  }
  if (!known) return std::unexpected("unknown state kind " + jsonio::string_literal(kind));
  if (v.kind == State::Kind::Stale) return text_member("age_secs", v.age_secs);
  if (v.kind == State::Kind::Error) return text_member("reason", v.text);
  if (v.kind == State::Kind::NotSetUp) return text_member("hint", v.text);
  // The other kinds carry no extra member, so {"kind": "ok"} is complete.
  return {};
}

}  // namespace quota::output

namespace quota::cache {

using jsonio::Json;

std::optional<Json> read_json_value(const std::filesystem::path& path) {
  // The size limit is 64 MiB: 64 × 2^20 = 67,108,864 bytes.
  auto text = fsutil::read_regular(path, std::size_t{64} << 20);
  if (!text) return std::nullopt;
  auto parsed = jsonio::parse_strict(*text);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

}  // namespace quota::cache
