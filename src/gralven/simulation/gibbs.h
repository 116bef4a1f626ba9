// The Gibbs sampler: one draw of a standard Gaussian field at a set of
// points, correlated as a variogram says, with every value inside its own
// interval. Plurigaussian simulation uses it to give the data latent values
// that agree with their facies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include "gralven/estimation/search.h"
#include "gralven/simulation/error.h"
#include "gralven/util/random.h"
#include "gralven/variogram/composite.h"

namespace gralven::simulation::gibbs {

struct GibbsParams {
  std::uint64_t iterations = 200;  // sweeps; 0 counts as 1
  std::uint64_t burn_in = 50;      // further sweeps
  std::uint64_t seed = 0;
};

// max(iterations, 1) + burn_in, or InvalidParameters where the sum passes
// the largest 64-bit count.
SimResult<std::uint64_t> sweeps(const GibbsParams& params);

// One value per point within its (low, high) bounds, the state after
// max(iterations, 1) + burn_in sweeps of the full conditionals.
SimResult<std::vector<double>> gibbs(std::span<const estimation::Point> points,
                                     std::span<const std::pair<double, double>> bounds,
                                     const variogram::Variogram& variogram,
                                     const GibbsParams& params);

// The inverse Q of the points' correlation matrix (covariance over the total
// sill, 1e-9 added to the diagonal), row-major: what every sweep reads. It
// depends on the points and the variogram only, so realizations share it.
struct Precision {
  std::size_t n = 0;
  std::vector<double> q;  // n × n, row j contiguous
  const double* row(std::size_t j) const { return q.data() + j * n; }
};

// The bytes of one precision matrix of `sites` sites; building one holds a
// second matrix of that size for its factor.
inline double precision_bytes(std::size_t sites) {
  return 8.0 * static_cast<double>(sites) * static_cast<double>(sites);
}

// The checks of `gibbs` on the bounds, in its order.
SimResult<void> check_bounds(std::size_t sites, std::span<const std::pair<double, double>> bounds);

// The precision of the points under the variogram: errors on a sill that is
// not finite and positive, and on a correlation matrix that cannot be
// inverted. Needs at least one point.
SimResult<std::shared_ptr<const Precision>> precision(std::span<const estimation::Point> points,
                                                      const variogram::Variogram& variogram);

// The sweeps of `gibbs` with a precision built for the sites of `bounds`
// (checked by check_bounds).
SimResult<std::vector<double>> sample(const Precision& q,
                                      std::span<const std::pair<double, double>> bounds,
                                      const GibbsParams& params);

// Precisions built once per slot (one per latent field) and shared by the
// realizations of a run, which may ask from several threads at once. A
// failure is not kept: the next caller tries again.
class PrecisionCache {
 public:
  explicit PrecisionCache(std::size_t slots) : slots_(slots) {}
  SimResult<std::shared_ptr<const Precision>> get(std::size_t slot,
                                                  std::span<const estimation::Point> points,
                                                  const variogram::Variogram& variogram);

 private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<const Precision>> slots_;
};

// A draw of N(mean, sd^2) truncated to [low, high] by inversion; the mean
// clamped to the interval, without drawing, when the interval carries less
// than 1e-12 of probability. Needs low <= high.
double draw_truncated(random::ChaCha12& rng, double mean, double sd, double low, double high);

}  // namespace gralven::simulation::gibbs
