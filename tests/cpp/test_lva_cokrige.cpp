/*
 * Checks cokriging that takes a local anisotropy at each target. Fixed-seed samples, a
 * two-variable model and a field repeating one set of angles feed both tests. One compares
 * outcomes and error messages over a table of inputs. The other rebuilds the batch result target
 * by target: neighbours from a search tree in the field's frame, then a single-target solve with
 * the rotated model.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "gralven/estimation/cokrige.h"
#include "gralven/estimation/lva.h"

namespace gralven::estimation {
namespace {

using variogram::Coregionalization;
using Collocated = std::vector<std::pair<std::uint64_t, std::vector<double>>>;

// The cross term 0.6 stays within what the sills 1 and 2 allow: 1 * 2 - 0.6 * 0.6 = 1.64 is
// positive.
Coregionalization model() {
  return *Coregionalization::make({{0.1, 0.0}, {0.0, 0.1}},
                                  {{variogram::ModelKind::Spherical, 40.0, {{1.0, 0.6}, {0.6, 2.0}}}});
}

std::vector<CoSample> samples() {
  std::mt19937_64 g(4);
  std::uniform_real_distribution<double> u(0.0, 100.0);
  std::vector<CoSample> out;
  for (std::uint64_t i = 0; i < 80; ++i) {
    CoSample s;
    s.x = u(g);
    s.y = u(g);
    // Alternating indices give each of the two variables 40 of the 80 samples.
    s.variable = i % 2;
    s.value = u(g) / 50.0;
    out.push_back(s);
  }
  return out;
}

LocalAnisotropy field(std::size_t n, Angles3 angles) {
  std::vector<Point> coords;
  // Nodes sit along x rather than at the targets; with the same angles and ratios at all of them,
  // position makes no difference.
  for (std::size_t i = 0; i < n; ++i) coords.push_back({10.0 * static_cast<double>(i), 0.0, 0.0});
  return *LocalAnisotropy::make(coords, std::vector<Angles3>(n, angles),
                                std::vector<Ratios>(n, Ratios{0.5, 0.5}));
}

TEST(LvaCokrige, RefusedInputs) {
  const std::vector<Point> targets{{20, 20, 0}, {60, 50, 0}, {80, 10, 0}};
  const auto co = samples();
  Search search;
  search.radius = 60.0;
  search.max_samples = 12;
  struct Case {
    std::size_t field_size;
    Collocated collocated;
    std::optional<HighGradeMode> mode;
    std::string expect;
  };
  const Case cases[] = {
      {3, {}, std::nullopt, "ok"},
      {3, {{1, {0.1, 0.2, 0.3}}}, HighGradeMode::Drop, "ok"},
      {3, {}, HighGradeMode::Clamp, "invalid parameters: cokriging does not clamp high grades"},
      {3, {{1, {0.1, 0.2}}}, std::nullopt, "invalid parameters: one collocated value per target"},
      {2, {}, std::nullopt, "invalid parameters: one local anisotropy per target"},
  };
  for (const Case& c : cases) {
    Search s = search;
    // Cases without a mode leave the search's high-grade setting at its default.
    if (c.mode) s.high_grade = HighGrade{1.5, 10.0, std::nullopt, *c.mode};
    auto r = lva::cokrige_many_local(targets, 0, field(c.field_size, {30, 0, 0}), co, c.collocated, s,
                                     model(), CoKind::ordinary());
    EXPECT_EQ(r ? std::string("ok") : r.error().message(), c.expect);
  }
}

TEST(LvaCokrige, ConstantFieldIsTheRotatedModel) {
  // The last target lies far beyond the 60 search radius of samples drawn in [0, 100), so it must
  // stay without an estimate.
  const std::vector<Point> targets{{20, 20, 0}, {60, 50, 0}, {80, 10, 0}, {1e4, 1e4, 0}};
  const auto co = samples();
  Search search;
  search.radius = 60.0;
  search.max_samples = 10;
  const Angles3 angles{30.0, 0.0, 0.0};
  const LocalAnisotropy f = field(targets.size(), angles);
  const Collocated collocated{{1, {0.5, 0.7, 0.9, 1.1}}};
  auto r = lva::cokrige_many_local(targets, 0, f, co, collocated, search, model(), CoKind::ordinary());
  ASSERT_TRUE(r);
  const Coregionalization rotated = model().with_anisotropy(f.anisotropy(0));
  // Copied in the order of co, so an index returned by the tree also picks the matching CoSample.
  std::vector<Sample> plain;
  for (const CoSample& c : co) {
    Sample s;
    s.x = c.x;
    s.y = c.y;
    s.z = c.z;
    s.value = c.value;
    plain.push_back(s);
  }
  Search global = search;
  // The search needs the rotated frame too, or it could choose other neighbours than the batch
  // call.
  global.anisotropy = f.anisotropy(0);
  const SearchTree tree(plain, global);
  std::size_t estimated = 0;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    auto found = tree.neighbors(targets[i]);
    ASSERT_TRUE(found);
    std::vector<CoSample> near;
    for (std::size_t j : *found) near.push_back(co[j]);
    const std::pair<std::uint64_t, double> pair{1, collocated[0].second[i]};
    auto want = collocated_cokrige(targets[i], 0, near, {&pair, 1}, rotated, CoKind::ordinary());
    if (!want) {
      EXPECT_FALSE((*r)[i]) << i;  // no sample of the variable near enough
      continue;
    }
    ASSERT_TRUE((*r)[i]) << i;
    EXPECT_NEAR((*r)[i]->value, want->value, 1e-12);
    EXPECT_NEAR((*r)[i]->variance, want->variance, 1e-12);
    ++estimated;
  }
  // Keeps the loop from passing by skipping: the three near targets must be estimated.
  EXPECT_EQ(estimated, 3u);
}

}  // namespace
}  // namespace gralven::estimation
