// The close guard: the desktop application closes only the workspaces, tabs and panes that it
// created itself, and only while they still hold what it created. A `Ledger` maps every id a
// GUI call created to a witness, the terminal id of the pane made by the same call; before a
// close it is tested against a fresh snapshot, so ids the multiplexer reused and panes that now
// run another terminal are refused. Each ledger lives in "created-<name>.json" in the data
// directory (pretty JSON, keys in byte order, mode 0600, replaced atomically).
//
// A ledger has no lock: its owner serialises every use.
#pragma once
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/jsonio_fwd.h"
#include "core/mulvo/error.h"
#include "core/mulvo/model.h"

namespace mulvo::guard {

class Ledger {
 public:
  // The ledger of "created-" + name + ".json" in the data directory. The name may come from
  // another machine (its id), so it is encoded as one file-name component: every byte other
  // than an ASCII letter, digit, "-", ".", "_" or "@" is written as "%XX". Never fails.
  static Ledger load(std::string_view name);
  // The ledger of that file; an unreadable or damaged file reads as an empty ledger.
  static Ledger at(std::filesystem::path path);

  // Writes the file (creating its folder). A failure is printed to standard error
  // ("quillmore: can't save <path>: <error>") and the entries stay in memory.
  void save() const;

  const std::filesystem::path& path() const { return path_; }
  const std::map<std::string, std::string>& entries() const { return entries_; }
  // The ids, ascending.
  std::vector<std::string> ids() const;
  // The witnesses: every terminal the GUI created.
  std::set<std::string> terms() const;

  // After a GUI call succeeded: records the ids it created with their witness and saves.
  // Only "workspace.create", "worktree.create", "tab.create", "pane.split", "worktree.open" (when
  // not already open) and "pane.move" (of a pane the ledger holds) record anything.
  void record(std::string_view method, const jsonio::Json& params, const jsonio::Json& result);

  // May the GUI close `target` now?
  bool allows(std::string_view target, const model::Snapshot& snapshot) const;

  // After a close succeeded. Writes only when the id was held.
  void forget(std::string_view id);

  // Drops entries that no longer hold, adopts panes running a GUI terminal, saves when
  // anything changed and returns the ids left.
  std::vector<std::string> prune(const model::Snapshot& snapshot);

 private:
  std::filesystem::path path_;
  std::map<std::string, std::string> entries_;
};

// Does the entry (id, witness) still hold among `panes`: a pane with that id still runs the
// witness, or a pane of that tab or workspace runs one of `witnesses`.
bool holds(const std::vector<model::Pane>& panes, std::string_view id, std::string_view witness,
           const std::set<std::string>& witnesses);

// Refuses "worktree.remove" with "force" or "trust_repository" set to anything but false.
Result<void> check_params(std::string_view method, const jsonio::Json& params);

// The file-name form of a ledger name (see `Ledger::load`).
std::string encode_name(std::string_view name);

}  // namespace mulvo::guard
