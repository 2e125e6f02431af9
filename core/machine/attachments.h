// Files dropped on a terminal pane and images pasted into it, made readable on the machine where
// the pane runs, and the start of a file read on any machine. Every operation runs to its end on
// the caller's thread, keeps no state between calls and reports a failure as one short text that
// the front end shows unchanged, with its kind: the selection or the image itself (invalid_input,
// not_found for a dropped path that is gone), tar or ssh (not_installed, timeout, tool_failed), a
// remote path that cannot be read (invalid_reply) or a file of ours (storage_failed).
//
// A path text is acceptable when it is not empty, begins with "/", is valid UTF-8 and holds no
// byte below 0x20 and no 0x7F.
#pragma once
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/fault.h"
#include "core/machine/transport.h"

namespace machine::attachments {

// True when `text` breaks the path text rule.
bool invalid_path(std::string_view text);

// The paths to type for dropped `paths`: on this machine the list unchanged once every path is
// acceptable; on a paired machine each dropped file or folder is checked, packed, copied into a
// new private folder there and unpacked, and the remote paths come back in input order.
std::expected<std::vector<std::string>, fault::Error> stage_paths(const Transport& transport,
                                                                  const std::vector<std::string>& paths);

// The check of a selection for a paired machine before anything is copied: every entry met,
// the dropped paths and everything inside dropped folders, follows the path text rule and is a
// folder or a regular file (never a symbolic link); at most 1000 entries and 100 MiB of files.
std::expected<void, fault::Error> validate(const std::vector<std::string>& paths);

// Packs one dropped path with tar into a private temporary archive (always deleted), unpacks it
// over SSH into a new private folder under ~/.local/share/quillmore/attachments on `target` and
// gives the remote path of the copy.
std::expected<std::string, fault::Error> stage_one(std::string_view target, const std::string& path);

// Saves pasted image bytes of MIME type `mime` under the data folder's "attachments" and
// returns the new file's path.
std::expected<std::string, fault::Error> save_image(std::string_view bytes, std::string_view mime);

struct Image {
  std::string bytes;
  std::string mime;  // decided from the content
};

// The readers' failures carry their kind: a path or a file that cannot be read as asked (not
// absolute, not a file, binary, too large, no image) is invalid_input, a missing file not_found,
// a failed remote read tool_failed (timeout when it ran out of time).

// An image of at most 40 MiB and its type, from this machine or a paired one.
std::expected<Image, fault::Error> read_image(const Transport& transport, std::string_view path);
// The start of a text file (at most 512 KiB, cut back to the last line feed when the limit was
// reached, invalid UTF-8 replaced).
std::expected<std::string, fault::Error> read_text(const Transport& transport, std::string_view path);
// The first bytes of a file, at most `limit`. Here the path ("~" expanded) must be acceptable
// ("Path must be absolute") and name a regular file, links followed ("Not a file"); system
// failures give their text with " (os error N)". On a paired machine the path must begin with "/"
// or "~/" and hold no control byte ("Path must be absolute"); READ_SCRIPT reads it there and a
// failed run gives its standard error, trimmed: "No such file or directory" (not_found) for a
// missing file, "Not a readable file" for anything else but a readable regular file.
std::expected<std::string, fault::Error> read_head(const Transport& transport, std::string_view path,
                                                   std::uint64_t limit);

// The remote reader, run by /bin/sh with the path and the limit: "~/" is the remote HOME.
extern const std::string_view READ_SCRIPT;

}  // namespace machine::attachments
