// The event loop's thread and the work other threads hand it. GLib runs a closure given to
// g_main_context_invoke at once on the calling thread when no thread holds the context, so
// the shell's thread takes the default context as soon as the shell exists: from then on a
// closure posted by another thread waits for the loop, also before the loop has started (the
// first screen's prefetched commands report progress while GTK and the web views are still
// being built) and after it has ended.
#pragma once
#include <functional>

namespace shell {

// Makes the calling thread the holder of the default main context for the rest of the process.
// Called once, on the thread that then runs the loop, before any other thread can post to it.
void own_main_context();

// Runs `fn` on the event loop's thread: at once when called there, else queued for the loop.
void on_main(std::function<void()> fn);

}  // namespace shell
