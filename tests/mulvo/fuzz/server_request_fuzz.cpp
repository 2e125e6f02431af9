// The decoder of the server's request lines and the writer of its replies. Decoding never throws;
// every line gets exactly one reply line, which reads back as a JSON object carrying the
// request's id; a decoded call's params are the shape its method reads.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "mulvo/request_json.h"

namespace {

using namespace mulvo::program::request;

// The switch has no default: a method that gets no case here falls out to the final return and
// counts as a mismatch, so a new method needs its case along with its params type.
bool shape_fits(const Call& call) {
  switch (call.method) {
    // Methods without params must hold None; any other alternative is a mismatch, even one whose
    // fields are all unset.
    case Method::ping:
    case Method::session_snapshot:
    case Method::pane_list:
    case Method::reload_agent_manifests:
      return std::holds_alternative<None>(call.params);
    case Method::workspace_create:
      return std::holds_alternative<WorkspaceCreate>(call.params);
    case Method::workspace_rename:
      return std::holds_alternative<WorkspaceRename>(call.params);
    case Method::workspace_focus:
    case Method::workspace_close:
      return std::holds_alternative<WorkspaceTarget>(call.params);
    case Method::tab_close:
      return std::holds_alternative<TabTarget>(call.params);
    case Method::pane_split:
    case Method::pane_close:
    case Method::pane_get:
    case Method::pane_focus:
    case Method::pane_process_info:
      return std::holds_alternative<PaneTarget>(call.params);
    case Method::pane_rename:
      return std::holds_alternative<PaneRename>(call.params);
    case Method::pane_send_keys:
      return std::holds_alternative<SendKeys>(call.params);
    case Method::pane_read_passive:
      return std::holds_alternative<ReadPassive>(call.params);
    case Method::pane_report_agent_status: return std::holds_alternative<AgentReport>(call.params);
    case Method::events_subscribe:
      return std::holds_alternative<Subscribe>(call.params);
    case Method::worktree_list:
      return std::holds_alternative<WorktreeList>(call.params);
    case Method::worktree_create:
      return std::holds_alternative<WorktreeCreate>(call.params);
    case Method::worktree_open:
      return std::holds_alternative<WorktreeOpen>(call.params);
    case Method::worktree_remove:
      return std::holds_alternative<WorktreeRemove>(call.params);
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  Request request = decode(line);
  // A refused line has no params to check, so the shape is tested only when decoding gave a call.
  if (request.call && !shape_fits(*request.call)) std::abort();
  // No method is run: an empty object serves as the result of a decoded call, so that both the
  // result and the error form of a reply get written. The type is spelled out because the two arms
  // need a common one.
  std::expected<jsonio::Json, Failure> outcome =
      request.call ? std::expected<jsonio::Json, Failure>(jsonio::Json::object())
                   : std::unexpected(request.call.error());
  std::string reply = mulvo::program::request::reply(request.id, outcome);
  // The first line feed must be the last byte: "{}\n" has size 3 and its line feed at 2. The empty
  // check comes first because size() - 1 would wrap to npos, which is also what find gives there.
  if (reply.empty() || reply.find('\n') != reply.size() - 1) std::abort();
  auto back = jsonio::parse(reply);
  // The order matters: the id is looked up only once the reply has parsed and is an object.
  // Refused lines are held to the same id check.
  if (!back || !back->is_object() || (*back)["id"] != request.id) std::abort();
  return 0;
}
