/*
 * Checks the sparse variational Gaussian process on its separate levels. Fitter computes the bound
 * and its gradient for given log parameters and then maximises it, dedup, subsample and
 * place_inducing prepare its input, and Svgp::fit runs the whole path from a ConstraintSet to
 * predictions. Observations come from sine formulas, so results repeat and can be compared bit for
 * bit where the code promises it. The log parameters are ordered as signal variance, three ranges
 * and noise throughout.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "gralven/modeling/svgp.h"
#include "gralven/util/parallel.h"

namespace gralven::modeling {
namespace {

// Values and derivatives scattered in a 100-unit box.
Observations observations(std::size_t values, std::size_t derivatives) {
  // The arrays run in parallel with the value observations first. directions has entries for the
  // derivatives alone, so directions[k] belongs to points[values + k].
  Observations obs;
  for (std::size_t i = 0; i < values + derivatives; ++i) {
    const double t = static_cast<double>(i);
    obs.points.push_back({50 + 40 * std::sin(1.3 * t), 50 + 40 * std::cos(0.7 * t), 50 + 30 * std::sin(0.37 * t)});
    obs.targets.push_back(std::sin(0.5 * t));
    // Every third value gets the small noise factor 0.01 and is not flagged as a sample; the other
    // values get 1.0 and derivatives 0.3. Mixed factors make the noise term differ between rows.
    obs.noise.push_back(i < values ? (i % 3 == 0 ? 0.01 : 1.0) : 0.3);
    obs.sample.push_back(i < values && i % 3 != 0);
    if (i >= values) {
      const double a = 0.9 * t;
      // Unit length for any angle, since 0.6² + 0.8² = 1.
      obs.directions.push_back({std::cos(a) * 0.6, std::sin(a) * 0.6, 0.8});
    }
  }
  obs.values = values;
  return obs;
}

std::vector<Vec3> grid_points(int k) {
  std::vector<Vec3> z;
  // x and y run evenly from 10 to 90 and z cycles through 20, 35 and 50, so the points do not lie
  // in one plane. k must be at least 2, because the spacing divides by k - 1.
  for (int i = 0; i < k; ++i)
    for (int j = 0; j < k; ++j) z.push_back({10.0 + 80.0 * i / (k - 1), 10.0 + 80.0 * j / (k - 1), 20.0 + 15.0 * ((i + j) % 3)});
  return z;
}

TEST(ImplicitSvgp, GradientMatchesFiniteDifferences) {
  const Observations obs = observations(30, 12);
  const Fitter fitter(*variogram::Model::matern(2.5), grid_points(4), 30.0, 10.0, 5.0);
  // The parameters are logarithms, so the derivatives checked here are with respect to the logs
  // and an optimiser step cannot make a range or variance negative.
  const std::array<double, 5> theta{std::log(1.3), std::log(60.0), std::log(45.0), std::log(30.0),
                                    std::log(0.05)};
  auto at = fitter.elbo_and_gradient(obs, theta, true);
  ASSERT_TRUE(at) << at.error().message();
  // Without the gradient flag the bound must come out bit for bit the same, and the gradient stays
  // at zero instead of being unset.
  auto plain = fitter.elbo_and_gradient(obs, theta, false);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->elbo, at->elbo);
  for (double g : plain->gradient) EXPECT_EQ(g, 0.0);
  for (int d = 0; d < 5; ++d) {
    const double h = 1e-5;
    auto up = theta, down = theta;
    up[d] += h;
    down[d] -= h;
    // A central difference, whose error shrinks with h². Both evaluations skip the gradient since
    // they need the bound alone.
    const double numeric =
        (fitter.elbo_and_gradient(obs, up, false)->elbo - fitter.elbo_and_gradient(obs, down, false)->elbo) /
        (2 * h);
    // The tolerance is relative for large components, and the added 1 keeps it usable for
    // components near 0.
    EXPECT_NEAR(at->gradient[d], numeric, 1e-5 * (std::abs(numeric) + 1.0)) << "component " << d;
  }
}

TEST(ImplicitSvgp, BoundDoesNotDependOnTheThreadCount) {
  // 1500 values do not fit in one batch of 1024, so partial sums have to be combined, which is
  // where threads could change the result.
  const Observations obs = observations(1500, 40);
  const Fitter fitter(*variogram::Model::matern(2.5), grid_points(9), 10.0, 0.0, 0.0);
  const std::array<double, 5> theta{0.2, std::log(50.0), std::log(40.0), std::log(30.0), std::log(0.1)};
  auto all = fitter.elbo_and_gradient(obs, theta, true);
  ASSERT_TRUE(all);
  Bound one;
  {
    // The limit holds for this block only, so the first evaluation ran with the default number of
    // threads.
    parallel::ThreadLimit limit(1);
    one = *fitter.elbo_and_gradient(obs, theta, true);
  }
  // Exact equality is the point: floating-point addition depends on order, so the partial sums
  // must be combined in a fixed order whatever thread finishes first.
  EXPECT_EQ(all->elbo, one.elbo);
  EXPECT_EQ(all->gradient, one.gradient);
  EXPECT_TRUE(all->factors.mu == one.factors.mu);
}

TEST(ImplicitSvgp, BatchesAndIsolatedObservations) {
  // 1025 value observations: a batch of 1024 and one of 1; the same bound
  // as the sum of the parts up to rounding is checked through an isolated
  // observation whose covariances with every inducing point vanish.
  const Fitter fitter(variogram::ModelKind::Gaussian, grid_points(3), 0.0, 0.0, 0.0);
  const std::array<double, 5> theta{0.0, std::log(20.0), std::log(20.0), std::log(20.0), std::log(0.1)};
  Observations obs = observations(40, 0);
  auto base = fitter.elbo_and_gradient(obs, theta, true);
  ASSERT_TRUE(base);
  Observations far = obs;
  // At 1e6 with ranges of 20 the Gaussian covariance underflows to 0, so this observation learns
  // nothing from the inducing points and adds a term that can be written down.
  far.points.push_back({1e6, 1e6, 1e6});
  far.targets.push_back(0.7);
  far.noise.push_back(2.0);
  far.sample.push_back(true);
  // The count has to grow along with the arrays, or the new last entry would be read as a
  // derivative that has no direction.
  far.values += 1;
  auto with = fitter.elbo_and_gradient(far, theta, false);
  ASSERT_TRUE(with);
  // The observation's noise variance is its factor 2.0 times the noise parameter exp(log 0.1),
  // which is 0.2.
  const double lam = 2.0 * 0.1, y = 0.7;
  // The extra term is a Gaussian log density plus a penalty for the unexplained prior variance,
  // here exp(0) = 1 over lam. In numbers: -0.5·(1.838 - 1.609 + 2.45 + 5) ≈ -3.839.
  EXPECT_NEAR(with->elbo - base->elbo, -0.5 * (1.8378770664093453 + std::log(lam) + y * y / lam + 1.0 / lam), 1e-9);
  Observations many = observations(1025, 0);
  EXPECT_TRUE(fitter.elbo_and_gradient(many, theta, true));
}

TEST(ImplicitSvgp, JitterLadderAndDegenerateInducingPoints) {
  const std::array<double, 5> theta{0.0, std::log(50.0), std::log(50.0), std::log(50.0), std::log(0.1)};
  const Observations obs = observations(20, 0);
  std::vector<Vec3> z = grid_points(3);
  // Shifted by 1e-7 against ranges of 50, the point's covariances agree with those of z[0] to
  // double precision. The matrix is numerically singular and needs jitter on its diagonal.
  z.push_back({z[0][0] + 1e-7, z[0][1], z[0][2]});
  auto near = Fitter(variogram::ModelKind::Gaussian, z, 0, 0, 0).elbo_and_gradient(obs, theta, false);
  ASSERT_TRUE(near);
  const double j = near->factors.jitter;
  // The jitter is one of four fixed steps, each 100 times the one before. Which step succeeds
  // depends on rounding, so any of them is accepted.
  EXPECT_TRUE(j == 1e-10 || j == 1e-8 || j == 1e-6 || j == 1e-4);
  EXPECT_TRUE(std::isfinite(near->elbo));
  std::vector<Vec3> same = grid_points(3);
  // A NaN coordinate spoils the covariances themselves. No jitter repairs that, so the ladder runs
  // out and the error is returned.
  same[1][0] = std::nan("");
  auto bad = Fitter(variogram::ModelKind::Gaussian, same, 0, 0, 0).elbo_and_gradient(obs, theta, false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().detail(),
            "the inducing covariance would not factorize even with jitter — the inducing points are degenerate");
}

TEST(ImplicitSvgp, Optimiser) {
  const Observations obs = observations(40, 6);
  const Fitter fitter(*variogram::Model::matern(2.5), grid_points(4), 0, 0, 0);
  const std::array<double, 5> theta0{0.0, std::log(40.0), std::log(40.0), std::log(40.0), std::log(0.5)};
  // With no iterations allowed, the start comes back unchanged, but its gradient norm is still
  // evaluated.
  auto none = fitter.maximize(obs, theta0, 0, 1e-5);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, OptimStatus::MaxIterations);
  EXPECT_EQ(none->iterations, 0u);
  EXPECT_EQ(none->theta, theta0);
  EXPECT_GT(none->gradient_norm, 0.0);
  auto run = fitter.maximize(obs, theta0, 100, 1e-5);
  ASSERT_TRUE(run);
  EXPECT_GT(run->iterations, 0u);
  // The bound is evaluated afresh at both ends, so the comparison does not rely on anything the
  // optimiser reports about itself.
  const double f0 = fitter.elbo_and_gradient(obs, theta0, false)->elbo;
  const double f1 = fitter.elbo_and_gradient(obs, run->theta, false)->elbo;
  EXPECT_GT(f1, f0);
  // The box: noise at most ln 1e4 below and ln 10 above its start, ranges a
  // factor 1000 and the signal a factor 100 either way.
  EXPECT_GE(run->theta[4], theta0[4] - 9.210340371976184);
  // The limits are differences of logs, thus factors: a noise starting at 0.5 stays between
  // 0.00005 and 5.
  EXPECT_LE(run->theta[4], theta0[4] + 2.302585092994046);
  EXPECT_LE(std::abs(run->theta[0] - theta0[0]), 4.605170185988092);
  // For ranges starting at 40 the box runs from 0.04 to 40000.
  for (int d = 1; d <= 3; ++d) EXPECT_LE(std::abs(run->theta[d] - theta0[d]), 6.907755278982138);
}

TEST(ImplicitSvgp, DedupAndSubsample) {
  const std::vector<Vec3> pts{{1, 2, 3}, {1 + 1e-10, 2, 3}, {1.00001, 2, 3}, {0, 0, 0}, {1e-10, 0, 0},
                              {std::nan(""), 0, 0}};
  // Shifts of 1e-10 are merged, a shift of 1e-5 is kept and the NaN point is dropped, leaving
  // three of six. The first of each group stays, in input order.
  const std::vector<Vec3> kept = dedup(pts);
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_EQ(kept[1], (Vec3{1.00001, 2, 3}));

  Observations obs;
  for (int i = 0; i < 100; ++i) {
    obs.points.push_back({double(i), 0, 0});
    obs.targets.push_back(i);
    obs.noise.push_back(1.0);
    obs.sample.push_back(true);
  }
  for (int i = 0; i < 6000; ++i) {
    obs.points.push_back({double(i), 1, 0});
    obs.targets.push_back(0);
    obs.noise.push_back(0.01);
    obs.sample.push_back(false);
  }
  obs.values = obs.points.size();
  // The 6000 unflagged entries exceed the limit by themselves, yet all of them are kept. The 100
  // flagged samples are thinned to two, evenly spaced, which are numbers 0 and 50; hence 6002.
  const Observations sub = subsample(obs, 5000);
  EXPECT_EQ(sub.values, 6002u);
  EXPECT_EQ(sub.targets[0], 0.0);
  EXPECT_EQ(sub.targets[1], 50.0);
  // 6100 entries are within the limit of 7000, so nothing is thinned.
  EXPECT_EQ(subsample(obs, 7000).size(), obs.size());
}

TEST(ImplicitSvgp, InducingPlacement) {
  AnisoTransform t = *AnisoTransform::make({0, 0, 0, 10, 10, 10});
  std::vector<Vec3> pts;
  for (int i = 0; i < 100; ++i) pts.push_back({double(i % 10), double(i / 10), 0});
  // Fewer points than requested: the points themselves, in order, no draw.
  EXPECT_EQ(place_inducing(pts, t, 256, 42), dedup(pts));
  // More points than requested, so a draw is needed; the same seed must give the same points in
  // the same order.
  const std::vector<Vec3> a = place_inducing(pts, t, 12, 7), b = place_inducing(pts, t, 12, 7);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.size(), 12u);
  // Fifty copies of one location count as a single point, so the result can be shorter than
  // requested.
  std::vector<Vec3> one(50, Vec3{3, 3, 3});
  EXPECT_EQ(place_inducing(one, t, 10, 1).size(), 1u);
}

TEST(ImplicitSvgp, FitChecksAndPrediction) {
  ConstraintSet set;
  for (int i = 0; i < 40; ++i)
    set.push_sample({std::sin(i * 1.1) * 50, std::cos(i * 0.7) * 50, std::sin(i * 0.3) * 20}, std::sin(i * 0.4));
  SvgpOptions o = default_svgp_options();
  o.inducing = 16;
  auto fit = Svgp::fit(set, o);
  ASSERT_TRUE(fit) << fit.error().message();
  auto again = Svgp::fit(set, o);
  ASSERT_TRUE(again);
  // The fit must be repeatable to the last bit, including its choice of inducing points.
  EXPECT_EQ(fit->elbo(), again->elbo());
  EXPECT_EQ(fit->value({1, 2, 3}), again->value({1, 2, 3}));
  // Far away: the trend and the prior variance.
  const Vec3 far{1e7, 1e7, 0};
  const auto& tr = fit->trend();
  // Far from the data the covariances vanish and the trend alone remains. The z slope is left out
  // because far[2] is 0, and the tolerance scales with the size of the trend.
  EXPECT_NEAR(fit->value(far), tr[0] + tr[1] * far[0] + tr[2] * far[1], 1e-6 * std::abs(tr[1] * 1e7 + tr[2] * 1e7) + 1e-9);
  EXPECT_EQ(fit->variance(far), fit->signal_variance());
  EXPECT_GE(fit->variance(set.values()[0].point), 0.0);

  o.optimise = false;
  auto fixed = Svgp::fit(set, o);
  ASSERT_TRUE(fixed);
  EXPECT_EQ(fixed->status(), OptimStatus::NotAttempted);
  EXPECT_EQ(fixed->iterations(), 0u);
  // Without optimisation no gradient is computed, which NaN marks; 0 would look like convergence.
  // The bound itself is still evaluated.
  EXPECT_TRUE(std::isnan(fixed->gradient_norm()));
  EXPECT_TRUE(std::isfinite(fixed->elbo()));

  ConstraintSet seven;
  for (int i = 0; i < 7; ++i) seven.push_sample({double(i), double(i * i), 0}, i);
  auto mean = Svgp::fit(seven, o);
  ASSERT_TRUE(mean);
  // Seven samples get a constant trend: the mean of 0 to 6 is 3, and the slopes are exactly 0.
  EXPECT_EQ(mean->trend(), (std::array<double, 4>{3.0, 0, 0, 0}));

  ConstraintSet same;
  for (int i = 0; i < 3; ++i) same.push_sample({1, 1, 1}, i);
  EXPECT_EQ(Svgp::fit(same, o).error().message(),
            "insufficient data: the constraints collapse onto fewer than two distinct locations");

  struct Case {
    variogram::Model model;
    bool structural;
    const char* message;  // empty: accepted
  };
  ConstraintSet with_plane = set;
  ASSERT_TRUE(with_plane.push_plane({0, 0, 0}, PlaneMode::Tangent, 20, 30, 0));
  // Derivative rows need a covariance that is twice differentiable at distance 0. Spherical and
  // Matern 0.5 have a kink there and are refused only with structural data; Matern 1.5 is just
  // smooth enough.
  const Case cases[] = {
      {*variogram::Model::power(1.0), false, "the power model is not a stationary covariance"},
      {variogram::ModelKind::Spherical, false, ""},
      {variogram::ModelKind::Spherical, true, "the Spherical kernel cannot take structural data"},
      {*variogram::Model::matern(0.5), true, "the Matern { order: 0.5 } kernel cannot take structural data"},
      {*variogram::Model::matern(1.5), true, ""},
  };
  for (const Case& c : cases) {
    SvgpOptions co = o;
    co.model = c.model;
    auto r = Svgp::fit(c.structural ? with_plane : set, co);
    // An empty message marks a case that must be accepted.
    if (*c.message == 0) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().detail().rfind(c.message, 0), 0u) << r.error().detail();
    }
  }
  for (double noise : {0.0, -1.0, std::nan(""), double(INFINITY)}) {
    SvgpOptions co = o;
    co.initial_noise = noise;
    EXPECT_EQ(Svgp::fit(set, co).error().detail(), "initial noise must be positive");
  }
  SvgpOptions tol = o;
  // Negative zero is not less than 0, so it counts as a tolerance of 0 and passes.
  tol.boundary_tolerance = -0.0;
  EXPECT_TRUE(Svgp::fit(set, tol));
  tol.inducing = 1;
  EXPECT_EQ(Svgp::fit(set, tol).error().detail(), "need at least 2 inducing points");
}

}  // namespace
}  // namespace gralven::modeling
