// The session server lives in a shared module beside the quillmore executable, so that no
// command but the helper loads the TLS and QUIC libraries it needs. The module has one C entry
// point; this header names the file and the symbol for both sides.
#pragma once
#include <cstddef>

namespace resumable::module {

inline constexpr const char* FILE_NAME = "libmulvo_eternal_server.so";
inline constexpr const char* ENTRY = "mulvo_eternal_serve";

// Serves the device whose private folder is `dir` until SIGTERM or a lost authorization.
// 0 on success; otherwise 1 with the error sentence copied, cut to fit and terminated, into
// `error` (`error_size` bytes).
using Entry = int(const char* dir, char* error, std::size_t error_size);

}  // namespace resumable::module
