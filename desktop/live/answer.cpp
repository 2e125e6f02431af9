/*
 * Sends one key to a pane whose agent is blocked on a prompt. A snapshot confirms the blocked
 * state, a read of the recent lines confirms the prompt, and only then does the key request go
 * out; each step returns early on failure, so the order is what keeps a stale answer from being
 * typed.
 */
#include "desktop/live/answer.h"

#include <algorithm>

#include "core/jsonio.h"
#include "desktop/live/mulvo.h"

namespace live::answer {

using jsonio::Json;

std::expected<void, app::Failure> pane_answer(const mulvo::api::Client& client, const std::string& pane_id, bool allow,
                                              const std::string& expect) {
  auto snapshot = client.snapshot();
  if (!snapshot) return std::unexpected(snapshot.error());
  bool waiting = std::any_of(snapshot->panes.begin(), snapshot->panes.end(), [&](const mulvo::model::Pane& p) {
    return p.pane_id == pane_id && p.agent && p.agent_status == mulvo::model::AgentStatus::Blocked;
  });
  if (!waiting) return app::fail("that agent is no longer waiting", fault::Kind::conflict);
  Json read_params = {{"pane_id", pane_id}, {"source", "recent"}, {"lines", 60}, {"format", "text"}, {"strip_ansi", true}};
  auto read = client.request("pane.read_passive", read_params);
  if (!read) return std::unexpected(api_failure(read.error()));
  // Stays null when the reply has no "read" object with a string "text", which counts as a changed
  // prompt. It points into read, so read must outlive it.
  const Json* text = nullptr;
  if (read->is_object())
    if (auto r = read->find("read"); r != read->end() && r->is_object())
      if (auto t = r->find("text"); t != r->end() && t->is_string()) text = &*t;
  if (text == nullptr || text->get_ref<const std::string&>().find(expect) == std::string::npos)
    return app::fail("the prompt changed", fault::Kind::conflict);
  Json keys = {{"pane_id", pane_id}, {"keys", Json::array({allow ? "enter" : "esc"})}};
  if (auto sent = client.request("pane.send_keys", keys); !sent) return std::unexpected(api_failure(sent.error()));
  return {};
}

}  // namespace live::answer
