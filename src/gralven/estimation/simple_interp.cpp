#include "gralven/estimation/simple_interp.h"

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "gralven/util/result.h"

namespace gralven::estimation {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Two lanes of doubles: the compiler's portable vectors (SSE2 on x86-64).
typedef double Lanes2 __attribute__((vector_size(16)));
// Below this distance a sample sits at the target.
constexpr double kCoincident = 1e-12;
// Singular values at or below this count as zero.
constexpr double kSingular = 1e-12;

inline __attribute__((always_inline)) double distance_to(const Point& target, const Sample& s,
                                                     const Search& search) {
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

// The count rule's failure.
EstimError too_few(std::size_t found, std::uint64_t need) {
  return EstimError::search_failed("found " + std::to_string(found) + " neighbors within dmax, need " +
                                   std::to_string(need));
}

// The neighbourhood of one call, in a per-thread buffer (the functions here
// never nest), after the count rule.
EstimResult<std::span<const InterpNeighbor>> neighbourhood(const Point& target,
                                                           std::span<const Sample> samples,
                                                           const Search& search) {
  thread_local std::vector<InterpNeighbor> buffer;
  within_into(target, samples, search, buffer);
  const std::uint64_t need = std::max<std::uint64_t>(search.min_samples, 1);
  if (buffer.size() < need) return std::unexpected(too_few(buffer.size(), need));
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
// products, half-whole ones with one square root. The power is sorted out
// once per call, not once per sample.
class DistancePower {
 public:
  explicit DistancePower(double power) : power_(power) {
    const double twice = 2.0 * power;
    products_ = power > 0.0 && power <= 8.0 && twice == std::floor(twice);
    if (products_) {
      whole_ = static_cast<unsigned>(power);
      half_ = twice != 2.0 * whole_;
    }
  }
  double operator()(double d) const {
    if (!products_) return std::pow(d, power_);
    double r = 1.0, square = d;
    for (unsigned w = whole_; w != 0; w >>= 1) {
      if (w & 1u) r *= square;
      square *= square;
    }
    return half_ ? r * std::sqrt(d) : r;
  }

 private:
  double power_;
  bool products_ = false;
  bool half_ = false;
  unsigned whole_ = 0;
};

// The inverse-distance weight of every sample into weights[0, n), n the
// number of samples. The weights do not depend on the order of the
// neighbourhood, only its nearest member does (the first of the list among
// equally near ones), so no list is built or sorted.
EstimResult<void> inverse_distance_into(const Point& target, std::span<const Sample> samples,
                                        const Search& search, double power, double* weights) {
  const std::size_t n = samples.size();
  std::size_t kept = 0, nearest = n;
  double nearest_distance = std::numeric_limits<double>::infinity();
  // Distances of the samples within the radius, -1 for the others (a kept
  // distance is never negative).
  for (std::size_t i = 0; i < n; ++i) {
    const double d = distance_to(target, samples[i], search);
    if (d <= search.radius) {
      weights[i] = d;
      ++kept;
      if (d < nearest_distance) {
        nearest_distance = d;
        nearest = i;
      }
    } else {
      weights[i] = -1.0;
    }
  }
  const std::uint64_t need = std::max<std::uint64_t>(search.min_samples, 1);
  if (kept < need) return std::unexpected(too_few(kept, need));
  if (nearest_distance < kCoincident) {
    std::fill(weights, weights + n, 0.0);
    weights[nearest] = 1.0;
    return {};
  }
  // The divisions, which bound the time here, two lanes at a time where the
  // power is the usual square (each lane rounds as the single division does).
  std::size_t i = 0;
  if (power == 2.0) {
    const Lanes2 none = {-1.0, -1.0}, one = {1.0, 1.0}, zero = {0.0, 0.0};
    for (; i + 2 <= n; i += 2) {
      Lanes2 d;
      std::memcpy(&d, weights + i, sizeof d);
      const Lanes2 w = d == none ? zero : one / (d * d);
      std::memcpy(weights + i, &w, sizeof w);
    }
  }
  const DistancePower to_power(power);
  for (; i < n; ++i) weights[i] = weights[i] < 0.0 ? 0.0 : 1.0 / to_power(weights[i]);
  double total = 0.0;
  for (i = 0; i < n; ++i) total += weights[i];
  // An extreme power can overflow or underflow every weight; dividing would
  // then give NaN weights.
  if (!(total > 0.0) || !std::isfinite(total))
    return std::unexpected(
        EstimError::invalid_parameters("inverse-distance weights do not sum to a positive finite number"));
  const Lanes2 by = {total, total};
  for (i = 0; i + 2 <= n; i += 2) {
    Lanes2 w;
    std::memcpy(&w, weights + i, sizeof w);
    w /= by;
    std::memcpy(weights + i, &w, sizeof w);
  }
  for (; i < n; ++i) weights[i] /= total;
  return {};
}

// Up to this many samples, a call keeps its weights on the stack.
constexpr std::size_t kStackSamples = 64;

}  // namespace

EstimResult<std::vector<double>> inverse_distance_weights(const Point& target,
                                                          std::span<const Sample> samples,
                                                          const Search& search, double power) {
  std::vector<double> weights(samples.size());
  GRALVEN_TRY(inverse_distance_into(target, samples, search, power, weights.data()));
  return weights;
}

EstimResult<InterpEstimate> inverse_distance(const Point& target, std::span<const Sample> samples,
                                             const Search& search, double power) {
  // The neighbours of one target are few: their weights stay on the stack.
  double small[kStackSamples];
  std::vector<double> large;
  double* weights = small;
  if (samples.size() > kStackSamples) {
    large.resize(samples.size());
    weights = large.data();
  }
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
