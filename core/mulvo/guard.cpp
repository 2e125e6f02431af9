/*
 * Remembers which ids the application created and decides from that record whether a close may go
 * ahead. The map is loaded from a JSON file, grows through record after a successful call, shrinks
 * through forget, and is brought into line with a snapshot by prune; these three save it
 * themselves. Both allows and prune judge entries with holds, so their answer is only as fresh as
 * the snapshot the caller passes. The check on worktree removal uses the request's parameters and
 * never the ledger.
 */
#include "core/mulvo/guard.h"

#include <cstdio>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "core/fsutil/atomic.h"
#include "core/fsutil/dirs.h"
#include "core/fsutil/read.h"
#include "core/jsonio.h"
#include "core/paths.h"

namespace mulvo::guard {

using jsonio::Json;

namespace {

// The pointer leads into the given object and is valid only while that object lives unchanged.
// Anything but an object gives null.
const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Accepts null so that the result of member can be passed straight in. The type is tested first
// because get would throw on a value that is not a string.
std::optional<std::string> text_member(const Json* object, std::string_view key) {
  if (object == nullptr) return std::nullopt;
  const Json* value = member(*object, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// The map's own order puts the keys in byte order. A single entry p1 with witness x becomes "{",
// then an indented "p1": "x", then "}", each on its own line; left counts down so that the last
// entry gets no comma.
std::string serialise(const std::map<std::string, std::string>& entries) {
  if (entries.empty()) return "{}";
  std::string out = "{";
  size_t left = entries.size();
  for (const auto& [id, witness] : entries) {
    out += "\n  " + jsonio::string_literal(id) + ": " + jsonio::string_literal(witness);
    if (--left > 0) out += ",";
  }
  out += "\n}";
  return out;
}

}  // namespace

// "%" is itself encoded, so different names cannot end up as the same file: "a/b" becomes "a%2Fb",
// while a literal "a%2Fb" becomes "a%252Fb". The cast to unsigned keeps bytes from 0x80 up at two
// hex digits.
std::string encode_name(std::string_view name) {
  std::string out;
  for (char c : name) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '.' || c == '_' || c == '@';
    if (keep)
      out += c;
    else
      out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
  }
  return out;
}

Ledger Ledger::load(std::string_view name) {
  return at(paths::data_dir() / ("created-" + encode_name(name) + ".json"));
}

// The cap of the ledger file: one short entry per guarded pane.
constexpr std::size_t MAX_LEDGER = std::size_t{16} << 20;

Ledger Ledger::at(std::filesystem::path path) {
  Ledger ledger;
  ledger.path_ = std::move(path);
  auto bytes = fsutil::read_regular(ledger.path_, MAX_LEDGER);
  if (!bytes) return ledger;
  auto parsed = jsonio::parse(*bytes);
  if (!parsed || !parsed->is_object()) return ledger;
  // Filled apart from the ledger, so that one value that is not a string rejects the whole file
  // instead of leaving half its entries loaded.
  std::map<std::string, std::string> entries;
  for (auto it = parsed->begin(); it != parsed->end(); ++it) {
    if (!it.value().is_string()) return ledger;
    entries[it.key()] = it.value().get<std::string>();
  }
  ledger.entries_ = std::move(entries);
  return ledger;
}

void Ledger::save() const {
  std::error_code ec;
  if (path_.has_parent_path())
    if (auto made = fsutil::create_private_dirs(path_.parent_path()); !made) ec = made.error();
  // Without its folder the file cannot be written, so the first failure skips the write and is the
  // one reported.
  if (!ec) {
    auto written = fsutil::atomic_write(path_, serialise(entries_), 0600);
    if (!written) ec = written.error();
  }
  if (ec) {
    std::string line = fmt::format("quillmore: can't save {}: {}\n", path_.string(), ec.message());
    std::fputs(line.c_str(), stderr);
  }
}

std::vector<std::string> Ledger::ids() const {
  std::vector<std::string> out;
  for (const auto& [id, witness] : entries_) out.push_back(id);
  return out;
}

// One call can store the same witness under a workspace, a tab and a pane; the set keeps it once.
std::set<std::string> Ledger::terms() const {
  std::set<std::string> out;
  for (const auto& [id, witness] : entries_) out.insert(witness);
  return out;
}

// For "workspace.create" with workspace w1, tab t1 and root pane p1 running terminal x, the
// entries w1, t1 and p1 all get witness x. The parameters matter only for "pane.move".
void Ledger::record(std::string_view method, const Json& params, const Json& result) {
  std::optional<std::string> witness;
  std::vector<std::optional<std::string>> ids;
  if (method == "workspace.create" || method == "worktree.create" || method == "tab.create" ||
      method == "pane.split" || method == "worktree.open") {
    if (method == "worktree.open") {
      const Json* already = member(result, "already_open");
      // This call created nothing, so recording the worktree would let the application close
      // something it did not open.
      if (already != nullptr && already->is_boolean() && already->get<bool>()) return;
    }
    const Json* pane = member(result, "root_pane");
    if (pane == nullptr || !pane->is_object()) pane = member(result, "pane");
    witness = text_member(pane, "terminal_id");
    ids = {text_member(member(result, "workspace"), "workspace_id"),
           text_member(member(result, "tab"), "tab_id"), text_member(pane, "pane_id")};
  } else if (method == "pane.move") {
    auto moved = text_member(&params, "pane_id");
    // Moving a pane does not make it the application's own; only a pane already held may pass that
    // standing on to its new id and to a tab or workspace made by the move.
    if (!moved || !entries_.contains(*moved)) return;
    const Json* move = member(result, "move_result");
    const Json* pane = move ? member(*move, "pane") : nullptr;
    witness = text_member(pane, "terminal_id");
    ids = {text_member(pane, "pane_id"),
           text_member(move ? member(*move, "created_tab") : nullptr, "tab_id"),
           text_member(move ? member(*move, "created_workspace") : nullptr, "workspace_id")};
  } else {
    return;
  }
  // An entry without a witness could not be tested against a snapshot later, so nothing is
  // recorded.
  if (!witness) return;
  bool any = false;
  for (const auto& id : ids) {
    if (!id) continue;
    entries_[*id] = *witness;
    any = true;
  }
  if (any) save();
}

// A pane must run exactly its own witness, so a reused pane id fails. A tab or workspace needs
// just one pane running any known witness, so it still holds after its first pane was closed, as
// long as another created pane is in it.
bool holds(const std::vector<model::Pane>& panes, std::string_view id, std::string_view witness,
           const std::set<std::string>& witnesses) {
  for (const auto& pane : panes) {
    if (pane.pane_id == id && pane.terminal_id == witness) return true;
    if ((pane.tab_id == id || pane.workspace_id == id) && witnesses.contains(pane.terminal_id))
      return true;
  }
  return false;
}

// The second pass finds a pane that runs a recorded terminal under an id the ledger lacks. Tabs
// and workspaces get no such second chance: their id must be recorded.
bool Ledger::allows(std::string_view target, const model::Snapshot& snapshot) const {
  auto witnesses = terms();
  if (auto it = entries_.find(std::string(target));
      it != entries_.end() && holds(snapshot.panes, target, it->second, witnesses))
    return true;
  for (const auto& pane : snapshot.panes)
    if (pane.pane_id == target && witnesses.contains(pane.terminal_id)) return true;
  return false;
}

void Ledger::forget(std::string_view id) {
  if (entries_.erase(std::string(id)) > 0) save();
}

std::vector<std::string> Ledger::prune(const model::Snapshot& snapshot) {
  const auto before = entries_;
  // Taken before anything is erased, because adoption below needs the terminals of dropped
  // entries. With p1 recorded for x and a snapshot where p7 runs x, p1 goes and p7 is adopted.
  const auto witnesses = terms();
  std::erase_if(entries_, [&](const auto& entry) {
    return !holds(snapshot.panes, entry.first, entry.second, witnesses);
  });
  for (const auto& pane : snapshot.panes)
    if (witnesses.contains(pane.terminal_id)) entries_[pane.pane_id] = pane.terminal_id;
  // Comparing with the copy avoids a write when nothing changed in the end, even if an entry was
  // dropped and then adopted again.
  if (entries_ != before) save();
  return ids();
}

Result<void> check_params(std::string_view method, const Json& params) {
  if (method != "worktree.remove") return {};
  // Only an absent key or a plain false counts as not set; null, 0 or the string "false" is
  // treated as set and refused.
  auto set = [&](std::string_view key) {
    const Json* value = member(params, key);
    return value != nullptr && !(value->is_boolean() && !value->get<bool>());
  };
  if (set("force") || set("trust_repository"))
    return std::unexpected(Error::refused("worktree removal cannot force or bypass repository trust"));
  return {};
}

}  // namespace mulvo::guard
