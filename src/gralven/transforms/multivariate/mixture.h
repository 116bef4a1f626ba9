// Gaussian mixtures of full-covariance components over rows that may miss
// entries (any non-finite value is missing): fitting by expectation-
// maximisation from a weighted k-means++ start, the choice of the number of
// components by BIC, densities, memberships, conditional Gaussians of the
// missing entries, draws, and the first variable's distribution as a smooth
// normal-score reference.
#pragma once

#include <Eigen/Core>

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "gralven/transforms/multivariate/rows.h"
#include "gralven/transforms/normal_score.h"

namespace gralven::transforms::mv {

// One Gaussian (its covariance) seen through one pattern of present entries.
struct View {
  std::vector<std::size_t> present;  // ascending
  std::vector<std::size_t> missing;  // ascending
  Eigen::MatrixXd factor;            // lower Cholesky factor of the present block
  Eigen::MatrixXd gain;              // Σ_mo Σ_oo⁻¹
  Eigen::MatrixXd missing_covariance;  // Σ_mm − gain Σ_om
  double log_det = 0.0;              // ln det Σ_oo

  // Fails with "a component covariance is singular" (fitting failed) when the
  // present block is not positive definite. mask: true = present.
  [[nodiscard]] static TransformResult<View> make(const Eigen::MatrixXd& covariance,
                                                  std::span<const bool> mask);
  // Log density of the present entries of `row` under N(mean_o, Σ_oo); 0 with
  // nothing present.
  double log_density(std::span<const double> mean, std::span<const double> row) const;
  // The row with every missing entry at its conditional mean.
  std::vector<double> fill(std::span<const double> mean, std::span<const double> row) const;
  // The same into out (row.size() values).
  void fill_into(std::span<const double> mean, std::span<const double> row, double* out) const;
};

// A row's log density and, per component, its responsibility and the row
// filled with that component's conditional means.
struct Share {
  double log_density = 0.0;
  std::vector<double> responsibilities;
  std::vector<std::vector<double>> filled;
};

// The filled row, the conditional covariance of its missing entries and
// their indices.
struct Conditional {
  std::vector<double> filled;
  Eigen::MatrixXd covariance;
  std::vector<std::size_t> missing;
};

// The Gaussian of one row's missing entries given its present ones (any
// non-finite entry is missing).
[[nodiscard]] TransformResult<Conditional> conditional(std::span<const double> mean,
                                                       const Eigen::MatrixXd& covariance,
                                                       std::span<const double> row);

class GaussianMixture final : public Reference {
 public:
  std::vector<double> proportions;
  std::vector<Eigen::VectorXd> means;
  std::vector<Eigen::MatrixXd> covariances;  // symmetric
  double log_likelihood = 0.0;
  double bic = 0.0;

  // Exactly `components` Gaussians. NaN marks a missing entry.
  [[nodiscard]] static TransformResult<GaussianMixture> fit(const Rows& rows, Weights weights,
                                                            std::size_t components,
                                                            std::uint64_t seed);
  // k = 1 … max_components with the same seed; the lowest BIC is kept (the
  // smaller k on ties); the BIC of every k fitted, k = 1 first.
  [[nodiscard]] static TransformResult<std::pair<GaussianMixture, std::vector<double>>> select(
      const Rows& rows, Weights weights, std::size_t max_components, std::uint64_t seed);

  std::size_t dim() const { return means.empty() ? 0 : static_cast<std::size_t>(means[0].size()); }
  std::size_t size() const { return proportions.size(); }
  // Rows must hold dim() finite values.
  [[nodiscard]] TransformResult<double> pdf(std::span<const double> row) const;
  // Rows must hold dim() values; non-finite ones are missing.
  [[nodiscard]] TransformResult<std::vector<double>> posterior(std::span<const double> row) const;
  [[nodiscard]] TransformResult<Share> share_of(std::span<const double> row) const;
  // Mean and covariance of the mixture as a whole.
  std::pair<Eigen::VectorXd, Eigen::MatrixXd> moments() const;
  // n rows from a ChaCha12 stream seeded with `seed`.
  Rows sample(std::size_t n, std::uint64_t seed) const;
  // Distribution function of the first variable.
  double cdf1(double x) const;

  double quantile(double p) const override;
  std::pair<double, double> support() const override;

  // Every component present with matching sizes, finite proportions ≥ 0
  // summing to 1, finite means and positive definite covariances.
  [[nodiscard]] TransformResult<void> validate() const;

  friend bool operator==(const GaussianMixture& a, const GaussianMixture& b) {
    return a.proportions == b.proportions && a.means == b.means && a.covariances == b.covariances &&
           a.log_likelihood == b.log_likelihood && a.bic == b.bic;
  }

 private:
  Share share(std::span<const View* const> views, std::span<const double> row) const;
  // The core of share: writes k responsibilities and k filled rows (k × d,
  // component-major) and returns the row's log density. scratch holds k values.
  double share_into(std::span<const View* const> views, std::span<const double> row, double* resp,
                    double* filled, double* scratch) const;
  friend struct MixtureFit;
};

// The lower Cholesky factor of a symmetric matrix, or nothing when a pivot is
// not positive (NaN included).
bool cholesky(const Eigen::MatrixXd& a, Eigen::MatrixXd& lower);

void write_json(util::json::Writer& w, const GaussianMixture& g);
// Refuses a model that validate() refuses.
util::json::Expected<void> read_json(const util::json::Value& v, GaussianMixture& g);

}  // namespace gralven::transforms::mv
