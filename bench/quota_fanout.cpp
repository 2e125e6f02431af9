// A quota run over stale rows: the live Codex login alone, against the live login and four saved
// ones. Each account is answered by a fake `codex app-server` (a shell script on PATH, spoken to
// over the same socket pair as Codex) that holds its rate-limit answer back a fixed time; the
// saved logins sit in an in-memory keychain. Rounds alternate between the two cases; every round
// first ages the cached rows so that each account is due again.
//
//   quota_fanout [rounds] [delay in ms]
//
// Defaults: 11 rounds, 100 ms.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/accounts/identity.h"
#include "core/accounts/identity_json.h"
#include "core/accounts/keychain.h"
#include "core/accounts/store.h"
#include "tests/core/accounts/logins.h"
#include "core/jsonio.h"
#include "core/platform/keychain_memory.h"
#include "core/quota/cache.h"
#include "core/quota/run.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

void write(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << text;
}

// Every stored time of every row moved 400 s into the past: each account is due.
bool age_rows(const fs::path& data) {
  auto cache = quota::cache::load(data);
  for (auto& [key, row] : cache.accounts) {
    if (row.fetched_at) *row.fetched_at -= 400;
    if (row.last_attempt) *row.last_attempt -= 400;
  }
  return bool(quota::cache::save(data, cache));
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

quota::AccountRef codex_ref(std::string name, const jsonio::Json& login, bool live) {
  quota::AccountRef r;
  r.provider = "codex";
  r.name = std::move(name);
  r.acct = *accounts::identity::codex_auth_acct(login);
  r.active = live;
  r.switchable = !live;
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 11;
  const int delay_ms = argc > 2 ? std::atoi(argv[2]) : 100;
  if (rounds < 1 || delay_ms < 0) {
    std::fprintf(stderr, "usage: quota_fanout [rounds] [delay in ms]\n");
    return 2;
  }
  char tmpl[] = "/tmp/quota_fanout.XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  const fs::path root = tmpl;
  const fs::path home = root / "home", data = root / "data";
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("VOSSALINE_HOME", data.c_str(), 1);
  ::setenv("CLAUDE_CONFIG_DIR", (root / "claude").c_str(), 1);
  ::setenv("CODEX_HOME", (root / "codex").c_str(), 1);
  ::setenv("PATH", ((root / "bin").string() + ":/usr/bin:/bin").c_str(), 1);
  ::setenv("FAKE_CODEX_DELAY", std::to_string(delay_ms / 1000.0).c_str(), 1);

  write(root / "bin/codex", R"(#!/bin/sh
[ "$1" = app-server ] || exit 2
while IFS= read -r line; do
  case $line in
    *'"id":1,'*) printf '%s\n' '{"id":1,"result":{}}' ;;
    *'"id":2,'*) printf '%s\n' '{"id":2,"result":{"account":null}}' ;;
    *'"id":3,'*) sleep "$FAKE_CODEX_DELAY"
      printf '%s\n' '{"id":3,"result":{"rateLimits":{"primary":{"usedPercent":25,"windowDurationMins":300}}}}' ;;
  esac
done
)");
  fs::permissions(root / "bin/codex", fs::perms::owner_all);

  platform::keychain::MemoryStore keychain;
  platform::keychain::ScopedStore use_keychain{keychain};
  const auto live = accounts_test::codex_login("acc-live", "user-live", "live@example.com");
  write(home / ".codex/auth.json", jsonio::compact(live));
  std::vector<quota::AccountRef> one = {codex_ref("live@example.com", live, true)};
  std::vector<quota::AccountRef> five = one;
  accounts::store::Meta meta;
  for (int i = 1; i <= 4; ++i) {
    const std::string alias = "saved" + std::to_string(i);
    const auto login = accounts_test::codex_login("acc-" + alias, "user-" + alias);
    if (!accounts::save_secret(accounts::Agent::codex, alias, login)) return 1;
    meta.put({accounts::Agent::codex, alias, accounts::now(), "add", "acc-" + alias});
    five.push_back(codex_ref(alias, login, false));
  }
  if (!accounts::store::save(meta)) return 1;

  auto timed = [&](const std::vector<quota::AccountRef>& refs) {
    if (!age_rows(data)) std::exit(1);
    const auto start = Clock::now();
    auto report = quota::run(quota::refs::List(refs), data, home, quota::refresh_flag(false), false);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (!report) {
      std::fprintf(stderr, "quota run failed: %s\n", report.error().message().c_str());
      std::exit(1);
    }
    for (const auto& account : report->accounts)
      if (account.state.kind != quota::output::State::Kind::Ok) {
        std::fprintf(stderr, "%s was not read: %s\n", account.name.c_str(), account.state.text.c_str());
        std::exit(1);
      }
    return ms;
  };
  timed(five);  // the monthly estimate, made once and then reused
  std::vector<double> ones, fives;
  for (int r = 0; r < rounds; ++r) {
    ones.push_back(timed(one));
    fives.push_back(timed(five));
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  const double a = median(ones), b = median(fives);
  std::printf("quota, stale rows, app-server answering after %d ms (median of %d alternating rounds):\n", delay_ms,
              rounds);
  std::printf("  one account   %8.1f ms\n  five accounts %8.1f ms  (%.2fx one)\n", a, b, a > 0 ? b / a : 0.0);
  return 0;
}
