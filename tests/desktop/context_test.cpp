/*
 * Checks the values and tables compiled into the desktop program, and the rules that decide what a
 * window may ask of it. The first tests read the configuration, the asset table and the content
 * security policy built with its script hashes. The next ones put requests to the permission
 * authority alone and then through the bridge, which consults that authority before it asks a
 * plugin handler. The last test runs the asset build tool as a child process on a temporary
 * folder.
 */
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <fstream>
#include <set>
#include <sstream>

#include "desktop/host/bridge.h"
#include "desktop/host/context.h"
#include "tests/desktop/harness.h"
#include "core/jsonio.h"
#include "tests/support/tempdir.h"

namespace {

namespace fs = std::filesystem;

// The policy names no script-src, so the tests below expect that directive to be appended. Its
// length of 97 characters is checked apart from its text, so an edit here must change that number
// too.
const std::string kPolicy =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; font-src 'self' data:; img-src 'self' data:";

TEST(Config, CompiledInValues) {
  auto c = application_config();
  EXPECT_EQ(c.product_name, "Quillmore");
  EXPECT_EQ(c.version, "0.2.1");
  EXPECT_EQ(c.identifier, "dev.oru.tamberly");
  EXPECT_EQ(c.csp, kPolicy);
  EXPECT_EQ(c.csp.size(), 97u);
  ASSERT_EQ(c.windows.size(), 1u);
  EXPECT_EQ(c.windows[0].label, "main");
  EXPECT_EQ(c.windows[0].url, "index.html");
  EXPECT_EQ(c.windows[0].width, 1280);
  EXPECT_EQ(c.windows[0].min_height, 480);
  auto updater = jsonio::parse(c.updater_json);
  ASSERT_TRUE(updater);
  // No key is built in: it is a setting of the installed copy.
  EXPECT_EQ((*updater)["pubkey"].get<std::string>(), "");
  EXPECT_TRUE((*updater)["endpoints"][0].get<std::string>().ends_with("/releases/latest/download/latest.json"));
  EXPECT_TRUE((*updater)["endpoints"][1].get<std::string>().ends_with("/update/{{target}}/{{arch}}/{{current_version}}"));
  auto ctx = build_context(assets::embedded());
  EXPECT_EQ(ctx.package.version(), "0.2.1");
  EXPECT_EQ(ctx.package.crate_name, "tamberly");
  ASSERT_NE(ctx.default_icon, nullptr);
  EXPECT_EQ(ctx.default_icon->size(), 4096u);
}

TEST(Csp, ScriptSourceGetsSelfAndHashes) {
  // Without a script-src one is appended, starting with 'self' and followed by the hashes in the
  // order given.
  EXPECT_EQ(assets::csp_with_hashes(kPolicy, {"'sha256-A'", "'sha256-B'"}),
            kPolicy + "; script-src 'self' 'sha256-A' 'sha256-B'");
  // An existing script-src is extended in place. It already has 'self', so that is not added
  // twice, and the two spaces before img-src come back as one.
  EXPECT_EQ(assets::csp_with_hashes("script-src 'self' x;  img-src data:", {"'sha256-A'"}),
            "script-src 'self' x 'sha256-A'; img-src data:");
  EXPECT_EQ(assets::csp_with_hashes("script-src x", {}), "script-src x 'self'");
}

std::string sha_source(const std::string& bytes) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
  // SHA-256 gives 32 bytes, which base64 turns into 44 characters; EVP_EncodeBlock also writes a
  // closing zero byte, so 45 of the 64 are used. The returned count leaves that zero out.
  unsigned char b[64];
  int n = EVP_EncodeBlock(b, d, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b), n) + "'";
}

// The embedded table holds every file of the built front end, byte for byte, and one hash source
// per script, sorted.
TEST(Assets, EmbeddedTableMatchesTheFrontEndFolder) {
  fs::path root = TAMBERLY_FRONTEND_DIST;
  AssetTable table = assets::embedded();
  std::set<std::string> keys;
  std::vector<std::string> hashes;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    // Keys are the path below the root with forward slashes and a leading slash, so assets/a.js on
    // disk is looked up as /assets/a.js.
    std::string key = "/" + fs::relative(e.path(), root).generic_string();
    keys.insert(key);
    std::string bytes = testing_support::read_file(e.path());
    EXPECT_EQ(table.get(key), bytes) << key;
    if (key.ends_with(".js")) hashes.push_back(sha_source(bytes));
  }
  // Directory iteration has no set order, so the list must be sorted before it can equal the
  // table's sorted one.
  std::sort(hashes.begin(), hashes.end());
  // Each file was looked up above, so equal counts also rule out table entries that have no file.
  EXPECT_EQ(table.entries().size(), keys.size());
  auto page = table.hashes("/index.html");
  EXPECT_EQ(page, hashes);  // the entry page has no inline script
  // The opening quote and prefix take 8 characters, the base64 text 44 and the closing quote 1,
  // which makes 53.
  for (const auto& h : page) EXPECT_EQ(h.size(), 53u);
  EXPECT_EQ(table.get("/INDEX.HTML"), std::nullopt);
}

TEST(Assets, RequestsFallBackToTheEntryPage) {
  AssetTable table = assets::embedded();
  auto index = table.get("/index.html");
  ASSERT_TRUE(index);
  // /%69ndex.html decodes to /index.html, and /%ff to a lone byte that is not valid UTF-8. Whether
  // a path names the page or matches nothing, the answer carries the entry page's own key and
  // script hashes.
  for (std::string path : {"/", "", "/index.html?tray", "/index.html#x", "/index", "/nothing/here", "/%69ndex.html",
                           "/index.html/", "/%ff"}) {
    auto r = assets::serve(table, path, kPolicy);
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->key, "/index.html") << path;
    EXPECT_EQ(r->body, *index);
    EXPECT_EQ(r->content_type, "text/html");
    EXPECT_EQ(r->csp, assets::csp_with_hashes(kPolicy, table.hashes("/index.html")));
  }
}

TEST(Permissions, TheWindowsHoldTheirOperationsOnLocalPagesOnly) {
  PermissionAuthority auth;
  EXPECT_EQ(auth.allowed_keys().size(), 116u);
  EXPECT_FALSE(auth.governs_application_commands());
  // The near misses hold names to an exact match: a capital letter, a trailing space or a second
  // bar turns an allowed name into a refused one. The same operation is refused to the window
  // label "other" and to a page that is not local.
  struct Case {
    std::string name, window;
    bool local, allowed;
  } cases[] = {
      {"plugin:window|close", "main", true, false},
      {"plugin:window|start_dragging", "island", true, true},
      {"plugin:window|set_title", "main", true, false},
      {"plugin:updater|check", "main", true, false},
      {"plugin:window-state|save_window_state", "tray", true, false},
      {"plugin:app|version", "tray", true, true},
      {"plugin:app|version", "tray", false, false},
      {"plugin:app|version", "other", true, false},
      {"plugin:App|version", "main", true, false},
      {"plugin:app|version ", "main", true, false},
      {"plugin:app|version|x", "main", true, false},
      {"plugin:notification|notify", "island", true, true},
      {"plugin:event|listen", "main", true, true},
      {"quota_get", "island", true, true},
      {"quota_get", "main", false, false},
  };
  // check returns the refusal text, or nothing when the call may go on, hence the negation.
  for (const auto& c : cases)
    EXPECT_EQ(!auth.check(c.name, c.window, c.window, c.local, "https://example.invalid/").has_value(), c.allowed)
        << c.name << " " << c.window;
  // Refusals name what would allow the operation.
  EXPECT_EQ(auth.check("plugin:window|close", "main", "main", true, ""),
            "plugin:window|close not allowed. Permissions associated with this command: core:window:allow-close");
  EXPECT_EQ(auth.check("plugin:updater|check", "main", "main", true, ""),
            "plugin:updater|check not allowed. Permissions associated with this command: updater:default, "
            "updater:allow-check");
  EXPECT_EQ(auth.check("plugin:shell|open", "main", "main", true, ""), "plugin:shell|open not allowed. Command not found");
}

TEST(Bridge, ShellOperationsAndCommandsFromOneEntry) {
  harness::App app;
  PermissionAuthority auth;
  // An empty optional says that the handler does not know the operation; the bridge answers that
  // with "unsupported on this platform".
  bridge::PluginHandler plugins = [](std::string_view module, std::string_view op, const std::string&,
                                     const std::string&) -> std::optional<app::Reply> {
    if (module == "window" && op == "show") return std::string("null");
    return std::nullopt;
  };
  // Each call has its own reply collector and blocks until an answer arrives, so got[0] belongs to
  // this call.
  auto invoke = [&](const std::string& name, bool local = true) {
    harness::Replies replies;
    bridge::invoke(app.handle, auth, plugins, Call{name, "{}", "main", replies.responder()}, "main",
                   {local, local ? "" : "https://example.invalid/"});
    replies.wait(1);
    return replies.got[0];
  };
  EXPECT_EQ(invoke("plugin:app|name").value(), "\"Quillmore\"");
  EXPECT_EQ(invoke("plugin:app|version").value(), "\"0.2.1\"");
  EXPECT_EQ(invoke("plugin:app|identifier").value(), "\"dev.oru.tamberly\"");
  EXPECT_EQ(invoke("plugin:window|show").value(), "null");
  EXPECT_EQ(invoke("plugin:window|is_visible").error(), "unsupported on this platform");
  // The permissions refuse close before the handler is asked; had it got there, the error would be
  // the unsupported text, which the next line rules out.
  EXPECT_FALSE(invoke("plugin:window|close").has_value());
  EXPECT_NE(invoke("plugin:window|close").error(), "unsupported on this platform");
  EXPECT_EQ(invoke("no_such_command").error(), "Command no_such_command not found");
  EXPECT_EQ(invoke("terminal_clipboard_content").error(), "clipboard unavailable");
  EXPECT_NE(invoke("terminal_clipboard_content", false).error(), "clipboard unavailable");
  // The kind of each failure of the entry itself: what this desktop lacks, what the permissions
  // refuse, and a command this build does not have, which is ours and of no kind.
  const struct {
    std::string name;
    bool local;
    std::string code;
  } kinds[] = {
      {"plugin:window|is_visible", true, "unsupported"},
      {"terminal_clipboard_content", false, "refused"},
      {"no_such_command", true, "error"},
  };
  for (const auto& k : kinds) EXPECT_EQ(invoke(k.name, k.local).error().code, k.code) << k.name;
}

}  // namespace

namespace {

// The build tool over a small folder: keys, sorted script hashes and the inline scripts of pages.
TEST(Assets, BuildToolHashesScriptsAndInlineScripts) {
  // Going up twice from the running binary drops its name and its folder, so /b/x/test leads to
  // /b/desktop/tamberly_assets. The test depends on that build layout and on /proc.
  fs::path tool = fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "desktop/tamberly_assets";
  ASSERT_TRUE(fs::exists(tool)) << tool;
  testing_support::TempDir dir;
  testing_support::write_file(dir / "web/index.html", "<html><script type=\"module\" src=\"/assets/b.js\"></script></html>");
  // The inline script sits in upper-case tags, so the tool must find it whatever the case. Only
  // the text between the tags is hashed.
  testing_support::write_file(dir / "web/page.html", "<p><SCRIPT>let x = 1;</SCRIPT><script src=x.js></script></p>");
  testing_support::write_file(dir / "web/assets/b.js", "export const b = 2;\n");
  testing_support::write_file(dir / "web/assets/a.js", "export const a = 1;\n");
  std::string command = tool.string() + " " + (dir / "web").string() + " " + (dir / "out.cpp").string();
  ASSERT_EQ(std::system(command.c_str()), 0);
  std::string out = testing_support::read_file(dir / "out.cpp");
  for (std::string key : {"\"/index.html\"", "\"/page.html\"", "\"/assets/a.js\"", "\"/assets/b.js\""})
    EXPECT_NE(out.find(key), std::string::npos) << key;
  std::string ha = sha_source("export const a = 1;\n"), hb = sha_source("export const b = 2;\n");
  // The expected order is that of the hash texts, not of the file names, so it is computed here.
  auto first = std::min(ha, hb), second = std::max(ha, hb);
  auto at_first = out.find(first), at_second = out.find(second);
  ASSERT_NE(at_first, std::string::npos);
  ASSERT_NE(at_second, std::string::npos);
  EXPECT_LT(at_first, at_second);
  EXPECT_NE(out.find(sha_source("let x = 1;")), std::string::npos);
  // Unchanged input leaves the output untouched.
  auto stamp = fs::last_write_time(dir / "out.cpp");
  // A rewrite with equal bytes would still move the time stamp, which comparing contents would
  // miss.
  ASSERT_EQ(std::system(command.c_str()), 0);
  EXPECT_EQ(fs::last_write_time(dir / "out.cpp"), stamp);
}

}  // namespace
