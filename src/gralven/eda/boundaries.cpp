/*
 * Computes statistics that depend on where samples lie relative to a domain boundary or to each
 * other along a hole. The three public functions check their input first and return an error value
 * instead of a result when it does not fit. contact and transition_matrix group row indices by
 * hole code in an ordered map and compare rows within one hole, while soft_boundary searches the
 * target rows of all holes together through a k-d tree. Interruption ends a call with an error,
 * not with partial counts.
 */
#include "gralven/eda/boundaries.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <string>

#include "gralven/eda/kdtree_internal.h"
#include "gralven/eda/order_internal.h"
#include "gralven/util/interrupt.h"
#include "gralven/util/parallel.h"
#include "gralven/util/result.h"

namespace gralven::eda {

namespace {

EdaError invalid(std::string m) { return EdaError::invalid(std::move(m)); }

// x as i64, saturating at the ends of the range; NaN gives 0.
std::int64_t saturate(double x) {
  // Converting NaN or an out-of-range double to an integer is undefined behaviour in C++, so these
  // cases are settled before the cast.
  if (std::isnan(x)) return 0;
  // 2^63 is exact as a double but one more than the largest int64, hence >= at the top. -2^63
  // itself is representable, hence the strict test at the bottom.
  constexpr double two63 = 9223372036854775808.0;
  if (x >= two63) return std::numeric_limits<std::int64_t>::max();
  if (x < -two63) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(x);
}

using detail::total_order_key;

EdaError interrupted() { return invalid("interrupted"); }

}  // namespace

// --- contact ---------------------------------------------------------------------

EdaResult<Profile> contact(Coords coords, Values values, Codes domains, double max_distance,
                           double bin, Codes holes, std::uint32_t inside, std::uint32_t outside) {
  const std::size_t n = coords.size();
  if (values.size() != n)
    return std::unexpected(invalid("expected " + std::to_string(n) + " values, got " +
                                   std::to_string(values.size())));
  for (double v : values)
    if (std::isinf(v)) return std::unexpected(invalid("values must be finite or NaN"));
  if (holes.size() != n || domains.size() != n)
    return std::unexpected(invalid("domains and holes need " + std::to_string(n) + " values"));
  // Written as negated comparisons so that a NaN argument is refused too.
  if (!(max_distance > 0) || !(bin > 0))
    return std::unexpected(invalid("bin and max_distance must be positive"));
  if (inside == outside) return std::unexpected(invalid("inside and outside must differ"));

  // Rows of any third domain are dropped here, so in the search below a differing domain code
  // means the opposite side of the contact.
  std::map<std::uint32_t, std::vector<std::size_t>> by_hole;
  for (std::size_t i = 0; i < n; ++i)
    if (domains[i] == inside || domains[i] == outside) by_hole[holes[i]].push_back(i);

  // Bins per side, at least one. With max_distance 25 and bin 10, ceil(2.5) gives m = 3 and last =
  // 2.
  const std::int64_t m = std::max<std::int64_t>(saturate(std::ceil(max_distance / bin)), 1);
  const std::int64_t last = m - 1;
  std::map<std::int64_t, BinSums> bins;
  util::InterruptPoll poll(64);
  for (const auto& [hole, rows] : by_hole) {
    if (poll()) return std::unexpected(interrupted());
    for (std::size_t r : rows) {
      const double v = values[r];
      // A row without a value adds nothing to a bin, yet it still serves as q below, so its
      // position counts as a place where the other domain is present.
      if (std::isnan(v)) continue;
      // Stays infinite when the hole has no row of the other side; a finite max_distance then
      // drops the row.
      double best = std::numeric_limits<double>::infinity();
      for (std::size_t q : rows) {
        if (domains[q] == domains[r]) continue;
        const double dx = coords[r][0] - coords[q][0], dy = coords[r][1] - coords[q][1],
                     dz = coords[r][2] - coords[q][2];
        best = std::min(best, std::sqrt(dx * dx + dy * dy + dz * dz));
      }
      if (best > max_distance) continue;
      // The clamp matters when max_distance is a multiple of bin: with 20 and 10 there are two
      // bins, and a distance of exactly 20 would give index 2 instead of 1.
      const std::int64_t j = std::min(last, saturate(std::floor(best / bin)));
      // Inside keys start at -1, so the first bins of the two sides do not share a key: with bin
      // 10, a distance of 4 goes to key 0 outside and to key -1 inside.
      const std::int64_t key = domains[r] == outside ? j : -(j + 1);
      BinSums& s = bins[key];
      s.weight += 1;
      s.weighted_value += v;
      s.count += 1;
    }
  }
  Bins sums(bins.begin(), bins.end());
  Profile p = profile(sums, bin);
  // The outermost bin runs from edge to max_distance and may be narrower than bin. For 25 and 10,
  // edge is 20, and a centre beyond ±20 becomes ±22.5, keeping its sign.
  const double edge = static_cast<double>(last) * bin;
  const double middle = (max_distance + edge) * 0.5;
  for (double& c : p.center)
    if (std::fabs(c) > edge) c = std::copysign(middle, c);
  return p;
}

// --- soft boundary ------------------------------------------------------------------

EdaResult<SoftBoundary> soft_boundary(Coords coords, Values values, Codes domains, double buffer,
                                      OptValues weights, std::uint32_t target,
                                      Values probabilities) {
  const std::size_t n = coords.size();
  GRALVEN_TRY(check(n, values, weights));
  if (domains.size() != n)
    return std::unexpected(invalid("expected " + std::to_string(n) + " domains, got " +
                                   std::to_string(domains.size())));
  if (!(buffer > 0)) return std::unexpected(invalid("buffer must be positive"));
  // The k-d tree needs finite positions (the interface has checked them).
  for (const auto& p : coords)
    if (!std::isfinite(p[0]) || !std::isfinite(p[1]) || !std::isfinite(p[2]))
      return std::unexpected(invalid("coordinates must be finite"));
  std::vector<detail::Xyz> positions;
  // Original row numbers of the non-target rows; flags[k] and added[k] refer to others[k], not to
  // row k.
  std::vector<std::size_t> others;
  for (std::size_t i = 0; i < n; ++i) {
    if (domains[i] == target) positions.push_back(coords[i]);
    else others.push_back(i);
  }
  // Also guarantees an indexed point, which the read of d2[0] below relies on.
  if (positions.empty())
    return std::unexpected(invalid("target must be a domain present in domains"));
  GRALVEN_ASSIGN_OR_RETURN(const detail::PointIndex index, detail::PointIndex::build(positions));

  // Bytes rather than vector<bool>, whose packed bits would make parallel writes to neighbouring
  // elements a data race.
  std::vector<std::uint8_t> flags(others.size(), 0);
  parallel::for_range(others.size(), 256, [&](std::size_t begin, std::size_t end) {
    std::vector<std::uint32_t> ids;
    std::vector<double> d2;
    for (std::size_t k = begin; k < end; ++k) {
      // One neighbour is enough: some target row lies within the buffer exactly when the nearest
      // one does.
      index.nearest(coords[others[k]], 1, ids, d2);
      // The limit is inclusive. A nearest target offset by (3, 4, 0) has d2 = 25, so a buffer of 5
      // still adds the row.
      flags[k] = buffer >= std::sqrt(d2[0]) ? 1 : 0;
    }
  });
  if (util::interrupt_requested()) return std::unexpected(interrupted());

  SoftBoundary out;
  out.added.assign(flags.begin(), flags.end());
  std::vector<bool> folded(n, false);
  for (std::size_t k = 0; k < others.size(); ++k)
    if (flags[k]) folded[others[k]] = true;
  // Gathers values and weights in step, so that they stay aligned; without weights it passes
  // nullopt instead of an empty list.
  auto summary = [&](bool soft) -> EdaResult<Summary> {
    std::vector<double> v, w;
    for (std::size_t i = 0; i < n; ++i) {
      if (domains[i] != target && !(soft && folded[i])) continue;
      v.push_back(values[i]);
      if (weights) w.push_back((*weights)[i]);
    }
    return describe(v, weights ? OptValues(w) : std::nullopt, probabilities);
  };
  GRALVEN_ASSIGN_OR_RETURN(Summary hard, summary(false));
  GRALVEN_ASSIGN_OR_RETURN(Summary soft, summary(true));
  out.rows.emplace_back(Boundary::Hard, std::move(hard));
  out.rows.emplace_back(Boundary::Soft, std::move(soft));
  return out;
}

// --- transition matrix -------------------------------------------------------------------

EdaResult<std::vector<Transition>> transition_matrix(Values depths, Codes classes, Codes holes,
                                                     double lag, double tolerance, std::size_t k) {
  const std::size_t n = depths.size();
  if (classes.size() != n || holes.size() != n)
    return std::unexpected(invalid("expected " + std::to_string(n) + " categories and holes"));
  if (k == 0) return std::unexpected(invalid("k must be positive"));
  if (!(lag > 0) || !(tolerance >= 0))
    return std::unexpected(invalid("lag must be positive and tolerance >= 0"));
  for (double d : depths)
    if (!std::isfinite(d)) return std::unexpected(invalid("depth must be finite"));
  // The codes index counts below, so one of k or more would write outside the matrix.
  for (std::uint32_t c : classes)
    if (c >= k)
      return std::unexpected(invalid("classes must be codes 0 to " + std::to_string(k - 1)));
  // Keeps k * k at 2^62 or less, which fits a 64-bit size_t, and lets the from and to codes fit 32
  // bits.
  if (k > (std::size_t{1} << 31))
    return std::unexpected(invalid("too many classes for a transition matrix"));

  std::map<std::uint32_t, std::vector<std::size_t>> by_hole;
  for (std::size_t i = 0; i < n; ++i) by_hole[holes[i]].push_back(i);
  std::vector<std::uint64_t> counts(k * k, 0);
  std::vector<double> sorted;
  util::InterruptPoll poll(64);
  for (auto& [hole, rows] : by_hole) {
    if (poll()) return std::unexpected(interrupted());
    // The binary searches need ascending depths. Equal depths keep their input order.
    std::stable_sort(rows.begin(), rows.end(), [&](std::size_t a, std::size_t b) {
      return total_order_key(depths[a]) < total_order_key(depths[b]);
    });
    sorted.clear();
    for (std::size_t r : rows) sorted.push_back(depths[r]);
    for (std::size_t i = 0; i < rows.size(); ++i) {
      // The window around depth + lag includes both ends. For depths 0, 1, 2, 3 with lag 1 and
      // tolerance 0.5, the first sample looks at 0.5 to 1.5 and finds depth 1; the last looks from
      // 3.5 on and finds none.
      const double t = sorted[i] + lag;
      const double lo = t - tolerance, hi = tolerance + t;
      const auto first = std::lower_bound(sorted.begin(), sorted.end(), lo) - sorted.begin();
      const auto past = std::upper_bound(sorted.begin(), sorted.end(), hi) - sorted.begin();
      const std::size_t from = classes[rows[i]];
      for (auto j = first; j < past; ++j) {
        // A tolerance of at least lag stretches the window back to the sample itself, which must
        // not count as its own partner.
        if (static_cast<std::size_t>(j) == i) continue;
        counts[from * k + classes[rows[static_cast<std::size_t>(j)]]] += 1;
      }
    }
  }
  std::vector<Transition> out;
  out.reserve(k * k);
  // Undoes the index from * k + to: with k = 3, position 5 is the pair (1, 2). Pairs that did not
  // occur are listed with count 0.
  for (std::size_t p = 0; p < k * k; ++p)
    out.push_back({static_cast<std::uint32_t>(p / k), static_cast<std::uint32_t>(p % k), counts[p]});
  return out;
}

}  // namespace gralven::eda
