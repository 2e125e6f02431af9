/*
 * Starts calls ahead of time through the dispatcher and checks which later calls are answered from
 * the kept replies. Each test prefetches a read of a temporary file, then asks as the page would:
 * the prefetched answers are tried first, and the dispatcher runs the call if none fits. Command,
 * arguments and window must all match, the answer must be within its keep time, and it is used up
 * by the call it serves.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "tests/desktop/harness.h"
#include "desktop/host/prefetch.h"
#include "core/jsonio.h"
#include "tests/support/tempdir.h"

namespace {

using testing_support::TempDir;

// The temporary stream is destroyed at the end of the statement, so the text is flushed and the
// file closed before a command reads it.
void write(const std::filesystem::path& p, const std::string& text) { std::ofstream(p) << text; }

// The page's call: answered from a prefetched answer when one serves it, run as usual otherwise.
struct Asked {
  bool prefetched;
  app::Reply reply;
};
Asked ask(harness::App& app, const std::string& name, const std::string& args, const std::string& window = "main") {
  harness::Replies replies;
  Call call{name, args, window, replies.responder()};
  const bool prefetched = prefetch::answer(call);
  // The call is moved into the dispatcher only if it was not answered, so its responder is used
  // once on either path and wait(1) is enough.
  if (!prefetched) {
    EXPECT_TRUE(dispatch(app.handle, std::move(call)));
  }
  replies.wait(1);
  return {prefetched, replies.got.front()};
}

TEST(Prefetch, OneCallOfTheSameCommandArgumentsAndWindowIsAnsweredFromIt) {
  harness::App app;
  TempDir dir;
  const auto file = dir / "note.txt";
  write(file, "before");
  // dump() adds the quotes and escapes, so the path is pasted below without quotes of its own.
  const std::string path = jsonio::Json(file.string()).dump();
  prefetch::start(app.handle, {{"file_text", R"({"path":)" + path + "}", "main"}}, std::chrono::minutes(1));

  // Another window, or other arguments, are not served by it.
  EXPECT_FALSE(ask(app, "file_text", R"({"path":)" + path + "}", "tray").prefetched);
  EXPECT_FALSE(ask(app, "file_text", R"({"path":")" + (dir / "other.txt").string() + R"("})").prefetched);

  // The same value however it is spelled is; the answer serves that one call only.
  auto first = ask(app, "file_text", "{ \"path\" : " + path + " }");
  ASSERT_TRUE(first.prefetched);
  ASSERT_TRUE(first.reply.has_value()) << first.reply.error();
  EXPECT_NE(first.reply->find("before"), std::string::npos);
  // Changing the file tells a kept answer from a fresh read.
  write(file, "after");
  auto second = ask(app, "file_text", R"({"path":)" + path + "}");
  EXPECT_FALSE(second.prefetched);
  ASSERT_TRUE(second.reply.has_value());
  EXPECT_NE(second.reply->find("after"), std::string::npos);
}

TEST(Prefetch, AnAnswerPastItsKeepOrNotJsonServesNothing) {
  harness::App app;
  TempDir dir;
  write(dir / "note.txt", "text");
  const std::string args = R"({"path":)" + jsonio::Json((dir / "note.txt").string()).dump() + "}";
  // With a keep of zero the answer has expired by the time it is asked for.
  prefetch::start(app.handle, {{"file_text", args, "main"}}, std::chrono::milliseconds(0));
  EXPECT_FALSE(ask(app, "file_text", args).prefetched);

  prefetch::start(app.handle, {{"file_text", args, "main"}}, std::chrono::minutes(1));
  harness::Replies replies;
  // Arguments that do not parse match nothing and must not use up the kept answer, which the next
  // call still gets.
  Call garbled{"file_text", "{not json", "main", replies.responder()};
  EXPECT_FALSE(prefetch::answer(garbled));
  EXPECT_TRUE(ask(app, "file_text", args).prefetched);
}

}  // namespace
