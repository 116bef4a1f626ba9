/*
 * Tests the drillhole data checks on small tables whose expected flags can be worked out by hand.
 * First come the helpers that judge one value, column or id, then the checks on whole collar,
 * survey and interval tables. A table check takes parallel columns, with null for an absent entry,
 * and returns a list of named results, each with one flag per row. The tests compare the names in
 * order, then fetch flags by name, so position in an expected list is the row number.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "gralven/drillholes/checks.h"

namespace checks = gralven::drillholes::checks;
using checks::CheckResult;

namespace {

using Ids = std::vector<std::optional<std::string>>;
using Nums = std::vector<std::optional<double>>;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
const std::vector<double> kSentinels{-99, -999, -9999, 1e21};

// The flags of the named check, failing the test when it is absent.
std::vector<bool> flags(const std::vector<CheckResult>& results, const std::string& name) {
  for (const auto& r : results) {
    if (r.name == name) return r.flags;
  }
  // ADD_FAILURE records the failure and carries on, which a function that returns a value needs.
  // The empty list then also fails the caller's comparison with its expected rows.
  ADD_FAILURE() << "no check " << name;
  return {};
}

std::vector<std::string> names(const std::vector<CheckResult>& results) {
  std::vector<std::string> out;
  for (const auto& r : results) out.push_back(r.name);
  return out;
}

}  // namespace

TEST(DrillholeChecks, ValueTests) {
  // Sentinels match within a small tolerance: 1e-7 away from −99 counts and 1e-3 away does not.
  // With 0 in the list, 5e-7 counts as well.
  EXPECT_TRUE(checks::is_sentinel(kSentinels, -99.0000001));
  EXPECT_FALSE(checks::is_sentinel(kSentinels, -99.001));
  EXPECT_FALSE(checks::is_sentinel(kSentinels, 0.0000005));
  const std::vector<double> zero{0};
  EXPECT_TRUE(checks::is_sentinel(zero, 0.0000005));
  EXPECT_FALSE(checks::is_sentinel(zero, kNaN));

  struct Case {
    std::string text;
    std::optional<double> number;
  };
  for (const auto& c : std::vector<Case>{{" 12.5 ", 12.5},
                                         {"1e3", 1000},
                                         {"\u00a0-3\t", -3},
                                         {"+4.", 4},
                                         {".5", 0.5},
                                         {"inf", std::nullopt},
                                         {"NaN", std::nullopt},
                                         {"", std::nullopt},
                                         {"12,5", std::nullopt},
                                         {"+-1", std::nullopt},
                                         {"1e999", std::nullopt},
                                         {"<0.5", std::nullopt}}) {
    // Outer white space, including the no-break space, is dropped, and a single sign and a bare
    // decimal point are accepted. Text for infinity or NaN, a decimal comma, and a number too
    // large for a double give no value.
    EXPECT_EQ(checks::parse_number(c.text), c.number) << c.text;
  }
  EXPECT_EQ(checks::detection_limit("<0.01"), 0.01);
  EXPECT_EQ(checks::detection_limit(" < 0.5 "), 0.5);
  EXPECT_EQ(checks::detection_limit("<abc"), std::nullopt);
  EXPECT_EQ(checks::detection_limit("0.5"), std::nullopt);
}

TEST(DrillholeChecks, TextColumns) {
  const Ids mixed{"1", "2", "NS", std::nullopt, "  ", "<0.01"};
  EXPECT_EQ(checks::text_values(mixed),
            (std::vector<bool>{false, false, true, false, false, true}));
  // Null and blank entries are left out of the count. Exactly half is not enough, as here and in
  // the 1 of 2 case below, while 2 of 3 passes.
  EXPECT_FALSE(checks::numeric_looking(mixed));  // 2 numbers of 4 texts
  EXPECT_TRUE(checks::numeric_looking(Ids{"1", "2", "NS"}));
  EXPECT_FALSE(checks::numeric_looking(Ids{"1", "NS"}));
  EXPECT_FALSE(checks::numeric_looking(Ids{}));

  const Nums a{1, -999, std::nullopt, 5};
  const Nums b{1e21, 2, 3, std::nullopt};
  const std::vector<checks::NumberColumn> columns{a, b};
  // A sentinel in either column flags the row: row 0 through 1e21 in b, row 1 through −999 in a.
  // Nulls do not count as sentinels.
  EXPECT_EQ(checks::sentinel_rows(columns, 4, kSentinels),
            (std::vector<bool>{true, true, false, false}));
}

TEST(DrillholeChecks, IdMatching) {
  const Ids collars{"DH1", "DH2", std::nullopt};
  // This comparison is exact, so "dh1" is absent although "DH1" exists. A null id is not reported
  // here.
  EXPECT_EQ(checks::absent(Ids{"DH1", "dh1", std::nullopt, "DH3"}, collars),
            (std::vector<bool>{false, true, false, true}));
  // A suggestion appears only when the id has no exact match but equals a collar id once white
  // space and case are ignored. An exact match, an unknown id and a null give none.
  EXPECT_EQ(checks::id_mismatch(Ids{" dh1 ", "DH1", "XX", std::nullopt}, collars),
            (std::vector<std::optional<std::string>>{"DH1", std::nullopt, std::nullopt,
                                                     std::nullopt}));
  // Two collar ids folding alike give no suggestion.
  EXPECT_EQ(checks::id_mismatch(Ids{"Dh1"}, Ids{"DH1", "dh1"}),
            (std::vector<std::optional<std::string>>{std::nullopt}));
  // Unicode case and white space.
  EXPECT_EQ(checks::id_mismatch(Ids{"\u3000\u00e9t\u00e9-1"}, Ids{"\u00c9T\u00c9-1"}),
            (std::vector<std::optional<std::string>>{"\u00c9T\u00c9-1"}));
}

TEST(DrillholeChecks, Collars) {
  const Ids ids{"A", "B", "A", std::nullopt, "C", "D"};
  const Nums x{1, 2, 3, 4, kNaN, 6};
  const Nums y{1, 2, 3, 4, 5, 6};
  const Nums z{1, std::nullopt, 3, 4, 5, 6};
  const Nums length{100, -5, -999, 50, 10, std::nullopt};
  auto with = checks::check_collars(ids, x, y, z, checks::NumberColumn(length), kSentinels);
  EXPECT_EQ(names(with), (std::vector<std::string>{"duplicate", "missing", "out_of_range"}));
  // Only the later row of a repeated id is flagged; the first one stands.
  EXPECT_EQ(flags(with, "duplicate"), (std::vector<bool>{false, false, true, false, false, false}));
  // Row 1 lacks z, row 3 its id and row 5 its length, and NaN in x counts as missing in row 4. The
  // length −999 in row 2 is a sentinel, so it is neither missing nor out of range, unlike the −5
  // in row 1.
  EXPECT_EQ(flags(with, "missing"), (std::vector<bool>{false, true, false, true, true, true}));
  EXPECT_EQ(flags(with, "out_of_range"),
            (std::vector<bool>{false, true, false, false, false, false}));
  auto without = checks::check_collars(ids, x, y, z, std::nullopt, kSentinels);
  // Without a length column the range check is left out of the list altogether, and row 5 is no
  // longer missing anything.
  EXPECT_EQ(names(without), (std::vector<std::string>{"duplicate", "missing"}));
  EXPECT_EQ(flags(without, "missing"), (std::vector<bool>{false, true, false, true, true, false}));
}

TEST(DrillholeChecks, Survey) {
  //        0      1      2      3      4       5      6      7      8     9
  const Ids holes{"A", "A", "A", "A", "A", std::nullopt, "B", "B", "C", "D"};
  // Row 4 lies 5e-7 beyond the length of hole A, inside the 1e-6 tolerance, so only the 120 in row
  // 3 is past the depth. The rows are also out of depth order: 100 comes after 120.
  const Nums depth{0, 50, 50, 120, 100.0000005, 10, 0, 30, -5, 0};
  const Nums azimuth{10, 10, 10, 10, 10, 0, 0, 0, 0, 400};
  const Nums dip{60, 85, 60, 85, 85, 60, -60, -60, 60, 60};
  const checks::DepthMap lengths{{"A", 100}};
  auto r = checks::check_survey(holes, depth, azimuth, dip, 20.0, 1e-6, &lengths, kSentinels);
  EXPECT_EQ(names(r), (std::vector<std::string>{"duplicate", "missing", "out_of_range",
                                                "deviation", "dip_sign", "past_depth"}));
  using B = std::vector<bool>;
  // Row 2 repeats depth 50 in hole A. It must also stay out of the deviation check: measured from
  // its dip of 60, the station at 100 with dip 85 would turn by 25 degrees and be flagged.
  EXPECT_EQ(flags(r, "duplicate"), (B{0, 0, 1, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(flags(r, "missing"), (B{0, 0, 0, 0, 0, 1, 0, 0, 0, 0}));
  // Row 8 fails on its negative depth and row 9 on its azimuth of 400.
  EXPECT_EQ(flags(r, "out_of_range"), (B{0, 0, 0, 0, 0, 0, 0, 0, 1, 1}));
  // A: 0 (dip 60) -> 50 (dip 85) deviates 25 degrees; 50 -> 100 -> 120 do not.
  EXPECT_EQ(flags(r, "deviation"), (B{0, 1, 0, 0, 0, 0, 0, 0, 0, 0}));
  // One hole up (B), one down (A): the hole dipping up is flagged.
  EXPECT_EQ(flags(r, "dip_sign"), (B{0, 0, 0, 0, 0, 0, 1, 1, 0, 0}));
  EXPECT_EQ(flags(r, "past_depth"), (B{0, 0, 0, 1, 0, 0, 0, 0, 0, 0}));

  auto no_map = checks::check_survey(holes, depth, azimuth, dip, 20.0, 1e-6, nullptr, kSentinels);
  // With no map of hole lengths the past_depth result is dropped, not returned with empty flags,
  // so five of the six remain.
  EXPECT_EQ(no_map.size(), 5u);
}

TEST(DrillholeChecks, SurveySentinelsAndSigns) {
  // Three holes down, one up: the up hole is flagged. A hole with a
  // horizontal station has sign 0 and is never flagged. A sentinel depth
  // is not missing and takes part in nothing else.
  const Ids holes{"A", "B", "C", "D", "D", "E", "E", "E"};
  const Nums depth{0, 0, 0, 0, 10, 0, 10, -999};
  const Nums azimuth{0, 0, 0, 0, 0, 0, 0, 0};
  const Nums dip{60, 60, 60, -60, -60, 0, 45, 45};
  auto r = checks::check_survey(holes, depth, azimuth, dip, 90.0, 1e-6, nullptr, kSentinels);
  using B = std::vector<bool>;
  EXPECT_EQ(flags(r, "dip_sign"), (B{0, 0, 0, 1, 1, 0, 0, 0}));
  EXPECT_EQ(flags(r, "missing"), (B{0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(flags(r, "out_of_range"), (B{0, 0, 0, 0, 0, 0, 0, 0}));
  // Equal directions: theta 0 even with a zero threshold.
  auto same = checks::check_survey(Ids{"A", "A"}, Nums{0, 10}, Nums{33.3, 33.3}, Nums{71.7, 71.7},
                                   0.0, 1e-6, nullptr, kSentinels);
  // With a zero threshold, the least rounding in the angle between two equal directions would show
  // up as a flag.
  EXPECT_EQ(flags(same, "deviation"), (B{0, 0}));
}

TEST(DrillholeChecks, Intervals) {
  //              0     1     2     3     4       5       6      7     8     9
  const Ids holes{"A", "A", "A", "B", "B", "C", "C", std::nullopt, "D", "D"};
  // Row 5 starts at a sentinel, so it is not reported as missing or as out of range despite the
  // negative number.
  const Nums from{0, 5, 10, 0, 10.5, -999, 5, 0, -1, 3};
  const Nums to{10, 12, 20, 10, 12, 10, 5, 1, 3, 120};
  const checks::DepthMap lengths{{"D", 100}};
  auto r = checks::check_intervals(holes, from, to, 1e-6, &lengths, kSentinels);
  EXPECT_EQ(names(r), (std::vector<std::string>{"missing", "inverted", "out_of_range", "gap",
                                                "overlap", "past_depth"}));
  using B = std::vector<bool>;
  EXPECT_EQ(flags(r, "missing"), (B{0, 0, 0, 0, 0, 0, 0, 1, 0, 0}));
  // Row 6 runs from 5 to 5: an interval of no length counts as inverted.
  EXPECT_EQ(flags(r, "inverted"), (B{0, 0, 0, 0, 0, 0, 1, 0, 0, 0}));
  EXPECT_EQ(flags(r, "out_of_range"), (B{0, 0, 0, 0, 0, 0, 0, 0, 1, 0}));
  // Row 1 starts at 5, before row 0 ends at 10. Row 2 starts at 10, where row 0 ends, and is not
  // flagged even though row 1 reaches 12.
  EXPECT_EQ(flags(r, "overlap"), (B{0, 1, 0, 0, 0, 0, 0, 0, 0, 0}));
  // Hole B stops at 10 and resumes at 10.5; the flag goes to the row after the gap.
  EXPECT_EQ(flags(r, "gap"), (B{0, 0, 0, 0, 1, 0, 0, 0, 0, 0}));
  EXPECT_EQ(flags(r, "past_depth"), (B{0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));
}
