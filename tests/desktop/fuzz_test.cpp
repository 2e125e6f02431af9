// Mutation runs over the decoders and the request path: seeded, so every run feeds the same
// inputs. Each decoder must answer a value or an error for every input, and the request path must
// answer the entry page or a real file, never anything else.
#include <gtest/gtest.h>

#include <random>

#include "desktop/host/assets.h"
#include "desktop/host/context.h"
#include "desktop/commands/menu.h"
#include "desktop/commands/notice.h"

namespace {

std::vector<std::string> mutations(const std::string& seed, unsigned count) {
  std::mt19937 rng(12345);
  const std::string alphabet = "{}[]\":,\\ -0123456789.eEtruefalsn\x01\xff\xc3\xa9%/?#";
  std::vector<std::string> out;
  for (unsigned i = 0; i < count; ++i) {
    std::string s = seed;
    unsigned edits = 1 + rng() % 4;
    for (unsigned e = 0; e < edits && !s.empty(); ++e) {
      size_t at = rng() % s.size();
      switch (rng() % 3) {
        case 0: s[at] = alphabet[rng() % alphabet.size()]; break;
        case 1: s.erase(at, 1 + rng() % 3); break;
        default: s.insert(at, 1, alphabet[rng() % alphabet.size()]); break;
      }
    }
    out.push_back(std::move(s));
  }
  return out;
}

TEST(Fuzz, NoticeDecoderAnswersEveryInput) {
  const std::string seed = R"({"id":"a","kind":{"approve":null},"title":"T","subtitle":null,"body":"B","sound":"x",)"
                           R"("thread":"t","machineId":"m","workspaceId":"w","paneId":"p"})";
  for (const auto& input : mutations(seed, 3000)) {
    auto r = commands::notice::decode(input);
    if (!r) {
      EXPECT_FALSE(r.error().empty()) << input;
    }
    auto route = commands::notice::parse_route(input);
    (void)route;
  }
}

TEST(Fuzz, MenuDecoderAnswersEveryInput) {
  const std::string seed = R"([{"title":"Go","items":[{"id":"cmd:a","label":"A","accel":"CmdOrCtrl+A","enabled":true},)"
                           R"(["-","",null,false]]},["T",[]]])";
  for (const auto& input : mutations(seed, 3000)) {
    auto r = commands::menu::decode_groups(input);
    if (!r) {
      EXPECT_FALSE(r.error().empty()) << input;
    }
  }
}

TEST(Fuzz, RequestPathAnswersAFileOrTheEntryPage) {
  AssetTable table = assets::embedded();
  auto policy = application_config().csp;
  for (const auto& input : mutations("/assets/app.js?x=1#frag", 3000)) {
    auto r = assets::serve(table, input, policy);
    ASSERT_TRUE(r) << input;
    EXPECT_TRUE(table.get(r->key).has_value()) << input;
    EXPECT_EQ(r->csp.has_value(), r->key.ends_with(".html"));
  }
}

}  // namespace
