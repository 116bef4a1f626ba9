/*
 * Checks the averaging of drillhole intervals into composites, and the merging of two interval
 * tables into pieces. Small hand-computed holes go through one helper that composites them and
 * another that compares bounds, means and sampled lengths. The same rules are then checked through
 * the many-hole and column-table calls, with the single-hole call as the reference, so a change in
 * one path shows as a disagreement. Cases also cover residual tails, domain runs, target
 * intervals, refused input and independence from the number of threads.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "gralven/drillholes/lib.h"
#include "gralven/util/parallel.h"

namespace dh = gralven::drillholes;
using dh::Composite;
using dh::CompositeParams;
using dh::Interval;
using dh::Residual;

namespace {

// Stands for an unsampled grade or a missing category code in the input; results report the same
// state as an empty optional, or as NaN in the column form.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Builds an interval with exactly one grade, matching the single grade name set by params. Tests
// that need none or several write the interval out by hand.
Interval iv(double from, double to, double grade, std::string domain = "",
            std::vector<double> categories = {}) {
  return {from, to, std::move(domain), {grade}, std::move(categories)};
}

// The minimum fraction keeps its default, which the residual tests below rely on being 0.5. A part
// shorter than length times fraction is a residual: under 1 for length 2.
CompositeParams params(double length, Residual residual = Residual::Keep) {
  CompositeParams p;
  p.grades = {"au"};
  p.length = length;
  p.residual = residual;
  return p;
}

// An empty grade or sampled length means that nothing was sampled in the composite, which differs
// from a grade of zero.
struct Expected {
  double from, to, length;
  std::optional<double> grade;
  std::optional<double> sampled;
};

void expect_composites(const std::vector<Composite>& got, const std::vector<Expected>& want) {
  // Sizes are asserted first because the loop indexes both lists. A fatal failure leaves this
  // helper only, and the calling test goes on.
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t k = 0; k < want.size(); ++k) {
    SCOPED_TRACE(k);
    EXPECT_NEAR(got[k].from, want[k].from, 1e-12);
    EXPECT_NEAR(got[k].to, want[k].to, 1e-12);
    EXPECT_NEAR(got[k].length, want[k].length, 1e-12);
    // Presence is asserted before the value is read, so an optional is not dereferenced when only
    // one side has a value. Only the first grade is compared.
    ASSERT_EQ(got[k].grades[0].has_value(), want[k].grade.has_value());
    if (want[k].grade) {
      EXPECT_NEAR(*got[k].grades[0], *want[k].grade, 1e-12);
    }
    ASSERT_EQ(got[k].lengths[0].has_value(), want[k].sampled.has_value());
    if (want[k].sampled) {
      EXPECT_NEAR(*got[k].lengths[0], *want[k].sampled, 1e-12);
    }
  }
}

std::vector<Composite> run(const std::vector<Interval>& intervals, const CompositeParams& p) {
  auto r = dh::composite_intervals("DH1", intervals, p);
  // A non-fatal check is used because fatal ones cannot return a value. On failure the empty list
  // then makes the size comparison fail as well.
  EXPECT_TRUE(r) << r.error().message();
  return r ? *r : std::vector<Composite>{};
}

}  // namespace

// From 2 to 4 the composite holds 1 m of grade 1 and 1 m of grade 3, mean 2. The tail from 4 to 5
// is 1 m long, exactly 2 * 0.5; as the limit is strict it is no residual, and the three rules
// agree.
TEST(Compositing, FixedLengthMeansAndTailThatIsNoResidual) {
  const std::vector<Interval> in{iv(0, 3, 1), iv(3, 5, 3)};
  for (auto rule : {Residual::Keep, Residual::Drop, Residual::Merge}) {
    expect_composites(run(in, params(2, rule)),
                      {{0, 2, 2, 1, 2}, {2, 4, 2, 2, 2}, {4, 5, 1, 3, 1}});
  }
  // The second composite covers 0.5 m of grade 1 and 2 m of grade 3: (0.5 + 6) / 2.5 = 2.6. The
  // length divides the hole evenly, so there is no tail.
  expect_composites(run(in, params(2.5)), {{0, 2.5, 2.5, 1, 2.5}, {2.5, 5, 2.5, 2.6, 2.5}});
  const auto c = run(in, params(2));
  EXPECT_EQ(c[0].hole, "DH1");
}

TEST(Compositing, ResidualRules) {
  // Tail of 0.4 with length 2 and fraction 0.5.
  const std::vector<Interval> in{iv(0, 2, 1), iv(2, 4.4, 2)};
  expect_composites(run(in, params(2, Residual::Keep)),
                    {{0, 2, 2, 1, 2}, {2, 4, 2, 2, 2}, {4, 4.4, 0.4, 2, 0.4}});
  expect_composites(run(in, params(2, Residual::Drop)), {{0, 2, 2, 1, 2}, {2, 4, 2, 2, 2}});
  expect_composites(run(in, params(2, Residual::Merge)),
                    {{0, 2, 2, 1, 2}, {2, 4.4, 2.4, 2, 2.4}});

  // A whole run shorter than the residual limit: drop removes it, merge keeps it.
  const std::vector<Interval> short_run{iv(0, 0.4, 5)};
  EXPECT_TRUE(run(short_run, params(2, Residual::Drop)).empty());
  expect_composites(run(short_run, params(2, Residual::Merge)), {{0, 0.4, 0.4, 5, 0.4}});

  // Fraction 0 never calls a part a residual.
  auto p = params(2, Residual::Drop);
  // The limit becomes 2 * 0 = 0, and no part is shorter than that, so the 0.4 m tail survives even
  // the drop rule.
  p.min_fraction = 0;
  EXPECT_EQ(run(in, p).size(), 3u);
}

TEST(Compositing, GapsAreSkippedAndUnsampledGradesDoNotCount) {
  // Length counts covered ground, not depth difference: the composite spans 0 to 4 but is 2 m
  // long, with mean (1 + 3) / 2 = 2.
  expect_composites(run({iv(0, 1, 1), iv(3, 4, 3)}, params(2)), {{0, 4, 2, 2, 2}});
  // Grade missing (NaN) on half of the composite, or absent from the values.
  expect_composites(run({iv(0, 1, 4), iv(1, 2, kNaN)}, params(2)), {{0, 2, 2, 4, 1}});
  // An interval with no grades at all must act like one with a NaN grade: its ground counts in the
  // length of 2, but the mean of 4 rests on 1 m sampled.
  Interval bare{1, 2, "", {}, {}};
  expect_composites(run({iv(0, 1, 4), bare}, params(2)), {{0, 2, 2, 4, 1}});
  // Nothing sampled: no mean and no sampled length, but the composite stays.
  expect_composites(run({iv(0, 2, kNaN)}, params(2)), {{0, 2, 2, std::nullopt, std::nullopt}});
}

TEST(Compositing, DomainsAndRuns) {
  const std::vector<Interval> in{iv(0, 1.5, 1, "ox"), iv(1.5, 3, 2, "ox"), iv(3, 5, 3, "fr")};
  const auto c = run(in, params(2));
  // Compositing restarts at the domain change at 3, so no composite mixes the two labels. The
  // first mean is (1.5 * 1 + 0.5 * 2) / 2 = 1.25, and the 1 m rest of the first run is just long
  // enough not to be a residual.
  expect_composites(c, {{0, 2, 2, 1.25, 2}, {2, 3, 1, 2, 1}, {3, 5, 2, 3, 2}});
  EXPECT_EQ(c[1].domain, "ox");
  EXPECT_EQ(c[2].domain, "fr");

  // Infinite length: one composite per run, never a residual.
  const auto per_run = run(in, params(kInf, Residual::Drop));
  // The first run averages (1.5 * 1 + 1.5 * 2) / 3 = 1.5.
  expect_composites(per_run, {{0, 3, 3, 1.5, 3}, {3, 5, 2, 3, 2}});

  // Runs are consecutive equal labels after sorting; a label coming back
  // starts a new run.
  const std::vector<Interval> back{iv(2, 3, 1, "a"), iv(0, 1, 1, "a"), iv(1, 2, 1, "b")};
  // In input order the labels read a, a, b, which would make two runs. By depth they read a, b, a,
  // so three composites show that sorting comes first.
  EXPECT_EQ(run(back, params(kInf)).size(), 3u);
}

TEST(Compositing, TargetIntervals) {
  auto p = params(2);
  p.targets = std::vector<dh::Extent>{{20, 30}, {0, 10}};
  // Targets are given out of order and the results come back by depth. Each is cut to the ground
  // the interval covers, 5 to 10 and 20 to 25, and the stretch between the targets belongs to
  // neither. The composite length of 2 has no effect.
  expect_composites(run({iv(5, 25, 2)}, p), {{5, 10, 5, 2, 5}, {20, 25, 5, 2, 5}});
  // A target starting less than 1e-9 before the previous one ends is accepted.
  p.targets = std::vector<dh::Extent>{{0, 10}, {10 - 5e-10, 20}};
  EXPECT_EQ(run({iv(0, 20, 1)}, p).size(), 2u);
  // No targets: nothing is composited.
  p.targets = std::vector<dh::Extent>{};
  EXPECT_TRUE(run({iv(0, 20, 1)}, p).empty());
  // Residual rules do not apply to targets.
  p = params(2, Residual::Drop);
  // A target of 0.5 m is below the residual limit of 1 and would be dropped if that rule applied.
  p.targets = std::vector<dh::Extent>{{0, 0.5}};
  EXPECT_EQ(run({iv(0, 20, 1)}, p).size(), 1u);

  // In turn: overlapping targets, an empty one, a reversed one, an infinite end and a NaN start.
  // They share one message, and the interval itself is valid, so the targets alone cause the
  // failure.
  for (auto bad : std::vector<std::vector<dh::Extent>>{
           {{0, 10}, {5, 20}}, {{3, 3}}, {{5, 4}}, {{0, kInf}}, {{kNaN, 1}}}) {
    auto q = params(2);
    q.targets = bad;
    const std::vector<Interval> one{iv(0, 1, 1)};
    auto r = dh::composite_intervals("DH1", one, q);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "Compositing error: target intervals must be finite, non-empty and non-overlapping");
  }
}

TEST(Compositing, DominantCategory) {
  // No grades are asked for, so the intervals carry empty grade lists. The two category columns
  // are decided independently of each other.
  CompositeParams p;
  p.categories = {"lith", "alt"};
  p.length = 4;
  const std::vector<Interval> in{
      {0, 1, "", {}, {7, kNaN}}, {1, 2, "", {}, {3, 1}}, {2, 3.5, "", {}, {7, 1}},
      {3.5, 4, "", {}, {3, 2}}};
  const auto c = run(in, p);
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].categories[0], 7.0);  // 2.5 of 7 against 1.5 of 3
  // Code 1 covers 2.5 m and code 2 only 0.5 m. The first metre has no code and takes no part in
  // the vote.
  EXPECT_EQ(c[0].categories[1], 1.0);
  // Equal covered lengths: the smaller code wins.
  const auto tie = run({{0, 1, "", {}, {9, kNaN}}, {1, 2, "", {}, {4, kNaN}}}, p);
  EXPECT_EQ(tie[0].categories[0], 4.0);
  // With no code on any of the ground there is no winner, and the category stays empty.
  EXPECT_FALSE(tie[0].categories[1]);
}

TEST(Compositing, Failures) {
  const std::vector<Interval> in{iv(0, 1, 1)};
  // Parameters are taken by value so that callers can go on changing their own copy. An unexpected
  // success gives an empty string, which then fails the message comparison too.
  auto fail = [&](CompositeParams p, std::vector<Interval> intervals) {
    auto r = dh::composite_intervals("DH1", intervals, p);
    EXPECT_FALSE(r);
    return r ? std::string() : r.error().message();
  };
  EXPECT_EQ(fail(params(0), in), "Compositing error: composite length must be a positive number, got 0");
  EXPECT_EQ(fail(params(-2.5), in),
            "Compositing error: composite length must be a positive number, got -2.5");
  EXPECT_EQ(fail(params(kNaN), in),
            "Compositing error: composite length must be a positive number, got NaN");
  auto p = params(2);
  p.min_fraction = -0.1;
  EXPECT_EQ(fail(p, in), "Compositing error: minimum fraction must be a non-negative number, got -0.1");
  p.min_fraction = kInf;
  EXPECT_EQ(fail(p, in), "Compositing error: minimum fraction must be a non-negative number, got inf");
  // The length is valid here, so the error can only come from the interval's infinite end.
  EXPECT_EQ(fail(params(2), {iv(0, kInf, 1)}),
            "Compositing error: interval depths must be finite numbers");
  // A length far too small for the hole is refused instead of filling memory.
  EXPECT_NE(fail(params(1e-9), {iv(0, 1000, 1)}).find("too small"), std::string::npos);

  // No intervals: nothing to check, nothing returned.
  auto empty = dh::composite_intervals("DH1", {}, params(-1));
  // The length of -1 would be refused if there were an interval, as the -2.5 case above is. Holes
  // without data must not fail a run because of it.
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // Zero-length intervals are accepted and contribute nothing; -0 fraction passes.
  p = params(2);
  p.min_fraction = -0.0;
  // Negative zero is not less than zero, so it passes the check. The empty interval at 2 has grade
  // 50, which would change the mean of 1 visibly if it had any weight.
  expect_composites(run({iv(0, 2, 1), iv(2, 2, 50)}, p), {{0, 2, 2, 1, 2}});
}

TEST(Compositing, ManyHolesInParallel) {
  constexpr std::size_t n = 2000;
  std::vector<std::vector<Interval>> intervals(n);
  std::vector<std::string> ids(n);
  std::vector<dh::HoleIntervals> holes(n);
  for (std::size_t i = 0; i < n; ++i) {
    ids[i] = "H" + std::to_string(i);
    for (int k = 0; k < 20; ++k) {
      // Twenty touching intervals of 1.3 m make a 26 m hole. The label changes at 12 * 1.3 = 15.6
      // m, which is not a multiple of the composite length, so tails and merging come into play.
      intervals[i].push_back(iv(1.3 * k, 1.3 * (k + 1), double((i * 31 + k) % 11),
                                k < 12 ? "a" : "b"));
    }
    holes[i] = {ids[i], intervals[i], {}};
  }
  auto all = dh::composite_holes(holes, params(2, Residual::Merge));
  ASSERT_TRUE(all);
  // The step of 101 samples 20 of the 2000 holes, spread over the list, and keeps the single-hole
  // reference runs few.
  for (std::size_t i = 0; i < n; i += 101) {
    auto one = dh::composite_intervals(ids[i], intervals[i], params(2, Residual::Merge));
    ASSERT_TRUE(one);
    ASSERT_EQ((*all)[i].size(), one->size());
    for (std::size_t k = 0; k < one->size(); ++k) {
      EXPECT_EQ((*all)[i][k].hole, ids[i]);
      // Compared exactly, since both calls should do the same arithmetic for a hole; a mismatch in
      // order would also show, because results must line up with the input holes.
      EXPECT_EQ((*all)[i][k].to, (*one)[k].to);
      EXPECT_EQ((*all)[i][k].grades, (*one)[k].grades);
    }
  }
  // Per-hole targets are read only when the parameters ask for targets.
  auto p = params(2);
  // An engaged but empty list switches target mode on without supplying targets. Hole 0 has none
  // of its own and gives nothing, while hole 3 uses its own 0 to 5.
  p.targets = std::vector<dh::Extent>{};
  const std::vector<dh::Extent> t{{0, 5}};
  holes[3].targets = t;
  auto targeted = dh::composite_holes(holes, p);
  ASSERT_TRUE(targeted);
  EXPECT_TRUE((*targeted)[0].empty());
  ASSERT_EQ((*targeted)[3].size(), 1u);
  EXPECT_NEAR((*targeted)[3][0].to, 5, 1e-12);
}

// The column-table path gives what the record path gives, hole by hole:
// rows of holes interleaved and out of depth order, labelled runs, unsampled
// grades, categories, each residual mode, whole runs and targets.
// Overlapping intervals would count their common ground twice: every mode
// refuses them, naming the hole and both intervals, and both paths agree.
TEST(Compositing, OverlapsAreRefusedInEveryMode) {
  const std::vector<dh::Extent> targets = {{0.0, 4.0}, {4.0, 12.0}};
  std::vector<std::pair<const char*, CompositeParams>> modes = {
      {"length", params(10)}, {"runs", params(kInf)}, {"targets", params(2)},
      {"categories", params(10)}};
  // The indices depend on the order of the list above: 2 is the targets mode and 3 the categories
  // mode.
  modes[2].second.targets = targets;
  modes[3].second.categories = {"rock"};
  const std::string advice =
      " overlap: check_drillholes flags them as \"overlap\" and "
      "fix_drillholes(..., overlaps=\"keep_first\") keeps the first";
  struct Case {
    const char* name;
    std::vector<Interval> intervals;
    std::string pair;  // the two intervals the message names
  };
  // The message names the first clashing pair by depth, not by input position: in the first case
  // the third interval, 2 to 4, clashes with the first. A change of domain does not excuse an
  // overlap, as the last case shows.
  const std::vector<Case> cases = {
      {"partial", {iv(0, 5, 1), iv(5, 10, 2), iv(2, 4, 9)}, "intervals 0 to 5 and 2 to 4"},
      {"repeat", {iv(0, 2, 1), iv(2, 3, 1), iv(2, 3, 1)}, "intervals 2 to 3 and 2 to 3"},
      // A second campaign listed after the first, resampling part of it.
      {"campaigns",
       {iv(0, 1.5, 1), iv(1.5, 3, 1), iv(3, 4.5, 1), iv(1, 2, 3), iv(2, 3, 3)},
       "intervals 0 to 1.5 and 1 to 2"},
      // Beyond a short interval inside a long one: neighbours alone miss it.
      {"inside", {iv(0, 10, 1), iv(2, 2, 1), iv(5, 6, 1)}, "intervals 0 to 10 and 5 to 6"},
      {"domains", {iv(0, 5, 1, "ox"), iv(4, 8, 1, "fr")}, "intervals 0 to 5 and 4 to 8"},
  };
  for (const auto& [mode, p] : modes) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(mode) + " " + c.name);
      std::vector<Interval> in = c.intervals;
      // Gives the categories mode a code to read. The other modes do not ask for categories.
      for (Interval& i : in) i.categories = {1.0};
      auto r = dh::composite_intervals("CA28", in, p);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), "Compositing error: " + c.pair + " of hole CA28" + advice);

      // The column path, given the rows in order and reversed, says the same.
      for (const bool reversed : {false, true}) {
        std::vector<double> from, to, grade, code;
        std::vector<std::int32_t> domain;
        for (std::size_t k = 0; k < in.size(); ++k) {
          // Reversed, position 0 takes the last row. Overlap detection must therefore not depend
          // on rows arriving by depth.
          const Interval& i = in[reversed ? in.size() - 1 - k : k];
          from.push_back(i.from);
          to.push_back(i.to);
          grade.push_back(i.grades[0]);
          code.push_back(1.0);
          // The column form holds label codes instead of text; here 1 is for fr and 0 for any
          // other label, the empty one included.
          domain.push_back(i.domain == "fr" ? 1 : 0);
        }
        dh::IntervalColumns table{from, to, domain, {grade}, {code}};
        const std::vector<dh::RowRange> rows = {{0, in.size()}};
        const std::vector<dh::TableHole> holes = {{"CA28", rows, targets}};
        auto t = dh::composite_table(table, holes, p);
        ASSERT_FALSE(t);
        // Only the hole name and the advice are compared for the column path, not the pair of
        // intervals named.
        EXPECT_NE(t.error().message().find(" of hole CA28" + advice), std::string::npos)
            << t.error().message();
      }
    }
  }
}

// Touching intervals, overlaps of at most 1e-6 and intervals no longer than
// that are no overlaps, and the reversed-interval message names its hole.
TEST(Compositing, OverlapTolerance) {
  // The shared boundary at 2 belongs to neither side twice, and the mean is (2 * 1 + 2 * 3) / 4 =
  // 2.
  expect_composites(run({iv(0, 2, 1), iv(2, 4, 3)}, params(4)), {{0, 4, 4, 2, 4}});
  const auto within = run({iv(0, 2, 1), iv(2 - 1e-6, 4, 1)}, params(10));
  ASSERT_EQ(within.size(), 1u);
  EXPECT_NEAR(within[0].to, 4.0, 1e-12);
  // The middle interval lies wholly inside the first, but it is only 5e-7 long, so the ground
  // counted twice stays within the tolerance. The next line has the same case at a shared start.
  EXPECT_EQ(run({iv(0, 10, 1), iv(5, 5 + 5e-7, 1), iv(10, 12, 1)}, params(20)).size(), 1u);
  EXPECT_EQ(run({iv(0, 10, 1), iv(0, 5e-7, 1)}, params(20)).size(), 1u);

  // The overlap of 2e-6 is twice the tolerance, so this pins the limit from the other side.
  auto beyond = dh::composite_intervals(
      "DH1", std::vector<Interval>{iv(0, 2, 1), iv(2 - 2e-6, 4, 1)}, params(10));
  ASSERT_FALSE(beyond);
  EXPECT_NE(beyond.error().message().find("of hole DH1 overlap"), std::string::npos);
  auto reversed = dh::composite_intervals(
      "DH 7", std::vector<Interval>{iv(0, 1, 1), iv(5, 4.5, 1)}, params(2));
  ASSERT_FALSE(reversed);
  EXPECT_EQ(reversed.error().message(),
            "Compositing error: interval ends above its start (5 to 4.5) in hole DH 7");
}

TEST(Compositing, TableMatchesRecords) {
  constexpr std::size_t holes = 7, per_hole = 40;
  const std::vector<std::string> labels = {"ox", "fr"};
  std::vector<double> from, to, grade, code;
  std::vector<std::int32_t> domain;
  std::vector<std::vector<dh::RowRange>> rows(holes);
  std::vector<std::vector<Interval>> records(holes);
  // Row r belongs to hole r % holes; each hole's rows run backwards in depth.
  for (std::size_t r = 0; r < holes * per_hole; ++r) {
    // Row 0 is the deepest interval of hole 0 and row 279 the shallowest of hole 6. Row 15 belongs
    // to hole 1 with k = 39 - 2 = 37.
    const std::size_t h = r % holes, k = per_hole - 1 - r / holes;
    const double top = 0.7 * static_cast<double>(k) + 0.1 * static_cast<double>(h);
    const double g = (r % 9 == 0) ? kNaN : static_cast<double>((r * 7) % 13) / 3.0;
    const double c = (r % 5 == 0) ? kNaN : static_cast<double>(r % 3);
    const std::int32_t dom = k < per_hole / 2 ? 0 : 1;
    from.push_back(top);
    // Where k % 4 is 3 the interval ends 0.2 m early and leaves a gap before the next one;
    // elsewhere the ends meet the following start.
    to.push_back(top + (k % 4 == 3 ? 0.5 : 0.7));  // gaps now and then
    grade.push_back(g);
    code.push_back(c);
    domain.push_back(dom);
    // One range per row, because the rows of a hole are never adjacent in the table. The record
    // list receives the same rows in the same order, so both paths have to sort.
    rows[h].push_back({r, r + 1});
    records[h].push_back({top, to.back(), labels[static_cast<std::size_t>(dom)], {g}, {c}});
  }
  dh::IntervalColumns table{from, to, domain, {grade}, {code}};
  std::vector<std::string> ids;
  for (std::size_t h = 0; h < holes; ++h) ids.push_back("DH" + std::to_string(h));
  const std::vector<dh::Extent> targets = {{1.0, 3.5}, {3.5, 9.0}, {12.0, 20.0}};

  std::vector<CompositeParams> cases;
  // Together with the two pushes below this gives five cases: three residual rules, whole runs and
  // targets.
  for (const Residual r : {Residual::Keep, Residual::Drop, Residual::Merge}) cases.push_back(params(1.5, r));
  cases.push_back(params(kInf));
  cases.push_back(params(2.0));
  cases.back().targets = targets;
  for (auto& p : cases) p.categories = {"rock"};

  for (std::size_t c = 0; c < cases.size(); ++c) {
    SCOPED_TRACE(c);
    const CompositeParams& p = cases[c];
    std::vector<dh::TableHole> table_holes;
    // Targets are handed over in all cases; they matter only where the parameters ask for them.
    for (std::size_t h = 0; h < holes; ++h) table_holes.push_back({ids[h], rows[h], targets});
    auto got = dh::composite_table(table, table_holes, p);
    ASSERT_TRUE(got) << got.error().message();
    for (std::size_t h = 0; h < holes; ++h) {
      auto want = dh::composite_intervals(ids[h], records[h], p);
      ASSERT_TRUE(want);
      const dh::CompositeColumns& g = (*got)[h];
      ASSERT_EQ(g.size(), want->size());
      ASSERT_GT(g.size(), 0u);
      // With one grade and one category, index k into those flat columns is composite k. Values
      // are compared exactly, so both paths must add up in the same order.
      for (std::size_t k = 0; k < g.size(); ++k) {
        const Composite& w = (*want)[k];
        EXPECT_EQ(g.from[k], w.from);
        EXPECT_EQ(g.to[k], w.to);
        EXPECT_EQ(g.length[k], w.length);
        EXPECT_EQ(labels[static_cast<std::size_t>(g.domain[k])], w.domain);
        // The column form has no optionals, so NaN must appear exactly where the record form is
        // empty. The value itself is read only where it is present.
        EXPECT_EQ(std::isnan(g.lengths[k]), !w.lengths[0].has_value());
        if (w.grades[0]) { EXPECT_EQ(g.grades[k], *w.grades[0]); }
        if (w.lengths[0]) { EXPECT_EQ(g.lengths[k], *w.lengths[0]); }
        EXPECT_EQ(std::isnan(g.categories[k]), !w.categories[0].has_value());
        if (w.categories[0]) { EXPECT_EQ(g.categories[k], *w.categories[0]); }
      }
    }
  }

  // A bad interval fails with the record path's error, from the lowest hole.
  to[3 * holes + 2] = from[3 * holes + 2] - 1.0;
  to[3 * holes + 5] = kNaN;
  records[2][3].to = records[2][3].from - 1.0;
  std::vector<dh::TableHole> table_holes;
  for (std::size_t h = 0; h < holes; ++h) table_holes.push_back({ids[h], rows[h], {}});
  // The table built earlier is passed again, so the test counts on it seeing the column values
  // edited in place.
  auto bad = dh::composite_table(table, table_holes, params(1.5));
  ASSERT_FALSE(bad);
  auto want = dh::composite_intervals(ids[2], records[2], params(1.5));
  ASSERT_FALSE(want);
  EXPECT_EQ(bad.error().message(), want.error().message());
}

// The same composites, bit for bit, on one thread and on many, holes given
// as several stretches of rows each.
TEST(Compositing, TableIsIndependentOfThreadCount) {
  constexpr std::size_t holes = 400, per_hole = 60;
  std::vector<double> from, to, grade;
  std::vector<std::int32_t> domain;
  std::vector<std::vector<dh::RowRange>> runs(holes);
  for (std::size_t block = 0; block < 3; ++block) {
    for (std::size_t h = 0; h < holes; ++h) {
      // Recorded before the rows are added, so the current size is the first row of the stretch.
      // Each hole gets three stretches of 20 rows, with the rows of the other holes between them.
      runs[h].push_back({from.size(), from.size() + per_hole / 3});
      for (std::size_t k = block * per_hole / 3; k < (block + 1) * per_hole / 3; ++k) {
        from.push_back(0.9 * double(k));
        to.push_back(0.9 * double(k) + 0.9);
        grade.push_back((h + k) % 7 == 0 ? kNaN : double((h * 13 + k * 7) % 17) / 4.0);
        // The label changes at k = 25, inside the second stretch, so a run has to continue across
        // the joint between stretches at k = 20.
        domain.push_back(k < 25 ? 0 : 1);
      }
    }
  }
  dh::IntervalColumns table{from, to, domain, {grade}, {}};
  std::vector<std::string> ids;
  for (std::size_t h = 0; h < holes; ++h) ids.push_back("H" + std::to_string(h));
  std::vector<dh::TableHole> table_holes;
  for (std::size_t h = 0; h < holes; ++h) table_holes.push_back({ids[h], runs[h], {}});
  std::vector<std::vector<dh::CompositeColumns>> results;
  for (const std::size_t threads : {1, 8}) {
    // Declared inside the loop, so the limit object of one pass is destroyed before the next pass
    // sets its own.
    gralven::parallel::ThreadLimit limit(threads);
    auto got = dh::composite_table(table, table_holes, params(2.0, Residual::Merge));
    ASSERT_TRUE(got) << got.error().message();
    results.push_back(*got);
  }
  for (std::size_t h = 0; h < holes; ++h) {
    SCOPED_TRACE(h);
    const auto& a = results[0][h];
    const auto& b = results[1][h];
    ASSERT_GT(a.size(), 0u);
    EXPECT_EQ(a.from, b.from);
    EXPECT_EQ(a.to, b.to);
    EXPECT_EQ(a.domain, b.domain);
    for (std::size_t k = 0; k < a.grades.size(); ++k) {
      // NaN differs from itself, so grades cannot be compared as whole vectors like the columns
      // above. Missing entries are matched first and the numbers only where present.
      EXPECT_EQ(std::isnan(a.grades[k]), std::isnan(b.grades[k]));
      if (!std::isnan(a.grades[k])) { EXPECT_EQ(a.grades[k], b.grades[k]); }
      if (!std::isnan(a.lengths[k])) { EXPECT_EQ(a.lengths[k], b.lengths[k]); }
    }
  }
}

// ---------------------------------------------------------------- merging

TEST(MergeIntervals, Pieces) {
  using P = dh::Piece;
  // Returns an empty list on failure, which then does not match the expected pieces.
  auto merged = [](std::vector<dh::Extent> l, std::vector<dh::Extent> r) {
    auto m = dh::merge_intervals(l, r);
    EXPECT_TRUE(m);
    return m ? *m : std::vector<P>{};
  };
  // A piece holds its bounds, then the position of the covering interval in the left list and in
  // the right list, empty where there is none. The cuts fall at each start and end, here 0, 5, 10
  // and 15.
  EXPECT_EQ(merged({{0, 10}}, {{5, 15}}),
            (std::vector<P>{{0, 5, 0, std::nullopt}, {5, 10, 0, 0}, {10, 15, std::nullopt, 0}}));
  // The ground from 5 to 8 is covered by neither list and yields no piece.
  EXPECT_EQ(merged({{0, 5}, {8, 10}}, {}),
            (std::vector<P>{{0, 5, 0, std::nullopt}, {8, 10, 1, std::nullopt}}));
  EXPECT_EQ(merged({{0, 5}}, {{0, 5}}), (std::vector<P>{{0, 5, 0, 0}}));
  // Unsorted input: positions refer to the input order.
  EXPECT_EQ(merged({{10, 20}, {0, 10}}, {{5, 12}}),
            (std::vector<P>{{0, 5, 1, std::nullopt}, {5, 10, 1, 0}, {10, 12, 0, 0},
                            {12, 20, 0, std::nullopt}}));
  // A NaN interval covers nothing and a NaN boundary makes no piece.
  EXPECT_EQ(merged({{0, 5}, {kNaN, kNaN}}, {}), (std::vector<P>{{0, 5, 0, std::nullopt}}));
}

TEST(MergeIntervals, Overlaps) {
  // Both lists overlap here, and the message names table a, so the left list is checked first.
  auto left = dh::merge_intervals(std::vector<dh::Extent>{{0, 5}, {4, 6}},
                                  std::vector<dh::Extent>{{0, 5}, {1, 2}});
  ASSERT_FALSE(left);
  EXPECT_EQ(left.error().message(), "Intervals 0 and 1 of table a overlap");
  // The left list merely touches at 5, which is allowed, so the right list is the one reported.
  auto right = dh::merge_intervals(std::vector<dh::Extent>{{0, 5}, {5, 6}},
                                   std::vector<dh::Extent>{{4, 9}, {0, 5}});
  ASSERT_FALSE(right);
  // The positions follow depth order, not input order: the interval starting at 0 is second in the
  // list, so 1 comes before 0.
  EXPECT_EQ(right.error(), dh::DrillholeError::overlap(1, 0, 'b'));
}
