#include "jsonio.h"

#include <algorithm>
#include <set>
#include <vector>

namespace jsonio {

std::string pretty(const Json& value) {
  return value.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string compact(const Json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string string_literal(std::string_view text) { return compact(Json(std::string(text))); }

Json sorted_keys(const Json& value) {
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& element : value) out.push_back(sorted_keys(element));
    return out;
  }
  if (!value.is_object()) return value;
  std::vector<std::pair<std::string, const Json*>> members;
  for (auto it = value.begin(); it != value.end(); ++it) members.emplace_back(it.key(), &it.value());
  std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  Json out = Json::object();
  for (const auto& [key, member] : members) out[key] = sorted_keys(*member);
  return out;
}

namespace {

std::string parse_error_text(const nlohmann::json::exception& e) {
  // nlohmann prefixes its messages with "[json.exception.parse_error.101] "; the sentence after
  // that prefix is what a user can act on.
  std::string what = e.what();
  if (auto pos = what.find("] "); pos != std::string::npos) what.erase(0, pos + 2);
  return what;
}

}  // namespace

std::expected<Json, std::string> parse(std::string_view text) {
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(parse_error_text(e));
  }
}

std::expected<Json, std::string> parse_strict(std::string_view text,
                                              std::initializer_list<std::string_view> checked) {
  auto counts = [&](const std::string& key) {
    if (checked.size() == 0) return true;
    for (std::string_view k : checked)
      if (k == key) return true;
    return false;
  };
  // One set of seen keys per open object; a key event checks the innermost set.
  std::vector<std::set<std::string>> open;
  std::string duplicate;
  auto callback = [&](int, nlohmann::ordered_json::parse_event_t event, Json& parsed) {
    using E = nlohmann::ordered_json::parse_event_t;
    switch (event) {
      case E::object_start:
        open.emplace_back();
        break;
      case E::object_end:
        if (!open.empty()) open.pop_back();
        break;
      case E::key:
        if (!open.empty() && counts(parsed.get<std::string>()) &&
            !open.back().insert(parsed.get<std::string>()).second && duplicate.empty())
          duplicate = parsed.get<std::string>();
        break;
      default:
        break;
    }
    return true;
  };
  try {
    Json value = Json::parse(text.begin(), text.end(), callback);
    if (!duplicate.empty()) return std::unexpected("duplicate key " + string_literal(duplicate));
    return value;
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(parse_error_text(e));
  }
}

}  // namespace jsonio
