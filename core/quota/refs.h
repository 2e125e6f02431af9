// The accounts this machine reports quota for: every saved or live login that is live or can be
// made live, then Antigravity when it is installed.
#pragma once
#include <vector>

#include "core/quota/model.h"

namespace quota::refs {

// The references in listing order (the quota run sorts them), and whether the saved accounts
// could be listed at all: after a failed listing the list holds at most Antigravity, and the run
// must not take the missing accounts for removed ones.
struct List {
  std::vector<AccountRef> accounts;
  bool listed = true;

  List() = default;
  List(std::vector<AccountRef> refs, bool complete = true) : accounts(std::move(refs)), listed(complete) {}
};

// Reads the data directory and HOME itself; never fails. The fingerprint of a saved Codex login
// is read from the Keychain only when its cached row is due for a fetch; otherwise the listed
// fingerprint (or the cached row's) stands in.
List current();

}  // namespace quota::refs
