/*
 * Carries out the words of a machine command line on the catalogue file. command checks the words
 * first, so bad input fails before edit is reached; each change is then passed to edit as a
 * callback that runs between load and save while the lock file is held. Listing goes straight to
 * load, without the lock. Errors travel up as text and end in fail, which prints them and gives
 * exit status 1.
 */
#include "mulvo/catalogue.h"

#include <sys/stat.h>

#include <algorithm>
#include <iostream>

#include "core/fsutil/atomic.h"
#include "core/fsutil/dirs.h"
#include "core/fsutil/lock.h"
#include "core/fsutil/read.h"
#include "core/jsonio.h"
#include "core/machine/catalogue_json.h"
#include "core/machine/profiles.h"
#include "core/machine/ssh.h"
#include "core/mulvo/discovery.h"
#include "mulvo/protocol.h"

namespace mulvo::program::catalogue {

namespace fs = std::filesystem;
using machine::Machine;

namespace {

constexpr size_t MAX_FILE = 4 << 20;

// Writes the whole list anew, with mode 0600 so that other users cannot read it. The lock must be
// held, as it is in edit, or another command's change may be overwritten.
std::expected<void, std::string> save(const std::vector<Machine>& machines) {
  auto written = fsutil::atomic_write(file(), jsonio::pretty(machine::to_json(machines)) + "\n", 0600);
  if (!written) return std::unexpected("write " + file().string() + ": " + written.error().message());
  return {};
}

int fail(const std::string& reason) {
  std::cerr << "mulvo: " << reason << "\n";
  return 1;
}

// Takes the catalogue's lock, loads it, lets `change` edit it and saves the result.
template <class Change>
int edit(Change change) {
  // The lock file lies in this folder, so the folder has to exist first.
  if (auto made = fsutil::create_private_dirs(file().parent_path()); !made)
    return fail("create " + file().parent_path().string() + ": " + made.error().message());
  // Taken before load and kept until after save: two commands at once would otherwise both read
  // the old list, and the later save would drop the other's change.
  auto lock = fsutil::FileLock::lock(fs::path(file()).replace_extension(".lock"));
  if (!lock) return fail("machine catalogue is locked: " + lock.error().message());
  auto machines = load();
  if (!machines) return fail(machines.error());
  // A refused change returns ahead of save, so the file stays as it was whatever the callback did
  // to the list in memory.
  if (auto changed = change(*machines); !changed) return fail(changed.error());
  if (auto saved = save(*machines); !saved) return fail(saved.error());
  return 0;
}

// Points into `machines` itself, so that a caller can edit in place; the pointer goes stale once
// the vector grows or loses an element. Null when no id matches.
Machine* find(std::vector<Machine>& machines, const std::string& id) {
  auto it = std::find_if(machines.begin(), machines.end(), [&](const Machine& m) { return m.id == id; });
  return it == machines.end() ? nullptr : &*it;
}

std::string no_machine(const std::string& id) { return "no machine " + jsonio::string_literal(id) + " in the catalogue"; }

}  // namespace

fs::path file() { return config_for() / "mulvo" / "machines.json"; }

std::expected<std::vector<Machine>, std::string> load() {
  auto text = fsutil::read_regular(file(), MAX_FILE);
  if (!text && text.error() == std::errc::no_such_file_or_directory) return std::vector<Machine>{};
  if (!text) return std::unexpected(fsutil::describe(file(), text.error()));
  auto machines = machine::parse_catalogue(*text);
  if (!machines) return std::unexpected(file().string() + ": " + machines.error().message());
  return std::move(*machines);
}

std::string new_id(const std::string& target, const std::vector<Machine>& taken) {
  std::string host = target.starts_with("ssh://") ? target.substr(6) : target;
  if (auto at = host.rfind('@'); at != std::string::npos) host = host.substr(at + 1);
  if (auto colon = host.find(':'); colon != std::string::npos) host = host.substr(0, colon);
  std::string id;
  for (char c : host) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    id.push_back((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ? c : '-');
  }
  // Cut first and trimmed after, since the cut can itself leave a "-" at the end.
  if (id.size() > 48) id.resize(48);
  while (!id.empty() && id.front() == '-') id.erase(id.begin());
  while (!id.empty() && id.back() == '-') id.pop_back();
  if (id.empty()) id = "machine";
  // "local" is this computer itself to every reader of the catalogue: a machine of that name
  // would be taken for it.
  auto used = [&](const std::string& candidate) {
    return candidate == machine::LOCAL_ID ||
           std::any_of(taken.begin(), taken.end(), [&](const Machine& m) { return m.id == candidate; });
  };
  // With "build-box" and "build-box-2" taken, the loop stops at n = 3 with "build-box-3". The
  // suffix comes after the cut, so an id may exceed 48 bytes.
  std::string out = id;
  for (int n = 2; used(out); ++n) out = id + "-" + std::to_string(n);
  return out;
}

int command(const std::vector<std::string>& args) {
  const std::string label_rule = "label must be 1-64 printable characters, not starting with '-'";
  if (args.size() == 2 && args[0] == "list" && args[1] == "--json") {
    auto machines = load();
    if (!machines) return fail(machines.error());
    std::cout << jsonio::compact(machine::to_json(*machines)) << "\n";
    return 0;
  }
  if (!args.empty() && args[0] == "add") {
    std::optional<std::string> target, label, session;
    for (size_t i = 1; i < args.size(); ++i) {
      // A value option counts only when a word follows it; a trailing "--label" drops through to
      // the usage error, as does a second bare word. A repeated option keeps its last value, and
      // --catalog-only changes nothing.
      if (args[i] == "--label" && i + 1 < args.size()) label = args[++i];
      else if (args[i] == "--remote-session" && i + 1 < args.size()) session = args[++i];
      else if (args[i] == "--catalog-only") continue;
      else if (!target && !args[i].starts_with("--")) target = args[i];
      else return fail("usage: mulvo machine add TARGET --label LABEL [--remote-session NAME] [--catalog-only]");
    }
    if (!target || !label)
      return fail("usage: mulvo machine add TARGET --label LABEL [--remote-session NAME] [--catalog-only]");
    if (!machine::profiles::validate_label(*label)) return fail(label_rule);
    if (auto ok = machine::ssh::check_target(*target); !ok) return fail(ok.error().message());
    // Settled before edit, so the session name stored and the one compared for duplicates are the
    // same.
    std::string effective = session && !session->empty() ? *session : "default";
    if (auto ok = mulvo::validate_session(effective); !ok) return fail(ok.error().message());
    return edit([&](std::vector<Machine>& machines) -> std::expected<void, std::string> {
      // Checked under the lock, so two adds at once cannot both pass. The same target with another
      // session is accepted and gets a numbered id.
      for (const auto& m : machines)
        if (m.target == *target && m.session == effective)
          return std::unexpected("machine " + *target + " (session " + effective + ") is already in the catalogue as " +
                                 m.id);
      machines.push_back(Machine{new_id(*target, machines), *label, *target, effective, true, false});
      return {};
    });
  }
  if (args.size() == 2 && (args[0] == "enable" || args[0] == "remove")) {
    const std::string& id = args[1];
    bool enable = args[0] == "enable";
    return edit([&](std::vector<Machine>& machines) -> std::expected<void, std::string> {
      Machine* m = find(machines, id);
      if (!m) return std::unexpected(no_machine(id));
      // erase_if may move the elements, so m must not be used after it.
      if (enable) m->enabled = true;
      else std::erase_if(machines, [&](const Machine& e) { return e.id == id; });
      return {};
    });
  }
  if (args.size() == 4 && args[0] == "rename" && args[1] == "--label") {
    const std::string &label = args[2], &id = args[3];
    if (!machine::profiles::validate_label(label)) return fail(label_rule);
    return edit([&](std::vector<Machine>& machines) -> std::expected<void, std::string> {
      Machine* m = find(machines, id);
      if (!m) return std::unexpected(no_machine(id));
      m->label = label;
      return {};
    });
  }
  return fail("usage: mulvo machine list --json | add TARGET --label LABEL [--remote-session NAME] | enable ID | "
              "rename --label LABEL ID | remove ID");
}

}  // namespace mulvo::program::catalogue
