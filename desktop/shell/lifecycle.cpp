#include "desktop/shell/lifecycle.h"

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "desktop/live/mulvo.h"
#include "desktop/commands/devices.h"
#include "desktop/commands/notify.h"
#include "core/paths.h"
#include "core/secrets/state.h"
#include "desktop/terminal/terms.h"

namespace lifecycle {

std::atomic<bool> BOUND{false};

void on_main_page_load(app::Handle& handle) {
  handle.terms.release_all();
  handle.mulvo.invalidate_catalog();
  handle.secrets.ui_ready.store(false);
  std::lock_guard lock(handle.secrets.mutex);
  if (!handle.secrets.broker) return;
  std::vector<std::string> ids;
  for (const auto& p : handle.secrets.broker->pending()) ids.push_back(p.id);
  for (const auto& id : ids) (void)handle.secrets.broker->deny(id);
}

void on_exit(app::Handle& handle) {
  // The background threads are all asked to stop before any is waited for, so that their
  // endings overlap instead of adding up.
  commands::notify::request_stop();
  commands::devices::stop_sync();
  handle.terms.kill_all();
  if (BOUND.load(std::memory_order_acquire)) {
    std::error_code ec;
    std::filesystem::remove(paths::data_dir() / "app.sock", ec);
  }
  commands::notify::stop_all();
}

}  // namespace lifecycle
