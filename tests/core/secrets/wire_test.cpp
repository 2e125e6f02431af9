/*
 * Pins the JSON text exchanged for requests, responses and pending items, byte for byte where it
 * is encoded. Decoding runs over a table of accepted and refused lines, and encoding is compared
 * with literal strings, so a change in member order or in the handling of absent values fails
 * here. Some lines are also decoded and encoded again to show that nothing is lost on the way.
 */
#include <gtest/gtest.h>

#include "core/secrets/wire.h"

namespace {

using secrets::Command;

// Used where an id has to look real; the decoder itself also takes "x" as an id, so the form of
// ids is not checked at that stage.
const std::string kId = "0f1e2d3c-4b5a-4978-8877-665544332211";

TEST(Wire, RequestDecoding) {
  // Members may come in any order, but a repeated one is refused. A provider is a plain string or
  // an object with the name as its key and null or {} as its value. Numbers must be written as
  // integers in range: timeout ends at 255 and offset at 65535, and 1.0 or 1e1 fail although their
  // values are whole. An unknown member passes for capabilities, while status refuses a project.
  // After the object only blanks may follow.
  struct Case {
    std::string line;
    bool ok;
  } cases[] = {
      {R"({"cmd":"capabilities"})", true},
      {R"({"cmd":"capabilities","extra":[1,2]})", true},
      {R"({"provider":"github","cmd":"request","name":"n","purpose":"p"})", true},
      {R"({"cmd":"request","name":"n","provider":{"github":null},"purpose":"p","project":null})", true},
      {R"({"cmd":"request","name":"n","provider":{"github":{}},"purpose":"p"})", true},
      {R"({"cmd":"request","name":"n","provider":{"github":1},"purpose":"p"})", false},
      {R"({"cmd":"request","name":"n","provider":"claude","purpose":"p"})", false},
      {R"({"cmd":"request","name":"n","provider":"github"})", false},
      {R"({"cmd":"request","name":"n","name":"m","provider":"github","purpose":"p"})", false},
      {R"({"cmd":"request","name":1,"provider":"github","purpose":"p"})", false},
      {R"({"cmd":"status","request_id":"x"})", true},
      {R"({"cmd":"status","request_id":"x","project":"p"})", false},
      {R"({"cmd":"wait","request_id":"x","timeout":0})", true},
      {R"({"cmd":"wait","request_id":"x","timeout":255})", true},
      {R"({"cmd":"wait","request_id":"x","timeout":256})", false},
      {R"({"cmd":"wait","request_id":"x","timeout":-1})", false},
      {R"({"cmd":"wait","request_id":"x","timeout":1.0})", false},
      {R"({"cmd":"wait","request_id":"x","timeout":1e1})", false},
      {R"({"cmd":"list","limit":1,"offset":65535})", true},
      {R"({"cmd":"list","limit":1,"offset":65536})", false},
      {R"({"cmd":"list","limit":1})", false},
      {R"({"cmd":"list","offset":0})", false},
      {R"({"cmd":"use","secret_id":"x","operation":"github_user"})", true},
      {R"({"cmd":"use","secret_id":"x","operation":"delete"})", false},
      {R"({"cmd":"info","secret_id":"x"})", true},
      {R"({"cmd":"nope"})", false},
      {R"({"cmd":"info","cmd":"info","secret_id":"x"})", false},
      {R"({"secret_id":"x"})", false},
      {R"({"cmd":"capabilities"} {"cmd":"capabilities"})", false},
      {R"({"cmd":"capabilities"},)", false},
      {R"({"cmd":"capabilities"}  )", true},
      {R"(["cmd","capabilities"])", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto r = secrets::decode_request(c.line);
    EXPECT_EQ(r.has_value(), c.ok) << c.line;
    if (!r) {
      // Each refusal gives this same code, whatever was wrong with the line.
      EXPECT_EQ(r.error(), "invalid_input");
    }
  }
  auto a = secrets::decode_request(R"({"cmd":"request","name":"n","provider":"github","purpose":"p","project":null})");
  auto b = secrets::decode_request(R"({"cmd":"request","name":"n","provider":"github","purpose":"p"})");
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(a->project);
  // Comparing the encoded text covers all encoded members at once: a null project and a missing
  // one give the same request.
  EXPECT_EQ(secrets::encode_request(*a), secrets::encode_request(*b));
}

TEST(Wire, RequestEncodingPutsCmdFirstAndNullProjects) {
  secrets::Request r;
  r.cmd = Command::request;
  r.name = "GitHub token";
  r.provider = secrets::Service::github;
  r.purpose = "read my login";
  // The project was never set but is still written as null, unlike absent members of a response,
  // which are dropped.
  EXPECT_EQ(secrets::encode_request(r),
            R"({"cmd":"request","name":"GitHub token","provider":"github","purpose":"read my login","project":null})");
  secrets::Request l;
  l.cmd = Command::list;
  l.limit = 50;
  // The offset was not set either and is written as its default 0.
  EXPECT_EQ(secrets::encode_request(l), R"({"cmd":"list","project":null,"limit":50,"offset":0})");
  secrets::Request w;
  w.cmd = Command::wait;
  w.request_id = kId;
  w.timeout = 60;
  // A wait request carries no project at all, not even null; each command writes its own set of
  // members.
  EXPECT_EQ(secrets::encode_request(w), R"({"cmd":"wait","request_id":")" + kId + R"(","timeout":60})");
  auto back = secrets::decode_request(secrets::encode_request(w));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->timeout, 60u);
}

TEST(Wire, ResponsesLeaveOutAbsentMembers) {
  EXPECT_EQ(secrets::encode_response(secrets::Response::code("busy")), R"({"status":"busy"})");
  secrets::Response page = secrets::Response::code("ok");
  // The version 3 given here does not appear in the expected line: list entries leave it out,
  // while the info response below includes it. The missing project inside a secret is written as
  // null, and the non-ASCII name goes out unescaped.
  page.secrets = std::vector<secrets::state::Secret>{{kId, "näme", secrets::Service::stripe, std::nullopt, 3}};
  page.next_offset = 51;
  const std::string line = R"({"status":"ok","secrets":[{"id":")" + kId +
                           R"(","name":"näme","provider":"stripe","project":null}],"next_offset":51})";
  EXPECT_EQ(secrets::encode_response(page), line);
  secrets::Response done = secrets::Response::code("done");
  // The result is already JSON text and is placed in the line as it stands; quoting it would turn
  // the object into a string.
  done.result = R"({"id":1,"login":"octo"})";
  EXPECT_EQ(secrets::encode_response(done), R"({"status":"done","result":{"id":1,"login":"octo"}})");
  secrets::Response info = secrets::Response::code("ok");
  info.info = secrets::Info{{kId, "n", secrets::Service::github, std::string("p"), 2},
                            {secrets::Operation::github_user}};
  const std::string info_line = R"({"status":"ok","info":{"secret":{"id":")" + kId +
                                R"(","name":"n","provider":"github","project":"p","version":2},"allowed_operations":["github_user"]}})";
  EXPECT_EQ(secrets::encode_response(info), info_line);

  // Decoding must accept list entries without a version and keep the result's text, or encoding
  // again would not give the same line.
  for (const auto& l : {line, info_line, std::string(R"({"status":"saved","request_id":"r","result":{"secret_id":"s"}})")}) {
    auto d = secrets::decode_response(l);
    ASSERT_TRUE(d) << l;
    EXPECT_EQ(secrets::encode_response(*d), l);
  }
  // The status is the one member a response can't do without, so valid JSON that lacks it is
  // refused.
  EXPECT_FALSE(secrets::decode_response(R"({"request_id":"r"})"));
  EXPECT_FALSE(secrets::decode_response("nope"));
}

TEST(Wire, PendingItem) {
  // The two nullopt values are purpose and project, both written as null. The pid is signed, so -3
  // must come out with its sign, and the chain keeps its order.
  secrets::state::Pending p{kId, "save", "n", secrets::Service::generic, std::nullopt, std::nullopt, 7, -3, {9, 8}, 12};
  EXPECT_EQ(secrets::pending_json(p),
            R"({"id":")" + kId +
                R"(","kind":"save","name":"n","provider":"generic","purpose":null,"project":null,"caller_uid":7,"caller_pid":-3,"caller_chain":[9,8],"expires_in":12})");
}

}  // namespace
