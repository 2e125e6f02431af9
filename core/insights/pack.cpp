/*
 * Encodes counts, Codex runs and behaviours as flat binary records, and keeps them in one file
 * that is read whole and rewritten whole. Reading runs once on a worker, which checks the header
 * and body and fills entries whose keys and records are views into the file's bytes. Lookups wait
 * for that read and decode a record only when it is asked for. Puts encode at once and set the
 * result aside under a mutex, apart from what was read. Saving merges the two sets, drops what no
 * longer holds, and writes only when something differs. Each write function and its read function
 * must handle the same fields in the same order.
 */
#include "core/insights/pack.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <filesystem>
#include <unordered_set>

#include "core/binio.h"
#include "core/fsutil/read.h"
#include "core/work/par_map.h"

namespace insights::pack {

namespace {

// Far above the pack of the longest histories seen: a few numbers per quarter hour of use.
constexpr std::size_t MAX_PACK = std::size_t{1} << 30;

// The header: this format's mark, the version, a number whose bytes show the byte order, the
// price table's fingerprint, the body's size and its checksum.
constexpr char MAGIC[8] = {'q', 'm', 'c', 'o', 'u', 'n', 't', 's'};
// Read back in the opposite byte order this would be 0x04030201, which parse() refuses.
constexpr std::uint32_t ORDER_MARK = 0x01020304;
// Mark, version, order mark, prices, size and checksum add up to 40 bytes; parse() and save() must
// go through them in this order.
constexpr std::size_t HEADER = 8 + 4 + 4 + 8 + 8 + 8;

// The record has no field tags, so a change to the order or width here needs the same change in
// read() below, and a new VERSION so that packs already on disk are refused.
void write(binio::Out& o, const scan::Behaviour& b) {
  o.opt(b.cwd);
  o.u8(b.child ? 1 : 0);
  o.u32(static_cast<std::uint32_t>(b.prompts.size()));
  for (std::int64_t t : b.prompts) o.i64(t);
  o.opt(b.last_ms);
  o.u32(static_cast<std::uint32_t>(b.activity.size()));
  for (const scan::Activity& a : b.activity) {
    o.i64(a.ts);
    for (std::uint32_t n : {a.interrupts, a.tool_calls, a.tool_errors, a.edits}) o.u32(n);
    o.u32(static_cast<std::uint32_t>(a.files.size()));
    for (std::uint64_t f : a.files) o.u64(f);
  }
}

void read(binio::In& in, scan::Behaviour& b) {
  b.cwd = in.opt_text();
  b.child = in.flag();
  b.prompts.resize(in.count(8));
  for (std::int64_t& t : b.prompts) t = in.i64();
  b.last_ms = in.opt_i64();
  // An activity takes at least 28 bytes: 8 for its instant, four numbers of 4, and 4 for the count
  // of its files.
  b.activity.resize(in.count(8 + 4 * 4 + 4));
  for (scan::Activity& a : b.activity) {
    a.ts = in.i64();
    a.interrupts = in.u32();
    a.tool_calls = in.u32();
    a.tool_errors = in.u32();
    a.edits = in.u32();
    a.files.resize(in.count(8));
    for (std::uint64_t& f : a.files) f = in.u64();
  }
}

// The fixed size of one row, 126 bytes, term by term in the order write() puts them: member,
// quarter, flags, model, unpriced, three instants, six numbers, four cost limbs, the special byte.
// It has to follow any change to the row's fields.
constexpr std::size_t ROW_BYTES = 4 + 8 + 1 + 4 + 4 + 3 * 8 + 6 * 8 + 4 * 8 + 1;

void write(binio::Out& o, const counts::Counts& c) {
  o.u32(static_cast<std::uint32_t>(c.names.size()));
  for (const std::string& n : c.names) o.text(n);
  o.u32(static_cast<std::uint32_t>(c.messages.size()));
  for (std::uint64_t m : c.messages) o.u64(m);
  o.u32(static_cast<std::uint32_t>(c.rows.size()));
  for (const counts::Row& r : c.rows) {
    o.u32(r.member);
    o.i64(r.quarter);
    // Bit 1 says the row has a model, bit 2 that it has an unpriced name, so 3 means both. The two
    // numbers below are written even when absent, as 0, which keeps every row the same size; the
    // flags tell an absent name from name 0.
    o.u8(static_cast<std::uint8_t>((r.model ? 1 : 0) | (r.unpriced ? 2 : 0)));
    o.u32(r.model.value_or(0));
    o.u32(r.unpriced.value_or(0));
    for (std::int64_t t : {r.first_ms, r.min_ms, r.max_ms}) o.i64(t);
    for (std::uint64_t n : {r.tokens.input, r.tokens.output, r.tokens.cache_creation, r.tokens.cache_read,
                            r.tokens.total, r.requests})
      o.u64(n);
    for (std::uint64_t limb : r.cost.limbs()) o.u64(limb);
    o.u8(r.cost.special());
  }
  o.opt(c.latest);
  o.opt(c.earliest);
  write(o, c.beh);
}

void read(binio::In& in, counts::Counts& c) {
  c.names.resize(in.count(4));
  for (std::string& n : c.names) n = in.text();
  c.messages.resize(in.count(8));
  for (std::uint64_t& m : c.messages) m = in.u64();
  c.rows.resize(in.count(ROW_BYTES));
  for (counts::Row& r : c.rows) {
    r.member = in.u32();
    r.quarter = in.i64();
    std::uint8_t has = in.u8();
    std::uint32_t model = in.u32(), unpriced = in.u32();
    // Both numbers are places in c.names, which is read before the rows for this reason. With 5
    // names, a model of 5 is refused when its flag is set, while the filler 0 of an absent one is
    // not checked.
    if (has > 3 || ((has & 1) && model >= c.names.size()) || ((has & 2) && unpriced >= c.names.size())) in.fail();
    if (has & 1) r.model = model;
    if (has & 2) r.unpriced = unpriced;
    r.first_ms = in.i64();
    r.min_ms = in.i64();
    r.max_ms = in.i64();
    r.tokens.input = in.u64();
    r.tokens.output = in.u64();
    r.tokens.cache_creation = in.u64();
    r.tokens.cache_read = in.u64();
    r.tokens.total = in.u64();
    r.requests = in.u64();
    std::array<std::uint64_t, 4> limbs{};
    for (std::uint64_t& limb : limbs) limb = in.u64();
    std::uint8_t special = in.u8();
    // The special byte holds three bits at most, so anything above 7 cannot have come from a valid
    // sum.
    if (special > 7) in.fail();
    r.cost = usage::cost::Sum::of(limbs, special);
  }
  c.latest = in.opt_i64();
  c.earliest = in.opt_i64();
  read(in, c.beh);
}

std::string record(const counts::Counts& c) {
  std::string s;
  binio::Out o(s);
  write(o, c);
  return s;
}

// The verdict is taken once, from in.done() after the whole record is read, so half-filled counts
// never reach the caller.
std::shared_ptr<const counts::Counts> counts_of(std::string_view record) {
  auto c = std::make_shared<counts::Counts>();
  binio::In in(record);
  read(in, *c);
  if (!in.done()) return nullptr;
  // The price fingerprint is not in the record. The current one is right because parse() accepts a
  // pack only when its header carries the same fingerprint.
  c->prices = counts::prices();
  return c;
}

std::string record(const CodexRun& run) {
  std::string s;
  binio::Out o(s);
  write(o, run.counts);
  o.u32(static_cast<std::uint32_t>(run.sources.size()));
  for (const CodexRun::Source& src : run.sources) {
    o.text(src.session);
    o.text(src.project);
  }
  o.u32(static_cast<std::uint32_t>(run.behaviours.size()));
  for (const CodexRun::Told& t : run.behaviours) {
    o.u64(t.index);
    o.text(t.id);
    o.opt(t.latest);
    write(o, t.beh);
  }
  return s;
}

// The inverse of record(CodexRun): counts, sources, then behaviours. Returns nullptr when the
// record does not read to its end.
std::shared_ptr<const CodexRun> run_of(std::string_view record) {
  auto run = std::make_shared<CodexRun>();
  binio::In in(record);
  read(in, run->counts);
  run->sources.resize(in.count(8));
  for (CodexRun::Source& src : run->sources) {
    src.session = in.text();
    src.project = in.text();
  }
  // A row's member is a place in sources, which follow the counts in the record, so this check has
  // to wait until both are read.
  for (const counts::Row& r : run->counts.rows)
    if (r.member >= run->sources.size()) in.fail();
  run->behaviours.resize(in.count(8 + 4 + 9));
  for (CodexRun::Told& t : run->behaviours) {
    t.index = in.u64();
    t.id = in.text();
    t.latest = in.opt_i64();
    read(in, t.beh);
  }
  if (!in.done()) return nullptr;
  run->counts.prices = counts::prices();
  return run;
}

// The key is the member list itself, stamps included, so a group with one changed stamp, or the
// same members in another order, has another key. A group lookup therefore needs no separate stamp
// check.
std::string members_key(const Members& members) {
  std::string s;
  binio::Out o(s);
  o.u32(static_cast<std::uint32_t>(members.size()));
  for (const auto& [text, st] : members) {
    o.text(text);
    o.i64(st.mtime);
    o.u64(st.size);
    o.i64(st.changed);
    o.u64(st.inode);
  }
  return s;
}

// Takes the members back out of a key made by members_key(), so the pack need not store them a
// second time; save() needs them to judge whether a group stays.
bool read_members(std::string_view key, Members& members) {
  binio::In in(key);
  members.resize(in.count(4 + 8 + 8 + 8 + 8));
  for (auto& [text, st] : members) {
    text = in.text();
    st.mtime = in.i64();
    st.size = in.u64();
    st.changed = in.i64();
    st.inode = in.u64();
  }
  return in.done();
}

}  // namespace

Pack::Pack(std::filesystem::path dir, Read when) : dir_(std::move(dir)) {
  if (when == Read::now) start_reading();
}

void Pack::start_reading() {
  // The constructor, start_reading() and every lookup may come here, from several threads; the
  // flag lets one of them start the worker. reading_ is set before the worker starts, so save()
  // can tell a pack being read from one never asked for.
  std::call_once(started_, [this] {
    reading_.store(true);
    reader_ = work::beside([this] {
      try {
        read();
      } catch (...) {
        // Memory ran out: the pack counts as empty, as any pack that does not read.
        read_ok_ = false;
        files_.clear();
        groups_.clear();
        codex_.clear();
        file_at_.clear();
        group_at_.clear();
      }
      // Reached after success and after an exception alike; otherwise wait_read() would block
      // forever. It also publishes what the worker filled without a lock, so those containers may
      // be used only after ready_.wait().
      ready_.count_down();
    });
  });
}

void Pack::wait_read() {
  start_reading();
  ready_.wait();
}

void Pack::read() {
  // An absent or refused file leaves read_ok_ false and the entries empty, which makes save()
  // write a new pack.
  auto bytes = fsutil::read_regular(dir_ / NAME, MAX_PACK, fsutil::Links::refuse);
  if (!bytes) return;
  // The bytes must be in their final place before parse(), since the entries and both indexes hold
  // views into them; bytes_ must not change afterwards.
  bytes_ = std::move(*bytes);
  read_ok_ = parse();
  if (read_ok_) return;
  // parse() may have filled some entries before it failed, and lookups would serve them.
  files_.clear();
  groups_.clear();
  codex_.clear();
  file_at_.clear();
  group_at_.clear();
}

bool Pack::parse() {
  // The length is tested first, so the comparison and the header reads stay inside the file.
  if (bytes_.size() < HEADER || std::memcmp(bytes_.data(), MAGIC, sizeof MAGIC) != 0) return false;
  binio::In head(std::string_view(bytes_).substr(sizeof MAGIC, HEADER - sizeof MAGIC));
  const std::uint32_t version = head.u32(), order = head.u32();
  const std::uint64_t prices = head.u64(), size = head.u64(), sum = head.u64();
  if (version != VERSION || order != ORDER_MARK || prices != counts::prices()) return false;
  const std::string_view body = std::string_view(bytes_).substr(HEADER);
  // The size has to match exactly: a file of 1040 bytes must state a body of 1000. The checksum
  // covers only the body.
  if (size != body.size() || sum != binio::checksum(body)) return false;

  binio::In in(body);
  files_.resize(in.count(4 + 8 + 8 + 8 + 8 + 4));
  for (Held& f : files_) {
    f.key = in.text();
    f.stamp.mtime = in.i64();
    f.stamp.size = in.u64();
    f.stamp.changed = in.i64();
    f.stamp.inode = in.u64();
    f.record = in.text();
    // The index stores the entry's place in files_, which was given its full size above. A path
    // that occurs twice fails the whole pack.
    if (!in.ok() || !file_at_.emplace(f.key, &f - files_.data()).second) return false;
  }
  groups_.resize(in.count(4 + 4));
  for (Held& g : groups_) {
    g.key = in.text();
    g.record = in.text();
    if (!in.ok() || !read_members(g.key, g.members)) return false;
    if (!group_at_.emplace(g.key, &g - groups_.data()).second) return false;
  }
  codex_.resize(in.count(4 + 4));
  // Codex runs get no index, as save() writes at most CODEX_RUNS of them and codex() looks through
  // the list.
  for (Held& c : codex_) {
    c.key = in.text();
    c.record = in.text();
  }
  return in.done();
}

std::shared_ptr<const counts::Counts> Pack::decoded(Held& held) {
  {
    // The lock belongs to the entry, so two lookups of one record decode it once while other
    // records decode in parallel. A failed decode also sets decoded, so it is not tried again and
    // every later lookup gets nullptr.
    std::lock_guard lock(held.state->decoding);
    if (!held.state->decoded) {
      held.state->counts = counts_of(held.record);
      held.state->decoded = true;
    }
  }
  if (!held.state->counts) {
    damaged(held);
    return nullptr;
  }
  // Relaxed order is enough, as the flag only tells save() that the entry was used and guards no
  // other data.
  held.state->used.store(true, std::memory_order_relaxed);
  return held.state->counts;
}

// Marks the entry, so that save() leaves it out, and the pack, so that save() rewrites it even if
// nothing was put.
void Pack::damaged(Held& held) {
  std::lock_guard lock(mu_);
  held.state->damaged = damaged_ = true;
}

std::shared_ptr<const counts::Counts> Pack::counts(std::string_view text, const cache::Stamp& st) {
  wait_read();
  auto at = file_at_.find(text);
  // There is one entry per path, whatever its stamp, so a changed transcript is found here and
  // then turned down by the comparison.
  if (at == file_at_.end() || !(files_[at->second].stamp == st)) return nullptr;
  return decoded(files_[at->second]);
}

void Pack::put_counts(std::string_view text, const cache::Stamp& st, const counts::Counts& c) {
  // Encoding happens before the lock is taken, so threads that put at the same time wait only for
  // the insertion.
  std::string r = record(c);
  std::lock_guard lock(mu_);
  new_files_.insert_or_assign(std::string(text), std::make_pair(st, std::move(r)));
}

std::shared_ptr<const counts::Counts> Pack::group(const Members& members) {
  wait_read();
  auto at = group_at_.find(members_key(members));
  if (at == group_at_.end()) return nullptr;
  return decoded(groups_[at->second]);
}

void Pack::put_group(const Members& members, const counts::Counts& c) {
  std::string r = record(c);
  std::lock_guard lock(mu_);
  new_groups_.insert_or_assign(members_key(members), std::make_pair(members, std::move(r)));
}

std::shared_ptr<const CodexRun> Pack::codex(std::string_view key) {
  wait_read();
  for (Held& c : codex_) {
    if (c.key != key) continue;
    // Unlike decoded(), this keeps no result: each call decodes the record again and returns a run
    // of its own.
    if (auto run = run_of(c.record)) {
      c.state->used.store(true, std::memory_order_relaxed);
      return run;
    }
    damaged(c);
    return nullptr;
  }
  return nullptr;
}

void Pack::put_codex(std::string_view key, const CodexRun& run) {
  std::string r = record(run);
  std::lock_guard lock(mu_);
  // Removing the older run of this key before appending keeps keys unique and the latest run last,
  // the order save() relies on when it walks the list backwards.
  std::erase_if(new_codex_, [&](const auto& e) { return e.first == key; });
  new_codex_.emplace_back(std::string(key), std::move(r));
}

void Pack::save(const cache::Store& store, bool listed_all) {
  // With no read started and nothing put, there is nothing to write, and the pack is left
  // unopened. Once something was put, the old pack must be read first, or its other entries would
  // be lost in the rewrite.
  if (!reading_.load()) {
    std::lock_guard lock(mu_);
    if (new_files_.empty() && new_groups_.empty() && new_codex_.empty()) return;
  }
  wait_read();
  std::lock_guard lock(mu_);
  bool changed = !read_ok_ || damaged_ || !new_files_.empty() || !new_groups_.empty() || !new_codex_.empty();

  // Transcripts: what this report made, what it used, and what it did not list unless it listed all.
  std::vector<std::pair<std::string_view, std::pair<cache::Stamp, std::string_view>>> files;
  // The lists below hold views into bytes_ and the new_ containers, so mu_ stays held until the
  // file is written.
  files.reserve(files_.size() + new_files_.size());
  for (const auto& [text, made] : new_files_) files.push_back({text, {made.first, made.second}});
  bool files_changed = !new_files_.empty();
  for (const Held& f : files_) {
    if (new_files_.contains(f.key) || f.state->damaged) continue;
    // An unused entry means its transcript is gone only if the report listed them all; otherwise
    // it may just lie outside what was asked for.
    if (listed_all && !f.state->used.load(std::memory_order_relaxed)) {
      files_changed = true;
      continue;
    }
    files.push_back({f.key, {f.stamp, f.record}});
  }
  changed = changed || files_changed;

  // Groups: what this report made, and the others while their members' counts stay at their stamps.
  std::vector<std::pair<std::string_view, std::string_view>> groups;
  for (const auto& [key, made] : new_groups_) groups.push_back({key, made.second});
  std::unordered_map<std::string_view, cache::Stamp> kept;
  // The stamps of the files that go into the new pack. They are needed only when that set changed;
  // otherwise every undamaged group not made anew stays.
  if (files_changed)
    for (const auto& [text, f] : files) kept.emplace(text, f.first);
  for (const Held& g : groups_) {
    if (new_groups_.contains(g.key) || g.state->damaged) continue;
    // If a group has members A and B and A was put again with a new stamp, kept holds A's new
    // stamp, the comparison fails, and the group goes even though B is unchanged.
    bool stays = !files_changed || std::all_of(g.members.begin(), g.members.end(), [&](const auto& m) {
      auto at = kept.find(m.first);
      return at != kept.end() && at->second == m.second;
    });
    if (!stays) {
      changed = true;
      continue;
    }
    groups.push_back({g.key, g.record});
  }

  // Codex runs: the newest first.
  std::vector<std::pair<std::string_view, std::string_view>> runs;
  for (auto it = new_codex_.rbegin(); it != new_codex_.rend() && runs.size() < CODEX_RUNS; ++it)
    runs.push_back({it->first, it->second});
  // Held runs are already newest first and follow the new ones. With four held and one new under
  // another key, the new run and the first three held are written and the fourth is dropped.
  for (const Held& c : codex_) {
    if (c.state->damaged || std::any_of(new_codex_.begin(), new_codex_.end(), [&](const auto& e) { return e.first == c.key; }))
      continue;
    if (runs.size() == CODEX_RUNS) {
      changed = true;
      break;
    }
    runs.push_back({c.key, c.record});
  }
  if (!changed) return;

  // The body is built before the header because the header states its size and checksum. The
  // sections must come in the order parse() reads them: files, groups, runs.
  std::string body;
  binio::Out o(body);
  o.u32(static_cast<std::uint32_t>(files.size()));
  for (const auto& [text, f] : files) {
    o.text(text);
    o.i64(f.first.mtime);
    o.u64(f.first.size);
    o.i64(f.first.changed);
    o.u64(f.first.inode);
    o.text(f.second);
  }
  o.u32(static_cast<std::uint32_t>(groups.size()));
  for (const auto& [key, r] : groups) {
    o.text(key);
    o.text(r);
  }
  o.u32(static_cast<std::uint32_t>(runs.size()));
  for (const auto& [key, r] : runs) {
    o.text(key);
    o.text(r);
  }
  std::string file(MAGIC, sizeof MAGIC);
  binio::Out h(file);
  h.u32(VERSION);
  h.u32(ORDER_MARK);
  h.u64(counts::prices());
  h.u64(body.size());
  h.u64(binio::checksum(body));
  file += body;
  store.write_file(NAME, file);

  if (read_ok_) return;
  // The per-file counts that came before the pack are read no more.
  std::error_code ec;
  // The error code keeps a folder that cannot be listed from throwing; any error just ends the
  // clean-up.
  for (std::filesystem::directory_iterator it(store.dir(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().native();
    if (name.ends_with(".counts.json") || name.ends_with(".group.json")) ::unlink(it->path().c_str());
  }
}

}  // namespace insights::pack
