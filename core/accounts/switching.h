// Switching the live login of an agent to a saved alias.
//
// Codex and Cursor: the live login is saved back under the alias that owns it, the target's
// saved login is written as the live one by a guarded write that notices an agent rotating its
// tokens meanwhile, and the alias is marked active in accounts.json; when that bookkeeping fails
// the previous live login and active mark are put back. Claude: only the selected native profile
// changes. Every switch that changes something appends a "switch" line to the identity log.
#pragma once
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/accounts/error.h"
#include "core/accounts/store.h"
#include "core/jsonio_fwd.h"

namespace accounts::switching {

// The places a switch reads and writes. `io()` gives the real ones; tests swap single members
// to make one step fail.
struct Io {
  std::function<std::expected<jsonio::Json, Error>()> read_codex, read_cursor;
  // A writer gives back the login it replaced when it can tell, else nullopt: Codex's as the file
  // held it at the instant of the swap, Cursor's as its items held it just before the write.
  std::function<std::expected<std::optional<jsonio::Json>, Error>(const jsonio::Json&)> write_codex, write_cursor;
  std::function<std::expected<void, Error>(const store::Meta&)> save_store;
};
Io io();

// Makes `alias` the live login of `provider`; `by` names who asked (1 to 128 printable ASCII
// characters), `via` the channel ("cli", "app"). Returns whether the live login (or Claude's
// selected profile) changed. Takes accounts.lock itself; Codex's daemon restart runs after the
// lock is released, and its failure is the result although the switch is complete.
std::expected<bool, Error> switch_as(Agent provider, std::string_view alias, std::string_view by,
                                     std::string_view via, const Io& io = switching::io());

// The steps below run inside switch_as, under accounts.lock. `provider` is Codex or Cursor.

std::expected<void, Error> switch_codex(std::string_view alias, const Io& io);
std::expected<void, Error> switch_cursor(std::string_view alias, const Io& io);

// Writes `target` as the live login and gives back the login it replaced when the writer could
// tell; when a Codex write reports an error, finds out what the live login now is and puts
// `previous` back if the write took effect after all. Cursor's writer does that itself, item by
// item, and its error is passed on.
std::expected<std::optional<jsonio::Json>, Error> write_guarded(Agent provider, const jsonio::Json& target,
                                                                const jsonio::Json& previous, const Io& io);

// Puts `previous` back as the live login and the previous active alias back in accounts.json.
// Always an error, naming the outcome.
Error rollback(Agent provider, const jsonio::Json& target, const jsonio::Json& previous,
               const std::optional<std::string>& previous_active, store::Meta& record, const Io& io);

std::expected<void, Error> record_active(store::Meta& record, Agent provider, std::string_view alias, const Io& io);
std::expected<void, Error> restore_active(store::Meta& record, Agent provider,
                                          const std::optional<std::string>& previous, const Io& io);

}  // namespace accounts::switching
