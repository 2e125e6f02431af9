// Writes a deterministic corpus of Claude Code transcripts and Codex session logs of about a
// given total size, shaped like real ones: most lines carry no usage, message and tool-output
// lines are long, usage lines contain nulls, one message is written on several lines, side
// chains and sub-agent files, resumed sessions that copy an earlier session's lines, Codex logs
// with repeated token reports, and a spread of days over a year.
//
//   gen_corpus <output folder> <total megabytes> [codex share in percent, default 20]
//              [megabytes per Codex log, default: from 30 KB to 1.5 MB each]
//
// The folder gets claude/projects/... (for CLAUDE_CONFIG_DIR) and codex/sessions/... (for
// CODEX_HOME). Every file's modification time is the time of its last line, as an agent leaves
// it.
#include <fcntl.h>
#include <sys/stat.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// A xorshift generator. The state must never be zero, because shifts and xors of zero give zero
// for ever; main seeds it with a fixed non-zero constant. Every helper takes it by reference, so
// adding or removing one draw changes everything generated after it.
struct Rng {
  std::uint64_t s;
  std::uint64_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
  // Gives 0 to n - 1. n must not be zero, as it is the divisor of the remainder.
  std::uint64_t below(std::uint64_t n) { return next() % n; }
};

std::string hex(Rng& r, int n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < n; ++i) s += d[r.below(16)];
  return s;
}

// Random digits in the 8-4-4-4-12 layout, 36 characters with the dashes. No version or variant
// bits are set.
std::string uuid(Rng& r) {
  return hex(r, 8) + "-" + hex(r, 4) + "-" + hex(r, 4) + "-" + hex(r, 4) + "-" + hex(r, 12);
}

// Appends whole words until at least `bytes` characters are there, so the result can run up to 9
// over: the longest word, "function", plus a two-character separator added at one short of the
// limit. The vocabulary has nothing that needs escaping, so the text can go straight into a JSON
// string.
std::string words(Rng& r, std::size_t bytes) {
  static const char* vocab[] = {"the", "function", "returns", "value", "error", "file", "test",
                                "build", "cache", "line", "parse", "token", "session", "path",
                                "struct", "vector", "string", "update", "check", "report"};
  std::string s;
  while (s.size() < bytes) {
    s += vocab[r.below(20)];
    // This is a backslash and an n, the JSON escape, not a real newline; a real one would split
    // the record over two lines of the file.
    s += r.below(12) == 0 ? "\\n" : " ";
  }
  return s;
}

// Formats milliseconds since 1970 as UTC, always 24 characters for four-digit years. write_codex
// cuts fields out of it by position and overwrites it in place, so the width must stay fixed. ms
// must not be negative, since the divisions round toward zero.
std::string timestamp(std::int64_t ms) {
  std::int64_t sec = ms / 1000;
  std::int64_t days = sec / 86400, rest = sec % 86400;
  // civil from days
  std::int64_t z = days + 719468, era = z / 146097, doe = z - era * 146097;
  // Years are counted from 1 March here, so that a leap day falls at the end. For 1735689600000
  // ms, days is 20089, era 5 and doe 9072, which gives yoe 24, y 2024 and doy 306.
  std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t y = yoe + era * 400, doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // mp is the month counted from March. Day 306 gives mp 10 and d 1, so m becomes 1; January and
  // February belong to the next calendar year, hence the added one below: 2025-01-01.
  std::int64_t mp = (5 * doy + 2) / 153, d = doy - (153 * mp + 2) / 5 + 1;
  std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04" PRId64 "-%02" PRId64 "-%02" PRId64 "T%02" PRId64 ":%02" PRId64
                ":%02" PRId64 ".%03" PRId64 "Z",
                y + (m <= 2), m, d, rest / 3600, rest / 60 % 60, rest % 60, ms % 1000);
  return buf;
}

// The draws that pick a model use the literal sizes 5 and 3 of these two arrays; change them
// together.
const char* CLAUDE_MODELS[] = {"claude-sonnet-4-5-20250929", "claude-opus-4-1-20250805",
                               "claude-haiku-4-5-20251001", "claude-sonnet-4-20250514",
                               "claude-opus-4-5-20251101"};
const char* CODEX_MODELS[] = {"gpt-5-codex", "gpt-5", "gpt-5.1-codex"};

constexpr std::int64_t YEAR_START = 1735689600000;  // 2025-01-01T00:00:00Z

// What a later session needs in order to resume this one. write_transcript fills usage_lines with
// the session's own lines only, so resuming a resumed session does not pass on the lines that one
// had copied.
struct Session {
  std::string id;
  std::string project;
  std::int64_t start_ms;
  std::vector<std::string> usage_lines;  // for resumed copies
};

// Builds one assistant record, newline included. `text` sizes only the message text, so the line
// is several hundred bytes longer. cw is written twice, as the total and as its 5-minute part,
// with the 1-hour part at 0, so that the parts add up to the total.
std::string assistant_line(Rng& r, const Session& s, bool sidechain, std::int64_t ms,
                           const std::string& msg_id, const std::string& req_id,
                           const char* model, std::uint64_t in, std::uint64_t out,
                           std::uint64_t cw, std::uint64_t cr, std::size_t text) {
  std::string line = "{\"parentUuid\":\"" + uuid(r) + "\",\"isSidechain\":" +
                     (sidechain ? "true" : "false") +
                     ",\"userType\":\"external\",\"cwd\":\"/home/dev/" + s.project +
                     "\",\"sessionId\":\"" + s.id +
                     "\",\"version\":\"1.0.98\",\"gitBranch\":\"main\",\"message\":{\"id\":\"" +
                     msg_id + "\",\"type\":\"message\",\"role\":\"assistant\",\"model\":\"" +
                     model + "\",\"content\":[{\"type\":\"text\",\"text\":\"" + words(r, text) +
                     "\"}],\"stop_reason\":null,\"stop_sequence\":null,\"usage\":{\"input_tokens\":" +
                     std::to_string(in) + ",\"cache_creation_input_tokens\":" + std::to_string(cw) +
                     ",\"cache_read_input_tokens\":" + std::to_string(cr) +
                     ",\"cache_creation\":{\"ephemeral_5m_input_tokens\":" + std::to_string(cw) +
                     ",\"ephemeral_1h_input_tokens\":0},\"output_tokens\":" + std::to_string(out) +
                     ",\"service_tier\":\"standard\",\"server_tool_use\":null}},\"requestId\":\"" +
                     req_id + "\",\"type\":\"assistant\",\"uuid\":\"" + uuid(r) +
                     "\",\"timestamp\":\"" + timestamp(ms) + "\"}\n";
  return line;
}

// Builds one user record without usage: a tool result in an array when `tool` is set, otherwise a
// plain string. `bytes` sizes the text alone.
std::string user_line(Rng& r, const Session& s, std::int64_t ms, std::size_t bytes, bool tool) {
  std::string content =
      tool ? "[{\"tool_use_id\":\"toolu_" + hex(r, 24) + "\",\"type\":\"tool_result\",\"content\":\"" +
                 words(r, bytes) + "\",\"is_error\":false}]"
           : "\"" + words(r, bytes) + "\"";
  return "{\"parentUuid\":\"" + uuid(r) +
         "\",\"isSidechain\":false,\"userType\":\"external\",\"cwd\":\"/home/dev/" + s.project +
         "\",\"sessionId\":\"" + s.id +
         "\",\"version\":\"1.0.98\",\"gitBranch\":\"main\",\"type\":\"user\",\"message\":{\"role\":"
         "\"user\",\"content\":" + content + "},\"uuid\":\"" + uuid(r) + "\",\"timestamp\":\"" +
         timestamp(ms) + "\"}\n";
}

// Sets access and modification time alike. The remainder of the milliseconds goes into
// nanoseconds: 1500 ms becomes 1 s and 500,000,000 ns. Call it only after the stream is closed.
void set_modified(const fs::path& path, std::int64_t ms) {
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = ms / 1000;
  times[0].tv_nsec = times[1].tv_nsec = (ms % 1000) * 1'000'000;
  ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

// One transcript of about `budget` bytes; returns the bytes written.
std::size_t write_transcript(Rng& r, const fs::path& path, Session& s, std::size_t budget,
                             bool sidechain, const Session* resumed_from) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  std::size_t written = 0;
  // All output goes through here so that `written` matches the file size, copied lines included;
  // both the budget and main's total depend on it.
  auto put = [&](const std::string& line) {
    out << line;
    written += line.size();
  };
  // A resumed session opens with a copy of its predecessor's usage lines.
  if (resumed_from != nullptr)
    for (const auto& l : resumed_from->usage_lines) put(l);
  // The clock starts at this session's own start; lines copied above keep their old timestamps and
  // session id.
  std::int64_t ms = s.start_ms;
  const char* model = CLAUDE_MODELS[r.below(5)];
  // The budget is tested between records, so the last ones may pass it. Copied lines count too: if
  // they fill the budget, nothing new is written.
  while (written < budget) {
    ms += 1000 + static_cast<std::int64_t>(r.below(90'000));
    put(user_line(r, s, ms, 40 + r.below(400), false));
    int steps = 1 + static_cast<int>(r.below(6));
    for (int k = 0; k < steps && written < budget; ++k) {
      // The step is at least 500 ms, more than the offsets of up to 10 ms added to lines below, so
      // timestamps within the new part keep rising.
      ms += 500 + static_cast<std::int64_t>(r.below(20'000));
      std::string msg_id = "msg_01" + hex(r, 22), req_id = "req_011" + hex(r, 21);
      std::uint64_t in = 1 + r.below(40), out_tokens = 10 + r.below(2000),
                    cw = r.below(8) == 0 ? 0 : r.below(30'000), cr = r.below(150'000);
      // One message is written on one line per content block, with the same usage.
      int blocks = 1 + static_cast<int>(r.below(3));
      // The one to three lines share message id, request id and usage; only text, uuids and
      // timestamp differ. A reader that added up every line would count the message up to three
      // times.
      for (int b = 0; b < blocks; ++b) {
        std::string line = assistant_line(r, s, sidechain, ms + b, msg_id, req_id, model, in,
                                          out_tokens, cw, cr, 80 + r.below(1200));
        put(line);
        // Keeps the first line of each message, up to 40 per session, which bounds both memory and
        // the size of a resumed copy.
        if (b == 0 && s.usage_lines.size() < 40) s.usage_lines.push_back(line);
      }
      // Tool output: long lines without usage.
      if (r.below(3) != 0) put(user_line(r, s, ms + 10, 2'000 + r.below(40'000), true));
    }
    // About one turn in ten is followed by a summary record, which has neither timestamp nor
    // usage.
    if (r.below(10) == 0)
      put("{\"type\":\"summary\",\"summary\":\"" + words(r, 60) + "\",\"leafUuid\":\"" + uuid(r) +
          "\"}\n");
  }
  // Closing flushes the buffer first; a write after set_modified would replace the time it sets.
  out.close();
  set_modified(path, ms + 100);
  return written;
}

// Writes one Codex log of about `budget` bytes and returns the bytes written. Each turn is a user
// message, a long tool output and a token report holding both the running totals and the turn's
// own share.
std::size_t write_codex(Rng& r, const fs::path& root, std::int64_t start_ms, std::size_t budget) {
  std::string id = uuid(r);
  std::string ts = timestamp(start_ms);
  // Positions 0, 5 and 8 of the timestamp hold year, month and day, so a log is filed under a path
  // such as 2025/01/01.
  fs::path dir = root / ts.substr(0, 4) / ts.substr(5, 2) / ts.substr(8, 2);
  fs::create_directories(dir);
  // The time is joined with dashes instead of colons: rollout-2025-01-01T00-00-00-<id>.jsonl.
  std::string name = "rollout-" + ts.substr(0, 10) + "T" + ts.substr(11, 2) + "-" +
                     ts.substr(14, 2) + "-" + ts.substr(17, 2) + "-" + id + ".jsonl";
  const fs::path path = dir / name;
  std::ofstream out(path, std::ios::binary);
  std::size_t written = 0;
  auto put = [&](const std::string& line) {
    out << line;
    written += line.size();
  };
  put("{\"timestamp\":\"" + ts + "\",\"type\":\"session_meta\",\"payload\":{\"id\":\"" + id +
      "\",\"timestamp\":\"" + ts + "\",\"cwd\":\"/home/dev/svc-" + std::to_string(r.below(12)) +
      "\",\"originator\":\"codex_cli_rs\",\"cli_version\":\"0.46.0\",\"instructions\":null}}\n");
  const char* model = CODEX_MODELS[r.below(3)];
  std::int64_t ms = start_ms;
  // Totals since the start of the log. They only grow, and each report carries them as they stand
  // after its turn.
  std::uint64_t in = 0, cached = 0, outt = 0, reasoning = 0;
  put("{\"timestamp\":\"" + timestamp(ms) + "\",\"type\":\"turn_context\",\"payload\":{\"cwd\":\"/home/dev\",\"approval_policy\":\"on-request\",\"model\":\"" +
      model + "\",\"effort\":\"medium\",\"summary\":\"auto\"}}\n");
  while (written < budget) {
    ms += 1000 + static_cast<std::int64_t>(r.below(60'000));
    put("{\"timestamp\":\"" + timestamp(ms) +
        "\",\"type\":\"response_item\",\"payload\":{\"type\":\"message\",\"role\":\"user\",\"content\":[{\"type\":\"input_text\",\"text\":\"" +
        words(r, 100 + r.below(800)) + "\"}]}}\n");
    put("{\"timestamp\":\"" + timestamp(ms + 5) +
        "\",\"type\":\"response_item\",\"payload\":{\"type\":\"function_call_output\",\"call_id\":\"call_" +
        hex(r, 24) + "\",\"output\":\"" + words(r, 1'000 + r.below(25'000)) + "\"}}\n");
    // lc is at least half of li and always below it: for li 2000 it lies between 1000 and 1999. li
    // starts at 2000, so the bound li / 2 is never zero.
    std::uint64_t li = 2'000 + r.below(60'000), lc = li / 2 + r.below(li / 2), lo = 50 + r.below(3000),
                  lr = r.below(1500);
    in += li, cached += lc, outt += lo, reasoning += lr;
    // total_tokens is input plus output; the cached and reasoning counts are reported beside it
    // and not added again.
    std::string usage_total = "{\"input_tokens\":" + std::to_string(in) +
                              ",\"cached_input_tokens\":" + std::to_string(cached) +
                              ",\"output_tokens\":" + std::to_string(outt) +
                              ",\"reasoning_output_tokens\":" + std::to_string(reasoning) +
                              ",\"total_tokens\":" + std::to_string(in + outt) + "}";
    std::string usage_last = "{\"input_tokens\":" + std::to_string(li) +
                             ",\"cached_input_tokens\":" + std::to_string(lc) +
                             ",\"output_tokens\":" + std::to_string(lo) +
                             ",\"reasoning_output_tokens\":" + std::to_string(lr) +
                             ",\"total_tokens\":" + std::to_string(li + lo) + "}";
    std::string report = "{\"timestamp\":\"" + timestamp(ms + 20) +
                         "\",\"type\":\"event_msg\",\"payload\":{\"type\":\"token_count\",\"info\":{\"total_token_usage\":" +
                         usage_total + ",\"last_token_usage\":" + usage_last +
                         ",\"model_context_window\":272000},\"rate_limits\":null}}\n";
    put(report);
    // Codex repeats the last report now and then; it must not count twice.
    if (r.below(4) == 0) {
      std::string again = report;
      // The opening {"timestamp":" is 14 characters long and the timestamp 24, so only the time
      // changes and the counts stay identical. Moving that field in the report breaks this.
      again.replace(14, 24, timestamp(ms + 40));
      put(again);
    }
  }
  out.close();
  set_modified(path, ms + 100);
  return written;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: gen_corpus <folder> <megabytes> [codex percent] [MB per codex log]\n");
    return 2;
  }
  fs::path root = argv[1];
  // The size is in units of 1024 * 1024 bytes. Text that is not a number reads as 0, and then both
  // loops are skipped.
  std::size_t total = std::strtoull(argv[2], nullptr, 10) * 1024 * 1024;
  std::size_t codex_share = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 20;
  // The share must be between 0 and 100, because the subtraction is unsigned. 100 MB at the
  // default 20 gives 20971520 bytes for Codex and 83886080 for Claude.
  std::size_t codex_budget = total * codex_share / 100, claude_budget = total - codex_budget;
  // A few large Codex logs (long-running sessions) instead of many small ones.
  std::size_t codex_log = argc > 4 ? std::strtoull(argv[4], nullptr, 10) * 1024 * 1024 : 0;
  Rng r{0x9E3779B97F4A7C15ULL};
  std::size_t written = 0;
  std::vector<Session> sessions;
  int projects = 40;
  // Whole sessions are written until the budget is reached, so the total ends over it by up to one
  // session with its sub-agent files.
  while (written < claude_budget) {
    Session s;
    s.id = uuid(r);
    s.project = "-home-dev-project-" + std::to_string(r.below(static_cast<std::uint64_t>(projects)));
    // Any millisecond of the 365 days from YEAR_START; a session that starts near the end may run
    // past it.
    s.start_ms = YEAR_START + static_cast<std::int64_t>(r.below(365ULL * 86'400'000ULL));
    // File sizes from a few KB to a few MB, most small.
    std::size_t budget = r.below(10) == 0 ? 1'000'000 + r.below(4'000'000) : 20'000 + r.below(400'000);
    // Points into the vector, so it is valid only until sessions changes; the push and the erase
    // come after its last use.
    const Session* resumed = (!sessions.empty() && r.below(8) == 0) ? &sessions[r.below(sessions.size())] : nullptr;
    fs::path dir = root / "claude" / "projects" / s.project;
    written += write_transcript(r, dir / (s.id + ".jsonl"), s, budget, false, resumed);
    // Sub-agent runs of the session: side-chain lines in their own files.
    if (r.below(4) == 0) {
      int agents = 1 + static_cast<int>(r.below(3));
      for (int a = 0; a < agents; ++a) {
        // The copy keeps id, project and start time, so side-chain lines carry the parent's
        // session id. Lines recorded in the copy are dropped with it, so a resume draws on the
        // main transcript only.
        Session sub = s;
        sub.usage_lines.clear();
        written += write_transcript(r, dir / s.id / "subagents" / ("agent-" + hex(r, 8) + ".jsonl"),
                                    sub, 10'000 + r.below(150'000), true, nullptr);
      }
    }
    // Added only after its transcript is written, when usage_lines is filled; a session therefore
    // cannot resume itself.
    sessions.push_back(std::move(s));
    // Limits memory on large corpora: at 2001 sessions the oldest 1000 go, and resumes choose
    // among the 1001 left.
    if (sessions.size() > 2000) sessions.erase(sessions.begin(), sessions.begin() + 1000);
  }
  std::size_t codex_written = 0;
  while (codex_written < codex_budget) {
    std::int64_t start = YEAR_START + static_cast<std::int64_t>(r.below(365ULL * 86'400'000ULL));
    // A log size of 0 means none was given, and each log then draws 30,000 to 1,529,999 bytes.
    // With a fixed size, one log can exceed the whole Codex share.
    codex_written += write_codex(r, root / "codex" / "sessions", start,
                                 codex_log != 0 ? codex_log : 30'000 + r.below(1'500'000));
  }
  std::printf("wrote %zu MB of Claude transcripts and %zu MB of Codex logs to %s\n",
              written >> 20, codex_written >> 20, root.c_str());
  return 0;
}
