/*
 * Runs the page load and exit hooks against a test app and checks what state they leave. A page
 * load clears the ready flag and denies the pending secret requests; exit removes the socket file
 * depending on a process-wide flag.
 */
#include "desktop/shell/lifecycle.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "tests/desktop/harness.h"
#include "tests/support/tempdir.h"

namespace {

TEST(PageLoad, ForgetsWhatTheOldPageHeld) {
  harness::App app;
  app.secrets.ui_ready = true;
  std::string first, second;
  {
    // The lock ends with this block, so the hook runs while the test does not hold the mutex.
    std::lock_guard lock(app.secrets.mutex);
    first = *app.secrets.broker->request("gh", secrets::Service::github, "p", std::nullopt, 1, 2);
    second = *app.secrets.broker->request("st", secrets::Service::stripe, "p", std::nullopt, 1, 2);
  }
  lifecycle::on_main_page_load(app.handle);
  EXPECT_FALSE(app.secrets.ui_ready.load());
  std::lock_guard lock(app.secrets.mutex);
  EXPECT_TRUE(app.secrets.broker->pending().empty());
  // Denying fails because the request is no longer pending.
  EXPECT_FALSE(app.secrets.broker->deny(first));
  EXPECT_FALSE(app.secrets.broker->deny(second));
  EXPECT_EQ(app.secrets.broker->status(first).status, "denied");
  // No event reaches the page.
  EXPECT_TRUE(app.emitter.events.empty());
}

TEST(PageLoad, WithoutStorageOnlyTheFlagChanges) {
  harness::App app;
  app.secrets.broker.reset();
  app.secrets.ui_ready = true;
  lifecycle::on_main_page_load(app.handle);
  EXPECT_FALSE(app.secrets.ui_ready.load());
  EXPECT_FALSE(app.mulvo.catalog_cached());
}

TEST(Exit, RemovesAppSocketOnlyWhenThisProcessBoundIt) {
  testing_support::TempDir dir;
  const char* old = std::getenv("VOSSALINE_HOME");
  // Copied because setenv may invalidate the string getenv returned; afterwards the old pointer
  // only tells whether the variable was set.
  const std::string saved = old ? old : "";
  setenv("VOSSALINE_HOME", dir.path().c_str(), 1);
  const auto sock = dir.path() / "app.sock";
  for (bool bound : {false, true}) {
    // Written anew in each round, so both start with the file present.
    std::ofstream(sock) << "x";
    lifecycle::BOUND = bound;
    harness::App app;
    lifecycle::on_exit(app.handle);
    EXPECT_EQ(std::filesystem::exists(sock), !bound) << bound;
  }
  lifecycle::BOUND = false;
  if (old) setenv("VOSSALINE_HOME", saved.c_str(), 1); else unsetenv("VOSSALINE_HOME");
}

}  // namespace
