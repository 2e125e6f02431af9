// The counts pack: one binary file ("counts.pack") in the fold cache's folder with the counts a
// report over unchanged sources needs, so that such a report opens neither the sources nor their
// shards, and opens one file instead of one per source:
//   - the counts of each Claude transcript, under the transcript's stamp;
//   - the counts of each group of transcripts that share messages, under every member's stamp;
//   - the Codex usage of the last few reports (CODEX_RUNS), each under a key that names
//     everything it was made from (the logs with their stamps, the range, the settings).
// An entry serves only for the exact stamps (or key) it was made for; anything else is made
// again and replaces it.
//
// The file is read whole and trusted whole: one that is absent, cut short, damaged (its checksum
// does not match), of another version or byte order, or made with another price table counts
// as empty, and the report that finds it so writes it anew. Like the shards it is written
// through a temporary file and a rename, so readers see an old or a new pack, whole.
#pragma once
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <latch>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/insights/cache.h"
#include "core/insights/counts.h"
#include "core/insights/scan.h"
#include "core/work/par_map.h"

namespace insights::pack {

inline constexpr std::uint32_t VERSION = 3;
inline constexpr const char* NAME = "counts.pack";
inline constexpr std::size_t CODEX_RUNS = 4;

// The Codex usage of one report: counts whose rows name a log among `sources` (only the rows
// and names are filled), and the behaviour of every log the report read, in file order.
struct CodexRun {
  struct Source {
    std::string session, project;
    bool operator==(const Source&) const = default;
  };
  struct Told {
    std::uint64_t index = 0;  // the log's position in the list of every log (usage::codex::files)
    std::string id;           // the log's session id (its file name's stem)
    std::optional<std::int64_t> latest;  // its fold's latest instant, for the cache's index
    scan::Behaviour beh;
    bool operator==(const Told&) const = default;
  };
  counts::Counts counts;
  std::vector<Source> sources;
  std::vector<Told> behaviours;
  bool operator==(const CodexRun&) const = default;
};

// A group's members: each transcript's path text and stamp, in member order.
using Members = std::vector<std::pair<std::string, cache::Stamp>>;

class Pack {
 public:
  // When the pack in the fold cache's folder `dir` is read: at once, on a worker beside the
  // caller, which the first lookup waits for (the caller lists its sources meanwhile); or when
  // first needed, by `start_reading` or the first lookup or `save`, so that a report whose
  // sources all lie outside its range reads no pack at all.
  enum class Read { now, when_needed };
  // Records are decoded when first looked up.
  explicit Pack(std::filesystem::path dir, Read when = Read::now);
  Pack(const Pack&) = delete;
  Pack& operator=(const Pack&) = delete;

  // Lookups: what the pack holds for exactly this stamp (these members, this key); none
  // otherwise. Thread-safe, as are the `put`s, which keep what they are given for `save`.
  std::shared_ptr<const counts::Counts> counts(std::string_view path_text, const cache::Stamp& stamp);
  void put_counts(std::string_view path_text, const cache::Stamp& stamp, const counts::Counts& counts);
  std::shared_ptr<const counts::Counts> group(const Members& members);
  void put_group(const Members& members, const counts::Counts& counts);
  std::shared_ptr<const CodexRun> codex(std::string_view key);
  void put_codex(std::string_view key, const CodexRun& run);

  // Writes the pack when this report changed what it holds (failures ignored). The new pack
  // holds what was looked up or put; of the rest, the counts of transcripts this report did not
  // list stay unless `listed_all` (the report listed every transcript there is, so those are
  // gone), a group stays while every member's counts stay at the group's stamps, and the Codex
  // runs stay, the newest first, up to CODEX_RUNS. Writing a pack that was not read removes
  // the per-file counts files of the versions before the pack. A pack to be read when needed
  // that nothing was looked up in or put into is left as it is, unread.
  void save(const cache::Store& store, bool listed_all);

  // Starts reading the pack beside the caller, unless it has started. Thread-safe.
  void start_reading();

 private:
  // An entry of the pack as read: its key, where its record lies in `bytes_`, and whether this
  // report used it.
  struct Held {
    std::string_view key;  // a path text, a group's members as they are written, a Codex key
    cache::Stamp stamp;    // a transcript's
    Members members;       // a group's
    std::string_view record;
    struct State {
      std::mutex decoding;  // held while the record is decoded (a lookup seldom waits: most keys are looked up once)
      bool decoded = false;
      std::shared_ptr<const counts::Counts> counts;  // a transcript's or a group's, once decoded
      std::atomic<bool> used{false};
      bool damaged = false;  // the record did not decode; with `mu_` held
    };
    std::unique_ptr<State> state = std::make_unique<State>();
  };
  void read();
  bool parse();
  void wait_read();  // starts the read when it has not started, and waits for it
  // The counts of a transcript's or a group's record, decoded once; none when it does not decode.
  std::shared_ptr<const counts::Counts> decoded(Held& held);
  void damaged(Held& held);

  const std::filesystem::path dir_;
  std::string bytes_;  // the file as read; `Held` entries view it
  bool read_ok_ = false;
  std::vector<Held> files_, groups_, codex_;
  std::unordered_map<std::string_view, std::size_t> file_at_, group_at_;

  std::mutex mu_;  // guards the members below
  // What this report made, by key: encoded records (and a group's members).
  std::map<std::string, std::pair<cache::Stamp, std::string>, std::less<>> new_files_;
  std::map<std::string, std::pair<Members, std::string>, std::less<>> new_groups_;
  std::vector<std::pair<std::string, std::string>> new_codex_;  // the latest last
  bool damaged_ = false;  // a record that did not decode: left out of the next pack

  // Counted down once the pack is read; every lookup waits for it first.
  std::latch ready_{1};
  std::once_flag started_;
  std::atomic<bool> reading_{false};  // the read has started
  // Last, so that it is joined before the members it fills go.
  work::Beside reader_;
};

}  // namespace insights::pack
