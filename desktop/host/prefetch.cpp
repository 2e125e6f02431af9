/*
 * Runs chosen commands early and hands each reply to the first matching call. start stores an
 * entry per ask and dispatches it; answer removes a matching entry and either sends the stored
 * reply or leaves the call's responder in the entry for the run to use. One mutex orders the two
 * sides, so reply and responder meet whichever comes first.
 */
#include "desktop/host/prefetch.h"

#include <memory>
#include <mutex>
#include <optional>

#include "core/jsonio.h"

namespace prefetch {
namespace {

using Clock = std::chrono::steady_clock;

struct Entry {
  Ask ask;  // args held in their compact form, the key a call is matched by
  Clock::time_point started;
  std::optional<app::Reply> reply;
  app::Responder waiting;  // the call that took this entry before its reply came
};

struct Table {
  std::mutex mutex;
  std::vector<std::shared_ptr<Entry>> entries;
  std::chrono::milliseconds keep{0};
};

Table& table() {
  static Table t;
  return t;
}

// One spelling per JSON value: objects' keys sorted, no spaces.
std::optional<std::string> canonical(std::string_view args) {
  // dispatch also reads an empty argument text as {}, so both forms must give one key.
  auto value = jsonio::parse(args.empty() ? std::string_view("{}") : args);
  if (!value) return std::nullopt;
  return jsonio::compact(*value);
}

}  // namespace

void start(app::Handle& handle, std::vector<Ask> asks, std::chrono::milliseconds keep) {
  Table& t = table();
  std::vector<std::shared_ptr<Entry>> made;
  for (auto& ask : asks) {
    auto key = canonical(ask.args);
    if (!key) continue;
    auto entry = std::make_shared<Entry>();
    entry->ask = {ask.name, *key, ask.window};
    entry->started = Clock::now();
    made.push_back(std::move(entry));
  }
  {
    std::lock_guard lock(t.mutex);
    // Stored before dispatch, so a page call can find a run still in progress. The loop below
    // walks made because answer may erase from the table meanwhile.
    t.entries = made;
    t.keep = keep;
  }
  for (const auto& entry : made) {
    Call call{entry->ask.name, entry->ask.args, entry->ask.window,
              [entry, &t](app::Reply reply) {
                app::Responder waiting;
                {
                  std::lock_guard lock(t.mutex);
                  waiting = std::move(entry->waiting);
                  entry->waiting = nullptr;
                  if (!waiting) entry->reply = reply;
                }
                // Called after the lock is released, so a responder that comes back to this table
                // cannot deadlock.
                if (waiting) waiting(std::move(reply));
              }};
    if (!dispatch(handle, std::move(call))) {
      std::lock_guard lock(t.mutex);
      // An unknown name never gets a reply, so a call that took this entry would wait forever.
      std::erase(t.entries, entry);
    }
  }
}

bool answer(Call& call) {
  Table& t = table();
  std::unique_lock lock(t.mutex);
  if (t.entries.empty()) return false;
  auto key = canonical(call.args);
  if (!key) return false;
  for (auto it = t.entries.begin(); it != t.entries.end(); ++it) {
    Entry& e = **it;
    if (e.ask.name != call.name || e.ask.window != call.window || e.ask.args != *key) continue;
    auto entry = *it;
    // Removed before the age test, so an expired entry goes too. With a keep of 10 seconds, a call
    // at 9.9 seconds is served and one at 10 runs as usual.
    t.entries.erase(it);
    if (Clock::now() - entry->started >= t.keep) return false;
    if (!entry->reply) {
      entry->waiting = std::move(call.respond);
      return true;
    }
    auto reply = std::move(*entry->reply);
    lock.unlock();
    call.respond(std::move(reply));
    return true;
  }
  return false;
}

std::vector<Ask> first_screen() {
  return {{"insights_report", R"({"range":{"kind":"days","days":7},"fleet":"off","cursor":false})", "main"},
          {"quota_get", R"({"refresh":false})", "main"}};
}

}  // namespace prefetch
