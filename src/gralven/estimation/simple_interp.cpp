#include "gralven/estimation/simple_interp.h"

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "gralven/util/result.h"

namespace gralven::estimation {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Below this distance a sample sits at the target.
constexpr double kCoincident = 1e-12;
// Singular values at or below this count as zero.
constexpr double kSingular = 1e-12;

double distance_to(const Point& target, const Sample& s, const Search& search) {
  const Point p = s.point();
  if (search.anisotropy) return search.anisotropy->lag(target, p);
  const double dx = p[0] - target[0], dy = p[1] - target[1], dz = p[2] - target[2];
  return std::sqrt((dx * dx + dy * dy) + dz * dz);
}

void within_into(const Point& target, std::span<const Sample> samples, const Search& search,
                 std::vector<InterpNeighbor>& out) {
  out.clear();
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const double d = distance_to(target, samples[i], search);
    if (d <= search.radius) out.push_back({i, d});
  }
  // Kept distances are never NaN, so the order is total. Neighbours mostly
  // come nearest first already; the check spares the sort its buffer.
  const auto nearer = [](const InterpNeighbor& a, const InterpNeighbor& b) { return a.distance < b.distance; };
  if (!std::is_sorted(out.begin(), out.end(), nearer)) std::stable_sort(out.begin(), out.end(), nearer);
}

// The neighbourhood of one call, in a per-thread buffer (the functions here
// never nest), after the count rule.
EstimResult<std::span<const InterpNeighbor>> neighbourhood(const Point& target,
                                                           std::span<const Sample> samples,
                                                           const Search& search) {
  thread_local std::vector<InterpNeighbor> buffer;
  within_into(target, samples, search, buffer);
  const std::uint64_t need = std::max<std::uint64_t>(search.min_samples, 1);
  if (buffer.size() < need)
    return std::unexpected(EstimError::search_failed("found " + std::to_string(buffer.size()) +
                                                     " neighbors within dmax, need " +
                                                     std::to_string(need)));
  return std::span<const InterpNeighbor>(buffer);
}

double spread_of(double weighted_squares, double weight_sum) {
  if (!(weight_sum > 0.0)) return 0.0;
  return std::sqrt(std::max(weighted_squares / weight_sum, 0.0));
}

// Mean of the neighbourhood values, nearest first, and the spread about it.
InterpEstimate average_of(std::span<const InterpNeighbor> nb, std::span<const Sample> samples) {
  double sum = 0.0;
  for (const auto& e : nb) sum += samples[e.index].value;
  const double k = static_cast<double>(nb.size());
  const double mean = sum / k;
  double squares = 0.0;
  for (const auto& e : nb) {
    const double r = samples[e.index].value - mean;
    squares += r * r;
  }
  return {mean, spread_of(squares, k), nb.size()};
}

// The polynomial terms of `d` for degree 0, 1 or 2 (higher degrees: 2).
std::size_t terms_of(unsigned degree) { return degree == 0 ? 1 : degree == 1 ? 4 : 10; }
void basis(const Point& d, unsigned degree, double* out) {
  out[0] = 1.0;
  if (degree == 0) return;
  out[1] = d[0];
  out[2] = d[1];
  out[3] = d[2];
  if (degree == 1) return;
  out[4] = d[0] * d[0];
  out[5] = d[1] * d[1];
  out[6] = d[2] * d[2];
  out[7] = d[0] * d[1];
  out[8] = d[0] * d[2];
  out[9] = d[1] * d[2];
}

}  // namespace

std::vector<InterpNeighbor> within(const Point& target, std::span<const Sample> samples,
                                   const Search& search) {
  std::vector<InterpNeighbor> out;
  within_into(target, samples, search, out);
  return out;
}

EstimResult<std::size_t> nearest_index(const Point& target, std::span<const Sample> samples,
                                       const Search& search) {
  GRALVEN_ASSIGN_OR_RETURN(const auto nb, neighbourhood(target, samples, search));
  return nb.front().index;
}

EstimResult<InterpEstimate> nearest(const Point& target, std::span<const Sample> samples,
                                    const Search& search) {
  GRALVEN_ASSIGN_OR_RETURN(const std::size_t i, nearest_index(target, samples, search));
  return InterpEstimate{samples[i].value, std::nullopt, 1};
}

EstimResult<InterpEstimate> moving_average(const Point& target, std::span<const Sample> samples,
                                           const Search& search) {
  GRALVEN_ASSIGN_OR_RETURN(const auto nb, neighbourhood(target, samples, search));
  return average_of(nb, samples);
}

EstimResult<InterpEstimate> moving_median(const Point& target, std::span<const Sample> samples,
                                          const Search& search) {
  GRALVEN_ASSIGN_OR_RETURN(const auto nb, neighbourhood(target, samples, search));
  InterpEstimate out = average_of(nb, samples);
  thread_local std::vector<double> values;
  values.clear();
  for (const auto& e : nb) values.push_back(samples[e.index].value);
  std::stable_sort(values.begin(), values.end(), [](double a, double b) {
    return a < b || (!std::isnan(a) && std::isnan(b));
  });
  const std::size_t k = values.size();
  out.value = k % 2 == 1 ? values[k / 2] : (values[k / 2 - 1] + values[k / 2]) * 0.5;
  return out;
}

namespace {

// d^power. The common powers skip the general pow: whole powers up to 8 by
// products, half-whole ones with one square root.
double distance_power(double d, double power) {
  const double twice = 2.0 * power;
  if (power > 0.0 && power <= 8.0 && twice == std::floor(twice)) {
    const auto whole = static_cast<unsigned>(power);
    double r = 1.0, square = d;
    for (unsigned w = whole; w != 0; w >>= 1) {
      if (w & 1u) r *= square;
      square *= square;
    }
    return twice == 2.0 * whole ? r : r * std::sqrt(d);
  }
  return std::pow(d, power);
}

// The inverse-distance weight of every sample, into `weights`.
EstimResult<void> inverse_distance_into(const Point& target, std::span<const Sample> samples,
                                        const Search& search, double power,
                                        std::vector<double>& weights) {
  GRALVEN_ASSIGN_OR_RETURN(const auto nb, neighbourhood(target, samples, search));
  weights.assign(samples.size(), 0.0);
  if (nb.front().distance < kCoincident) {
    weights[nb.front().index] = 1.0;
    return {};
  }
  for (const auto& e : nb) weights[e.index] = 1.0 / distance_power(e.distance, power);
  double total = 0.0;
  for (const double w : weights) total += w;
  // An extreme power can overflow or underflow every weight; dividing would
  // then give NaN weights.
  if (!(total > 0.0) || !std::isfinite(total))
    return std::unexpected(
        EstimError::invalid_parameters("inverse-distance weights do not sum to a positive finite number"));
  for (double& w : weights) w /= total;
  return {};
}

}  // namespace

EstimResult<std::vector<double>> inverse_distance_weights(const Point& target,
                                                          std::span<const Sample> samples,
                                                          const Search& search, double power) {
  std::vector<double> weights;
  GRALVEN_TRY(inverse_distance_into(target, samples, search, power, weights));
  return weights;
}

EstimResult<InterpEstimate> inverse_distance(const Point& target, std::span<const Sample> samples,
                                             const Search& search, double power) {
  // A per-thread buffer: one call per target of a large prediction.
  thread_local std::vector<double> weights;
  GRALVEN_TRY(inverse_distance_into(target, samples, search, power, weights));
  double value = 0.0, weight_sum = 0.0;
  std::uint64_t count = 0;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    if (!(weights[i] > 0.0)) continue;
    value += weights[i] * samples[i].value;
    weight_sum += weights[i];
    ++count;
  }
  double squares = 0.0;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    if (!(weights[i] > 0.0)) continue;
    const double r = samples[i].value - value;
    squares += weights[i] * (r * r);
  }
  return InterpEstimate{value, spread_of(squares, weight_sum), count};
}

EstimResult<InterpEstimate> local_least_squares(const Point& target,
                                                std::span<const Sample> samples,
                                                const Search& search, unsigned degree) {
  GRALVEN_ASSIGN_OR_RETURN(const auto nb, neighbourhood(target, samples, search));
  const std::size_t p = terms_of(degree);
  const std::size_t k = nb.size();
  if (k < p) return average_of(nb, samples);
  Eigen::MatrixXd a(static_cast<Eigen::Index>(k), static_cast<Eigen::Index>(p));
  Eigen::VectorXd z(static_cast<Eigen::Index>(k));
  double row[10];
  for (std::size_t i = 0; i < k; ++i) {
    const Sample& s = samples[nb[i].index];
    basis({s.x - target[0], s.y - target[1], s.z - target[2]}, degree, row);
    for (std::size_t c = 0; c < p; ++c) a(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(c)) = row[c];
    z(static_cast<Eigen::Index>(i)) = s.value;
  }
  const Eigen::JacobiSVD<Eigen::MatrixXd> svd(a, Eigen::ComputeThinU | Eigen::ComputeThinV);
  if (svd.info() != Eigen::Success) {
    const char* why = svd.info() == Eigen::InvalidInput ? "the design matrix holds a value that is not finite"
                                                        : "the singular value decomposition did not converge";
    return std::unexpected(EstimError::singular(std::string("local least-squares: ") + why));
  }
  const Eigen::VectorXd& sv = svd.singularValues();
  Eigen::VectorXd inverse(sv.size());
  for (Eigen::Index i = 0; i < sv.size(); ++i) inverse(i) = sv(i) > kSingular ? 1.0 / sv(i) : 0.0;
  const Eigen::MatrixXd pinv = svd.matrixV() * inverse.asDiagonal() * svd.matrixU().transpose();
  const Eigen::VectorXd beta = pinv * z;
  const Eigen::VectorXd residuals = z - a * beta;
  const double squares = residuals.squaredNorm();
  return InterpEstimate{beta(0), std::sqrt(std::max(squares / static_cast<double>(k), 0.0)), k};
}

Estimate as_estimate(const InterpEstimate& e) {
  Estimate out;
  out.value = e.value;
  out.variance = e.spread ? *e.spread * *e.spread : kNaN;
  out.n = e.count;
  out.lagrange = kNaN;
  out.sill = kNaN;
  return out;
}

}  // namespace gralven::estimation
