// Trends: smooth models of the large-scale variation of a variable over
// space, removed before variography or simulation and added back after.
// `Trend` is a least-squares polynomial of degree 0, 1 or 2 in x, y and z;
// `KernelTrend` a Gaussian kernel smoother of one or more variables per
// sample (one continuous variable, or category indicators for local
// proportions) whose bandwidth is chosen by leave-one-out error.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "gralven/transforms/error.h"
#include "gralven/util/json.h"

namespace gralven::transforms {

using Point3 = std::array<double, 3>;

// The number of polynomial terms of a degree: 1, 4, or 10 for 2 and above.
std::size_t basis_size(std::uint32_t degree);

// The polynomial terms of p: 1; then x, y, z; then x², y², z², xy, xz, yz.
std::vector<double> basis(const Point3& p, std::uint32_t degree);

struct Trend {
  std::uint32_t degree = 0;
  std::vector<double> coeffs;  // one per basis term, in basis order

  // Σ basis_j · coeffs_j over the terms both have, in basis order.
  double eval(const Point3& p) const;
  // What detrend produces: degree 0, 1 or 2 and one coefficient per basis
  // term (a saved trend is checked with it).
  [[nodiscard]] TransformResult<void> check() const;

  friend bool operator==(const Trend&, const Trend&) = default;
};

struct Detrended {
  Trend trend;
  std::vector<double> residuals;  // value minus trend, in sample order
};

// Fits a polynomial trend by least squares through a singular value
// decomposition (singular values at or below 1e-12 count as zero), worked in
// coordinates centred and scaled to the samples; samples on a plane or a
// line get a trend that is constant across it.
[[nodiscard]] TransformResult<Detrended> detrend(std::span<const Point3> coords,
                                                 std::span<const double> values,
                                                 std::uint32_t degree);

// The anisotropic kernel's frame: sample locations rotated onto the kernel's
// axes and divided by the axis ratios, where the kernel is isotropic, with a
// k-d tree over them. Rebuilt from a trend's fields whenever needed.
class Frame {
 public:
  // rotation = (azimuth, dip, rake) in degrees; ratios = (semi, minor).
  [[nodiscard]] static TransformResult<Frame> create(std::span<const Point3> locations,
                                                     const std::array<double, 3>& rotation,
                                                     const std::array<double, 2>& ratios);

  Frame(Frame&&) noexcept;
  Frame& operator=(Frame&&) noexcept;
  ~Frame();

  // A world point in frame coordinates.
  Point3 to_frame(const Point3& p) const;
  // The samples' frame coordinates, in sample order.
  std::span<const Point3> coords() const;

  // The kernel-weighted average of the rows of the samples within four
  // bandwidths of q (frame coordinates), leaving out `exclude`; no value
  // when their kernel weights sum to zero.
  std::optional<std::vector<double>> average(const Point3& q,
                                             std::span<const std::vector<double>> rows,
                                             std::span<const double> weights, double bandwidth,
                                             std::optional<std::size_t> exclude) const;

  // The weighted mean over the samples of the squared leave-one-out
  // prediction error; `mean` predicts a sample that has no neighbour.
  double loo_error(std::span<const std::vector<double>> rows, std::span<const double> weights,
                   double bandwidth, std::span<const double> mean) const;

 private:
  struct Impl;
  explicit Frame(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

struct KernelTrend {
  double bandwidth = 1.0;                    // chosen standard deviation, major axis
  std::array<double, 3> rotation{};          // azimuth, dip, rake in degrees
  std::array<double, 2> ratios{1.0, 1.0};    // semi-major and minor over major
  std::vector<Point3> locations;
  std::vector<std::vector<double>> values;   // one row of k variables per sample
  std::vector<double> weights;               // one per sample
  std::vector<double> bandwidths;            // the candidates, in the order given
  std::vector<double> scores;                // leave-one-out error per candidate

  // Fits the smoother, choosing the first candidate of smallest score.
  // Without weights every sample weighs 1.
  [[nodiscard]] static TransformResult<KernelTrend> fit(
      std::span<const Point3> coords, std::span<const std::vector<double>> rows,
      std::optional<std::span<const double>> weights, std::span<const double> bandwidths,
      const std::array<double, 3>& rotation, const std::array<double, 2>& ratios);

  // The smoothed row at each target, or no value where no sample of positive
  // weight lies within four bandwidths (or the target is not finite). The
  // fields are checked first, since a loaded trend is not.
  [[nodiscard]] TransformResult<std::vector<std::optional<std::vector<double>>>> eval(
      std::span<const Point3> targets) const;

  friend bool operator==(const KernelTrend&, const KernelTrend&) = default;
};

// JSON forms: {"degree","coeffs"} and {"bandwidth","rotation","ratios",
// "locations","values","weights","bandwidths","scores"}, or arrays of the
// field values in that order. Reading does not validate the fields.
void write_json(util::json::Writer& w, const Trend& t);
util::json::Expected<void> read_json(const util::json::Value& v, Trend& t);
void write_json(util::json::Writer& w, const KernelTrend& t);
util::json::Expected<void> read_json(const util::json::Value& v, KernelTrend& t);

}  // namespace gralven::transforms
