/*
 * Hands each small block of a fine grid one value from the list that its enclosing panel supplies,
 * in the order of a ranking. nest checks that the grids fit together and finds the panel of each
 * block. localize then groups the blocks by panel, sorts each group by rank in parallel and pairs
 * it with the band means. The parallel tasks only read the shared arrays and return their own
 * lists, which are merged into one result at the end.
 */
#include "gralven/transforms/localize.h"

#include <Eigen/Core>
#include <algorithm>
#include <bit>
#include <cmath>
#include <string>
#include <utility>
#include <variant>

#include "gralven/core/rotation.h"
#include "gralven/util/interrupt.h"
#include "gralven/util/parallel.h"

namespace gralven::transforms::localize {

namespace {

TransformError bad(const char* message) { return TransformError::invalid_parameters(message); }

constexpr const char* kNest =
    "selective blocks must nest in the panels: sizes dividing the panel sizes, grids aligned";

// x within max(|k|, 1)·1e-6 of its nearest integer k (halves away from
// zero); `positive` also asks k ≥ 1. NaN fails.
bool near_integer(double x, bool positive) {
  const double k = std::round(x);
  if (positive && !(k >= 1.0)) return false;
  // The tolerance is relative above 1: near 2 it is 2e-6, so 2.000001 passes and 2.00001 fails.
  return std::abs(x - k) <= std::max(std::abs(k), 1.0) * 1e-6;
}

// A key whose unsigned order is the IEEE total order of the doubles.
std::uint64_t total_key(double x) {
  const std::uint64_t u = std::bit_cast<std::uint64_t>(x);
  // Inverting a negative number puts larger magnitudes lower, and setting the top bit of the
  // others puts them above all negatives. −0.0 therefore ranks just before 0.0.
  return (u >> 63) != 0 ? ~u : (u | (std::uint64_t{1} << 63));
}

}  // namespace

TransformResult<Nesting> nest(const core::BlockModel& panels, const core::BlockModel& smus) {
  if (std::holds_alternative<core::Subblocked>(smus.layout()))
    return std::unexpected(bad("selective blocks must not be sub-blocked"));
  const core::Geometry& p = panels.geometry();
  const core::Geometry& s = smus.geometry();
  // Compared directly: 0 and 360 degrees are different rotations here.
  if (!(std::abs(p.rotation.azimuth - s.rotation.azimuth) <= 1e-9) ||
      !(std::abs(p.rotation.dip - s.rotation.dip) <= 1e-9) ||
      !(std::abs(p.rotation.rake - s.rotation.rake) <= 1e-9))
    return std::unexpected(bad("selective blocks must share the panels' rotation"));
  const Eigen::Matrix3d frame = core::block_frame(p.rotation);
  // The offset between the origins is in world axes; the loop projects it on each axis of the
  // rotated frame.
  const Eigen::Vector3d d(s.origin[0] - p.origin[0], s.origin[1] - p.origin[1],
                          s.origin[2] - p.origin[2]);
  for (int a = 0; a < 3; ++a) {
    // A panel of 20 over blocks of 5 gives 4 and passes; blocks of 8 give 2.5 and fail.
    if (!near_integer(p.size[a] / s.size[a], true)) return std::unexpected(bad(kNest));
    // The offset must be a whole number of blocks and may be zero or negative.
    if (!near_integer(d.dot(frame.col(a)) / s.size[a], false)) return std::unexpected(bad(kNest));
  }
  const std::vector<core::Point3> centroids = smus.centroids();
  const std::vector<std::int64_t> rows = panels.rows_at(centroids);
  Nesting out(rows.size());
  // A negative row marks a centroid outside the panels, and its entry stays empty.
  for (std::size_t j = 0; j < rows.size(); ++j)
    if (rows[j] >= 0) out[j] = static_cast<std::uint64_t>(rows[j]);
  return out;
}

TransformResult<std::vector<std::optional<double>>> localize(
    const core::BlockModel& panels, const core::BlockModel& smus,
    std::span<const std::optional<double>> ranking, BandMeans band_means) {
  if (ranking.size() != smus.rows())
    return std::unexpected(bad("ranking needs one value per selective block"));
  for (const auto& r : ranking)
    if (r && std::isnan(*r)) return std::unexpected(bad("ranking must not be NaN"));
  GRALVEN_ASSIGN_OR_RETURN(const Nesting nesting, nest(panels, smus));

  // The SMU rows of every panel in ascending row order, then the panels that
  // hold any, in panel order.
  const std::uint64_t n_panels = panels.rows();
  std::vector<std::uint64_t> counts(n_panels, 0);
  for (const auto& p : nesting)
    if (p) ++counts[*p];
  // Prefix sums over the counts: {2, 0, 3} gives {0, 2, 2, 5}, so panel 2 owns members 2 to 4.
  std::vector<std::uint64_t> start(n_panels + 1, 0);
  for (std::uint64_t p = 0; p < n_panels; ++p) start[p + 1] = start[p] + counts[p];
  std::vector<std::uint64_t> members(start[n_panels]);
  {
    // A separate write position per panel, since start is still needed to slice the groups. Blocks
    // are visited in row order, which leaves each group ascending.
    std::vector<std::uint64_t> next(start.begin(), start.end() - 1);
    for (std::uint64_t j = 0; j < nesting.size(); ++j)
      if (nesting[j]) members[next[*nesting[j]]++] = j;
  }
  // Leaving out panels without blocks means that band_means is not asked for zero bands.
  std::vector<std::uint64_t> held;
  for (std::uint64_t p = 0; p < n_panels; ++p)
    if (counts[p] != 0) held.push_back(p);

  using Assigned = std::vector<std::pair<std::uint64_t, double>>;
  auto one_panel = [&](std::size_t k) -> TransformResult<Assigned> {
    if (util::interrupt_requested()) return std::unexpected(bad("interrupted"));
    const std::uint64_t p = held[k];
    const std::span<const std::uint64_t> group(members.data() + start[p], counts[p]);
    GRALVEN_ASSIGN_OR_RETURN(Bands bands, band_means(p, group.size()));
    // This return comes before the ranks are read, which is why a null rank does no harm in a
    // panel without an estimate.
    if (!bands) return Assigned{};
    if (bands->size() != group.size())
      return std::unexpected(bad("band means must number the panel's blocks"));
    std::vector<std::pair<std::uint64_t, std::uint64_t>> keyed;  // (rank key, SMU row)
    keyed.reserve(group.size());
    for (const std::uint64_t j : group) {
      if (!ranking[j]) return std::unexpected(bad("a null rank in an estimated panel"));
      keyed.emplace_back(total_key(*ranking[j]), j);
    }
    // Stability keeps tied blocks in row order.
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    Assigned out;
    out.reserve(keyed.size());
    // The i-th lowest rank takes the i-th mean: ranks {0.7, 0.2} with means {1, 4} give 4 to the
    // first block and 1 to the second.
    for (std::size_t i = 0; i < keyed.size(); ++i) out.emplace_back(keyed[i].second, (*bands)[i]);
    return out;
  };
  GRALVEN_ASSIGN_OR_RETURN(const std::vector<Assigned> assigned,
                           collect<Assigned>(held.size(), one_panel));
  std::vector<std::optional<double>> result(nesting.size());
  // A block belongs to at most one panel, so no row is written twice, and rows without a panel or
  // bands stay empty.
  for (const Assigned& a : assigned)
    for (const auto& [row, value] : a) result[row] = value;
  return result;
}

}  // namespace gralven::transforms::localize
