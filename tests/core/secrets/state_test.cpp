/*
 * Checks the label and id validators and drives a Broker through the life of its requests: made,
 * claimed, finished, refused, expired and forgotten. Most broker tests use Clocked, whose
 * hand-moved clock decides when the 300 second lifetime ends, so nothing has to sleep. A request
 * is claimed with begin and gets its result from finish; cancel, deny or the deadline end one that
 * is still unclaimed. Expiry shows in calls such as status and request but not in deny, so the
 * order of calls matters. The last test covers the stored secrets: paging, the project filter and
 * removal.
 */
#include <gtest/gtest.h>

#include "core/secrets/state.h"

namespace {

using namespace std::chrono_literals;
using secrets::Service;
using secrets::state::Broker;

// The lambda holds this and reads t at each call, so a test moves time by adding to t. A copied or
// moved Clocked would still read the old object's t. Declaring t before broker sets it before the
// broker can ask for the time.
struct Clocked {
  std::chrono::steady_clock::time_point t = std::chrono::steady_clock::time_point{} + 1000h;
  Broker broker{{}, [this] { return t; }};
  std::string ask(const std::string& name = "n") {
    auto id = broker.request(name, Service::github, "why", std::nullopt, 1000, 42);
    EXPECT_TRUE(id) << (id ? "" : id.error().message());
    return id ? *id : "";
  }
};

TEST(Labels, BytesAndControlCharacters) {
  // The bytes C2 85 are the control character U+0085 in UTF-8 and are refused like tab and 7F,
  // while the no-break space (C2 A0) and the zero-width space (E2 80 8B) pass. A lone FF is not
  // valid UTF-8.
  struct Case {
    std::string text;
    std::size_t max;
    bool ok;
  } cases[] = {
      {std::string(80, 'a'), 80, true},   {std::string(81, 'a'), 80, false}, {"", 80, false},
      {"a\tb", 80, false},                {"a\x7f", 80, false},              {"a\xc2\x85", 80, false},
      {"a\xc2\xa0", 80, true},            {"a\xe2\x80\x8b", 80, true},       {"\xff", 80, false},
  };
  std::string three;
  for (int i = 0; i < 27; ++i) three += "\xe2\x82\xac";  // 81 bytes
  // The limit counts bytes, not characters: these are just 27 characters, yet too long for 80.
  EXPECT_FALSE(secrets::valid_label(three, 80));
  for (const auto& c : cases) EXPECT_EQ(secrets::valid_label(c.text, c.max), c.ok) << c.text;
}

TEST(Ids, AcceptedForms) {
  std::string h = "0f1e2d3c-4b5a-4978-8877-665544332211";
  for (auto t : {h, std::string("0F1E2D3C4B5A49788877665544332211"), "{" + h + "}", "urn:uuid:" + h})
    EXPECT_TRUE(secrets::valid_id(t)) << t;
  // Hex digits may be upper case, but the urn prefix may not.
  for (auto t : {std::string(""), h.substr(1), "URN:UUID:" + h, "{" + h, h + " ", std::string(36, 'g')})
    EXPECT_FALSE(secrets::valid_id(t)) << t;
  auto id = secrets::state::new_id();
  ASSERT_TRUE(id);
  EXPECT_TRUE(secrets::valid_id(*id));
  // Index 14 opens the third group with the version digit; index 19 opens the fourth, where the
  // variant bits 10 leave only 8, 9, a or b.
  EXPECT_EQ((*id)[14], '4');
  EXPECT_NE(std::string("89ab").find((*id)[19]), std::string::npos);
}

TEST(Broker, LifecycleOfARequest) {
  Clocked c;
  auto id = c.ask();
  auto p = c.broker.pending();
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].expires_in, 300u);  // the injected clock stands still
  c.t += 1ms;
  // Seconds are rounded down: 299.999 left reads as 299.
  EXPECT_EQ(c.broker.pending()[0].expires_in, 299u);
  EXPECT_EQ(c.broker.status(id).status, "pending");
  EXPECT_EQ(*c.broker.status(id).request_id, id);

  auto claimed = c.broker.begin(id, "save");
  ASSERT_TRUE(claimed);
  // The claim reports the full 300, although pending already showed 299 at this same time.
  EXPECT_EQ(claimed->expires_in, 300u);
  EXPECT_TRUE(c.broker.pending().empty());
  EXPECT_EQ(c.broker.cancel(id).status, "conflict");
  EXPECT_EQ(c.broker.deny(id).error().message(), "conflict");
  EXPECT_EQ(c.broker.begin(id, "save").error().message(), "conflict");
  c.t += 400s;  // a claimed request never expires
  EXPECT_EQ(c.broker.status(id).status, "pending");
  auto saved = secrets::Response::code("saved");
  saved.result = R"({"secret_id":"x"})";
  c.broker.finish(id, saved);
  auto s = c.broker.status(id);
  EXPECT_EQ(s.status, "saved");
  EXPECT_EQ(*s.result, R"({"secret_id":"x"})");
  EXPECT_EQ(c.broker.deny(id).error().message(), "conflict");
}

TEST(Broker, LookupsAndFinalStates) {
  Clocked c;
  auto a = c.ask(), b = c.ask(), d = c.ask();
  std::string upper = a;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(ch));
  // Lookup compares the id as text, so other valid spellings of a known id find nothing.
  EXPECT_EQ(c.broker.status(upper).status, "not_found");
  EXPECT_EQ(c.broker.status("{" + a + "}").status, "not_found");
  // status checks the form of the id before looking it up; cancel goes straight to the lookup.
  EXPECT_EQ(c.broker.status("anything").status, "invalid_input");
  EXPECT_EQ(c.broker.cancel("anything").status, "not_found");
  // A kind other than the request's own is a conflict and claims nothing, so the cancel below
  // still works.
  EXPECT_EQ(c.broker.begin(a, "other").error().message(), "conflict");
  EXPECT_EQ(c.broker.begin("zz", "save").error().message(), "not_found");

  auto cancelled = c.broker.cancel(a);
  EXPECT_EQ(cancelled.status, "cancelled");
  EXPECT_EQ(*cancelled.request_id, a);
  EXPECT_EQ(c.broker.cancel(a).status, "conflict");
  EXPECT_TRUE(c.broker.deny(b));
  EXPECT_EQ(c.broker.status(b).status, "denied");

  // At 299.9 s the request still waits; at exactly 300 s it is expired, so the deadline itself
  // counts as too late.
  c.t += 299s + 900ms;
  EXPECT_EQ(c.broker.status(d).status, "pending");
  c.t += 100ms;
  EXPECT_EQ(c.broker.status(d).status, "expired");
  EXPECT_EQ(c.broker.status(b).status, "denied");  // final states stay
}

TEST(Broker, DenyDoesNotSweep) {
  Clocked c;
  auto id = c.ask();
  c.t += 301s;
  // No status call may come before this one, as it would already find the request expired at 301
  // s.
  EXPECT_TRUE(c.broker.deny(id));
  EXPECT_EQ(c.broker.status(id).status, "denied");
}

TEST(Broker, PendingLimitAndMemory) {
  Clocked c;
  std::vector<std::string> ids;
  ids.push_back(c.ask());
  c.t += 10s;
  for (int i = 1; i < 64; ++i) ids.push_back(c.ask());
  (void)c.broker.begin(ids[5], "save");  // claimed ones count too
  EXPECT_EQ(c.broker.request("n", Service::github, "why", std::nullopt, 1, 1).error().message(), "busy");
  // The label is checked before the limit, so a bad name gives invalid_input even when the broker
  // is full.
  EXPECT_EQ(c.broker.request(std::string(81, 'n'), Service::github, "why", std::nullopt, 1, 1).error().message(),
            "invalid_input");
  // The first request is now 301 s old and the other 63 are 291 s old, so exactly one place comes
  // free.
  c.t += 291s;  // the first is overdue: the sweep inside the request expires it
  EXPECT_TRUE(c.broker.request("n", Service::github, "why", std::nullopt, 1, 1));
  EXPECT_EQ(c.broker.status(ids[0]).status, "expired");

  Clocked m;
  auto first = m.ask();
  (void)m.broker.begin(first, "save");
  for (int i = 0; i < 128; ++i) {
    auto id = m.ask();
    EXPECT_TRUE(m.broker.deny(id));  // keep room under the pending limit
  }
  EXPECT_EQ(m.broker.status(first).status, "not_found");  // forgotten, though claimed
  // Finishing a forgotten id must not bring its record back.
  m.broker.finish(first, secrets::Response::code("saved"));
  EXPECT_EQ(m.broker.status(first).status, "not_found");
}

TEST(Broker, ChainListAndRevoke) {
  std::vector<secrets::state::Secret> list;
  for (int i = 0; i < 120; ++i)
    list.push_back({"id" + std::to_string(i), "s", Service::github,
                    i % 3 == 0 ? std::nullopt : std::optional<std::string>(i % 3 == 1 ? "a" : "b"), 1});
  Broker b(list);
  // A page holds at most 50 entries, even when 100 are asked for.
  EXPECT_EQ(b.list(std::nullopt, 100, 0).size(), 50u);
  EXPECT_EQ(b.list(std::nullopt, 50, 100).size(), 20u);
  EXPECT_TRUE(b.list(std::nullopt, 0, 0).empty());
  EXPECT_TRUE(b.list(std::nullopt, 10, 500).empty());
  // The filter also lets through secrets without a project: 40 of those and 40 in "a" match, cut
  // to 50. That is why id0 and id3 appear around id1.
  auto a = b.list(std::string("a"), 50, 0);
  ASSERT_EQ(a.size(), 50u);
  EXPECT_EQ(a[0].id, "id0");
  EXPECT_EQ(a[1].id, "id1");
  EXPECT_EQ(a[2].id, "id3");
  b.revoke("nope");
  EXPECT_EQ(b.secrets().size(), 120u);
  b.revoke("id1");
  EXPECT_EQ(b.secrets().size(), 119u);
  EXPECT_EQ(b.secrets()[1].id, "id2");

  auto id = b.request("n", Service::stripe, "why", std::string("p"), 5, 6);
  ASSERT_TRUE(id);
  b.set_chain(*id, {6, 5, 4});
  b.set_chain("unknown", {1});
  auto p = b.pending();
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].caller_chain, (std::vector<std::int32_t>{6, 5, 4}));
  EXPECT_EQ(p[0].kind, "save");
  EXPECT_EQ(p[0].caller_pid, 6);
}

}  // namespace
