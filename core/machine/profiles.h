// The multiplexer's machine catalogue: read through a process-wide cache of 30 s, checked for
// reachability (each machine's multiplexer pinged over SSH), and added to after its server has
// answered.
#pragma once
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/machine/catalogue.h"
#include "core/machine/errors.h"

namespace machine::profiles {

struct Status {
  Machine machine;
  bool online = false;
  std::string detail;  // "ssh · 42 ms" when online, else why not

  bool operator==(const Status&) const = default;
};

// The catalogue in the multiplexer's order, reused while younger than 30 s. A failed read is an
// error (never an empty list) and leaves a stale cache unused.
mulvo::Result<std::vector<Machine>> list();

// Empties the cache.
void forget_list();

// Pings the machine's multiplexer over SSH; never fails ("disabled", the protocol mismatch, or
// the error's text in `detail`).
Status status(Machine machine);

// `status` of every catalogue machine, checked in parallel, in catalogue order.
mulvo::Result<std::vector<Status>> list_with_status();

// "machine add <target> --label <label> [--remote-session <session>] --catalog-only", after
// checking the label (1-64 printable characters, not starting with '-'), the target and the
// session.
mulvo::Result<std::vector<std::string>> add_args(std::string_view label, std::string_view target,
                                                 std::optional<std::string_view> session);

// Adds the machine once its multiplexer answers (`reach::check`, whose sentence is the error, of
// kind unreachable); the cache is emptied afterwards.
mulvo::Result<void> add(std::string_view label, std::string_view target, std::optional<std::string_view> session);

// 1 to 64 characters, not white space only, not starting with '-', no control character.
bool validate_label(std::string_view label);

// ["machine", "remove", id] once the id passes the machine id rule, else "invalid machine id "
// and the id quoted.
mulvo::Result<std::vector<std::string>> remove_args(std::string_view id);

// ["machine", "rename", "--label", label, id]: the id is checked first, then the label ("label
// must be 1-64 printable characters, not starting with '-'").
mulvo::Result<std::vector<std::string>> rename_args(std::string_view id, std::string_view label);

// Runs this Mac's multiplexer with `args` and no session; "mulvo <args> failed: <first line of
// its error output, at most 160 characters>" when it fails. The cache is emptied either way.
mulvo::Result<void> run(const std::vector<std::string>& args);

// How long a catalogue read stays fresh.
inline constexpr std::chrono::seconds FRESH{30};

}  // namespace machine::profiles
