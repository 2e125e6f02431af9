/*
 * Pins the exact text `message` gives for each way of building an error, and how operating system
 * codes are sorted into timeouts and plain I/O errors. The wording is compared in full, so a
 * change of text in the error code has to be made here too.
 */
#include "core/mulvo/error.h"

#include <gtest/gtest.h>

using mulvo::Error;

TEST(MulvoError, DisplayTexts) {
  struct Case {
    Error error;
    std::string text;
  };
  // Quotes in a session name are escaped, and the stray byte 0xff in a path becomes the UTF-8
  // replacement character, EF BF BD. An empty API message keeps the space after the colon. `other`
  // and `refused` show their text unchanged. The mismatch case passes only the server's 21; the 22
  // comes from the client, so it changes when the client's protocol number does.
  const std::vector<Case> cases = {
      {Error::not_found(), "mulvo binary not found (set TAMBERLY_MULVO or put mulvo on PATH)"},
      {Error::invalid_session("a\"b"),
       "invalid session name \"a\\\"b\": use ASCII letters, numbers, '.', '_' or '-' (max 64)"},
      {Error::invalid_session(""),
       "invalid session name \"\": use ASCII letters, numbers, '.', '_' or '-' (max 64)"},
      {Error::connect("/run/x\xff.sock", std::make_error_code(std::errc::connection_refused)),
       "connect /run/x\xef\xbf\xbd.sock: Connection refused"},
      {Error::timeout(), "mulvo did not answer within the timeout"},
      {Error::closed(), "mulvo closed the connection"},
      {Error::too_long(), "response line exceeds 1 MiB"},
      {Error::api("unknown", ""), "mulvo error unknown: "},
      {Error::api("not_found", "no pane p9"), "mulvo error not_found: no pane p9"},
      {Error::mismatch("1.0", 21), "protocol mismatch: server 1.0 speaks 21, we need 22"},
      {Error::not_patched(),
       "this Mulvo server is not Quillmore's patched build (no pane.read_passive); run the Mulvo "
       "bundled with Quillmore"},
      {Error::unexpected("{}"), "unexpected response: {}"},
      {Error::other("ssh: connect to host mini port 22: Connection refused"),
       "ssh: connect to host mini port 22: Connection refused"},
      {Error::refused("worktree removal cannot force or bypass repository trust"),
       "worktree removal cannot force or bypass repository trust"},
      {Error::json("missing field `tabs`"), "bad json: missing field `tabs`"},
      {Error::io(std::make_error_code(std::errc::broken_pipe)), "Broken pipe"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.text);
}

TEST(MulvoError, OperatingSystemErrorsConvert) {
  // A socket read that runs into its receive timeout reports "would block", so this code has to
  // count as a timeout like `timed_out`.
  EXPECT_EQ(Error::from(std::make_error_code(std::errc::operation_would_block)).kind(), Error::Kind::timeout);
  EXPECT_EQ(Error::from(std::make_error_code(std::errc::timed_out)).kind(), Error::Kind::timeout);
  Error pipe = Error::from(std::make_error_code(std::errc::broken_pipe));
  EXPECT_EQ(pipe.kind(), Error::Kind::io);
  EXPECT_EQ(pipe.message(), "Broken pipe");
}
