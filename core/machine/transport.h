// How one machine's multiplexer is reached: on this Mac through the session's Unix socket and
// the discovered `mulvo` executable, or on another machine through `ssh` to a target. The session
// is an argument of every operation, never part of the transport; an absent session is the
// server's default session.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/machine/errors.h"
#include "core/mulvo/api.h"
#include "core/process/child.h"

namespace machine {

class Transport {
 public:
  struct Local {
    bool operator==(const Local&) const = default;
  };
  struct Ssh {
    std::string target;
    bool operator==(const Ssh&) const = default;
  };

  Transport(Local local) : way_(local) {}
  Transport(Ssh ssh) : way_(std::move(ssh)) {}

  static Transport local() { return Local{}; }
  static Transport ssh(std::string target) { return Ssh{std::move(target)}; }

  bool is_local() const { return std::holds_alternative<Local>(way_); }
  // The SSH target; empty for this Mac.
  std::string target() const;

  // An API client; nothing is contacted. For SSH the target and session are checked and every
  // request runs a fresh `ssh ... mulvo --session S remote-api-bridge` relay labelled
  // "ssh:<target>/<session>".
  mulvo::Result<mulvo::api::Client> client(std::optional<std::string_view> session) const;

  // The multiplexer's command line with `args`, unstarted.
  mulvo::Result<process::Command> command(std::optional<std::string_view> session,
                                          const std::vector<std::string>& args) const;

  // Runs `command` to its end and returns its standard output; a non-zero exit gives
  // "mulvo <first arg> failed: <last line of standard error, at most 160 characters>".
  mulvo::Result<std::string> output(std::optional<std::string_view> session,
                                    const std::vector<std::string>& args) const;

  bool operator==(const Transport&) const = default;

 private:
  std::variant<Local, Ssh> way_;
};

// The failure text of a multiplexer command that exited with a non-zero status.
std::string command_failure(std::string_view first_arg, std::string_view err_text);

}  // namespace machine
