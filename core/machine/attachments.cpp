/*
 * Checks a path text byte by byte, so that staging and reading refuse the same malformed paths.
 */
#include "core/machine/attachments.h"

#include "core/text.h"

namespace machine::attachments {

bool invalid_path(std::string_view text) {
  if (text.empty() || text.front() != '/' || !text::valid_utf8(text)) return true;
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

}  // namespace machine::attachments
