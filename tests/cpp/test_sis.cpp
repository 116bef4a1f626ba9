// Sequential indicator simulation: the probability-row helpers, the input
// checks in their order and the draws of the engine.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "gralven/simulation/sis.h"
#include "gralven/util/random.h"

namespace gralven::simulation::sis {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
using variogram::Variogram;

estimation::Search search(double radius) {
  estimation::Search s;
  s.min_samples = 1;
  s.max_samples = 8;
  s.radius = radius;
  return s;
}

Variogram spherical(double range) {
  return *Variogram::make(0.0, {variogram::Structure{variogram::ModelKind::Spherical, 0.25, range}});
}

struct Fixture {
  std::vector<Point> coords{{0, 0, 0}, {10, 0, 0}, {20, 0, 0}};
  // These codes give the global proportions 1/3 and 2/3 that the prior test below relies on.
  std::vector<std::size_t> codes{0, 1, 1};
  std::vector<Point> targets{{5, 0, 0}, {15, 0, 0}};
  std::vector<Variogram> variograms{spherical(30.0), spherical(30.0)};
  estimation::Search s = search(50.0);
  SisInput input() const {
    SisInput in;
    in.coords = coords;
    in.codes = codes;
    in.targets = targets;
    in.categories = 2;
    in.variograms = variograms;
    // The search is passed by address, so a change to the fixture's s after input() still reaches
    // the engine. The clamp case depends on that, and the Fixture must outlive the SisInput.
    in.search = &s;
    return in;
  }
};

TEST(SisClosed, DividesByTheSumOrRefuses) {
  EXPECT_EQ(*closed(std::vector<double>{1.0, 3.0}, 2, "proportions"),
            (std::vector<double>{0.25, 0.75}));
  // Negative zero is not below zero, so it passes the non-negative check.
  EXPECT_EQ(*closed(std::vector<double>{-0.0, 2.0}, 2, "proportions"),
            (std::vector<double>{-0.0, 1.0}));
  // In order: a wrong length, a zero sum, a negative entry although the sum is positive, a NaN and
  // an infinity. The one message covers them and names the caller's label.
  const std::vector<std::vector<double>> bad{{1.0}, {0.0, 0.0}, {-1.0, 2.0}, {kNaN, 1.0}, {kInf, 1.0}};
  for (const auto& row : bad) {
    auto r = closed(row, 2, "soft probabilities");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(),
              "invalid parameters: soft probabilities must be 2 finite, non-negative values, not all zero");
  }
}

TEST(SisNormalize, DividesOrFallsBackToThePrior) {
  std::vector<double> p{0.2, 0.6};
  normalize(p, std::vector<double>{0.5, 0.5});
  EXPECT_DOUBLE_EQ(p[0], 0.25);
  EXPECT_DOUBLE_EQ(p[1], 0.75);
  // A zero sum would give 0 / 0, so the row is replaced by the prior.
  std::vector<double> zero{0.0, 0.0};
  normalize(zero, std::vector<double>{0.3, 0.7});
  EXPECT_EQ(zero, (std::vector<double>{0.3, 0.7}));
}

TEST(Sis, ChecksInOrder) {
  struct Case {
    const char* name;
    // A plain function pointer takes lambdas without captures, so the data they use are static
    // locals. Those also outlive the lambda, as views stored in the input require.
    void (*edit)(Fixture&, SisInput&);
    std::string message;
  };
  static std::vector<std::size_t> long_codes{0, 1, 1, 0};
  static std::vector<Point> none;
  static std::vector<std::size_t> no_codes;
  static std::vector<Variogram> three{spherical(30.0), spherical(30.0), spherical(30.0)};
  static std::vector<std::size_t> high{0, 2, 1};
  static std::vector<std::uint32_t> two_holes{0, 1};
  static std::vector<std::vector<double>> data_rows{{1, 0}, {0, 1}, {1, 1}};
  // One row for two targets. The data rows are complete, so the refusal comes from the target
  // side.
  static std::vector<std::vector<double>> short_rows{{1, 0}};
  static std::vector<std::vector<double>> bad_target{{1, 0}, {0, kNaN}};
  const std::vector<Case> cases{
      {"length", [](Fixture&, SisInput& in) { in.codes = long_codes; },
       "invalid parameters: data length mismatch"},
      {"empty", [](Fixture&, SisInput& in) { in.coords = none; in.codes = no_codes; },
       "insufficient data: no conditioning data"},
      {"clamp",
       [](Fixture& f, SisInput& in) {
         f.s.high_grade = estimation::HighGrade{0.5, 1.0, std::nullopt, estimation::HighGradeMode::Clamp};
         in.variograms = three;  // the clamp is reported first
       },
       "invalid parameters: categories cannot be clamped at a high-grade threshold"},
      {"variograms", [](Fixture&, SisInput& in) { in.categories = 3; },
       "invalid parameters: need one variogram per category"},
      {"code", [](Fixture&, SisInput& in) { in.codes = high; },
       "invalid parameters: category 2 \u2265 n_categories 2"},
      {"holes", [](Fixture&, SisInput& in) { in.holes = std::span<const std::uint32_t>(two_holes); },
       ""},
      {"rows", [](Fixture&, SisInput& in) { in.proportions = LocalProportions{data_rows, short_rows}; },
       "invalid parameters: one row of proportions per datum and per node"},
      {"target row", [](Fixture&, SisInput& in) { in.proportions = LocalProportions{data_rows, bad_target}; },
       "invalid parameters: proportions must be 2 finite, non-negative values, not all zero"},
  };
  for (const Case& c : cases) {
    // A fresh fixture for each case keeps one edit from leaking into the next.
    Fixture f;
    SisInput in = f.input();
    c.edit(f, in);
    auto r = sis(in, 1);
    ASSERT_FALSE(r.has_value()) << c.name;
    // An empty message means that the refusal is checked but its wording is not.
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().message(), c.message) << c.name;
    }
  }
}

TEST(Sis, NoTargetsGiveAnEmptyResultAfterTheChecks) {
  Fixture f;
  f.targets.clear();
  auto r = sis(f.input(), 3);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->empty());
  // Code 5 is not below the 2 categories. The call fails although there is nothing to simulate,
  // which shows that the input is checked before the early return.
  f.codes = {0, 5, 1};
  EXPECT_FALSE(sis(f.input(), 3).has_value());
}

TEST(Sis, TargetAtADatumTakesItsCode) {
  Fixture f;
  f.targets = {{10, 0, 0}, {0, 0, 0}, {20, 0, 0}};
  // The targets are listed in another order than the data, so codes 1, 0, 1 can come from matching
  // the coordinates but not from copying the data codes 0, 1, 1. Twenty seeds show that the draw
  // has no say here.
  for (std::uint64_t seed = 0; seed < 20; ++seed)
    EXPECT_EQ(*sis(f.input(), seed), (std::vector<std::size_t>{1, 0, 1}));
}

TEST(Sis, WithoutNeighboursTheDrawUsesThePriorAndTheStream) {
  // One target beyond the search radius: the global proportions (1/3, 2/3)
  // decide with the draw that follows the shuffle of the path.
  Fixture f;
  f.s = search(1.0);
  f.targets = {{500, 0, 0}};
  for (std::uint64_t seed = 0; seed < 40; ++seed) {
    // The test replays the engine's own use of the generator: same seed, the shuffle of the path
    // first, then one draw for the node. The shuffle of a single entry is kept so that whatever it
    // consumes is consumed here too. A change to the order or number of draws in the engine breaks
    // this test.
    random::ChaCha12 rng(seed);
    std::vector<std::size_t> path{0};
    rng.shuffle(path);
    // The top 53 bits times 2^-53 give a double in [0, 1) without rounding.
    const double u = static_cast<double>(rng.next_u64() >> 11) * 0x1.0p-53;
    // The category is the first whose cumulative probability reaches u: up to 1/3 it is 0, above
    // that it is 1. For example, u = 0.2 gives 0 and u = 0.5 gives 1.
    const std::size_t expected = u <= 1.0 / 3.0 ? 0 : 1;
    EXPECT_EQ((*sis(f.input(), seed))[0], expected) << seed;
  }
  // A local row decides instead of the global proportions.
  std::vector<std::vector<double>> data_rows{{1, 1}, {1, 1}, {1, 1}};
  // The row puts the whole probability on category 0, so the cumulative sum is 1 at once and a u
  // below 1 cannot pass it.
  std::vector<std::vector<double>> target_rows{{1, 0}};
  SisInput in = f.input();
  in.proportions = LocalProportions{data_rows, target_rows};
  for (std::uint64_t seed = 0; seed < 10; ++seed) EXPECT_EQ((*sis(in, seed))[0], 0u);
}

TEST(Sis, SameSeedSameCodes) {
  Fixture f;
  f.targets.clear();
  // With 200 nodes two seeds are very unlikely to agree by chance, which the check for a different
  // result needs.
  for (int i = 0; i < 200; ++i) f.targets.push_back({0.1 * i, 3.0, 0.0});
  const auto a = *sis(f.input(), 7);
  EXPECT_EQ(*sis(f.input(), 7), a);
  EXPECT_NE(*sis(f.input(), 8), a);
  for (std::size_t c : a) EXPECT_LT(c, 2u);
}

}  // namespace
}  // namespace gralven::simulation::sis
