/*
 * Turns a session and arguments into an API client, an unstarted command or the output of a
 * finished one, choosing between the local and the ssh way in each call. `output` builds on
 * `command`, so both ways share its timeout and error text. A missing session is passed on as
 * absent locally but becomes the name "default" over ssh.
 */
#include "core/machine/transport.h"

#include <fmt/format.h>

#include "core/machine/child_io.h"
#include "core/machine/ssh.h"
#include "core/machine/utf8.h"
#include "core/mulvo/discovery.h"

namespace machine {

std::string Transport::target() const {
  if (const auto* s = std::get_if<Ssh>(&way_)) return s->target;
  return {};
}

mulvo::Result<mulvo::api::Client> Transport::client(std::optional<std::string_view> session) const {
  if (is_local()) return mulvo::api::Client::for_session(session);
  std::string target = std::get<Ssh>(way_).target;
  std::string effective(session.value_or("default"));
  // Built once and thrown away: this checks the target and the session and prepares the
  // connection-sharing folder without starting anything.
  if (auto probe = ssh::command(target, effective, {}); !probe) return std::unexpected(probe.error());
  // The lambda owns copies of both strings, so the client may outlive this transport. It builds a
  // new command per call, since each connection needs its own child.
  auto relay = std::make_shared<const mulvo::api::RelayFactory>(
      [target, effective]() -> mulvo::Result<process::Command> {
        return ssh::command(target, effective, {"remote-api-bridge"});
      });
  return mulvo::api::Client(fmt::format("ssh:{}/{}", target, effective), std::move(relay));
}

mulvo::Result<process::Command> Transport::command(std::optional<std::string_view> session,
                                                   const std::vector<std::string>& args) const {
  if (!is_local()) return ssh::command(std::get<Ssh>(way_).target, session.value_or("default"), args);
  auto exe = mulvo::discover();
  if (!exe) return std::unexpected(exe.error());
  process::Command c = mulvo::command(*exe, session);
  for (const auto& a : args) c.arg(a);
  // No input is offered, matching what `ssh::command` sets for the remote way.
  c.in = process::Stdio::null();
  return c;
}

std::string command_failure(std::string_view first_arg, std::string_view err_text) {
  return fmt::format("mulvo {} failed: {}", first_arg, utf8::first_chars(child_io::last_line(err_text), 160));
}

mulvo::Result<std::string> Transport::output(std::optional<std::string_view> session,
                                             const std::vector<std::string>& args) const {
  auto c = command(session, args);
  if (!c) return std::unexpected(c.error());
  // The ssh time limit applies to local runs too.
  auto ran = child_io::run(std::move(*c), std::nullopt, child_io::SSH_TIMEOUT);
  if (!ran) return std::unexpected(ran.error());
  if (ran->status.success()) return std::move(ran->out);
  // Only the first argument is named in the message; an empty list gives an empty name.
  return std::unexpected(err(command_failure(args.empty() ? "" : args.front(), ran->err)));
}

}  // namespace machine
