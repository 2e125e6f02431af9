// `quillmore device`: list the paired devices, remove one (its key line leaves every machine),
// or adopt a device whose managed key line already stands in this Mac's authorized_keys.
#include <unistd.h>

#include <CLI/CLI.hpp>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>

#include "cli/commands.h"
#include "cli/output.h"
#include "core/jsonio.h"
#include "core/machine/devices.h"
#include "core/machine/devices_adopt.h"
#include "core/machine/devices_json.h"
#include "core/machine/utf8.h"
#include "core/text.h"

namespace cli {

namespace {

using output::write_out;

// One line of standard input: up to the first line feed, the end of input or 4096 bytes.
std::expected<std::string, std::string> read_line() {
  // Reads one byte per call so that nothing after the line feed is taken from standard input. A
  // line of 5000 bytes is cut at 4096 and the rest stays unread.
  std::string line;
  char c;
  while (line.size() < 4096) {
    ssize_t n = ::read(STDIN_FILENO, &c, 1);
    // A signal that interrupts the read is no failure; the same byte is asked for again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(std::string(std::strerror(errno)));
    // End of input also ends the line, so empty input gives an empty string and not an error. The
    // line feed itself is not kept.
    if (n == 0 || c == '\n') break;
    line += c;
  }
  // Checked on the whole line, after the length limit: a cut at 4096 bytes that splits a
  // multi-byte character is refused here.
  if (!machine::utf8::decode(line)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return line;
}

}  // namespace

Handler declare_device(CLI::App& root) {
  // Shared with the handler below, which reads it only after parsing has filled it.
  auto fp = std::make_shared<std::string>();
  CLI::App* app = root.add_subcommand("device", "Paired devices: list, rm, adopt-local");
  app->require_subcommand(1);
  CLI::App* list = app->add_subcommand("list", "Paired devices and the machines that carry their key");
  CLI::App* rm = app->add_subcommand("rm", "Strip a device's key (vossaline:<fp>) from every machine it was installed on");
  rm->add_option("FP", *fp)->required();
  CLI::App* adopt =
      app->add_subcommand("adopt-local", "Adopt an already installed managed device key on this Mac (reads JSON from stdin)");

  auto run = [app, list, rm, adopt, fp](const Globals& globals) -> Outcome {
    if (list->parsed()) {
      auto devices = machine::devices::devices();
      if (!devices) return fail(devices.error().message());
      if (globals.json) {
        write_out(jsonio::pretty(machine::devices::to_json(*devices)) + "\n");
        return {};
      }
      // Names and labels are outside text: nothing reaches the terminal raw.
      std::string out;
      // A device on machines A and B gives the fingerprint, its name and `A, B`, parted by tabs; a
      // pending removal is noted after the labels. A device on no machine keeps an empty third
      // column.
      for (const auto& d : *devices) {
        std::string labels;
        for (const auto& m : d.machines) labels += (labels.empty() ? "" : ", ") + text::printable(m.label);
        out += text::printable(d.fp) + "\t" + text::printable(d.name) + "\t" + labels +
               (d.revoking ? " (removal pending)" : "") + "\n";
      }
      write_out(out);
      return {};
    }
    if (rm->parsed()) {
      // Success prints nothing, with --json as well; the exit status is the answer.
      if (auto removed = machine::devices::remove_device(*fp); !removed) return fail(removed.error().message());
      return {};
    }
    if (adopt->parsed()) {
      auto line = read_line();
      if (!line) return fail(line.error());
      auto value = jsonio::parse(*line);
      if (!value) return fail("bad json: " + value.error());
      // JSON that is not an object yields a null pointer here instead of being indexed, so `[]`
      // ends as "missing public key". That member is tested before the name, so `{}` gives the
      // same message.
      const jsonio::Json* pubkey = value->is_object() && value->contains("pubkey") ? &(*value)["pubkey"] : nullptr;
      if (pubkey == nullptr || !pubkey->is_string()) return fail("missing public key");
      const jsonio::Json* name = value->is_object() && value->contains("name") ? &(*value)["name"] : nullptr;
      if (name == nullptr || !name->is_string()) return fail("missing device name");
      auto device = machine::devices::adopt::adopt_local(pubkey->get<std::string>(), name->get<std::string>());
      if (!device) return fail(device.error().message());
      if (globals.json)
        write_out(jsonio::compact(machine::devices::to_json(*device)) + "\n");
      else
        write_out(text::printable(device->fp) + "\t" + text::printable(device->name) + "\n");
      return {};
    }
    return help_of(*app);
  };
  return Handler{app, run, false};
}

}  // namespace cli
