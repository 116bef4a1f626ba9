// Shared fixtures of the kriging tests: sample sets, models and an
// independent dense solve of the bordered kriging system.
#pragma once

#include <Eigen/Dense>
#include <cstdint>
#include <optional>
#include <random>
#include <vector>

#include "gralven/estimation/kriging_algebra.h"
#include "gralven/estimation/search.h"
#include "gralven/variogram/composite.h"

namespace gralven::estimation::testing {

using variogram::Anisotropy;
using variogram::ModelKind;
using variogram::Variogram;

inline Sample at(double x, double y, double z, double value, double error_variance = 0.0) {
  Sample s;
  s.x = x;
  s.y = y;
  s.z = z;
  s.value = value;
  s.error_variance = error_variance;
  return s;
}

inline Variogram spherical(double sill, double range, double nugget = 0.0) {
  return *Variogram::make(nugget, {{ModelKind::Spherical, sill, range}});
}

// Two structures and a rotated anisotropy: a model under which nothing is
// symmetric by accident.
inline Variogram nested_aniso() {
  auto an = Anisotropy::make({30.0, 10.0, 5.0, 1.0, 0.6, 0.3});
  return *Variogram::make(0.15, {{ModelKind::Spherical, 0.5, 40.0}, {ModelKind::Exponential, 0.35, 120.0}},
                          *an);
}

inline double uniform(std::mt19937_64& g, double lo, double hi) {
  return lo + (hi - lo) * (static_cast<double>(g() >> 11) * 0x1.0p-53);
}

// n scattered samples in a 100 × 100 × 20 box with a smooth trend plus noise.
inline std::vector<Sample> scattered(std::size_t n, std::uint64_t seed, double error_variance = 0.0) {
  std::mt19937_64 g(seed);
  std::vector<Sample> out;
  for (std::size_t i = 0; i < n; ++i) {
    const double x = uniform(g, 0, 100), y = uniform(g, 0, 100), z = uniform(g, 0, 20);
    out.push_back(at(x, y, z, 2.0 + 0.03 * x - 0.01 * y + uniform(g, -1, 1), error_variance));
  }
  return out;
}

// The kriging system solved with a full-pivoting dense solver, independent of
// the engine's solvers: weights then the constraint multipliers.
inline Eigen::VectorXd reference_solve(const Point& target, const std::vector<Sample>& samples,
                                       const Variogram& v, const DriftSpec& drift) {
  const auto n = static_cast<Eigen::Index>(samples.size());
  const auto p = static_cast<Eigen::Index>(drift.target.size());
  Eigen::MatrixXd a = Eigen::MatrixXd::Zero(n + p, n + p);
  Eigen::VectorXd b = Eigen::VectorXd::Zero(n + p);
  for (Eigen::Index i = 0; i < n; ++i) {
    for (Eigen::Index j = 0; j < n; ++j) a(i, j) = v.cov_points(samples[i].point(), samples[j].point());
    a(i, i) += samples[i].error_variance;
    for (Eigen::Index l = 0; l < p; ++l) a(i, n + l) = a(n + l, i) = drift.rows[i][l];
    b(i) = v.cov_points(samples[i].point(), target);
  }
  for (Eigen::Index l = 0; l < p; ++l) b(n + l) = drift.target[l];
  return a.fullPivLu().solve(b);
}

inline std::vector<Point> points_of(const std::vector<Sample>& samples) {
  std::vector<Point> p;
  for (const Sample& s : samples) p.push_back(s.point());
  return p;
}

inline double sum(const std::vector<double>& w) {
  double s = 0.0;
  for (double x : w) s += x;
  return s;
}

}  // namespace gralven::estimation::testing
