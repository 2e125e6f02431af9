// `quillmore pair`: the Mac half of a pairing (make the offer, wait for the device, ask, decide),
// and `pair accept`, the device half, which is the forced command of the one-time key.
#include <fcntl.h>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "cli/commands.h"
#include "cli/output.h"
#include "core/fsutil/fd.h"
#include "core/jsonio.h"
#include "core/machine/catalogue.h"
#include "core/machine/devices_fleet_json.h"
#include "core/machine/identity.h"
#include "core/machine/pair.h"
#include "core/machine/pair_json.h"
#include "core/machine/profiles.h"
#include "core/machine/routes.h"
#include "core/machine/utf8.h"
#include "core/mulvo/discovery.h"
#include "core/paths.h"
#include "core/text.h"

namespace cli {

namespace {

// The cast matters: a byte above 127 may be negative as a char, and std::tolower is undefined for
// such values.
bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// Each requested entry as a machine record: "local" (any case) is this Mac, anything else the
// first catalogue machine whose id equals it or whose label equals it ignoring ASCII case.
std::expected<std::vector<machine::Machine>, std::string> select_machines(
    const std::vector<std::string>& wanted, const std::vector<machine::Machine>& catalogue,
    const std::optional<machine::Machine>& local) {
  // Results keep the order of the request, and an entry asked for twice appears twice.
  std::vector<machine::Machine> out;
  for (const auto& w : wanted) {
    // Without a local record, the word "local" is looked up in the catalogue like any other. The
    // handler fills the record in beforehand whenever the word was used.
    if (ascii_iequals(w, machine::LOCAL_ID) && local) {
      out.push_back(*local);
      continue;
    }
    const machine::Machine* found = nullptr;
    // Id and label are tested together on each machine, so an earlier machine with a matching
    // label wins over a later one with a matching id.
    for (const auto& m : catalogue)
      if (m.id == w || ascii_iequals(m.label, w)) {
        found = &m;
        break;
      }
    if (found == nullptr) return std::unexpected("no saved machine " + text::quoted(w));
    out.push_back(*found);
  }
  return out;
}

// Asks on the controlling terminal, never on standard output.
std::expected<bool, std::string> confirm(const std::string& prompt) {
  // Opening the terminal directly lets the question work while standard input or output is
  // redirected. Without a terminal, as in a scheduled job, the open fails and the caller gets an
  // error, not a "no".
  fsutil::Fd tty(::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY));
  if (!tty) return std::unexpected("no terminal to confirm on (use --yes)");
  if (auto w = fsutil::write_all(tty.get(), prompt); !w) return std::unexpected(w.error().message());
  std::string answer;
  char c;
  for (;;) {
    ssize_t n = ::read(tty.get(), &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(fsutil::last_error().message());
    // End of input counts like Enter, so closing the terminal input with nothing typed gives an
    // empty answer, which is a refusal.
    if (n == 0 || c == '\n') break;
    answer += c;
  }
  answer = std::string(text::trim(answer));
  // Just these three spellings agree; "Yes" or "YES" is a refusal.
  return answer == "y" || answer == "Y" || answer == "yes";
}

using output::write_out;

}  // namespace

Handler declare_pair(CLI::App& root) {
  struct Args {
    std::vector<std::string> machines;
    bool yes = false;
    std::optional<std::string> host;
  };
  // The options store into this struct during parsing, after this function has returned. The
  // handler shares ownership, which keeps it alive until then and through the run.
  auto args = std::make_shared<Args>();
  CLI::App* app =
      root.add_subcommand("pair", "Pair a device: one-time key in this Mac's authorized_keys, printed as the QR payload");
  CLI::App* accept =
      app->add_subcommand("accept", "The forced command behind the one-time key: reads {pubkey, name} on stdin");
  CLI::App* cancel = app->add_subcommand("cancel", "Remove the current one-time pairing key");
  // Each --machines takes a single value, split at commas. In "--machines mini,local --yes" the
  // list is "mini" and "local"; without the last setting, a plain word after the value would be
  // taken as another machine.
  app->add_option("--machines", args->machines, "Machines (label or id, comma-separated) the device key goes on")
      ->type_name("<MACHINES>")
      ->delimiter(',')
      ->allow_extra_args(false);
  app->add_flag("--yes", args->yes, "Allow without the confirm prompt (scripted runs)");
  app->add_option("--host", args->host, "Address the device dials (default: `tailscale ip -4`)")->type_name("<HOST>");

  auto run = [args, accept, cancel](const Globals& globals) -> Outcome {
    // The two subcommands are handled first and return, so neither needs the catalogue, a session
    // or a network route.
    if (accept->parsed()) {
      auto entries = machine::pair::accept(STDIN_FILENO);
      if (!entries) return fail(entries.error().message());
      // Standard output is the reply to the device here, so it carries this JSON line and nothing
      // else.
      write_out(jsonio::compact(machine::devices::to_json(*entries)) + "\n");
      return {};
    }
    if (cancel->parsed()) {
      if (auto done = machine::pair::cancel(); !done) return fail(done.error().message());
      return {};
    }

    auto catalogue = machine::profiles::list();
    if (!catalogue) return fail(catalogue.error().message());
    std::optional<machine::Machine> local;
    // The session is looked up only if "local" was asked for, and once even if it was repeated.
    // Pairing for other machines therefore works when that lookup would fail.
    for (const auto& w : args->machines)
      if (ascii_iequals(w, machine::LOCAL_ID) && !local) {
        auto session = mulvo::app_session();
        if (!session) return fail(session.error().message());
        local = machine::Machine{machine::LOCAL_ID, machine::local_label(), "", *session, true, false};
      }
    // Names are resolved before the offer is made, so a mistyped machine fails without leaving a
    // one-time key behind.
    auto selected = select_machines(args->machines, *catalogue, local);
    if (!selected) return fail(selected.error());
    // Reached when --machines was not given: an empty request selects nothing and is not an error
    // in select_machines.
    if (selected->empty()) return fail("pick machines with --machines <label|id>,\u2026");

    auto routes = machine::routes::routes();
    std::string host;
    // An explicit host wins, then the first route. With --host, an empty route list is accepted.
    if (args->host)
      host = *args->host;
    else if (!routes.empty())
      host = routes.front().ip;
    else
      return fail("no network route (Tailscale or local; pass --host)");
    auto user = paths::login_name();
    if (!user) return fail("USER is not set");
    std::error_code ec;
    std::filesystem::path program = std::filesystem::canonical("/proc/self/exe", ec);
    if (ec) return fail(ec.message());

    // This run waits for, asks about and answers only the device of its own pairing: a pairing
    // offered meanwhile by another run or the app is theirs to answer.
    auto offered = machine::pair::offer_held(program.native(), host, *user, 22, routes);
    if (!offered) return fail(offered.error().message());
    // Both this pointer and the descriptor below are borrowed from offered, which has to stay in
    // scope until the decision is made.
    const machine::pair::Offer* offer = &offered->offer;
    const int folder = offered->folder.get();
    auto json = machine::pair::to_json(*offer);
    write_out((globals.json ? jsonio::compact(json) : jsonio::pretty(json)) + "\n");
    // The payload must be out before the wait starts. On a pipe it would otherwise sit in the
    // buffer, and whoever shows it to the device would see nothing until the wait was over.
    if (std::fflush(stdout) != 0) return fail(fsutil::last_error().message());
    // Progress goes to standard error, so standard output holds the payload alone.
    std::fprintf(stderr, "waiting for the device (until %s)\u2026\n", offer->expires.c_str());

    // A steady clock keeps the wait at 120 seconds even if the system time is changed meanwhile.
    auto waited =
        machine::pair::wait_request_held(folder, std::chrono::steady_clock::now() + std::chrono::seconds(120));
    if (!waited) return fail(waited.error().message());
    // Two layers: an error above means that waiting failed, an empty value here means that no
    // device came.
    if (!*waited) {
      // The key is removed before the message says it is gone; if removal fails, that error is
      // reported instead.
      if (auto cancelled = machine::pair::cancel_held(folder); !cancelled) return fail(cancelled.error().message());
      return fail("no device came in time; the one-time key is gone");
    }
    const machine::pair::Request* request = &**waited;
    // The name comes from the device: it never reaches the terminal raw.
    std::string name = text::printable(request->name);
    bool allow = args->yes;
    if (!allow) {
      std::string labels;
      for (const auto& m : *selected) labels += (labels.empty() ? "" : ", ") + text::printable(m.label);
      auto answer = confirm("Allow '" + name + "' (" + text::printable(request->fp) + ") on " + labels + "? [y/N] ");
      if (!answer) return fail(answer.error());
      allow = *answer;
    }
    // A refusal is passed on too, not just an approval, and only then does the command fail with
    // "denied". The fingerprint ties the decision to the request that was shown in the prompt.
    if (auto decided = machine::pair::decide_held(folder, machine::pair::Decision{allow, *selected, request->fp});
        !decided)
      return fail(decided.error().message());
    if (!allow) return fail("denied");
    std::fprintf(stderr, "allowed '%s' (%s)\n", name.c_str(), text::printable(request->fp).c_str());
    return {};
  };
  return Handler{app, run, false};
}

}  // namespace cli
