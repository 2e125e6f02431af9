// The staging and clipboard commands through the dispatcher, on this computer: staged paths and
// pasted images, their argument checks, and the clipboard through a real X display.
#include <gtest/gtest.h>
#include <poll.h>

#include "core/codec.h"
#include "tests/desktop/harness.h"
#include "core/platform/clipboard.h"
#include "core/process/run.h"
#include "tests/support/tempdir.h"

namespace {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::ScopedEnv;

class Staging : public ::testing::Test {
 protected:
  testing_support::TempDir dir;
  ScopedEnv data{"VOSSALINE_HOME", (dir / "data").string()};
  harness::App app;

  // The outer layer of the result says whether a reply came, the inner one whether the command
  // succeeded. An unexpected success is recorded as a failure and gives "", so the caller's
  // comparison fails too.
  std::string err(const std::string& name, const std::string& args) {
    auto r = app.call(name, args);
    EXPECT_TRUE(r && !*r) << name << (r && *r ? ": " + **r : "");
    return r && !*r ? std::string(r->error()) : "";
  }
  std::string ok(const std::string& name, const std::string& args) {
    auto r = app.call(name, args);
    EXPECT_TRUE(r && *r) << name << (r && !*r ? ": " + r->error() : "");
    return r && *r ? **r : "";
  }
};

TEST_F(Staging, PathsOnThisComputerComeBackUnchanged) {
  // The missing file comes back as well: local paths are not checked for existence.
  EXPECT_EQ(ok("terminal_stage_paths", R"({"paths":["/no/such/file","/tmp"],"machine":null})"),
            R"(["/no/such/file","/tmp"])");
  EXPECT_EQ(err("terminal_stage_paths", R"({"paths":[]})"),
            "Attachment paths must be absolute and contain no control characters");
}

TEST_F(Staging, PastedImages) {
  // Only the eight signature bytes are PNG; the rest is plain text, so saving must not depend on
  // decoding the picture.
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "body";
  std::string path = ok("terminal_stage_image", R"({"mime":"image/png","data":")" + codec::base64_encode(png) + R"("})");
  fs::path saved = jsonio::Json::parse(path).get<std::string>();
  EXPECT_EQ(saved.filename(), "clipboard.png");
  EXPECT_EQ(saved.parent_path().parent_path(), dir / "data/attachments");
  EXPECT_EQ(read_file(saved), png);

  // The base64 length of 10 MiB: 10,485,760 bytes need 3,495,254 groups of four characters.
  // Without padding, as here, that length decodes to 10,485,762 bytes, so it passes the length
  // check and must be refused by a later one.
  const std::string limit(13'981'016, 'A');
  struct Case {
    std::string data, mime, machine, error;
  } cases[] = {
      {limit + "AAAA", "image/png", "", "Clipboard image exceeds 10 MB"},
      {limit, "image/png", "", "Clipboard image is invalid or exceeds 10 MB"},
      {"iVBO\\nRw0K", "image/png", "", "Clipboard image is invalid"},
      {"QR==", "image/png", "", "Clipboard image is invalid"},
      {"", "image/webp", "", "Clipboard image is invalid or exceeds 10 MB"},
      {"", "image/gif", "", "Paste a PNG, JPEG, or WebP image"},
      {codec::base64_encode(png), "image/png", "bad.id", "invalid machine id \"bad.id\""},
  };
  // Data is spliced in raw, so the `\\n` row reaches the command as a real line break inside the
  // base64. In `QR==` the R leaves spare bits 0001 where strict decoding wants zeros; `QQ==` is
  // the proper form of that byte.
  for (const auto& c : cases) {
    std::string machine = c.machine.empty() ? "" : R"(,"machine":)" + jsonio::string_literal(c.machine);
    EXPECT_EQ(err("terminal_stage_image", R"({"mime":")" + c.mime + R"(","data":")" + c.data + "\"" + machine + "}"),
              c.error)
        << c.error;
  }
  // Only the first image was saved.
  size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir / "data/attachments")) files += e.is_regular_file();
  EXPECT_EQ(files, 1u);
  EXPECT_EQ(err("terminal_clipboard_content", "{}"), "clipboard unavailable");
}

TEST_F(Staging, TitlesWithoutAHelperAreAnEmptyObject) {
  ScopedEnv path("PATH", (dir / "nothing").string());
  ScopedEnv home("HOME", (dir / "home").string());
  EXPECT_EQ(ok("titles_shorten", R"({"titles":["a very long title"]})"), "{}");
}

TEST(Clipboard, ToolsAndTheirFailures) {
  testing_support::TempDir dir;
  {
    ScopedEnv display("DISPLAY", std::nullopt);
    ScopedEnv wayland("WAYLAND_DISPLAY", std::nullopt);
    EXPECT_FALSE(platform::clipboard::tool());
    harness::App app;
    auto r = app.call("terminal_clipboard_copy", R"({"text":"x"})");
    ASSERT_TRUE(r && !*r);
    EXPECT_EQ(r->error(),
              "Nothing was copied: the clipboard cannot be reached (wl-copy or xclip in /usr/bin is needed)");
  }
  EXPECT_FALSE(platform::clipboard::copy_with(process::Command("/bin/false"), "x"));
  EXPECT_FALSE(platform::clipboard::copy_with(process::Command("/no/such/tool"), "x"));
  fs::path out = dir / "copied";
  // sh takes the first argument after the script as `$0`, so the path needs no quoting. Even for
  // empty text the tool's input must be closed, or cat would never end.
  EXPECT_TRUE(platform::clipboard::copy_with(process::Command("/bin/sh", {"-c", "cat > \"$0\"", out.string()}), ""));
  EXPECT_EQ(read_file(out), "");
  // One MiB exceeds a Linux pipe's usual 64 KiB buffer, so the text must be written while the tool
  // reads.
  std::string big(1 << 20, 'z');
  EXPECT_TRUE(platform::clipboard::copy_with(process::Command("/bin/sh", {"-c", "cat > \"$0\"", out.string()}), big));
  EXPECT_EQ(read_file(out), big);
}

// The copy lands on a real X display's CLIPBOARD selection, as another program reads it.
TEST(Clipboard, CopiesOntoTheDisplaysClipboard) {
  auto pipe = fsutil::make_pipe();
  ASSERT_TRUE(pipe);
  // With -displayfd, Xvfb picks a free display itself and writes its number and a newline to
  // descriptor 3 once it is ready.
  process::Command xvfb("Xvfb", {"-displayfd", "3", "-nolisten", "tcp", "-screen", "0", "320x200x24"});
  xvfb.pass_fds = {{pipe->second.get(), 3}};
  xvfb.in = process::Stdio::null();
  xvfb.out = process::Stdio::null();
  xvfb.err = process::Stdio::null();
  auto server = process::Child::spawn(xvfb);
  ASSERT_TRUE(server);
  // Our copy of the write end must go, or the read below would never see end of file if Xvfb died.
  pipe->second.reset();
  std::string number;
  pollfd p{pipe->first.get(), POLLIN, 0};
  while (number.find('\n') == std::string::npos && ::poll(&p, 1, 30000) > 0) {
    char c;
    if (::read(pipe->first.get(), &c, 1) != 1) break;
    number += c;
  }
  ASSERT_FALSE(number.empty());
  // Cuts the newline, so "99\n" gives the display ":99".
  number.pop_back();
  ScopedEnv display("DISPLAY", ":" + number);
  ScopedEnv wayland("WAYLAND_DISPLAY", std::nullopt);
  harness::App app;
  const std::string text = "caf\xc3\xa9 \xe2\x9c\x93 line\nnext";
  auto r = app.call("terminal_clipboard_copy", R"({"text":)" + jsonio::string_literal(text) + "}");
  ASSERT_TRUE(r && *r) << (r ? std::string(r->error()) : "");
  EXPECT_EQ(**r, "null");
  // X stores no copy of a selection; its owner answers each request. This read therefore works
  // only if the copying tool lives on after the command has replied.
  auto pasted = process::run(process::Command("/usr/bin/xclip", {"-o", "-selection", "clipboard"}), {});
  ASSERT_TRUE(pasted);
  EXPECT_EQ(pasted->out, text);
}

}  // namespace
