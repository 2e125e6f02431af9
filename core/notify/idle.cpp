/*
 * Decides whether someone is using one of a device's Macs, from seconds without input.
 * `active_mac` goes through the device's machines, takes a recent answer from the shared cache or
 * asks the Mac, locally or over SSH, and stops at the first active one. Failures count as no
 * answer, not as activity.
 */
#include "core/notify/idle.h"

#include <chrono>
#include <map>
#include <mutex>

#include "core/jsonio.h"
#include "core/machine/profiles.h"
#include "core/machine/ssh.h"
#include "core/platform/idle.h"
#include "core/process/run.h"
#include "core/text.h"

namespace notify::idle {

namespace {

enum class Answer { Active, Idle, None };

using Clock = std::chrono::steady_clock;

// `mu` guards `entries`, which hold the time and result of the last question per machine id.
struct Cache {
  std::mutex mu;
  std::map<std::string, std::pair<Clock::time_point, Answer>> entries;
};
Cache CACHE;

Answer of_seconds(std::optional<std::uint64_t> secs) {
  if (!secs) return Answer::None;
  // 299 seconds is still active, 300 is idle.
  return *secs < 300 ? Answer::Active : Answer::Idle;
}

// The idle object another Mac printed.
Answer of_reply(const std::string& out) {
  auto value = jsonio::parse(out);
  if (!value || !value->is_object()) return Answer::None;
  auto it = value->find("idleSeconds");
  if (it == value->end()) return Answer::None;
  if (it->is_number_unsigned()) return of_seconds(it->get<std::uint64_t>());
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return of_seconds(std::uint64_t(it->get<std::int64_t>()));
  return Answer::None;
}

}  // namespace

std::optional<std::string> bounded_output(process::Command command) {
  // Stops waiting after 8 seconds, so an unreachable Mac cannot hold up the caller for long.
  auto out = process::run(std::move(command), process::RunOptions::strict(std::chrono::seconds(8), 262144));
  if (!out || !out->status.success() || !text::valid_utf8(out->out)) return std::nullopt;
  return std::move(out->out);
}

std::optional<std::uint64_t> idle_seconds() { return platform::idle::seconds(); }

bool active_mac(const machine::devices::Device& device) {
  std::optional<std::vector<machine::Machine>> catalogue;
  std::size_t asked = 0;
  for (const machine::Machine& entry : device.machines) {
    // Cached machines count towards the eight too.
    if (asked++ == 8) break;
    const std::string& id = entry.id;
    {
      std::lock_guard lock(CACHE.mu);
      auto it = CACHE.entries.find(id);
      // `None` is cached as well, so a Mac that failed to answer is not asked again for 60
      // seconds.
      if (it != CACHE.entries.end() &&
          std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - it->second.first).count() < 60) {
        if (it->second.second == Answer::Active) return true;
        continue;
      }
    }
    Answer answer = Answer::None;
    if (id == machine::LOCAL_ID) {
      answer = of_seconds(idle_seconds());
    } else {
      // Loaded at most once per call, and only when a remote machine needs it.
      if (!catalogue) {
        auto list = machine::profiles::list();
        catalogue = list ? std::move(*list) : std::vector<machine::Machine>{};
      }
      for (const machine::Machine& m : *catalogue) {
        if (m.id != id || !m.enabled) continue;
        if (auto command = machine::ssh::vossaline(m.target, {"notify", "idle", "--json"}))
          if (auto out = bounded_output(std::move(*command))) answer = of_reply(*out);
        break;
      }
    }
    {
      // The lock is not held while a Mac is asked, so other callers can use the cache meanwhile.
      std::lock_guard lock(CACHE.mu);
      CACHE.entries.insert_or_assign(id, std::pair{Clock::now(), answer});
    }
    if (answer == Answer::Active) return true;
  }
  return false;
}

void forget_answers() {
  std::lock_guard lock(CACHE.mu);
  CACHE.entries.clear();
}

}  // namespace notify::idle
