/*
 * Tests variogram fitting from its numerical parts up to fits of several variables at once. Most
 * fits start from curves sampled without noise from a known model, so the fitted nugget, sills,
 * ranges and anisotropy can be compared with the truth. Comparisons are exact where a value lies
 * on the search grid or is held by a bound, and use tolerances where a numerical search ends near
 * it. The parts come first: linear solves, bounded least squares, range grids and descent.
 * One-variable, directional and coregionalised fits follow, each with its refused inputs and their
 * exact messages.
 */
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "gralven/variogram/fit.h"
#include "gralven/variogram/fit_internal.h"

namespace gralven::variogram {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Serves as the upper end of a Bound that has no limit, and as the score of a fit that could not
// be scored.
constexpr double kInf = std::numeric_limits<double>::infinity();

// Noise-free experimental variogram of `v` along the unit vector u.
Experimental sample(const Variogram& v, int nlags, double step, Point u = {0, 1, 0}, std::uint64_t count = 100) {
  Experimental e;
  for (int k = 1; k <= nlags; ++k) {
    // Lags start at one step, not zero, because a variogram is 0 at h = 0 whatever its nugget and
    // that point would tell the fit nothing.
    const double h = k * step;
    e.lags.push_back(h);
    e.gammas.push_back(v.gamma_points({0, 0, 0}, {h * u[0], h * u[1], h * u[2]}));
    // Counts rise with the lag, 101, 102 and so on by default, so weighting by count is not the
    // same as uniform weighting.
    e.counts.push_back(count + k);
  }
  return e;
}

// Total sill 0.1 + 0.9 = 1, reached at range 100. The result of make is unwrapped directly because
// these parameters are valid.
Variogram reference() { return *Variogram::make(0.1, {{ModelKind::Spherical, 0.9, 100}}); }

// ---- building blocks ----

TEST(VariogramFitParts, Gauss) {
  // Rows are the augmented system: x + 2y = 5 and 3x + 4y = 6, solved by x = -4, y = 4.5. The
  // solver works in place, so a caller must not expect its rows back unchanged.
  std::vector<std::vector<double>> rows = {{1, 2, 5}, {3, 4, 6}};
  auto x = gauss(rows, 2);
  ASSERT_TRUE(x.has_value());
  EXPECT_NEAR((*x)[0], -4.0, 1e-14);
  EXPECT_NEAR((*x)[1], 4.5, 1e-14);
  EXPECT_EQ(rows[0], (std::vector<double>{3, 4, 6}));  // pivoted on the second row

  std::vector<std::vector<double>> ties = {{2, 1, 3}, {-2, 1, 1}};
  ASSERT_TRUE(gauss(ties, 2).has_value());
  EXPECT_EQ(ties[0][0], -2.0);  // equal magnitudes: the last row wins

  // A column without a usable pivot gives no value instead of a division by zero. In the singular
  // system below, the second row is twice the first and elimination leaves zeros.
  std::vector<std::vector<double>> zero = {{0, 0, 1}, {0, 0, 2}};
  EXPECT_FALSE(gauss(zero, 2).has_value());
  std::vector<std::vector<double>> singular = {{1, 2, 1}, {2, 4, 2}};
  EXPECT_FALSE(gauss(singular, 2).has_value());
  // Zero unknowns count as solved, with an empty solution, which must be told apart from a
  // singular system.
  std::vector<std::vector<double>> empty;
  EXPECT_TRUE(gauss(empty, 0)->empty());
}

TEST(VariogramFitParts, BoundedLeastSquares) {
  // y = 2 + 3x exactly.
  const std::vector<std::vector<double>> rows = {{1, 0}, {1, 1}, {1, 2}, {1, 3}};
  const std::vector<double> y = {2, 5, 8, 11}, w = {1, 1, 1, 1};
  const Bound pos[2] = {{0, kInf}, {0, kInf}};
  auto x = bounded_lsq(rows, y, w, pos);
  EXPECT_NEAR(x[0], 2.0, 1e-12);
  EXPECT_NEAR(x[1], 3.0, 1e-12);

  // A negative slope is held at 0: the intercept becomes the mean.
  const std::vector<double> down = {11, 8, 5, 2};
  // Unbounded, the line would be 11 - 3x. With the slope held at exactly 0, the best constant is
  // (11 + 8 + 5 + 2) / 4 = 6.5, so the free coefficient has to be solved again after the other is
  // fixed.
  x = bounded_lsq(rows, down, w, pos);
  EXPECT_EQ(x[1], 0.0);
  EXPECT_NEAR(x[0], 6.5, 1e-12);

  // Equal ends fix a coefficient. The slope then minimises the rest: with 1.25 taken off, the sum
  // of x*y is 3.75 + 13.5 + 29.25 = 46.5, over a sum of x*x of 14.
  const Bound fixed[2] = {{1.25, 1.25}, {0, kInf}};
  x = bounded_lsq(rows, y, w, fixed);
  EXPECT_EQ(x[0], 1.25);
  EXPECT_NEAR(x[1], (1 * 3.75 + 2 * 6.75 + 3 * 9.75) / 14.0, 1e-12);

  // The free intercept 2 lies above the box, so it must land on the upper end exactly, without
  // rounding.
  const Bound box[2] = {{0, 1}, {0, 10}};
  x = bounded_lsq(rows, y, w, box);
  EXPECT_EQ(x[0], 1.0);
}

TEST(VariogramFitParts, Grid) {
  // With wide bounds the grid runs from half the third argument to 1.5 times the fourth, here 5 to
  // 150, in 16 points evenly spaced in the logarithm. Neighbours differ by the factor 30^(1/15).
  const auto g = grid(1e-6, kInf, 10, 100);
  ASSERT_EQ(g.size(), 16u);
  EXPECT_EQ(g.front(), 5.0);
  EXPECT_NEAR(g.back(), 150.0, 1e-12);
  for (int k = 0; k < 16; ++k) EXPECT_NEAR(g[k], 5 * std::pow(30.0, k / 15.0), 1e-12);
  // A fixed range needs a single candidate. When the lower bound lies above the natural end of
  // 150, that bound alone is tried, so the grid is not empty.
  EXPECT_EQ(grid(42, 42, 10, 100), std::vector<double>{42});
  EXPECT_EQ(grid(300, kInf, 10, 100), std::vector<double>{300});
}

TEST(VariogramFitParts, Parameters) {
  // Builds n structures with the same bounds, which lets n = 0 and n = 4 reach the check on their
  // number.
  auto spec = [](OptBound nugget, OptBound sill, OptBound range, int n = 1) {
    NestedSpec s{nugget, {}};
    for (int k = 0; k < n; ++k) s.structures.push_back({ModelKind::Spherical, sill, range});
    return s;
  };
  struct Case {
    NestedSpec s;
    const char* message;
  };
  // Infinity is allowed as an upper end but not as a lower one, so (inf, inf) is refused. The
  // range (0, 0) is ordered correctly yet contains no positive range, hence its separate message.
  const Case cases[] = {
      {spec({}, {}, {}, 0), "invalid parameters: fit one to three structures, got 0"},
      {spec({}, {}, {}, 4), "invalid parameters: fit one to three structures, got 4"},
      {spec(Bound{-1, 2}, {}, {}), "invalid parameters: nugget bounds need 0 <= low <= high, got (-1, 2)"},
      {spec(Bound{2, 1}, {}, {}), "invalid parameters: nugget bounds need 0 <= low <= high, got (2, 1)"},
      {spec(Bound{kInf, kInf}, {}, {}), "invalid parameters: nugget bounds need 0 <= low <= high, got (inf, inf)"},
      {spec({}, Bound{-1, 2}, {}), "invalid parameters: sill bounds need 0 <= low <= high, got (-1, 2)"},
      {spec({}, {}, Bound{0, kNaN}), "invalid parameters: range bounds need 0 <= low <= high, got (0, NaN)"},
      {spec({}, {}, Bound{0, 0}), "invalid parameters: ranges must be > 0"},
  };
  for (const Case& c : cases) EXPECT_EQ(parameters(c.s).error().message(), c.message);

  // Missing sill bounds become [0, inf), and the lower end of a range is raised to 1e-6 to keep
  // ranges positive. For (1e-9, 1e-7) that floor would pass the upper end, so it is capped there
  // and both ends become 1e-7. A negative zero passes the check on the nugget.
  auto ok = parameters(spec(Bound{-0.0, 3}, {}, Bound{0, 5}));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->sills, (std::vector<Bound>{{-0.0, 3}, {0, kInf}}));
  EXPECT_EQ(ok->ranges, (std::vector<Bound>{{1e-6, 5}}));
  EXPECT_EQ(parameters(spec({}, {}, Bound{1e-9, 1e-7}))->ranges, (std::vector<Bound>{{1e-7, 1e-7}}));
  EXPECT_EQ(parameters(spec({}, {}, {}))->ranges, (std::vector<Bound>{{1e-6, kInf}}));
}

TEST(VariogramFitParts, Descend) {
  // Records the parameter vectors in the order they are scored, so the path of the search can be
  // checked as well as its result.
  std::vector<std::vector<double>> seen;
  // Minimum at azimuth 45, ratio 0.5, range 80; dip fixed by its bound.
  auto objective = [&](const std::vector<double>& t) {
    seen.push_back(t);
    const double v = (t[0] - 45) * (t[0] - 45) + 100 * (t[3] - 0.5) * (t[3] - 0.5) + (t[5] - 80) * (t[5] - 80);
    return std::pair{v, t[5]};
  };
  // The list covers the angles and ratios and has no entry for the range in slot 5, which is still
  // moved from 50 to 80.
  const std::vector<OptBound> bounds = {std::nullopt, Bound{10, 10}, std::nullopt, Bound{0, 1}, Bound{1, 1}};
  auto [theta, v, payload] = detail::descend({0, 10, 0, 1, 1, 50}, bounds, objective);
  EXPECT_EQ(seen[0], (std::vector<double>{0, 10, 0, 1, 1, 50}));
  EXPECT_EQ(seen[1][0], 45.0);  // first move: +45 degrees
  EXPECT_NEAR(theta[0], 45, 1e-6);
  EXPECT_NEAR(theta[3], 0.5, 1e-6);
  EXPECT_NEAR(theta[5], 80, 1e-6);
  EXPECT_EQ(payload, theta[5]);
  // A parameter with equal bounds must stay put in the scored candidates too, not just in the
  // result.
  for (const auto& t : seen) EXPECT_EQ(t[1], 10.0);

  // Ranges must increase: a candidate with range1 >= range2 is never scored.
  seen.clear();
  auto flat = [&](const std::vector<double>& t) {
    seen.push_back(t);
    return std::pair{1.0, 0};
  };
  // A constant objective never improves, so the start must come back. Its dip of 0 lies outside
  // the bound {10, 10}, which shows that the start is not clamped.
  auto [t2, v2, p2] = detail::descend({0, 0, 0, 1, 1, 10, 12}, bounds, flat);
  EXPECT_EQ(t2, (std::vector<double>{0, 0, 0, 1, 1, 10, 12}));  // θ0 itself: bounds apply to moves only
  for (std::size_t k = 1; k < seen.size(); ++k) EXPECT_LT(seen[k][5], seen[k][6]);
}

TEST(VariogramFitParts, ScaleSearch) {
  // Finds the positive scale that minimises a function and returns it with the value there. The
  // function is a parabola in log(s) with its minimum of 0 at 3.7, so the answer is known.
  auto [s, w] = detail::scale_search([](double s) { return (std::log(s) - std::log(3.7)) * (std::log(s) - std::log(3.7)); });
  EXPECT_NEAR(s, 3.7, 1e-6);
  EXPECT_NEAR(w, 0.0, 1e-12);
}

TEST(VariogramFitParts, Psd) {
  // The eigenvalues are 3 and -1. Setting the negative one to zero leaves 3 times the projection
  // on (1, 1), which is 1.5 in each entry.
  const Matrix p = psd({{1, 2}, {2, 1}});
  for (const auto& row : p)
    for (const double v : row) EXPECT_NEAR(v, 1.5, 1e-14);
  // Exact, not near: the two triangles must hold the same bits, as later code may read either.
  EXPECT_EQ(p[0][1], p[1][0]);
  // A matrix that is already positive definite must come back unchanged up to rounding.
  const Matrix ok = {{4, 1, 0}, {1, 3, 0.5}, {0, 0.5, 2}};
  const Matrix q = psd(ok);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) EXPECT_NEAR(q[i][j], ok[i][j], 1e-14);
  EXPECT_EQ(psd({{0, 0}, {0, 0}}), (Matrix{{0, 0}, {0, 0}}));
}

TEST(VariogramFitParts, WsseWeighting) {
  // At lag 50 the model gives 0.1 + 0.9 * (0.75 - 0.0625) = 0.71875, so the middle residual is 0.
  // At lag 0 the model is 0 and at 200 it is 1, which leaves residuals of 0.5 and squares of 0.25.
  const Variogram v = reference();
  Experimental e;
  e.lags = {0, 50, 200};
  e.gammas = {0.5, 0.71875, 1.5};
  e.counts = {2, 4, 8};
  // Distances are passed apart from the lags and serve the last weighting alone: the third point
  // weighs 8 / 4^2 = 0.5. A distance of 0 is replaced by 1e-6 to avoid dividing by zero. The sums
  // then reach about 5e11, hence the wider tolerance.
  const std::vector<double> d = {0, 2, 4};
  EXPECT_NEAR(wsse_at(v, e, d, Weighting::Uniform), 0.25 + 0 + 0.25, 1e-15);
  EXPECT_NEAR(wsse_at(v, e, d, Weighting::Count), 2 * 0.25 + 8 * 0.25, 1e-15);
  // h = 0: model γ 0 weighted as if it were 1e-6.
  EXPECT_NEAR(wsse_at(v, e, d, Weighting::CountGamma), 2 / 1e-12 * 0.25 + 8 * 0.25, 1e-3);
  EXPECT_NEAR(wsse_at(v, e, d, Weighting::CountDistance), 2 / 1e-12 * 0.25 + 8 / 16.0 * 0.25, 1e-3);
}

// ---- one-variable fits ----

TEST(VariogramFit, SingleStructure) {
  // Values on the grid (ymax 1, hmax 200): sill 8·1.5/12, range 4·300/12.
  const Experimental on_grid = sample(*Variogram::single(ModelKind::Spherical, 1.0, 100), 40, 5);
  auto r = fit(on_grid, ModelKind::Spherical, Weighting::Count);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->model.nugget(), 0.0);
  EXPECT_EQ(r->model.structures()[0].sill, 1.0);
  EXPECT_EQ(r->model.structures()[0].range, 100.0);
  EXPECT_EQ(r->wsse, 0.0);
  EXPECT_FALSE(r->model.anisotropy().has_value());

  // A nugget below ymax/12 is out of the grid's reach: the grid keeps 0.
  const Experimental e = sample(reference(), 40, 5);
  r = fit(e, ModelKind::Spherical, Weighting::Count);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->model.nugget(), 0.0);
  auto again = fit(e, ModelKind::Spherical, Weighting::Count);
  EXPECT_EQ(again->model, r->model);  // deterministic to the bit
  EXPECT_EQ(again->wsse, r->wsse);

  // The nested fit of one free structure does not stop there.
  NestedSpec req{std::nullopt, {{ModelKind::Spherical, std::nullopt, std::nullopt}}};
  // The grid cannot express a nugget of 0.1, so refining beyond it must lower the error as well as
  // recover the three parameters.
  auto nested = fit_nested(e, req, Weighting::Count);
  ASSERT_TRUE(nested.has_value());
  EXPECT_NEAR(nested->model.nugget(), 0.1, 1e-7);
  EXPECT_NEAR(nested->model.structures()[0].sill, 0.9, 9e-7);
  EXPECT_NEAR(nested->model.structures()[0].range, 100, 1e-4);
  EXPECT_LT(nested->wsse, r->wsse);
  // ...and keeps the single-structure result when that is as good.
  EXPECT_EQ(fit_nested(on_grid, req, Weighting::Count)->model, *Variogram::single(ModelKind::Spherical, 1.0, 100));

  EXPECT_EQ(fit(Experimental{}, ModelKind::Spherical, Weighting::Count).error().message(),
            "model fitting failed: empty experimental variogram");
  // One lag is enough for the single-structure fit; an empty input is the refused case.
  Experimental one;
  one.lags = {10};
  one.gammas = {1};
  one.counts = {5};
  EXPECT_TRUE(fit(one, ModelKind::Exponential, Weighting::Count).has_value());
}

TEST(VariogramFit, SingleStructureWithNaNGamma) {
  Experimental e = sample(reference(), 10, 10);
  e.gammas[3] = kNaN;
  // NaN compares false with everything, so this loop skips it and finds the largest usable value,
  // the one the fit is expected to use.
  double ymax = 0;
  for (const double g : e.gammas)
    if (g > ymax) ymax = g;
  // One NaN makes the score of each candidate NaN, and none beats the starting infinity. The fit
  // still succeeds with its fallback: no nugget, the largest γ as sill and the largest lag, 100,
  // as range. Callers have to look at wsse to recognise this case.
  auto r = fit(e, ModelKind::Spherical, Weighting::Count);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->model.nugget(), 0.0);
  EXPECT_EQ(r->model.structures()[0].sill, ymax);
  EXPECT_EQ(r->model.structures()[0].range, 100.0);
  EXPECT_EQ(r->wsse, kInf);
}

TEST(VariogramFit, NestedRecoversNoiseFreeModel) {
  // Without noise the true model has zero residuals, so it is the optimum under each of the four
  // weightings and one set of tolerances fits them.
  const Experimental e = sample(reference(), 40, 5);
  for (const Weighting w : {Weighting::Count, Weighting::Uniform, Weighting::CountGamma, Weighting::CountDistance}) {
    // A nugget bound sends the request through the grid and the exact solves.
    NestedSpec req{Bound{0, 10}, {{ModelKind::Spherical, std::nullopt, std::nullopt}}};
    auto r = fit_nested(e, req, w);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_NEAR(r->model.nugget(), 0.1, 1e-7) << static_cast<int>(w);
    EXPECT_NEAR(r->model.structures()[0].sill, 0.9, 9e-7);
    EXPECT_NEAR(r->model.structures()[0].range, 100, 1e-4);
  }
}

TEST(VariogramFit, NestedTwoStructures) {
  // Two structures can trade sill and range between them with little change in the curve. The
  // ranges therefore get loose tolerances, while the total, 0.05 + 0.4 + 0.6 = 1.05, is held more
  // tightly.
  const Variogram truth = *Variogram::make(0.05, {{ModelKind::Spherical, 0.4, 30}, {ModelKind::Exponential, 0.6, 150}});
  const Experimental e = sample(truth, 60, 4);
  NestedSpec req{std::nullopt,
                 {{ModelKind::Spherical, std::nullopt, std::nullopt}, {ModelKind::Exponential, std::nullopt, std::nullopt}}};
  auto r = fit_nested(e, req, Weighting::Count);
  ASSERT_TRUE(r.has_value());
  EXPECT_LT(r->wsse, 1e-10);
  EXPECT_NEAR(r->model.structures()[0].range, 30, 1e-2);
  EXPECT_NEAR(r->model.structures()[1].range, 150, 1e-1);
  EXPECT_NEAR(r->model.total_sill(), 1.05, 1e-4);

  // A fixed range is kept.
  req.structures[1].range = Bound{140, 140};
  r = fit_nested(e, req, Weighting::Count);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->model.structures()[1].range, 140.0);
}

TEST(VariogramFit, NestedErrors) {
  const Experimental e = sample(reference(), 10, 10);
  // Ranges must rise strictly from one structure to the next, which two ranges fixed at 10 cannot
  // do. This is reported as a bad request, not as a failed fit.
  NestedSpec both{std::nullopt,
                  {{ModelKind::Spherical, std::nullopt, Bound{10, 10}}, {ModelKind::Spherical, std::nullopt, Bound{10, 10}}}};
  EXPECT_EQ(fit_nested(e, both, Weighting::Count).error().message(),
            "invalid parameters: range bounds leave no increasing order");
  // Points at lag 0 say nothing about the shape of the model, so a variogram made of them is
  // treated as empty.
  Experimental zeros;
  zeros.lags = {0, 0};
  zeros.gammas = {1, 2};
  zeros.counts = {1, 1};
  NestedSpec fixed_nugget{Bound{0, 0}, {{ModelKind::Spherical, std::nullopt, std::nullopt}}};
  EXPECT_EQ(fit_nested(zeros, fixed_nugget, Weighting::Count).error().message(),
            "model fitting failed: empty experimental variogram");
  // The same fixed nugget on good data stays at exactly 0, although the data have a nugget of 0.1.
  auto zero_nugget = fit_nested(e, fixed_nugget, Weighting::Count);
  EXPECT_EQ(zero_nugget->model.nugget(), 0.0);
}

TEST(VariogramFit, ExtrapolatedNugget) {
  Experimental e;
  e.lags = {10, 20};
  e.gammas = {2, 3};
  e.counts = {1, 1};
  // A line through (10, 2) and (20, 3) meets h = 0 at 1. The second argument limits the lags used;
  // 3 is more than there are and is accepted, while 1 leaves too few for a line.
  EXPECT_NEAR(*extrapolated_nugget(e, 3), 1.0, 1e-12);
  e.gammas = {3, 2};
  // The falling line would give an intercept of 4. With the slope held at 0 or above, the answer
  // is the mean of 3 and 2.
  EXPECT_EQ(*extrapolated_nugget(e, 3), 2.5);
  EXPECT_EQ(extrapolated_nugget(e, 1).error().message(), "model fitting failed: the nugget needs at least two lags");
}

// ---- directions ----

std::vector<std::pair<double, double>> horizontal_directions() { return {{0, 0}, {45, 0}, {90, 0}, {135, 0}}; }

// The true azimuth of 30 lies between the sampled directions 0 and 45, so it cannot be found by
// picking the direction with the longest range. The search has to interpolate, hence the tolerance
// of half a degree.
TEST(VariogramFitDirectional, FindsTheAnisotropy) {
  const Variogram truth =
      *Variogram::make(0.1, {{ModelKind::Spherical, 0.9, 100}}, *Anisotropy::make({30, 0, 0, 1, 0.5, 1}));
  const auto dirs = horizontal_directions();
  std::vector<Experimental> exps;
  // Turns each pair of angles into a unit vector and samples along it. Variograms and directions
  // are matched by position, so both lists must keep this order.
  for (const Point& u : units(dirs)) exps.push_back(sample(truth, 40, 5, u));
  NestedSpec req{std::nullopt, {{ModelKind::Spherical, std::nullopt, std::nullopt}}};
  auto r = fit_directional(exps, dirs, req, AnisotropySpec{}, Weighting::Count);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  const Angles& a = r->model.anisotropy()->angles();
  EXPECT_NEAR(a.azimuth, 30, 0.5);
  EXPECT_NEAR(a.semi, 0.5, 0.005);
  // Horizontal directions carry no information on dip, rake or the minor axis. These are held at
  // 0, 0 and 1 instead of being searched, so they come back exactly.
  EXPECT_EQ(a.dip, 0.0);
  EXPECT_EQ(a.rake, 0.0);
  EXPECT_EQ(a.minor, 1.0);
  EXPECT_EQ(a.major, 1.0);
  EXPECT_NEAR(r->model.structures()[0].range, 100, 1.0);
  EXPECT_NEAR(r->model.nugget(), 0.1, 1e-3);
}

TEST(VariogramFitDirectional, Errors) {
  // The inputs are good apart from the one fault under test. The number of variograms must equal
  // the number of directions, since they pair by position.
  const Experimental e = sample(reference(), 10, 10);
  const std::vector<Experimental> two = {e, e};
  const std::vector<std::pair<double, double>> three = {{0, 0}, {45, 0}, {90, 0}};
  NestedSpec req{std::nullopt, {{ModelKind::Spherical, std::nullopt, std::nullopt}}};
  EXPECT_EQ(fit_directional(two, three, req, {}, Weighting::Count).error().message(),
            "invalid parameters: 2 experimental variograms for 3 directions");
  const std::vector<std::pair<double, double>> dirs2 = {{0, 0}, {90, 0}};
  AnisotropySpec bad_az;
  bad_az.rotation[0] = Bound{10, 5};
  EXPECT_EQ(fit_directional(two, dirs2, req, bad_az, Weighting::Count).error().message(),
            "invalid parameters: angle bounds need finite low <= high, got (10, 5)");
  AnisotropySpec bad_ratio;
  // As with ranges, a bound whose upper end is 0 leaves no usable ratio. The fixed value 0 is
  // refused here, before any search begins.
  bad_ratio.ratios[0] = Bound{0, 0};
  EXPECT_EQ(fit_directional(two, dirs2, req, bad_ratio, Weighting::Count).error().message(),
            "invalid parameters: ratios must be > 0");
  const std::vector<std::pair<double, double>> nan_dir = {{kNaN, 0}, {90, 0}};
  EXPECT_EQ(fit_directional(two, nan_dir, req, {}, Weighting::Count).error().message(),
            "invalid parameters: directions must be finite");
  // The number of variograms is right, but none of them holds a lag.
  const std::vector<Experimental> empty = {Experimental{}, Experimental{}};
  EXPECT_EQ(fit_directional(empty, dirs2, req, {}, Weighting::Count).error().message(),
            "model fitting failed: empty experimental variogram");
}

TEST(VariogramFitDirectional, Limits) {
  // The result lists three angles, two ratios, then one bound for each structure's range. A free
  // range is capped by the last argument, 120, while the caller's own bound of 50 to 300 is kept
  // although it goes beyond that.
  NestedSpec req{std::nullopt,
                 {{ModelKind::Spherical, std::nullopt, std::nullopt}, {ModelKind::Spherical, std::nullopt, Bound{50, 300}}}};
  const std::vector<std::pair<double, double>> flat = {{0, 0}, {90, 0}};
  auto b = limits(flat, {}, req, 120);
  ASSERT_TRUE(b.has_value());
  const std::vector<OptBound> expected = {std::nullopt, Bound{0, 0}, Bound{0, 0}, Bound{1e-6, 1},
                                          Bound{1, 1},  Bound{1e-6, 120}, Bound{50, 300}};
  EXPECT_EQ(*b, expected);
  // One direction that dips is enough to free the dip and the minor ratio, as the data now say
  // something about the vertical.
  const std::vector<std::pair<double, double>> dipping = {{0, 0}, {90, 30}};
  b = limits(dipping, {}, req, 120);
  EXPECT_FALSE((*b)[1].has_value());
  EXPECT_EQ((*b)[4], (OptBound{Bound{1e-6, 1}}));
}

TEST(VariogramFitDirectional, CanonicalAngles) {
  // Three empty entries mean that all angles were free, so the result may be rewritten into its
  // standard form. An ellipsoid is unchanged by a half turn, which makes azimuth 250 the same as
  // 70.
  const OptBound none[3] = {};
  // Free angles end with azimuth and rake in [0, 180); a larger minor ratio
  // swaps the two minor axes.
  auto a = canonical(std::vector<double>{250, 0, 0, 0.5, 1}, none, {});
  ASSERT_TRUE(a.has_value());
  EXPECT_NEAR(a->angles().azimuth, 70, 1e-9);
  EXPECT_LT(a->angles().rake, 180);
  auto swapped = canonical(std::vector<double>{30, 0, 0, 0.3, 0.6}, none, {});
  EXPECT_NEAR(swapped->angles().semi, 0.6, 0);
  EXPECT_NEAR(swapped->angles().minor, 0.3, 0);
  // Same ellipsoid: equal lags for any difference.
  auto plain = Anisotropy::make({30, 0, 0, 1, 0.3, 0.6});
  for (const Point d : {Point{1, 2, 3}, Point{-4, 0.5, 2}})
    EXPECT_NEAR(swapped->lag({0, 0, 0}, d), plain->lag({0, 0, 0}, d), 1e-12);
  // With dip and rake fixed at 0 the azimuth can still be folded by a half turn: -100 + 180 = 80.
  const OptBound dip_fixed[3] = {std::nullopt, Bound{0, 0}, Bound{0, 0}};
  EXPECT_NEAR(canonical(std::vector<double>{-100, 0, 0, 0.5, 1}, dip_fixed, {})->angles().azimuth, 80, 1e-12);
  // A zero ratio would give an axis of no length, and the error comes back as a result instead of
  // a value.
  EXPECT_EQ(canonical(std::vector<double>{0, 0, 0, 0, 1}, none, {}).error().message(),
            "invalid anisotropy: all ranges must be positive");
}

// ---- coregionalisation ----

struct Lmc {
  // Entry [i][j] holds the nugget or sill of the variogram between variables i and j, so both
  // matrices must be symmetric.
  Matrix nugget, sills;
};

// Fills the diagonal and the upper triangle, with one variogram per entry for the case without
// directions. When cross is false the off-diagonal entry stays empty, which stands for a pair that
// was not measured together.
ExperimentalMatrix coreg_sample(const Lmc& m, double range, bool cross = true) {
  ExperimentalMatrix x(2, std::vector<std::optional<std::vector<Experimental>>>(2));
  for (int i = 0; i < 2; ++i)
    for (int j = i; j < 2; ++j) {
      if (i != j && !cross) continue;
      const Variogram v = *Variogram::make(m.nugget[i][j], {{ModelKind::Spherical, m.sills[i][j], range}});
      x[i][j] = std::vector<Experimental>{sample(v, 40, 5)};
    }
  return x;
}

// A symmetric matrix is positive semidefinite exactly when its smallest eigenvalue is not
// negative. The solver assumes symmetry and reads one triangle, so this does not detect an
// asymmetric matrix.
double min_eigen(const Matrix& m) {
  Eigen::MatrixXd e(m.size(), m.size());
  for (std::size_t i = 0; i < m.size(); ++i)
    for (std::size_t j = 0; j < m.size(); ++j) e(i, j) = m[i][j];
  return Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd>(e).eigenvalues().minCoeff();
}

TEST(VariogramFitCoreg, RecoversNoiseFreeModel) {
  // Both matrices are positive definite, with determinants 0.0175 and 1.75, so the projection has
  // nothing to change and the truth can be recovered. The tolerances are relative to each entry.
  const Lmc truth{{{0.1, 0.05}, {0.05, 0.2}}, {{1, 0.5}, {0.5, 2}}};
  NestedSpec req{std::nullopt, {{ModelKind::Spherical, std::nullopt, std::nullopt}}};
  auto r = fit_coregionalization(coreg_sample(truth, 100), std::nullopt, req, Weighting::Count);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  const Coregionalization& c = r->model;
  EXPECT_NEAR(c.structures()[0].range, 100, 1e-4);
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 2; ++j) {
      EXPECT_NEAR(c.nugget()[i][j], truth.nugget[i][j], 1e-6 * std::abs(truth.nugget[i][j])) << i << j;
      EXPECT_NEAR(c.structures()[0].sills[i][j], truth.sills[i][j], 1e-6 * std::abs(truth.sills[i][j])) << i << j;
    }
  EXPECT_FALSE(c.anisotropy().has_value());
  EXPECT_GE(min_eigen(c.nugget()), 0.0);
  EXPECT_GE(min_eigen(c.structures()[0].sills), 0.0);
}

TEST(VariogramFitCoreg, ProjectsAnImpossibleCrossVariogram) {
  // Direct f and f, cross 2f: the pairwise sills [[1, 2], [2, 1]] are not PSD.
  const Lmc impossible{{{0, 0}, {0, 0}}, {{1, 2}, {2, 1}}};
  for (const Weighting w : {Weighting::Count, Weighting::CountGamma}) {
    // The nugget is fixed at zero so that it cannot absorb part of the misfit; the sill matrix
    // alone has to give way.
    NestedSpec req{Bound{0, 0}, {{ModelKind::Spherical, std::nullopt, std::nullopt}}};
    auto r = fit_coregionalization(coreg_sample(impossible, 100), std::nullopt, req, w);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->model.nugget(), (Matrix{{0, 0}, {0, 0}}));
    const Matrix& s = r->model.structures()[0].sills;
    // The projected matrix has an eigenvalue at or near 0, which rounding can push slightly below
    // it.
    EXPECT_GE(min_eigen(s), -1e-12);
    // For two variables, the squared cross sill may not exceed the product of the direct sills.
    // The data ask for 4 against 1.
    EXPECT_LE(s[0][1] * s[0][1], s[0][0] * s[1][1] * (1 + 1e-9));
    // Cutting the cross sill back to 1 would also give a valid matrix. A value above 1 shows that
    // the direct sills were raised too, sharing the misfit among the entries.
    EXPECT_GT(s[0][1], 1.0);
  }
}

TEST(VariogramFitCoreg, Errors) {
  const Lmc truth{{{0.1, 0.05}, {0.05, 0.2}}, {{1, 0.5}, {0.5, 2}}};
  const ExperimentalMatrix good = coreg_sample(truth, 100);
  NestedSpec req{std::nullopt, {{ModelKind::Spherical, std::nullopt, std::nullopt}}};
  // Reduces an outcome to its text, so success and failure can be compared in the same way.
  auto msg = [&](const ExperimentalMatrix& x, const NestedSpec& r, const std::optional<DirectionSpec>& d = {}) {
    auto out = fit_coregionalization(x, d, r, Weighting::Count);
    return out ? std::string("ok") : out.error().message();
  };
  EXPECT_EQ(msg({}, req), "invalid parameters: experimental variograms must form an nvar x nvar matrix");
  ExperimentalMatrix ragged = good;
  ragged[1].push_back(std::nullopt);
  EXPECT_EQ(msg(ragged, req), "invalid parameters: experimental variograms must form an nvar x nvar matrix");
  NestedSpec nug = req;
  // Bounds on one number do not translate to a matrix, so the nugget may be left free or given as
  // {0, 0}. Anything between is refused, and so are bounds on the sills.
  nug.nugget = Bound{0, 0.5};
  EXPECT_EQ(msg(good, nug), "invalid parameters: the nugget matrix is free or fixed at zero");
  NestedSpec sill = req;
  sill.structures[0].sill = Bound{1, 1};
  EXPECT_EQ(msg(good, sill), "invalid parameters: sill bounds do not apply to coregionalization matrices");
  ExperimentalMatrix missing = good;
  // Direct variograms are required for each variable, and the index in the message counts from 0.
  // A missing cross variogram is no error, as the intrinsic fit without one shows.
  missing[1][1].reset();
  EXPECT_EQ(msg(missing, req), "invalid parameters: missing direct variogram 1");
  ExperimentalMatrix zero = good;
  // A direct variogram that is zero throughout offers no positive value to set the scale of its
  // variable.
  for (double& g : (*zero[0][0])[0].gammas) g = 0;
  EXPECT_EQ(msg(zero, req), "model fitting failed: direct variograms need a positive finite γ");
  DirectionSpec two{{{0, 0}, {90, 0}}, {}};
  ExperimentalMatrix three = good;
  for (auto& row : three)
    for (auto& entry : row)
      if (entry) entry = std::vector<Experimental>{(*entry)[0], (*entry)[0], (*entry)[0]};
  EXPECT_EQ(msg(three, req, two), "invalid parameters: 3 experimental variograms for 2 directions");
  // No directions and no variograms agree in number, so the count check passes and the input is
  // reported as empty.
  DirectionSpec none{{}, {}};
  ExperimentalMatrix empty(2, std::vector<std::optional<std::vector<Experimental>>>(2));
  empty[0][0] = empty[1][1] = std::vector<Experimental>{};
  EXPECT_EQ(msg(empty, req, none), "model fitting failed: empty experimental variogram");
  // The lower triangle is never read.
  ExperimentalMatrix lower = good;
  lower[1][0] = std::vector<Experimental>{};
  EXPECT_EQ(msg(lower, req), "ok");
}

TEST(VariogramFitCoreg, Intrinsic) {
  // Direct 4f and 9f, cross 3f.
  const Lmc truth{{{0.4, 0.3}, {0.3, 0.9}}, {{3.6, 2.7}, {2.7, 8.1}}};
  // Nugget bounds are accepted here, unlike in the general coregionalisation, because a single
  // shared curve is fitted and its nugget is one number.
  NestedSpec req{Bound{0, 10}, {{ModelKind::Spherical, std::nullopt, std::nullopt}}};
  auto r = fit_intrinsic(coreg_sample(truth, 100), std::nullopt, req, Weighting::Count);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  const Coregionalization& c = r->model;
  const Matrix cov = {{4, 3}, {3, 9}};
  // The nugget and structure add up to the covariance itself, so the total sill of the pair is
  // compared with it.
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 2; ++j) EXPECT_NEAR(c.sill(i, j), cov[i][j], 1e-6 * cov[i][j]);
  EXPECT_NEAR(c.nugget()[0][1], 0.3, 1e-6);
  EXPECT_LT(r->wsse, 1e-12);

  // Without the cross variogram the variables are uncorrelated.
  auto u = fit_intrinsic(coreg_sample(truth, 100, false), std::nullopt, req, Weighting::Count);
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->model.sill(0, 1), 0.0);

  NestedSpec sill = req;
  sill.structures[0].sill = Bound{1, 2};
  EXPECT_EQ(fit_intrinsic(coreg_sample(truth, 100), std::nullopt, sill, Weighting::Count).error().message(),
            "invalid parameters: sill bounds do not apply to an intrinsic coregionalization");
}

TEST(VariogramFitCoreg, DirectionalLmc) {
  // The pairs share one range and one ellipsoid and differ in their nuggets and sills alone, which
  // is what lets one anisotropy be fitted to all of them.
  const Anisotropy an = *Anisotropy::make({30, 0, 0, 1, 0.5, 1});
  const Matrix nug = {{0.1, 0.05}, {0.05, 0.2}}, sills = {{1, 0.5}, {0.5, 2}};
  const auto dirs = horizontal_directions();
  const auto u = units(dirs);
  ExperimentalMatrix x(2, std::vector<std::optional<std::vector<Experimental>>>(2));
  for (int i = 0; i < 2; ++i)
    for (int j = i; j < 2; ++j) {
      const Variogram v = *Variogram::make(nug[i][j], {{ModelKind::Spherical, sills[i][j], 100}}, an);
      std::vector<Experimental> per_dir;
      for (const Point& d : u) per_dir.push_back(sample(v, 40, 5, d));
      // The entry holds one variogram per direction, in the order of dirs; a different order would
      // assign the curves to the wrong angles.
      x[i][j] = per_dir;
    }
  NestedSpec req{std::nullopt, {{ModelKind::Spherical, std::nullopt, std::nullopt}}};
  auto r = fit_coregionalization(x, DirectionSpec{dirs, {}}, req, Weighting::Count);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  ASSERT_TRUE(r->model.anisotropy().has_value());
  EXPECT_NEAR(r->model.anisotropy()->angles().azimuth, 30, 0.5);
  EXPECT_NEAR(r->model.anisotropy()->angles().semi, 0.5, 0.005);
  // The total includes the nugget: 0.2 + 2 = 2.2 for the second variable and 0.05 + 0.5 = 0.55 for
  // the pair. The tolerance is wider than without directions because the ellipsoid is found by
  // search as well.
  EXPECT_NEAR(r->model.sill(1, 1), 2.2, 0.01);
  EXPECT_NEAR(r->model.sill(0, 1), 0.55, 0.01);
}

}  // namespace
}  // namespace gralven::variogram
