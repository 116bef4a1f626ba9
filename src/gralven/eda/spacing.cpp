/*
 * Estimates the drill spacing around target points, summarises uncertainty against spacing, and
 * reads off the spacing at which a curve crosses a threshold. Spacing has two forms, one from plan
 * distances to the nearest holes and one from the number of samples inside an ellipsoid. Both
 * shift coordinates to the first sample, build a point index and visit the targets in parallel,
 * leaving NaN where a target has too few samples. The curve bins finite pairs by spacing and keeps
 * its quantiles from falling as spacing grows. The threshold search works on plain vectors of
 * spacings and values.
 */
#include "gralven/eda/spacing.h"

#include <Eigen/Dense>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <string>
#include <unordered_set>

#include "gralven/eda/kdtree_internal.h"
#include "gralven/util/interrupt.h"
#include "gralven/util/parallel.h"
#include "gralven/util/result.h"

namespace gralven::eda {

namespace {

using detail::Xyz;

EdaError invalid(std::string m) { return EdaError::invalid(std::move(m)); }
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kPi = 3.141592653589793;

bool finite(const Xyz& p) { return std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]); }

// Runs body(i) for every target in parallel, stopping early on an interrupt.
template <class F>
EdaResult<void> per_target(std::size_t n, F&& body) {
  // Once one chunk sees the interrupt, later chunks return at the start. Some targets may then
  // have been skipped, so the caller gets an error instead of a half-filled result. The body runs
  // on several threads and must write only to what belongs to its own i.
  std::atomic<bool> stopped{false};
  parallel::for_range(n, 512, [&](std::size_t begin, std::size_t end) {
    if (stopped.load(std::memory_order_relaxed)) return;
    if (util::interrupt_requested()) {
      stopped.store(true, std::memory_order_relaxed);
      return;
    }
    for (std::size_t i = begin; i < end; ++i) body(i);
  });
  if (stopped.load()) return std::unexpected(invalid("interrupted"));
  return {};
}

// The distances to the nearest sample of each of the k nearest holes (every
// sample its own hole without codes); fewer when there are not enough.
void nearest(const detail::PointIndex& index, const Xyz& q, std::size_t k,
             std::optional<std::span<const std::uint32_t>> holes, std::vector<std::uint32_t>& ids,
             std::vector<double>& d2, std::vector<double>& d) {
  const std::size_t count = index.size();
  // Starts with the k nearest samples and doubles the number while they cover fewer than k holes.
  // For k = 3, if the first 3 samples share one hole, the next query asks for 6, then 12, until 3
  // holes are found or every sample has been asked for.
  std::size_t e = std::min(k, count);
  std::unordered_set<std::uint32_t> seen;
  for (;;) {
    index.nearest(q, e, ids, d2);
    d.clear();
    seen.clear();
    for (std::size_t j = 0; j < ids.size() && d.size() < k; ++j) {
      // Only the first sample met in a hole counts. It is that hole's nearest because the index is
      // expected to return samples in order of distance.
      if (holes && !seen.insert((*holes)[ids[j]]).second) continue;
      d.push_back(std::sqrt(d2[j]));
    }
    // Without codes one query settles it, and at e == count a wider one could add nothing.
    if (!holes || d.size() >= k || e >= count) return;
    e = std::min(2 * e, count);
  }
}

}  // namespace

// The volume goes with the cube of the radius times the three axis factors: factors 1, 0.5 and
// 0.25 give an eighth of the volume found without anisotropy, where the product stays 1.
double ellipsoid_volume(const std::optional<variogram::Anisotropy>& anisotropy, double radius) {
  double product = 1.0;
  if (anisotropy) {
    const variogram::Angles& a = anisotropy->angles();
    product = a.major * a.semi * a.minor;
  }
  return radius * radius * radius * 4.1887902047863905 * product;
}

EdaResult<std::vector<double>> spacing(std::span<const std::array<double, 3>> samples,
                                       std::span<const std::array<double, 3>> targets,
                                       const SpacingForm& form,
                                       std::optional<std::span<const std::uint32_t>> holes) {
  for (const auto& p : samples)
    if (!finite(p)) return std::unexpected(invalid("coordinates must be finite"));
  for (const auto& p : targets)
    if (!finite(p)) return std::unexpected(invalid("coordinates must be finite"));
  if (holes && holes->size() != samples.size())
    return std::unexpected(invalid("holes need one code per sample"));
  // NaN is the answer for any target that the loops below leave untouched.
  std::vector<double> out(targets.size(), kNaN);

  if (const auto* plan = std::get_if<PlanSpacing>(&form)) {
    if (plan->ranks.empty() ||
        std::any_of(plan->ranks.begin(), plan->ranks.end(), [](std::uint64_t r) { return r < 1; }))
      return std::unexpected(invalid("n must be at least 1"));
    const std::uint64_t largest = *std::max_element(plan->ranks.begin(), plan->ranks.end());
    // Rank r needs the distances to holes r and r + 1, so the largest rank needs one sample more
    // than its own number. An empty sample set also leaves here, before samples[0] is read.
    if (largest >= samples.size()) return out;  // fewer samples than the ranks need
    const std::size_t k = static_cast<std::size_t>(largest) + 1;
    // Targets must be shifted by this same origin before a query, or the distances would mix two
    // frames.
    const Xyz origin = samples[0];
    std::vector<Xyz> plane;
    plane.reserve(samples.size());
    std::vector<std::uint32_t> plane_holes;
    if (holes) {
      // Samples of one hole at one plan position (a vertical hole) are one
      // hole at one distance: keeping the first of them leaves every nearest
      // hole distance as it is and keeps the widened queries short.
      struct Key {
        std::uint32_t hole;
        double x, y;
        bool operator==(const Key&) const = default;
      };
      struct Hash {
        std::size_t operator()(const Key& k) const {
          std::size_t h = std::hash<std::uint32_t>{}(k.hole);
          h = h * 1000003u ^ std::hash<double>{}(k.x);
          return h * 1000003u ^ std::hash<double>{}(k.y);
        }
      };
      std::unordered_set<Key, Hash> seen;
      for (std::size_t i = 0; i < samples.size(); ++i) {
        const Xyz p = {samples[i][0] - origin[0], samples[i][1] - origin[1], 0.0};
        // Adding 0.0 turns -0.0 into +0.0, so both zeros give the same key.
        if (!seen.insert(Key{(*holes)[i], p[0] + 0.0, p[1] + 0.0}).second) continue;
        plane.push_back(p);
        plane_holes.push_back((*holes)[i]);
      }
      // The index now numbers the thinned points, so the codes must be the thinned ones as well.
      // `plane_holes` is declared outside this block because the span is still read during the
      // queries.
      holes = std::span<const std::uint32_t>(plane_holes);
    } else {
      for (const auto& s : samples) plane.push_back({s[0] - origin[0], s[1] - origin[1], 0.0});
    }
    GRALVEN_ASSIGN_OR_RETURN(const detail::PointIndex index, detail::PointIndex::build(plane));
    thread_local std::vector<std::uint32_t> ids;
    thread_local std::vector<double> d2, d;
    GRALVEN_TRY(per_target(targets.size(), [&](std::size_t i) {
      const Xyz q = {targets[i][0] - origin[0], targets[i][1] - origin[1], 0.0};
      nearest(index, q, k, holes, ids, d2, d);
      // Too few distinct holes for the largest rank: the target stays NaN even if smaller ranks
      // could be answered.
      if (d.size() < k) return;
      double sum = 0;
      for (std::uint64_t r : plan->ranks) {
        // The radius m lies midway between holes r and r + 1, and a circle of that radius is taken
        // to hold r holes. The side of the square with each hole's share of the area is the
        // spacing: for r = 1 and distances 40 and 60, m = 50 and the result is sqrt(pi * 2500),
        // about 88.6.
        const double m = (d[r - 1] + d[r]) / 2;
        sum += std::sqrt(kPi * m * m / static_cast<double>(r));
      }
      out[i] = sum / static_cast<double>(plan->ranks.size());
    }));
    return out;
  }

  const auto& volume = std::get<VolumeSpacing>(form);
  if (!(std::isfinite(volume.radius) && volume.radius > 0))
    return std::unexpected(invalid("radius must be finite and > 0"));
  if (!(std::isfinite(volume.composite_length) && volume.composite_length > 0))
    return std::unexpected(invalid("composite_length must be finite and > 0"));
  if (holes) return std::unexpected(invalid("holes apply to the plan form only"));
  if (samples.empty()) return out;
  const Xyz origin = samples[0];
  const Eigen::Matrix3d m =
      volume.anisotropy ? volume.anisotropy->matrix() : Eigen::Matrix3d::Identity();
  // Samples and targets both go through this, so the ellipsoid test becomes a plain radius test in
  // the transformed space.
  auto transform = [&](const Xyz& p) -> Xyz {
    const Eigen::Vector3d v(p[0] - origin[0], p[1] - origin[1], p[2] - origin[2]);
    const Eigen::Vector3d t = m * v;
    return {t[0], t[1], t[2]};
  };
  std::vector<Xyz> moved(samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i) moved[i] = transform(samples[i]);
  GRALVEN_ASSIGN_OR_RETURN(const detail::PointIndex index, detail::PointIndex::build(moved));
  const double v = ellipsoid_volume(volume.anisotropy, volume.radius);
  const double r2 = volume.radius * volume.radius;
  GRALVEN_TRY(per_target(targets.size(), [&](std::size_t i) {
    const std::size_t count = index.count_within(transform(targets[i]), r2);
    // The volume is shared out over the sample length found in it: 40000 with 2 samples of length
    // 2 gives sqrt(40000 / 4) = 100. A count of 0 is left as NaN rather than divided by.
    if (count > 0)
      out[i] = std::sqrt(v / (static_cast<double>(count) * volume.composite_length));
  }));
  return out;
}

// --- uncertainty curve -------------------------------------------------------------

namespace {

// Given edges, or the k + 1 equal-width edges (i × (hi − lo)) / k + lo.
struct Edges {
  // Not owned: the vector pointed to must outlive this object.
  const std::vector<double>* given = nullptr;
  std::uint64_t k = 0;
  double lo = 0, hi = 0;

  std::uint64_t size() const { return given ? given->size() : k + 1; }
  double operator[](std::uint64_t i) const {
    if (given) return (*given)[static_cast<std::size_t>(i)];
    // With lo 10, hi 30 and k 4, edge 1 is 1 * 20 / 4 + 10 = 15.
    return (static_cast<double>(i) * (hi - lo)) / static_cast<double>(k) + lo;
  }
};

}  // namespace

EdaResult<std::vector<CurveBin>> uncertainty_curve(Values spacing, Values uncertainty,
                                                   const CurveBins& bins, double threshold,
                                                   Values probabilities, std::uint64_t min_count) {
  if (spacing.size() != uncertainty.size())
    return std::unexpected(invalid("expected " + std::to_string(spacing.size()) +
                                   " uncertainty values, got " + std::to_string(uncertainty.size())));
  if (!std::isfinite(threshold)) return std::unexpected(invalid("threshold must be finite"));
  for (double p : probabilities)
    if (!(p >= 0 && p <= 1)) return std::unexpected(invalid("probabilities must be in [0, 1]"));
  std::vector<double> s, u;
  for (std::size_t i = 0; i < spacing.size(); ++i) {
    // A pair is dropped as a whole, which keeps s and u aligned by index.
    if (!std::isfinite(spacing[i]) || !std::isfinite(uncertainty[i])) continue;
    s.push_back(spacing[i]);
    u.push_back(uncertainty[i]);
  }
  if (s.empty()) return std::unexpected(invalid("no finite spacing and uncertainty pairs"));
  const double lo = *std::min_element(s.begin(), s.end());
  double hi = *std::max_element(s.begin(), s.end());
  // Equal spacings would make every edge the same and fail the check on increasing edges.
  if (hi == lo) hi = lo + 1;

  // Count forms keep their edges implicit, so a large count costs time in
  // the check below but no memory.
  Edges edges;
  if (std::holds_alternative<AutoBins>(bins)) {
    const std::vector<double> ones(s.size(), 1.0);
    const double quartiles[] = {0.25, 0.75};
    GRALVEN_ASSIGN_OR_RETURN(const std::vector<double> q, quantiles_of(s, ones, quartiles));
    const auto count = static_cast<double>(s.size());
    // The Freedman-Diaconis width: 1000 values with quartiles 5 apart give 2 * 5 / 10 = 1, so a
    // range of 40 gets 40 bins. Equal quartiles give width 0 and leave a single bin.
    const double w = 2 * (q[1] - q[0]) / std::cbrt(count);
    std::uint64_t k = 1;
    if (w > 0) {
      const double c = std::ceil((hi - lo) / w);
      // Capping at the number of values comes before the conversion, so a tiny width cannot
      // produce a count too large for the integer.
      k = static_cast<std::uint64_t>(std::min(count, std::max(1.0, c)));
    }
    edges = Edges{nullptr, k, lo, hi};
  } else if (const auto* k = std::get_if<std::uint64_t>(&bins)) {
    if (*k == 0) return std::unexpected(invalid("bins must be positive"));
    if (*k > (std::uint64_t{1} << 32)) return std::unexpected(invalid("bins must be at most 4294967296"));
    edges = Edges{nullptr, *k, lo, hi};
  } else {
    edges = Edges{&std::get<std::vector<double>>(bins), 0, 0, 0};
  }
  const std::uint64_t count = edges.size();
  bool ok = count >= 2;
  double previous = 0;
  // Computed edges are tested too, since many bins over a narrow range can round to equal
  // neighbours.
  for (std::uint64_t i = 0; ok && i < count; ++i) {
    const double e = edges[i];
    ok = std::isfinite(e) && (i == 0 || previous < e);
    previous = e;
  }
  if (!ok) return std::unexpected(invalid("edges must be at least 2 finite increasing values"));

  // (bin, row) of every pair inside the edges, by bin and then row.
  const std::uint64_t m = count - 1;
  const double first = edges[0], last = edges[m];
  std::vector<std::pair<std::uint64_t, std::size_t>> placed;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (!(first <= s[i] && s[i] <= last)) continue;
    std::uint64_t a = 0, b = m;  // the largest j with edges[j] <= s: in [a, b]
    while (a < b) {
      // Rounding mid up makes `a = mid` always advance; rounding down would loop forever once b is
      // a + 1. For edges 0, 10, 20, 30 and s = 20, mid is 2 and then 3, which ends at bin 2.
      const std::uint64_t mid = a + (b - a + 1) / 2;
      if (edges[mid] <= s[i]) a = mid;
      else b = mid - 1;
    }
    // A value on the last edge is found at m and folded into the last bin, m - 1.
    placed.emplace_back(std::min(a, m - 1), i);
  }
  // Sorting brings the rows of a bin together, so memory grows with the rows and not with the
  // number of bins, and empty bins never appear.
  std::sort(placed.begin(), placed.end());
  std::vector<std::vector<std::size_t>> members;
  for (std::size_t i = 0; i < placed.size(); ++i) {
    if (i == 0 || placed[i].first != placed[i - 1].first) members.emplace_back();
    members.back().push_back(placed[i].second);
  }
  std::vector<double> running(probabilities.size(), -std::numeric_limits<double>::infinity());
  std::vector<CurveBin> out;
  const std::uint64_t least = std::max<std::uint64_t>(min_count, 1);
  for (const auto& rows : members) {
    // A bin that is too small gives no row and does not raise the running maxima either.
    if (rows.size() < least) continue;
    std::vector<double> bu, ones(rows.size(), 1.0);
    double sum = 0;
    std::uint64_t within = 0;
    for (std::size_t r : rows) {
      bu.push_back(u[r]);
      sum += s[r];
      if (u[r] <= threshold) ++within;
    }
    GRALVEN_ASSIGN_OR_RETURN(std::vector<double> q, quantiles_of(bu, ones, probabilities));
    for (std::size_t p = 0; p < q.size(); ++p) {
      // Each quantile is the largest seen so far for its probability: 0.4 in one bin and 0.3 in
      // the next are reported as 0.4 and 0.4. A NaN quantile takes the running value.
      if (!std::isnan(q[p])) running[p] = std::max(running[p], q[p]);
      q[p] = running[p];
    }
    const auto count = static_cast<double>(rows.size());
    out.push_back({std::move(q), sum / count, rows.size(), static_cast<double>(within) / count});
  }
  return out;
}

EdaResult<Required> required_spacing(Values spacing, Values values, double threshold) {
  if (!std::isfinite(threshold)) return std::unexpected(invalid("threshold must be finite"));
  // Entries past the end of the shorter input are ignored. Points are used in the order given, and
  // the first crossing decides.
  const std::size_t n = std::min(spacing.size(), values.size());
  bool any = false;
  double s_lo = 0, u_lo = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double s = spacing[i], u = values[i];
    if (std::isnan(s) || std::isnan(u)) continue;
    if (threshold < u) {
      if (!any) return Required{false, kNaN};
      // Linear between the last point not above the threshold and this one: (50, 0.10) and (100,
      // 0.20) with threshold 0.15 give 0.5 * 50 + 50 = 75. The divisor is above 0 because u_lo <=
      // threshold < u.
      return Required{false, ((threshold - u_lo) / (u - u_lo)) * (s - s_lo) + s_lo};
    }
    any = true;
    s_lo = s;
    u_lo = u;
  }
  if (!any) return Required{false, kNaN};
  // No value exceeded the threshold, so the last usable spacing is returned with the flag set. A
  // value equal to the threshold does not count as a crossing.
  return Required{true, s_lo};
}

}  // namespace gralven::eda
