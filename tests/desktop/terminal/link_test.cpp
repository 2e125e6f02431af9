// The command-line link: refused from a translocated copy and without a shipped program.
#include <gtest/gtest.h>

#include "desktop/commands/app.h"

namespace {

TEST(CliInstall, TranslocatedCopiesAreRefused) {
  EXPECT_EQ(commands::not_translocated("/private/var/folders/x/AppTranslocation/ab/d/Tamberly.app/Contents/MacOS/tamberly").error(),
            "Move Quillmore to /Applications first");
  EXPECT_TRUE(commands::not_translocated("/Applications/Tamberly.app/Contents/MacOS/tamberly"));
}

TEST(CliInstall, ABuildWithoutTheProgramBesideItSaysSo) {
  // The test program's folder holds no `quillmore`.
  EXPECT_EQ(commands::cli_install().error(), "this build has no bundled quillmore (run the .app)");
}

}  // namespace
