/*
 * Turns requests and replies into single JSON texts and back. `encode_request` and
 * `decode_response` serve the asking side, `decode_request` and `encode_response` the answering
 * one, so a change to one of a pair needs the same change in its partner. The small readers throw
 * `Bad` on a wrong member, and the decoders catch it and return an error value instead. Names of
 * providers and operations come from the tables in state.cpp, which keeps both directions in step.
 */
#include "core/secrets/wire.h"

#include <array>
#include <initializer_list>

#include "core/jsonio.h"

namespace secrets {

namespace {

using jsonio::Json;

// Carries no detail because each decoder answers with one fixed error whatever member was wrong.
struct Bad {};

// Read in both directions, by `decode_request` and `command_name`. A new command needs a row here,
// a larger array size and a case in both request switches.
constexpr std::array<std::pair<std::string_view, Command>, 8> kCommands{{
    {"request", Command::request},
    {"use", Command::use},
    {"status", Command::status},
    {"wait", Command::wait},
    {"cancel", Command::cancel},
    {"list", Command::list},
    {"info", Command::info},
    {"capabilities", Command::capabilities},
}};

std::string_view command_name(Command c) {
  for (auto [name, cmd] : kCommands)
    if (cmd == c) return name;
  // Reached only by a value that has no row in the table.
  return "capabilities";
}

// Null means the key is absent; a member holding JSON null gives a pointer to that null. The
// pointer reaches into `object` and must not outlive it.
const Json* member(const Json& object, std::string_view key) {
  auto it = object.find(std::string(key));
  return it == object.end() ? nullptr : &*it;
}

std::string text(const Json& object, std::string_view key) {
  const Json* v = member(object, key);
  // Missing, null and non-string members all fail, but an empty string passes: lengths and
  // characters are not judged here, `Broker::request` does that for labels.
  if (!v || !v->is_string()) throw Bad{};
  return v->get<std::string>();
}

std::optional<std::string> maybe_text(const Json& object, std::string_view key) {
  const Json* v = member(object, key);
  // Absent and null mean the same, no value; another type is still an error and not taken as none.
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_string()) throw Bad{};
  return v->get<std::string>();
}

std::uint64_t integer(const Json& object, std::string_view key, std::uint64_t max) {
  const Json* v = member(object, key);
  // A fraction or a number in quotes is refused, not converted.
  if (!v || !v->is_number_integer()) throw Bad{};
  // Large values are read as unsigned first, since one above the signed 64-bit maximum would not
  // survive the signed read below.
  if (v->is_number_unsigned()) {
    auto n = v->get<std::uint64_t>();
    if (n > max) throw Bad{};
    return n;
  }
  auto n = v->get<std::int64_t>();
  // The sign is tested before the cast, which would turn -1 into a huge positive number.
  if (n < 0 || static_cast<std::uint64_t>(n) > max) throw Bad{};
  return static_cast<std::uint64_t>(n);
}

// A plain word, or the one-member object form with null or {} as its value.
std::string word(const Json& object, std::string_view key) {
  const Json* v = member(object, key);
  if (!v) throw Bad{};
  if (v->is_string()) return v->get<std::string>();
  // So "github", {"github":null} and {"github":{}} all give "github", while {"github":1} or an
  // object with two members fails.
  if (v->is_object() && v->size() == 1) {
    const auto& inner = v->begin().value();
    if (inner.is_null() || (inner.is_object() && inner.empty())) return v->begin().key();
  }
  throw Bad{};
}

void only(const Json& object, std::initializer_list<std::string_view> allowed) {
  for (auto it = object.begin(); it != object.end(); ++it) {
    // "cmd" is accepted here so that the callers need not list it. Only surplus names are caught,
    // such as a misspelt "timout"; a missing member is found by the reader that wants it.
    bool known = it.key() == "cmd";
    for (auto a : allowed) known = known || it.key() == a;
    if (!known) throw Bad{};
  }
}

Json summary(const state::Secret& s) {
  Json j = Json::object();
  j["id"] = s.id;
  j["name"] = s.name;
  j["provider"] = std::string(service_name(s.provider));
  // Written as null when absent, so the key is there in each summary.
  j["project"] = s.project ? Json(*s.project) : Json(nullptr);
  return j;
}

Json record(const state::Secret& s) {
  // The version is added only here, for a single secret's details; the list in a reply uses the
  // bare summary, and `decode_response` reads each form accordingly.
  Json j = summary(s);
  j["version"] = s.version;
  return j;
}

Json info_value(const Info& info) {
  Json j = Json::object();
  j["secret"] = record(info.secret);
  Json ops = Json::array();
  for (auto o : info.allowed_operations) ops.push_back(std::string(operation_name(o)));
  j["allowed_operations"] = std::move(ops);
  return j;
}

}  // namespace

std::expected<Request, std::string> decode_request(std::string_view line) {
  const std::string invalid = "invalid_input";
  auto parsed = jsonio::parse_strict(line);
  if (!parsed || !parsed->is_object()) return std::unexpected(invalid);
  const Json& o = *parsed;
  try {
    Request r;
    std::string cmd = text(o, "cmd");
    bool found = false;
    for (auto [name, c] : kCommands)
      if (name == cmd) r.cmd = c, found = true;
    // Must come before the switch: without a match `r.cmd` still holds its initial value and would
    // be taken for a real command.
    if (!found) return std::unexpected(invalid);
    switch (r.cmd) {
      case Command::request: {
        only(o, {"name", "provider", "purpose", "project"});
        r.name = text(o, "name");
        auto p = service_from(word(o, "provider"));
        if (!p) return std::unexpected(invalid);
        r.provider = *p;
        r.purpose = text(o, "purpose");
        r.project = maybe_text(o, "project");
        break;
      }
      case Command::use: {
        only(o, {"secret_id", "operation", "project"});
        r.secret_id = text(o, "secret_id");
        auto op = operation_from(word(o, "operation"));
        if (!op) return std::unexpected(invalid);
        r.operation = *op;
        r.project = maybe_text(o, "project");
        break;
      }
      case Command::status:
      case Command::cancel:
        only(o, {"request_id"});
        r.request_id = text(o, "request_id");
        break;
      case Command::wait:
        only(o, {"request_id", "timeout"});
        r.request_id = text(o, "request_id");
        // The timeout is 0 to 255; 256 is refused, not cut down.
        r.timeout = integer(o, "timeout", 255);
        break;
      case Command::list:
        only(o, {"project", "limit", "offset"});
        r.project = maybe_text(o, "project");
        // Both numbers are required, while the project may be missing. A limit of 200 decodes as
        // it is; `Broker::list` cuts it to its own page of 50.
        r.limit = integer(o, "limit", 255);
        r.offset = integer(o, "offset", 65535);
        break;
      case Command::info:
        only(o, {"secret_id"});
        r.secret_id = text(o, "secret_id");
        break;
      case Command::capabilities: break;
    }
    return r;
  } catch (const Bad&) {
    return std::unexpected(invalid);
  } catch (const std::exception&) {
    // Whatever the JSON library throws while a member is read ends like a `Bad`.
    return std::unexpected(invalid);
  }
}

std::string encode_request(const Request& r) {
  Json j = Json::object();
  j["cmd"] = std::string(command_name(r.cmd));
  // Writes an explicit null for no project, which `maybe_text` reads back as none.
  auto project = [&] { j["project"] = r.project ? Json(*r.project) : Json(nullptr); };
  // Each case writes just the members that `decode_request` lets through `only` for that command;
  // one more name here would make the whole request "invalid_input".
  switch (r.cmd) {
    case Command::request:
      j["name"] = r.name;
      j["provider"] = std::string(service_name(r.provider));
      j["purpose"] = r.purpose;
      project();
      break;
    case Command::use:
      j["secret_id"] = r.secret_id;
      j["operation"] = std::string(operation_name(r.operation));
      project();
      break;
    case Command::status:
    case Command::cancel: j["request_id"] = r.request_id; break;
    case Command::wait:
      j["request_id"] = r.request_id;
      j["timeout"] = r.timeout;
      break;
    case Command::list:
      project();
      j["limit"] = r.limit;
      j["offset"] = r.offset;
      break;
    case Command::info: j["secret_id"] = r.secret_id; break;
    case Command::capabilities: break;
  }
  return jsonio::compact(j);
}

std::string encode_response(const Response& r) {
  Json j = Json::object();
  j["status"] = r.status;
  // Absent parts are left out, not written as null; `decode_response` takes both as absent.
  if (r.request_id) j["request_id"] = *r.request_id;
  if (r.result) {
    auto v = jsonio::parse(*r.result);
    // The stored result is JSON text and is embedded as a value, so {"a":1} arrives as an object
    // and not as a quoted string. Text that doesn't parse is sent as a plain string.
    j["result"] = v ? *v : Json(*r.result);
  }
  if (r.secrets) {
    // An empty list is still written, as [], which tells "no secrets" apart from a reply that has
    // no list.
    Json list = Json::array();
    for (const auto& s : *r.secrets) list.push_back(summary(s));
    j["secrets"] = std::move(list);
  }
  if (r.info) j["info"] = info_value(*r.info);
  if (r.next_offset) j["next_offset"] = *r.next_offset;
  return jsonio::compact(j);
}

// Unlike a request, a reply may hold members that are not known here; they are ignored. The error
// is a sentence, not a status word.
std::expected<Response, std::string> decode_response(std::string_view line) {
  auto parsed = jsonio::parse_strict(line);
  if (!parsed) return std::unexpected("the broker's reply is not JSON");
  const Json& o = *parsed;
  if (!o.is_object()) return std::unexpected("the broker's reply is not an object");
  try {
    Response r;
    auto status = o.find("status");
    if (status == o.end() || !status->is_string()) return std::unexpected("the broker's reply has no status");
    r.status = status->get<std::string>();
    if (auto v = o.find("request_id"); v != o.end() && !v->is_null()) r.request_id = v->get<std::string>();
    // Kept as compact JSON text, the form `Response` holds, so a string result keeps its quotes.
    if (auto v = o.find("result"); v != o.end() && !v->is_null()) r.result = jsonio::compact(*v);
    if (auto v = o.find("next_offset"); v != o.end() && !v->is_null()) {
      // The type is tested first so that a negative or fractional number is refused, not
      // converted.
      if (!v->is_number_unsigned()) throw Bad{};
      r.next_offset = v->get<std::uint64_t>();
    }
    auto to_secret = [](const Json& e, bool versioned) {
      state::Secret s;
      s.id = e.at("id").get<std::string>();
      s.name = e.at("name").get<std::string>();
      auto p = service_from(e.at("provider").get<std::string>());
      // One unknown provider fails the whole reply; the entry is not skipped.
      if (!p) throw Bad{};
      s.provider = *p;
      if (auto pr = e.find("project"); pr != e.end() && !pr->is_null()) s.project = pr->get<std::string>();
      // A summary has no version, so there the field keeps its default of 1.
      if (versioned) {
        const Json& ver = e.at("version");
        if (!ver.is_number_unsigned()) throw Bad{};
        s.version = ver.get<std::uint64_t>();
      }
      return s;
    };
    if (auto v = o.find("secrets"); v != o.end() && !v->is_null()) {
      if (!v->is_array()) throw Bad{};
      // Made before the loop, so that [] decodes to an empty list and not to none.
      r.secrets.emplace();
      for (const auto& e : *v) r.secrets->push_back(to_secret(e, false));
    }
    if (auto v = o.find("info"); v != o.end() && !v->is_null()) {
      Info info;
      info.secret = to_secret(v->at("secret"), true);
      for (const auto& op : v->at("allowed_operations")) {
        auto o2 = operation_from(op.get<std::string>());
        if (!o2) throw Bad{};
        info.allowed_operations.push_back(*o2);
      }
      r.info = std::move(info);
    }
    return r;
  } catch (...) {
    // The catch-all is needed because `Bad` is not a std::exception; missing keys met by `at` and
    // wrong types met by `get` end here too.
    return std::unexpected("the broker's reply has a malformed member");
  }
}

std::string pending_json(const state::Pending& p) {
  Json j = Json::object();
  j["id"] = p.id;
  j["kind"] = p.kind;
  j["name"] = p.name;
  j["provider"] = std::string(service_name(p.provider));
  j["purpose"] = p.purpose ? Json(*p.purpose) : Json(nullptr);
  j["project"] = p.project ? Json(*p.project) : Json(nullptr);
  j["caller_uid"] = p.caller_uid;
  j["caller_pid"] = p.caller_pid;
  // An empty array until `set_chain` has run for the request.
  j["caller_chain"] = p.caller_chain;
  j["expires_in"] = p.expires_in;
  return jsonio::compact(j);
}

// Uses the full record, so the version is included.
std::string secret_json(const state::Secret& secret) { return jsonio::compact(record(secret)); }
std::string info_json(const Info& info) { return jsonio::compact(info_value(info)); }

}  // namespace secrets
