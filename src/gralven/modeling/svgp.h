// The sparse variational Gaussian-process engine: a linear trend plus a
// stationary, rotated and anisotropic Gaussian process conditioned on value
// and derivative constraints through m inducing points, with the signal
// variance, three ranges and the noise variance learned by maximising the
// collapsed evidence bound on a subsample. Single-threaded and deterministic.
#pragma once

#include <Eigen/Core>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "gralven/modeling/aniso.h"
#include "gralven/modeling/constraint.h"
#include "gralven/modeling/error.h"
#include "gralven/variogram/model.h"

namespace gralven::modeling {

enum class OptimStatus : std::uint8_t { Converged, MaxIterations, LineSearchStalled, NotAttempted };

// "converged", "maxIterations", "lineSearchStalled", "notAttempted".
const char* status_text(OptimStatus s);

struct SvgpOptions {
  std::optional<std::array<double, 3>> lengthscales;  // absent: from the data
  variogram::Model model = variogram::ModelKind::Matern;  // set to order 2.5 by default_options
  std::uint64_t inducing = 256;
  double azimuth = 0.0, dip = 0.0, rake = 0.0;
  std::uint64_t degree = 1;
  double boundary_tolerance = 0.0;
  double structural_nugget = 0.0;
  std::uint64_t iterations = 100;
  double tolerance = 1e-5;
  std::uint64_t seed = 42;
  std::uint64_t subsample = 5000;
  double initial_noise = 0.1;
  bool optimise = true;
};

// The options the implicit model uses: Matérn 2.5, 256 inducing points, ...
SvgpOptions default_svgp_options();

// The data of one evaluation, values first.
struct Observations {
  std::vector<Vec3> points;
  std::vector<Vec3> directions;  // one per derivative observation
  std::vector<double> targets;
  std::vector<double> noise;     // noise scales, > 0
  std::vector<bool> sample;      // a sample (not a boundary point or derivative)
  std::size_t values = 0;        // the first `values` observations are values
  std::size_t size() const { return points.size(); }
};

struct Factors {
  Eigen::MatrixXd l;   // Cholesky factor of K_uu + ε·σ²·I
  Eigen::MatrixXd s;   // B⁻¹
  Eigen::VectorXd mu;  // B⁻¹·β
  double jitter = 0.0;
};

struct Bound {
  double elbo = 0.0;
  std::array<double, 5> gradient{};
  Factors factors;
};

struct Maximum {
  std::array<double, 5> theta{};
  std::uint64_t iterations = 0;
  OptimStatus status = OptimStatus::MaxIterations;
  double gradient_norm = 0.0;
};

class Fitter {
 public:
  Fitter(variogram::Model model, std::vector<Vec3> inducing, double azimuth, double dip, double rake)
      : model_(model), inducing_(std::move(inducing)), azimuth_(azimuth), dip_(dip), rake_(rake) {}

  // The collapsed evidence bound at θ = (ln σ², ln ℓ1, ln ℓ2, ln ℓ3, ln σn²),
  // its gradient when asked for (zeros otherwise) and the factors.
  [[nodiscard]] ModelResult<Bound> elbo_and_gradient(const Observations& obs,
                                                     const std::array<double, 5>& theta,
                                                     bool with_gradient) const;
  // Prediction weights α and matrix P of the factors.
  [[nodiscard]] ModelResult<std::pair<Eigen::VectorXd, Eigen::MatrixXd>> posterior(
      const Factors& f) const;
  // Box-constrained L-BFGS ascent of the bound from θ⁰.
  [[nodiscard]] ModelResult<Maximum> maximize(const Observations& obs,
                                              const std::array<double, 5>& theta0,
                                              std::uint64_t iterations, double tolerance) const;

 private:
  variogram::Model model_;
  std::vector<Vec3> inducing_;
  double azimuth_, dip_, rake_;
};

// Finite points, dropping any within 1e-9·(max(|a|, |b|) + 1) of an earlier
// kept point on every coordinate.
std::vector<Vec3> dedup(std::span<const Vec3> points);
// Seeded k-means++ and Lloyd passes in the metric of t0, over at most 20000
// evenly spaced candidates.
std::vector<Vec3> place_inducing(std::span<const Vec3> points, const AnisoTransform& t0,
                                 std::size_t m, std::uint64_t seed);
// The observations with the samples thinned to the budget; boundary points
// and derivative observations are all kept.
Observations subsample(const Observations& obs, std::size_t budget);

class Svgp {
 public:
  [[nodiscard]] static ModelResult<Svgp> fit(const ConstraintSet& constraints,
                                             const SvgpOptions& options);
  double value(const Vec3& p) const;
  double variance(const Vec3& p) const;
  Eigen::VectorXd k_star(const Vec3& p) const;

  std::uint64_t iterations() const { return iterations_; }
  double elbo() const { return elbo_; }
  double gradient_norm() const { return gradient_norm_; }
  std::size_t inducing_count() const { return inducing_.size(); }
  std::size_t observations() const { return observations_; }
  std::size_t optimisation_observations() const { return optimisation_observations_; }
  double signal_variance() const { return signal_; }
  double noise_variance() const { return noise_; }
  const std::array<double, 3>& lengthscales() const { return lengthscales_; }
  double jitter() const { return jitter_; }
  OptimStatus status() const { return status_; }
  const std::array<double, 4>& trend() const { return trend_; }
  const std::vector<Vec3>& inducing() const { return inducing_; }
  // What the fit left that its status does not say: samples whose fitted
  // mean lies on the other side of 0 from their value, counted by sign,
  // when some sign loses a material share of them. Empty otherwise.
  const std::string& note() const { return note_; }

 private:
  Svgp(variogram::Model model, AnisoTransform t) : model_(model), transform_(std::move(t)) {}
  // The note of the samples this fitted field leaves on the wrong side; an
  // interrupt ends it with its error.
  [[nodiscard]] ModelResult<std::string> wrong_side_note(const ConstraintSet& constraints) const;

  variogram::Model model_;
  std::vector<Vec3> inducing_;
  Eigen::VectorXd alpha_;
  Eigen::MatrixXd p_;
  std::uint64_t iterations_ = 0;
  double elbo_ = 0.0;
  double gradient_norm_ = 0.0;
  std::size_t observations_ = 0;
  std::size_t optimisation_observations_ = 0;
  double signal_ = 1.0;
  double noise_ = 0.0;
  std::array<double, 3> lengthscales_{};
  double jitter_ = 0.0;
  OptimStatus status_ = OptimStatus::NotAttempted;
  AnisoTransform transform_;
  std::array<double, 4> trend_{};
  std::string note_;
};

}  // namespace gralven::modeling
