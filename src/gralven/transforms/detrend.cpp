#include "gralven/transforms/detrend.h"

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <nanoflann.hpp>
#include <string>
#include <utility>

#include "gralven/core/rotation.h"
#include "gralven/util/interrupt.h"
#include "gralven/util/kdtree.h"
#include "gralven/util/parallel.h"
#include "gralven/util/result.h"

namespace gralven::transforms {

namespace json = util::json;

namespace {

// Singular values at or below this are treated as zero. Absolute on purpose:
// the exactly-zero z columns of flat data must drop out at any scale.
constexpr double kSingular = 1e-12;

// The k-d tree indexes samples with 32-bit indices.
constexpr std::uint64_t kMaxLocations = std::uint64_t{1} << 32;

bool finite(const Point3& p) {
  return std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]);
}

using Cloud = util::kdtree::Cloud<>;
using Tree = util::kdtree::Tree<>;

// Gathers candidate indices; the tree only offers points strictly closer than
// worstDist, so the bound sits just above the true one and the caller filters.
struct Candidates {
  double bound;
  std::vector<std::uint32_t>& out;
  std::size_t size() const { return out.size(); }
  bool full() const { return true; }
  double worstDist() const { return bound; }
  bool addPoint(double, std::uint32_t index) {
    out.push_back(index);
    return true;
  }
};

double squared_distance(const Point3& a, const Point3& b) {
  const double dx = a[0] - b[0];
  const double dy = a[1] - b[1];
  const double dz = a[2] - b[2];
  return dx * dx + dy * dy + dz * dz;
}

TransformError invalid(const char* m) { return TransformError::invalid_parameters(m); }

// The checks fit and eval share: the rows and weights against the samples,
// the kernel's shape. Returns the sum of the weights (in sample order).
TransformResult<double> check_samples(std::size_t n, std::span<const std::vector<double>> rows,
                                      std::span<const double> weights,
                                      const std::array<double, 3>& rotation,
                                      const std::array<double, 2>& ratios,
                                      std::span<const double> bandwidths) {
  if (n == 0) return std::unexpected(TransformError::insufficient_data("no samples"));
  if (rows.size() != n || weights.size() != n)
    return std::unexpected(invalid("one row of values and one weight per sample"));
  const std::size_t k = rows[0].size();
  for (const auto& row : rows) {
    if (k == 0 || row.size() != k ||
        !std::all_of(row.begin(), row.end(), [](double x) { return std::isfinite(x); }))
      return std::unexpected(invalid("values must be finite, as many per sample"));
  }
  double total = 0.0;
  for (double w : weights) {
    if (!std::isfinite(w) || w < 0.0)
      return std::unexpected(invalid("weights must be finite, non-negative and not all zero"));
    total += w;
  }
  // An overflowing sum would turn every mean into NaN.
  if (!(total > 0.0) || !std::isfinite(total))
    return std::unexpected(invalid("weights must be finite, non-negative and not all zero"));
  if (bandwidths.empty() ||
      !std::all_of(bandwidths.begin(), bandwidths.end(),
                   [](double b) { return std::isfinite(b) && b > 0.0; }))
    return std::unexpected(invalid("bandwidths must be positive"));
  const bool ratios_ok = std::all_of(ratios.begin(), ratios.end(),
                                     [](double r) { return std::isfinite(r) && r > 0.0; });
  const bool angles_ok = std::all_of(rotation.begin(), rotation.end(),
                                     [](double a) { return std::isfinite(a); });
  if (!ratios_ok || !angles_ok)
    return std::unexpected(invalid("ratios must be positive and angles finite"));
  return total;
}

}  // namespace

// ---- polynomial trend --------------------------------------------------------

namespace {

// The least-squares fit works in a local frame: coordinates centred on the
// middle of the samples' box and divided by one power of two. With raw
// coordinates (a UTM origin, say) the design is badly conditioned, and when
// the samples span fewer than three dimensions the minimum-norm solution
// leaks the origin's offset into a gradient across the samples' plane or
// line. A box side of zero leaves its column exactly zero; a tilted plane or
// line is turned onto its principal axes and the axes across it are zeroed,
// so the trend is constant across it. The coefficients are handed back in raw
// coordinates, the basis a saved trend keeps.
struct FitFrame {
  Eigen::Vector3d centre = Eigen::Vector3d::Zero();
  double scale = 1.0;
  bool rotated = false;
  Eigen::Matrix3d axes = Eigen::Matrix3d::Identity();  // columns: local axes
  std::array<bool, 3> flat{false, false, false};       // local axes across the samples

  Point3 local(const Point3& p) const {
    Eigen::Vector3d u;
    for (int a = 0; a < 3; ++a) u(a) = (p[static_cast<std::size_t>(a)] - centre(a)) / scale;
    if (!rotated) return {u(0), u(1), u(2)};
    Point3 w{};
    for (int k = 0; k < 3; ++k)
      w[static_cast<std::size_t>(k)] = flat[static_cast<std::size_t>(k)] ? 0.0 : axes.col(k).dot(u);
    return w;
  }

  // The local polynomial c0 + g.w + w'Aw rewritten in raw coordinates x,
  // where w = axes' (x - centre) / scale.
  std::vector<double> to_raw(const Eigen::VectorXd& c, std::uint32_t degree) const {
    std::vector<double> out(static_cast<std::size_t>(c.size()), 0.0);
    if (degree == 0) {
      out[0] = c(0);
      return out;
    }
    Eigen::Vector3d g(c(1), c(2), c(3));
    Eigen::Matrix3d h = Eigen::Matrix3d::Zero();
    if (degree >= 2) {
      h << c(4), c(7) / 2, c(8) / 2,  //
          c(7) / 2, c(5), c(9) / 2,   //
          c(8) / 2, c(9) / 2, c(6);
    }
    if (rotated) {
      g = axes * g;
      h = axes * h * axes.transpose();
    }
    g /= scale;
    h /= scale * scale;
    const Eigen::Vector3d hm = h * centre;
    const Eigen::Vector3d lin = g - 2.0 * hm;
    out[0] = c(0) - g.dot(centre) + centre.dot(hm);
    for (int a = 0; a < 3; ++a) out[static_cast<std::size_t>(1 + a)] = lin(a);
    if (degree >= 2) {
      out[4] = h(0, 0);
      out[5] = h(1, 1);
      out[6] = h(2, 2);
      out[7] = 2 * h(0, 1);
      out[8] = 2 * h(0, 2);
      out[9] = 2 * h(1, 2);
    }
    return out;
  }
};

FitFrame fit_frame(std::span<const Point3> coords, std::uint32_t degree) {
  FitFrame f;
  const std::size_t n = coords.size();
  if (degree == 0 || n < 3) return f;  // no coordinate terms to place
  Point3 lo = coords[0];
  Point3 hi = coords[0];
  double largest = 0.0;  // the largest coordinate magnitude
  for (const Point3& p : coords)
    for (std::size_t a = 0; a < 3; ++a) {
      lo[a] = std::min(lo[a], p[a]);
      hi[a] = std::max(hi[a], p[a]);
      largest = std::max(largest, std::abs(p[a]));
    }
  double half = 0.0;
  std::array<bool, 3> constant{};
  for (std::size_t a = 0; a < 3; ++a) {
    constant[a] = lo[a] == hi[a];
    // Halves first: the difference of two large finite values may overflow.
    f.centre(static_cast<Eigen::Index>(a)) = constant[a] ? lo[a] : 0.5 * lo[a] + 0.5 * hi[a];
    half = std::max(half, 0.5 * hi[a] - 0.5 * lo[a]);
  }
  // A power of two divides exactly.
  if (half > 0.0 && std::isfinite(half)) {
    f.scale = std::ldexp(1.0, std::ilogb(half) + 1);
    if (!std::isfinite(f.scale)) f.scale = std::ldexp(1.0, std::numeric_limits<double>::max_exponent - 1);
  }
  Eigen::MatrixXd u(static_cast<Eigen::Index>(n), 3);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t a = 0; a < 3; ++a)
      u(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(a)) =
          (coords[i][a] - f.centre(static_cast<Eigen::Index>(a))) / f.scale;
  if (!u.allFinite()) return f;  // the design check reports it
  // The samples' plane or line passes through their mean, not the box's
  // middle: the spread is measured around the mean (zero on constant axes).
  const Eigen::RowVector3d mean = u.colwise().mean();
  u.rowwise() -= mean;
  // Coordinates are known to about an ulp of their raw magnitude: a spread
  // across the samples within that is rounding, not extent.
  const double noise = 64.0 * std::numeric_limits<double>::epsilon() *
                       std::sqrt(static_cast<double>(n)) * (1.0 + largest / f.scale);
  const Eigen::JacobiSVD<Eigen::MatrixXd> svd(u, Eigen::ComputeThinV);
  if (svd.info() != Eigen::Success) return f;
  const Eigen::VectorXd& s = svd.singularValues();
  std::size_t thin = 0;
  for (Eigen::Index k = 0; k < 3; ++k) thin += s(k) <= noise ? 1 : 0;
  const std::size_t exact = static_cast<std::size_t>(std::count(constant.begin(), constant.end(), true));
  // Only constant axes are thin: their zero columns already drop out.
  if (thin <= exact) return f;
  f.rotated = true;
  f.centre += f.scale * mean.transpose();
  f.axes = svd.matrixV();
  for (Eigen::Index k = 0; k < 3; ++k) f.flat[static_cast<std::size_t>(k)] = s(k) <= noise;
  return f;
}

}  // namespace


std::size_t basis_size(std::uint32_t degree) {
  return degree == 0 ? 1 : degree == 1 ? 4 : 10;
}

std::vector<double> basis(const Point3& p, std::uint32_t degree) {
  const auto [x, y, z] = p;
  if (degree == 0) return {1.0};
  if (degree == 1) return {1.0, x, y, z};
  return {1.0, x, y, z, x * x, y * y, z * z, x * y, x * z, y * z};
}

double Trend::eval(const Point3& p) const {
  const std::vector<double> b = basis(p, degree);
  const std::size_t m = std::min(b.size(), coeffs.size());
  double sum = 0.0;
  for (std::size_t j = 0; j < m; ++j) sum += b[j] * coeffs[j];
  return sum;
}

TransformResult<Detrended> detrend(std::span<const Point3> coords, std::span<const double> values,
                                   std::uint32_t degree) {
  if (values.size() != coords.size()) return std::unexpected(invalid("length mismatch"));
  if (degree > 2) return std::unexpected(invalid("degree must be 0, 1, or 2"));
  const std::size_t g = basis_size(degree);
  const std::size_t n = coords.size();
  if (n < g)
    return std::unexpected(TransformError::insufficient_data(
        "need \u2265 " + std::to_string(g) + " samples for degree " + std::to_string(degree)));
  // A non-finite value would silently turn every coefficient into NaN.
  for (std::size_t i = 0; i < n; ++i)
    if (!finite(coords[i]) || !std::isfinite(values[i]))
      return std::unexpected(invalid("coordinates and values must be finite"));

  // The trend is kept and evaluated in raw coordinates: terms that overflow
  // there (x² of a huge x) leave it unusable at its own samples.
  for (std::size_t i = 0; i < n; ++i) {
    const std::vector<double> raw = basis(coords[i], degree);
    if (!std::all_of(raw.begin(), raw.end(), [](double t) { return std::isfinite(t); }))
      return std::unexpected(TransformError::fitting_failed(
          "SVD solve failed: the design matrix holds a value that is not finite"));
  }
  const FitFrame frame = fit_frame(coords, degree);
  const auto rows = static_cast<Eigen::Index>(n);
  const auto cols = static_cast<Eigen::Index>(g);
  Eigen::MatrixXd a(rows, cols);
  Eigen::VectorXd b(rows);
  for (std::size_t i = 0; i < n; ++i) {
    const std::vector<double> row = basis(frame.local(coords[i]), degree);
    for (std::size_t j = 0; j < g; ++j)
      a(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j)) = row[j];
    b(static_cast<Eigen::Index>(i)) = values[i];
  }
  const Eigen::JacobiSVD<Eigen::MatrixXd> svd(a, Eigen::ComputeThinU | Eigen::ComputeThinV);
  if (svd.info() != Eigen::Success) {
    const char* why = svd.info() == Eigen::InvalidInput
                          ? "the design matrix holds a value that is not finite"
                          : "the decomposition did not converge";
    return std::unexpected(TransformError::fitting_failed(std::string("SVD solve failed: ") + why));
  }
  const Eigen::VectorXd& s = svd.singularValues();
  Eigen::VectorXd scaled = svd.matrixU().transpose() * b;
  for (Eigen::Index j = 0; j < s.size(); ++j) scaled(j) = s(j) > kSingular ? scaled(j) / s(j) : 0.0;
  const Eigen::VectorXd local = svd.matrixV() * scaled;
  const std::vector<double> x = frame.to_raw(local, degree);
  if (!std::all_of(x.begin(), x.end(), [](double c) { return std::isfinite(c); }))
    return std::unexpected(TransformError::fitting_failed(
        "SVD solve failed: the solution holds a value that is not finite"));

  Detrended out;
  out.trend.degree = degree;
  out.trend.coeffs = x;
  out.residuals.resize(n);
  for (std::size_t i = 0; i < n; ++i) out.residuals[i] = values[i] - out.trend.eval(coords[i]);
  return out;
}

// ---- the kernel's frame ------------------------------------------------------

struct Frame::Impl {
  double r[3][3];  // rows: major, semi-major, minor unit vectors
  double semi = 1.0;
  double minor = 1.0;
  std::vector<Point3> coords;
  Cloud cloud;
  std::unique_ptr<Tree> tree;

  Point3 to_frame(const Point3& p) const {
    const auto dot = [&](int a) { return r[a][0] * p[0] + r[a][1] * p[1] + r[a][2] * p[2]; };
    return {dot(0), dot(1) / semi, dot(2) / minor};
  }
};

Frame::Frame(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Frame::Frame(Frame&&) noexcept = default;
Frame& Frame::operator=(Frame&&) noexcept = default;
Frame::~Frame() = default;

TransformResult<Frame> Frame::create(std::span<const Point3> locations,
                                     const std::array<double, 3>& rotation,
                                     const std::array<double, 2>& ratios) {
  if (static_cast<std::uint64_t>(locations.size()) > kMaxLocations)
    return std::unexpected(invalid("the spatial index holds at most 4294967296 locations"));
  auto impl = std::make_unique<Impl>();
  const Eigen::Matrix3d m = core::rotation_matrix(rotation[0], rotation[1], rotation[2]);
  for (int a = 0; a < 3; ++a)
    for (int b = 0; b < 3; ++b) impl->r[a][b] = m(a, b);
  impl->semi = ratios[0];
  impl->minor = ratios[1];
  impl->coords.reserve(locations.size());
  for (const Point3& p : locations) {
    const Point3 q = impl->to_frame(p);
    // Checked in the frame too: a tiny ratio can overflow a finite location.
    if (!finite(p) || !finite(q)) return std::unexpected(invalid("coordinates must be finite"));
    impl->coords.push_back(q);
  }
  impl->cloud.pts = impl->coords;
  try {
    impl->tree = std::make_unique<Tree>(3, impl->cloud, nanoflann::KDTreeSingleIndexAdaptorParams(16));
  } catch (const std::exception&) {
    return std::unexpected(invalid("the spatial index could not be built"));
  }
  return Frame(std::move(impl));
}

Point3 Frame::to_frame(const Point3& p) const { return impl_->to_frame(p); }

std::span<const Point3> Frame::coords() const { return impl_->coords; }

std::optional<std::vector<double>> Frame::average(const Point3& q,
                                                  std::span<const std::vector<double>> rows,
                                                  std::span<const double> weights,
                                                  double bandwidth,
                                                  std::optional<std::size_t> exclude) const {
  if (impl_->coords.empty() || rows.empty() || !finite(q)) return std::nullopt;
  const double reach = 4.0 * bandwidth;
  const double bound = reach * reach;
  std::vector<std::uint32_t> found;
  Candidates collector{std::nextafter(bound * (1.0 + 1e-9), std::numeric_limits<double>::infinity()),
                       found};
  impl_->tree->findNeighbors(collector, q.data(), nanoflann::SearchParams(32, 0.0f, false));
  // Index order, so the sums do not depend on how the tree was walked.
  std::sort(found.begin(), found.end());

  const std::size_t k = rows[0].size();
  const double h2 = bandwidth * bandwidth;
  std::vector<double> acc(k, 0.0);
  double total = 0.0;
  for (const std::uint32_t i : found) {
    if (exclude && *exclude == i) continue;
    const double d2 = squared_distance(impl_->coords[i], q);
    if (!(d2 <= bound)) continue;
    // d² = 0 weighs fully even when the bandwidth's square underflows.
    const double t = (d2 == 0.0 ? 1.0 : std::exp(-0.5 * d2 / h2)) * weights[i];
    for (std::size_t j = 0; j < k; ++j) acc[j] += t * rows[i][j];
    total += t;
  }
  if (!(total > 0.0)) return std::nullopt;
  for (double& a : acc) a /= total;
  return acc;
}

double Frame::loo_error(std::span<const std::vector<double>> rows, std::span<const double> weights,
                        double bandwidth, std::span<const double> mean) const {
  const std::size_t n = impl_->coords.size();
  std::vector<double> weighted(n, 0.0);
  parallel::for_each(
      n,
      [&](std::size_t i) {
        // An interrupted fit discards the score.
        if (util::interrupt_requested()) return;
        const auto predicted = average(impl_->coords[i], rows, weights, bandwidth, i);
        const std::span<const double> p =
            predicted ? std::span<const double>(*predicted) : mean;
        double e = 0.0;
        for (std::size_t j = 0; j < rows[i].size(); ++j) {
          const double d = rows[i][j] - p[j];
          e += d * d;
        }
        weighted[i] = weights[i] * e;
      },
      16);
  double num = 0.0;
  double den = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    num += weighted[i];
    den += weights[i];
  }
  return num / den;
}

// ---- kernel trend --------------------------------------------------------------

TransformResult<KernelTrend> KernelTrend::fit(std::span<const Point3> coords,
                                              std::span<const std::vector<double>> rows,
                                              std::optional<std::span<const double>> weights,
                                              std::span<const double> bandwidths,
                                              const std::array<double, 3>& rotation,
                                              const std::array<double, 2>& ratios) {
  const std::size_t n = coords.size();
  if (n == 0) return std::unexpected(TransformError::insufficient_data("no samples"));
  if (weights && weights->size() != n)
    return std::unexpected(invalid("one row of values and one weight per sample"));
  std::vector<double> w = weights ? std::vector<double>(weights->begin(), weights->end())
                                  : std::vector<double>(n, 1.0);
  GRALVEN_ASSIGN_OR_RETURN(const double total,
                           check_samples(n, rows, w, rotation, ratios, bandwidths));
  GRALVEN_ASSIGN_OR_RETURN(const Frame frame, Frame::create(coords, rotation, ratios));

  const std::size_t k = rows[0].size();
  std::vector<double> mean(k, 0.0);
  for (std::size_t j = 0; j < k; ++j) {
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) sum += w[i] * rows[i][j];
    mean[j] = sum / total;
  }

  KernelTrend out;
  out.scores.reserve(bandwidths.size());
  std::size_t best = 0;
  for (std::size_t c = 0; c < bandwidths.size(); ++c) {
    out.scores.push_back(frame.loo_error(rows, w, bandwidths[c], mean));
    if (util::interrupt_requested()) return std::unexpected(invalid("interrupted"));
    // Only a strictly smaller score wins, so the first of equal ones stays.
    if (out.scores[c] < out.scores[best]) best = c;
  }
  out.bandwidth = bandwidths[best];
  out.rotation = rotation;
  out.ratios = ratios;
  out.locations.assign(coords.begin(), coords.end());
  out.values.assign(rows.begin(), rows.end());
  out.weights = std::move(w);
  out.bandwidths.assign(bandwidths.begin(), bandwidths.end());
  return out;
}

TransformResult<std::vector<std::optional<std::vector<double>>>> KernelTrend::eval(
    std::span<const Point3> targets) const {
  // A loaded trend was never checked: refuse what fit would refuse.
  const double chosen[1] = {bandwidth};
  GRALVEN_TRY(check_samples(locations.size(), values, weights, rotation, ratios, chosen));
  GRALVEN_ASSIGN_OR_RETURN(const Frame frame, Frame::create(locations, rotation, ratios));
  std::vector<std::optional<std::vector<double>>> out(targets.size());
  parallel::for_each(
      targets.size(),
      [&](std::size_t i) {
        if (!finite(targets[i]) || util::interrupt_requested()) return;
        out[i] = frame.average(frame.to_frame(targets[i]), values, weights, bandwidth, std::nullopt);
      },
      16);
  if (util::interrupt_requested()) return std::unexpected(invalid("interrupted"));
  return out;
}

// ---- JSON --------------------------------------------------------------------

void write_json(json::Writer& w, const Trend& t) {
  w.begin_object().field("degree", t.degree).field("coeffs", t.coeffs).end_object();
}

TransformResult<void> Trend::check() const {
  if (degree > 2) return std::unexpected(TransformError::invalid_parameters("degree must be 0, 1, or 2"));
  if (coeffs.size() != basis_size(degree))
    return std::unexpected(TransformError::invalid_parameters(
        "coeffs must hold " + std::to_string(basis_size(degree)) + " values for degree " +
        std::to_string(degree)));
  return {};
}

json::Expected<void> read_json(const json::Value& v, Trend& t) {
  if (v.is_array() && v.size() > 2)
    return std::unexpected(json::invalid_length(v.size(), v, "struct Trend with 2 elements"));
  Trend r;
  auto read = json::record(v, "Trend").required("degree", r.degree).required("coeffs", r.coeffs).read();
  if (!read) return read;
  t = std::move(r);
  return {};
}

void write_json(json::Writer& w, const KernelTrend& t) {
  w.begin_object()
      .field("bandwidth", t.bandwidth)
      .field("rotation", t.rotation)
      .field("ratios", t.ratios)
      .field("locations", t.locations)
      .field("values", t.values)
      .field("weights", t.weights)
      .field("bandwidths", t.bandwidths)
      .field("scores", t.scores)
      .end_object();
}

json::Expected<void> read_json(const json::Value& v, KernelTrend& t) {
  if (v.is_array() && v.size() > 8)
    return std::unexpected(
        json::invalid_length(v.size(), v, "struct KernelTrend with 8 elements"));
  KernelTrend r;
  auto read = json::record(v, "KernelTrend")
                  .required("bandwidth", r.bandwidth)
                  .required("rotation", r.rotation)
                  .required("ratios", r.ratios)
                  .required("locations", r.locations)
                  .required("values", r.values)
                  .required("weights", r.weights)
                  .required("bandwidths", r.bandwidths)
                  .required("scores", r.scores)
                  .read();
  if (!read) return read;
  t = std::move(r);
  return {};
}

}  // namespace gralven::transforms
