// The process-wide memos of parsed logs: a Claude transcript's priced entries are kept per
// path with the file's stamp, the report zone and the cost mode; a Codex log's parse is kept
// per path with the file's stamp. Unchanged files are parsed once per process; the lists are
// shared and immutable, so a caller keeps its list even when the memo replaces it.
#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/fsutil/stamp.h"
#include "core/usage/entry.h"

namespace usage::codex::parse {
struct Parsed;
}

namespace usage::memo {

// A file's stamp (inode, size, modification and status-change times): a file put in place of
// another of the same size and modification time (a copy that keeps its time, `touch -r`) is
// told from the one it replaced.
using Stamp = fsutil::FileStamp;

using Entries = std::shared_ptr<const entry::Entries>;

std::optional<Stamp> stat(const std::filesystem::path& path);

// Reads a transcript without the memo.
Entries read_with(const paths::Transcript& transcript, const entry::ReadContext& context);

// Reads a transcript through the memo: a record with the same stamp, zone (`Zone::cache_key`)
// and mode is handed out again.
Entries read_file(const paths::Transcript& transcript, const entry::ReadContext& context);

// Removes every Claude record whose path is not among `keep`.
void evict(const std::vector<std::filesystem::path>& keep);

// Parses a Codex log through the memo.
std::shared_ptr<const codex::parse::Parsed> codex_parse(const std::filesystem::path& path);

// The size of the byte ranges a large Codex log is split into, so that one log's parse is
// spread over the workers like many small logs are.
inline constexpr std::uint64_t CODEX_PIECE = std::uint64_t{8} << 20;

// Parses Codex logs into the memo, each unless the memo holds it already, in one read: a log's
// first line's session metadata goes to the metadata cache on the way (replay::remember), so
// that the metadata read and the parse that follow find both without reading it again. Logs
// larger than `piece` bytes are read as ranges on several workers and folded in line order.
void codex_read_all(const std::vector<std::filesystem::path>& paths, std::uint64_t piece = CODEX_PIECE);

// Removes every Codex record whose path is not among `keep`.
void evict_codex(const std::vector<std::filesystem::path>& keep);

// The number of records of each memo (for tests).
std::size_t claude_size();
std::size_t codex_size();

}  // namespace usage::memo
