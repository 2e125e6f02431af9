/*
 * Checks how option text becomes days, zones and bounds, and how instants become day keys. Day
 * text goes through parse_day and zone names through timezone, and Bounds::make reports the errors
 * of both; DayKeyer then turns milliseconds since the epoch into day text of the kind
 * Bounds::contains takes. The zone tests share the process's TZ variable, so each sets it through
 * a ScopedEnv held in the scope that needs it.
 */
#include <gtest/gtest.h>

#include "tests/support/tempdir.h"
#include "core/usage/usage.h"

namespace usage {
namespace {

TEST(ParseDay, AcceptsEightDigitsWithAnyHyphens) {
  // Hyphens don't count, wherever they stand: 2025--03--07 leaves the digits 20250307. 2025-3-7
  // leaves only six digits and fails, and 2025-02-30 has eight but names no real day.
  struct Case {
    const char* text;
    std::optional<Day> day;
  } cases[] = {
      {"20250307", Day{2025, 3, 7}},  {"2025-03-07", Day{2025, 3, 7}}, {"2025-0307", Day{2025, 3, 7}},
      {"2025--03--07", Day{2025, 3, 7}}, {"2024-02-29", Day{2024, 2, 29}}, {"0000-01-01", Day{0, 1, 1}},
      {"2025-3-7", std::nullopt},     {"2025/03/07", std::nullopt},    {"2025-02-30", std::nullopt},
      {" 2025-03-07", std::nullopt},  {"2025-03-07x", std::nullopt},   {"2023-02-29", std::nullopt},
      {"2025-13-01", std::nullopt},   {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parse_day(c.text);
    if (c.day) {
      ASSERT_TRUE(got.has_value()) << c.text;
      EXPECT_EQ(*got, *c.day) << c.text;
    } else {
      ASSERT_FALSE(got.has_value()) << c.text;
      EXPECT_EQ(got.error().kind, Error::Kind::InvalidDate);
      EXPECT_EQ(got.error().value, c.text);
    }
  }
}

TEST(UsageError, MessagesQuoteTheirValue) {
  EXPECT_EQ((Error{Error::Kind::InvalidDate, "2023-02-29"}).message(),
            "invalid date \"2023-02-29\": use YYYYMMDD");
  // The value is escaped as well as quoted: the quotes and the tab inside it come out as backslash
  // sequences.
  EXPECT_EQ((Error{Error::Kind::UnknownTimezone, "Mars/\"Base\"\t"}).message(),
            "unknown timezone \"Mars/\\\"Base\\\"\\t\"");
  EXPECT_EQ((Error{Error::Kind::NoClaudeDir, ""}).message(),
            "no Claude data dir with projects/ found in CLAUDE_CONFIG_DIR=\"\"");
}

TEST(Timezone, Names) {
  EXPECT_EQ(timezone(std::string("UTC"))->name(), "UTC");
  EXPECT_EQ(timezone(std::string("Asia/Tokyo"))->name(), "Asia/Tokyo");
  EXPECT_EQ(timezone(std::string("Asia/Tokyo"))->offset_at(0), 9 * 3600);
  // Names match exactly, without folding case or trimming spaces, and the error carries the name
  // as given.
  for (const char* bad : {"utc", " UTC", "Mars/Base"}) {
    auto got = timezone(std::string(bad));
    ASSERT_FALSE(got.has_value()) << bad;
    EXPECT_EQ(got.error(), (Error{Error::Kind::UnknownTimezone, bad}));
  }
  testing_support::ScopedEnv tz("TZ", "America/New_York");
  EXPECT_EQ(timezone(std::nullopt)->name(), "America/New_York");
  EXPECT_EQ(timezone(std::string("local"))->name(), "America/New_York");
}

TEST(Timezone, TheSystemZoneIsTheOneTzNamesAsTheCLibraryReadsIt) {
  // Taken inside a lambda so that the ScopedEnv is gone before the cases set TZ themselves.
  const std::string system = [] {
    testing_support::ScopedEnv unset("TZ", std::nullopt);
    return timezone(std::nullopt)->cache_key();
  }();
  // 15:30 UTC on a July day and on a January day, one on each side of the daylight saving changes
  // in the rules below.
  const std::int64_t summer = days_from_civil(Day{2025, 7, 1}) * 86400 + 15 * 3600 + 1800;
  const std::int64_t winter = days_from_civil(Day{2025, 1, 15}) * 86400 + 15 * 3600 + 1800;
  // A TZ rule counts hours west of UTC, so JST-9 is nine hours ahead, and AAA3BBB three behind, or
  // two in summer.
  struct Case {
    const char* tz;
    std::string key;  // the zone taken, by its cache key
    std::int64_t summer_offset, winter_offset;
  } cases[] = {
      {"Asia/Tokyo", "Asia/Tokyo", 9 * 3600, 9 * 3600},
      {":Asia/Tokyo", "Asia/Tokyo", 9 * 3600, 9 * 3600},
      {"JST-9", "TZ=JST-9", 9 * 3600, 9 * 3600},
      {"<+0530>-5:30", "TZ=<+0530>-5:30", 5 * 3600 + 1800, 5 * 3600 + 1800},
      {"CET-1CEST,M3.5.0,M10.5.0/3", "TZ=CET-1CEST,M3.5.0,M10.5.0/3", 2 * 3600, 3600},
      {"AAA3BBB", "TZ=AAA3BBB", -2 * 3600, -3 * 3600},  // daylight saving on the default dates
      {"", system, 0, 0},
      {"JST", system, 0, 0},
      {"Mars/Base", system, 0, 0},
      {"JST-9\xc3\xa9", system, 0, 0},
  };
  for (const Case& c : cases) {
    testing_support::ScopedEnv tz("TZ", c.tz);
    for (const std::optional<std::string>& name : {std::optional<std::string>(), std::optional<std::string>("local")}) {
      auto zone = timezone(name);
      ASSERT_TRUE(zone) << c.tz;
      EXPECT_EQ(zone->cache_key(), c.key) << c.tz;
      // The system zone differs between machines, so only its key can be checked; the zero offsets
      // in those rows are never read.
      if (c.key == system) continue;
      EXPECT_EQ(zone->offset_at(summer), c.summer_offset) << c.tz;
      EXPECT_EQ(zone->offset_at(winter), c.winter_offset) << c.tz;
      // to_unix takes local seconds and must undo the offset: in Tokyo the summer instant reads
      // 00:30 on 2 July and has to come back as 15:30 UTC on 1 July.
      EXPECT_EQ(zone->to_unix(summer + c.summer_offset), summer) << c.tz;
    }
  }
  // A rule's zone has no database name, and dates records like any other.
  testing_support::ScopedEnv tz("TZ", "JST-9");
  auto zone = *timezone(std::nullopt);
  EXPECT_EQ(zone.name(), "");
  DayKeyer keyer(zone);
  // Nine hours ahead, 15:00 UTC is already midnight of 1 July, while 14:00 UTC is still 23:00 on
  // 30 June.
  EXPECT_EQ(keyer.key((days_from_civil(Day{2025, 6, 30}) * 86400 + 15 * 3600) * 1000), "2025-07-01");
  EXPECT_EQ(keyer.key((days_from_civil(Day{2025, 6, 30}) * 86400 + 14 * 3600) * 1000), "2025-06-30");
  // An option names a database zone, never a rule.
  EXPECT_FALSE(timezone(std::string("JST-9")));
}

TEST(Bounds, InclusiveDaysAndErrorOrder) {
  // The two bounds are written differently but name the same day, so exactly that day is kept.
  Options o;
  o.since = "2025-06-01";
  o.until = "20250601";
  auto b = Bounds::make(o);
  ASSERT_TRUE(b.has_value());
  EXPECT_TRUE(b->contains("2025-06-01"));
  EXPECT_FALSE(b->contains("2025-05-31"));
  EXPECT_FALSE(b->contains("2025-06-02"));
  EXPECT_FALSE(b->contains(""));

  o.since = "2025-06-02";
  EXPECT_FALSE(Bounds::make(o)->contains("2025-06-01"));  // until before since keeps nothing

  Options only_until;
  only_until.until = "2025-06-01";
  EXPECT_TRUE(Bounds::make(only_until)->contains(""));

  Options both_bad;
  both_bad.timezone = "Nowhere/Land";
  both_bad.since = "bad";
  // The zone is checked before the dates; once it is reset, the bad since is reported ahead of the
  // bad until.
  EXPECT_EQ(Bounds::make(both_bad).error().kind, Error::Kind::UnknownTimezone);
  both_bad.timezone.reset();
  both_bad.until = "also bad";
  EXPECT_EQ(Bounds::make(both_bad).error(), (Error{Error::Kind::InvalidDate, "bad"}));
}

TEST(Zone, LocalMidnightAcrossTransitions) {
  // Santiago skipped midnight to 01:00 on 2022-09-11; the day starts at the later side.
  auto santiago = *timezone(std::string("America/Santiago"));
  std::int64_t midnight = days_from_civil(Day{2022, 9, 11}) * 86400;
  // The offset before the gap, four hours behind, applies: 04:00 UTC reads 01:00 on the 11th. With
  // the later offset of three hours the result would be 03:00 UTC, still 23:00 on the 10th.
  EXPECT_EQ(santiago.to_unix(midnight), midnight + 4 * 3600);
  DayKeyer keyer(santiago);
  EXPECT_EQ(keyer.key(santiago.to_unix(midnight) * 1000), "2022-09-11");
  EXPECT_EQ(day_key(civil_from_days(days_from_civil(Day{1999, 12, 31}))), "1999-12-31");
}

TEST(DayKeyer, KeepsItsLastDayOnlyForInstantsOfThatDay) {
  // Instants a few minutes to a few hours apart, forwards and backwards, across offset changes
  // (Santiago's midnight gap, Lord Howe's half-hour shift, Apia's skipped 2011-12-30) and UTC:
  // the keyer that keeps its last day gives what a fresh keyer gives for every instant.
  for (const char* name : {"America/Santiago", "Australia/Lord_Howe", "Pacific/Apia", "UTC",
                           "TZ=<-04>4<-03>,M9.1.6/24,M4.1.6/24"}) {
    // timezone refuses rules, so these go to Zone::of_rule, with the three characters of the
    // prefix skipped.
    auto zone = std::string_view(name).starts_with("TZ=") ? *Zone::of_rule(name + 3) : *timezone(std::string(name));
    DayKeyer kept(zone);
    // A fixed seed gives the same instants on every run, so a failure can be repeated.
    std::uint64_t seed = 3;
    std::int64_t ms = days_from_civil(Day{2011, 12, 20}) * 86'400'000LL;
    for (int i = 0; i < 20000; ++i) {
      seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
      std::int64_t step = static_cast<std::int64_t>(seed >> 40) % 7'200'000;
      // Steps stay under two hours, and about one in five goes back, so the walk crosses midnights
      // both ways while drifting forward.
      ms += (seed >> 20) % 5 == 0 ? -step : step;
      // Jumps to six days before Santiago's midnight gap, which the small steps from 2011 would
      // not reach.
      if (i == 10000) ms = days_from_civil(Day{2022, 9, 5}) * 86'400'000LL;
      DayKeyer fresh(zone);
      ASSERT_EQ(kept.day(ms), fresh.key(ms)) << name << " at " << ms;
    }
  }
}

}  // namespace
}  // namespace usage
