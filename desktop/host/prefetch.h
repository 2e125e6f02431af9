// Answers asked ahead of the page. The main window opens on the overview, whose week report and
// quota cache are the slowest of its first calls; the program starts them on the pool while the
// web views are still starting, and the page's first call of the same command with the same
// arguments from the same window is answered from that run: at once when it has finished, when
// it finishes otherwise. Each prefetched answer serves one call, and only within `keep` of its
// start; past that, or for any other call, commands run as usual.
#pragma once
#include <chrono>
#include <string>
#include <vector>

#include "desktop/host/app.h"
#include "desktop/host/dispatch.h"

namespace prefetch {

struct Ask {
  std::string name;    // a command of the table
  std::string args;    // its JSON argument object, as a page would send it
  std::string window;  // the label of the window that will ask
};

// Dispatches every ask now; replaces what an earlier start prefetched.
void start(app::Handle& handle, std::vector<Ask> asks, std::chrono::milliseconds keep = std::chrono::seconds(10));

// Takes the call's reply from a prefetched answer of the same name, window and arguments (the
// same JSON value, whatever its key order or spacing) and returns true; returns false, leaving
// the call untouched, when none serves it.
bool answer(Call& call);

// The asks the main window makes first: the last seven days' report and the quota cache.
std::vector<Ask> first_screen();

}  // namespace prefetch
