/*
 * Brings files and pasted images to a terminal pane's machine and puts text on the clipboard. Both
 * staging functions look up the machine's endpoint and give its transport to the same stage_paths
 * step. An image is first decoded and saved to a file, so from there on it is handled as one more
 * path.
 */
#include "desktop/commands/staging.h"

#include "core/codec.h"
#include "core/machine/attachments.h"
#include "core/platform/clipboard.h"
#include "core/text.h"

namespace commands {

namespace {

// The Base64 length of 10,485,760 bytes.
constexpr std::size_t MAX_IMAGE_TEXT = 13'981'016;

}  // namespace

std::expected<std::vector<std::string>, app::Failure> terminal_stage_paths(live::Mulvo& mulvo,
                                                                           const std::optional<std::string>& machine,
                                                                           const std::vector<std::string>& paths) {
  auto endpoint = mulvo.endpoint(machine);
  if (!endpoint) return std::unexpected(endpoint.error());
  return machine::attachments::stage_paths((*endpoint)->transport(), paths);
}

std::expected<std::string, app::Failure> terminal_stage_image(live::Mulvo& mulvo,
                                                              const std::optional<std::string>& machine,
                                                              std::string_view data, std::string_view mime) {
  // Base64 writes 4 characters for each 3 bytes begun: 10,485,760 bytes make 3,495,254 groups, or
  // 13,981,016 characters. Testing the text length refuses larger data before any decoding.
  if (data.size() > MAX_IMAGE_TEXT) return app::fail("Clipboard image exceeds 10 MB", "invalid_input");
  auto bytes = codec::base64_decode(data);
  if (!bytes) return app::fail("Clipboard image is invalid", "invalid_input");
  // Looked up before the image is saved, so a machine that cannot be used leaves no new file
  // behind.
  auto endpoint = mulvo.endpoint(machine);
  if (!endpoint) return std::unexpected(endpoint.error());
  auto saved = machine::attachments::save_image(*bytes, mime);
  if (!saved) return std::unexpected(saved.error());
  auto staged = machine::attachments::stage_paths((*endpoint)->transport(), {text::lossy_utf8(*saved)});
  if (!staged) return std::unexpected(staged.error());
  // Relies on stage_paths giving at least one path back for the single path passed in.
  return std::move(staged->front());
}

std::expected<void, app::Failure> terminal_clipboard_copy(std::string_view text) {
  if (!platform::clipboard::copy(text))
    return app::fail("Nothing was copied: the clipboard cannot be reached (wl-copy or xclip in /usr/bin is needed)",
                     fault::Kind::not_installed);
  return {};
}

}  // namespace commands
