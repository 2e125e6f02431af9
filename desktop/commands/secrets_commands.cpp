// The Secrets screen's argument structs and handlers (its table entries are in secrets.h). They
// sit apart from secrets.cpp, which the broker's thread tests build alone, without the dispatcher.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "desktop/commands/secrets.h"
#include "desktop/host/command_kit.h"
#include "core/secrets/registry.h"
#include "core/secrets/state.h"
#include "core/secrets/wire.h"

// ---- this area's commands: argument structs and handlers ----

namespace commands::secrets::calls {
namespace {

using command_kit::Ctx;
using command_kit::Reply;
using command_kit::on;
using command_kit::null_reply;
using command_kit::text_reply;

// All three are optional; absent ones are passed on as they are, and the defaults and caps are
// applied in secrets.cpp.
struct SecretsList {
  std::optional<std::string> project;
  std::optional<std::uint64_t> limit, offset;
};
// A failure of the secrets commands: one status word of the broker, which is also its code.
std::unexpected<app::Failure> status_word(const std::string& word) { return app::fail(word, word); }
// For failures that already carry a kind, which is kept; the overload for a string uses the word
// as both text and code.
std::unexpected<app::Failure> status_word(const fault::Error& word) { return std::unexpected(app::Failure(word)); }

// The page goes through the broker's own response encoding, and only its `secrets` member is
// returned. The screen thus gets the same form of a record as the wire does, without a second
// encoder to keep in step.
Reply secrets_list(Ctx& c, const SecretsList& a) {
  auto list = commands::secrets::secrets_list(c.window, c.handle.secrets, a.project, a.limit, a.offset);
  if (!list) return status_word(list.error());
  ::secrets::Response page = ::secrets::Response::code("ok");
  page.secrets = std::move(*list);
  return jsonio::compact(jsonio::parse(::secrets::encode_response(page))->at("secrets"));
}

// The emitter's word to every page that the secrets changed.
auto secrets_changed(Ctx& c) {
  // Holds the emitter by reference, so the callback must not outlive the handle. The handlers here
  // use it only during their own call.
  return [&emitter = c.handle.emitter] { emitter.emit("secrets-changed", "null", app::Target::all()); };
}

struct SecretsRequest {
  std::string name;
  ::secrets::Service provider;
  std::optional<std::string> project;
};
// The new id is a bare string and goes through text_reply, unlike the replies that are JSON
// already.
Reply secrets_request(Ctx& c, const SecretsRequest& a) {
  auto id =
      commands::secrets::secrets_request(c.window, c.handle.secrets, a.name, a.provider, a.project, secrets_changed(c));
  if (!id) return status_word(id.error());
  return text_reply(*id);
}

Reply secrets_pending(Ctx& c) {
  auto pending = commands::secrets::secrets_pending(c.window, c.handle.secrets);
  if (!pending) return status_word(pending.error());
  // Already a JSON array, so it is moved into the reply unchanged; text_reply would be for plain
  // text.
  return std::move(*pending);
}

struct SecretsDeny {
  std::string request_id;
};
// Success has no content to return: the reply is null, and the pages learn of the change through
// the event.
Reply secrets_deny(Ctx& c, const SecretsDeny& a) {
  auto done = commands::secrets::secrets_deny(c.window, c.handle.secrets, a.request_id, secrets_changed(c));
  if (!done) return status_word(done.error());
  return null_reply();
}

struct SecretsSubmit {
  std::string request_id;
  std::string value;
  std::vector<std::string> allowed_operations;
};
Reply secrets_submit(Ctx& c, const SecretsSubmit& a) {
  std::string value = a.value;
  auto done = commands::secrets::secrets_submit(c.window, c.handle.secrets, a.request_id, value, a.allowed_operations,
                                                secrets_changed(c));
  if (!done) return status_word(done.error());
  return null_reply();
}

// The list replaces the allowed operations as a whole, so it must name those to keep as well; an
// empty one leaves none.
struct SecretsPermissions {
  std::string secret_id;
  std::vector<std::string> allowed_operations;
};
Reply secrets_permissions(Ctx& c, const SecretsPermissions& a) {
  auto done = commands::secrets::secrets_permissions(c.window, c.handle.secrets, a.secret_id, a.allowed_operations,
                                                     secrets_changed(c));
  if (!done) return status_word(done.error());
  return null_reply();
}

// Shared by the two commands that need nothing but the id, deletion and details.
struct SecretId {
  std::string secret_id;
};
Reply secrets_delete(Ctx& c, const SecretId& a) {
  auto done = commands::secrets::secrets_delete(c.window, c.handle.secrets, a.secret_id, secrets_changed(c));
  if (!done) return status_word(done.error());
  return null_reply();
}

// The reply is the JSON text built by the command itself, passed on as it is.
Reply secrets_info(Ctx& c, const SecretId& a) {
  auto info = commands::secrets::secrets_info(c.window, c.handle.secrets, a.secret_id);
  if (!info) return status_word(info.error());
  return std::move(*info);
}

// Opens the way for requests and submissions, which are refused with ui_unavailable while the flag
// is false. The window and storage are tested first, so a refused call leaves the flag as it was.
Reply secrets_ui_ready(Ctx& c) {
  if (c.window != "main") return status_word("forbidden");
  if (auto code = ::secrets::available(c.handle.secrets)) return status_word(*code);
  c.handle.secrets.ui_ready.store(true);
  return null_reply();
}

// Reports the state by its outcome: "ready" as a normal reply, or a failure whose word tells why
// storage cannot be used. It changes nothing, so it can be asked repeatedly.
Reply secrets_backend_status(Ctx& c) {
  if (c.window != "main") return status_word("forbidden");
  if (auto code = ::secrets::available(c.handle.secrets)) return status_word(*code);
  return text_reply("ready");
}

// Each command's handler, in the order of the area's table entries.
constexpr command_table::Handler handlers[] = {
    on<"secrets_list", secrets_list>(),
    on<"secrets_request", secrets_request>(),
    on<"secrets_ui_ready", secrets_ui_ready>(),
    on<"secrets_backend_status", secrets_backend_status>(),
    on<"secrets_info", secrets_info>(),
    on<"secrets_submit", secrets_submit>(),
    on<"secrets_permissions", secrets_permissions>(),
    on<"secrets_delete", secrets_delete>(),
    on<"secrets_deny", secrets_deny>(),
    on<"secrets_pending", secrets_pending>(),
};
static_assert(command_table::pairs(handlers, Commands::table),
              "each table entry of this area needs exactly one handler here, at the same place");

}  // namespace
}  // namespace commands::secrets::calls

// Defined outside the unnamed namespace because the header declares it; the array it exposes has
// static storage and outlives each caller.
std::span<const command_table::Handler> commands::secrets::Commands::handlers() { return calls::handlers; }
