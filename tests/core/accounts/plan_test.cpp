#include "core/accounts/plan.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

TEST(PlanLabel, Codes) {
  struct Case {
    std::string code;
    std::optional<std::string> label;
  };
  for (const auto& c : std::vector<Case>{
           {"pro", "Pro"},
           {"team", "Team"},
           {"max_20x", "Max 20x"},
           {"enterprise_plus", "Enterprise Plus"},
           {"prolite", "Pro Lite"},
           {"promax", "Pro Max"},
           {"_pro__max_", "Pro Max"},
           {"___", std::nullopt},
           {"", std::nullopt},
           {"unknown", std::nullopt},
           // The fixed codes match exactly; everything else takes the general rule.
           {"proLite", "ProLite"},
           {"PROMAX", "PROMAX"},
           {"Unknown", "Unknown"},
           {"unKnown", "UnKnown"},
           {"20x_max", "20x Max"},
           // Upper-casing follows Unicode, one character possibly becoming several.
           {"\xc3\xa9lite", "\xc3\x89lite"},           // élite -> Élite
           {"\xc3\x9f_tier", "SS Tier"},               // ß -> SS
           {"\xef\xac\x81" "ne", "FIne"},            // the fi ligature -> FI
           {"\xc7\x86" "ar", "\xc7\x84" "ar"},       // dž -> DŽ
           {"\xd1\x8f_\xf0\x90\x90\xa8", "\xd0\xaf \xf0\x90\x90\x80"},  // я, Deseret
       })
    EXPECT_EQ(accounts::plan_label(c.code), c.label) << c.code;
}
