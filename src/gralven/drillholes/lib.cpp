/*
 * Turns drillhole surveys into 3D paths, reads positions off those paths, merges two interval
 * tables and splits a path into runs inside and outside a solid. The whole-hole desurvey functions
 * copy their input into plain stations, reject non-finite depths and sort by depth before
 * desurvey_sorted chains one step per segment. Position lookups interpolate linearly between the
 * resulting points, and the mesh runs are built on those lookups. Bad input comes back as a
 * DrillholeError value, or as an empty optional where a single segment or name is asked for.
 */
#include "gralven/drillholes/lib.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <numeric>

#include "gralven/drillholes/lib_internal.h"
#include "gralven/util/interrupt.h"

namespace gralven::drillholes {

using internal::num;
using internal::total_less;

// The match is exact and case-sensitive; any other text gives nullopt, so the caller decides how
// to report it.
std::optional<DesurveyMethod> method_from_name(std::string_view name) {
  if (name == "minimum_curvature") return DesurveyMethod::MinimumCurvature;
  if (name == "tangential") return DesurveyMethod::Tangential;
  if (name == "balanced_tangential") return DesurveyMethod::BalancedTangential;
  return std::nullopt;
}

std::string_view method_name(DesurveyMethod method) {
  switch (method) {
    case DesurveyMethod::MinimumCurvature: return "minimum_curvature";
    case DesurveyMethod::Tangential: return "tangential";
    case DesurveyMethod::BalancedTangential: return "balanced_tangential";
  }
  return "minimum_curvature";
}

// ---------------------------------------------------------------- desurvey

namespace {

// A station's direction in radians, with the sines and cosines that every
// segment it ends or starts needs.
struct Direction {
  double a, i;    // azimuth, inclination
  double sa, ca;  // sin and cos of a
  double si, ci;  // sin and cos of i
};

Direction direction(double azimuth, double inclination) {
  constexpr double rad = std::numbers::pi / 180.0;
  Direction d;
  d.a = azimuth * rad;
  d.i = inclination * rad;
  d.sa = std::sin(d.a);
  d.ca = std::cos(d.a);
  d.si = std::sin(d.i);
  d.ci = std::cos(d.i);
  return d;
}

// The point `md` (> 0) deeper than `previous`, at `depth`, between a station
// of direction u and the next one of direction l.
WellborePoint step(const WellborePoint& previous, double depth, double md, const Direction& u,
                   const Direction& l, DesurveyMethod method) {
  // Lengths travelled along the upper direction (w1) and the lower one (w2); the methods differ
  // only in how they split md between the two.
  double w1 = 0.0, w2 = 0.0;
  switch (method) {
    case DesurveyMethod::MinimumCurvature: {
      // Cosine of the angle between the two directions. Rounding can push it just past 1 for
      // nearly parallel stations, where acos would give NaN, hence the clamp.
      double cos_beta = std::cos(l.i - u.i) - u.si * l.si * (1.0 - std::cos(l.a - u.a));
      cos_beta = std::clamp(cos_beta, -1.0, 1.0);
      const double beta = std::acos(cos_beta);
      // Ratio that fits a circular arc instead of two straight halves. For a tiny beta the
      // quotient tends to 1 and would be 0/0 at zero, so 1 is used. Turning from vertical to
      // horizontal over md = 10 gives beta = pi/2, rf = 1.273 and weights of 6.366, which is the
      // radius of that quarter circle.
      const double rf = beta < 1e-9 ? 1.0 : (2.0 / beta) * std::tan(beta / 2.0);
      w1 = w2 = md / 2.0 * rf;
      break;
    }
    case DesurveyMethod::Tangential:
      w1 = md;
      w2 = 0.0;
      break;
    case DesurveyMethod::BalancedTangential:
      w1 = w2 = md / 2.0;
      break;
  }
  WellborePoint p;
  p.depth = depth;
  // Azimuth runs from +y towards +x, so x takes the sine and y the cosine. Inclination 0 points
  // straight down and z decreases with depth, hence the subtraction.
  p.x = previous.x + w1 * u.si * u.sa + w2 * l.si * l.sa;
  p.y = previous.y + w1 * u.si * u.ca + w2 * l.si * l.ca;
  p.z = previous.z - (w1 * u.ci + w2 * l.ci);
  return p;
}

// A station of a known hole: depth, azimuth and inclination in degrees.
struct Station {
  double depth, azimuth, inclination;
};

bool deeper(const Station& a, const Station& b) { return total_less(a.depth, b.depth); }

// The path of stations in depth order: straight down the first station's
// direction to it, then one segment to each station below the previous one.
Path desurvey_sorted(const Collar& collar, std::span<const Station> stations,
                     DesurveyMethod method) {
  Path path;
  path.reserve(stations.size() + 1);
  path.push_back({0.0, collar.x, collar.y, collar.z});
  // Needs at least one station: desurvey_wellbore rejects an empty list and desurvey_own fills one
  // in.
  Direction upper = direction(stations.front().azimuth, stations.front().inclination);
  // A first station at depth 0 adds no point, since the collar already stands there. Passing the
  // same direction twice makes all three methods give the same straight line.
  if (const double md = stations.front().depth - 0.0; md > 0.0)
    path.push_back(step(path.back(), stations.front().depth, md, upper, upper, method));
  for (std::size_t k = 1; k < stations.size(); ++k) {
    const Direction lower = direction(stations[k].azimuth, stations[k].inclination);
    // A station repeating the previous depth yields no point, because a zero-length segment would
    // later divide by zero in interpolation.
    if (const double md = stations[k].depth - stations[k - 1].depth; md > 0.0)
      path.push_back(step(path.back(), stations[k].depth, md, upper, lower, method));
    // Updated even when no point was added, so among stations sharing a depth the last one in
    // input order steers the next segment.
    upper = lower;
  }
  return path;
}

// Checks that the stations' depths are finite (unordered depths cannot be
// placed on a path).
DrillholeResult<void> check_depths(const Collar& collar, std::span<const Station> stations) {
  for (const auto& s : stations) {
    if (!std::isfinite(s.depth)) {
      return std::unexpected(DrillholeError::invalid_survey(
          "station depth " + num(s.depth) + " of hole " + collar.hole + " is not a finite number"));
    }
  }
  return {};
}

// Checks that there is a station and that every one is of the collar's hole.
DrillholeResult<void> check_holes(const Collar& collar, std::span<const SurveyStation> stations) {
  if (stations.empty()) {
    return std::unexpected(DrillholeError::invalid_survey("At least one survey station required"));
  }
  for (const auto& s : stations) {
    if (s.hole != collar.hole) {
      return std::unexpected(DrillholeError::invalid_survey(
          "Station " + num(s.depth) + " belongs to hole " + s.hole + ", expected " + collar.hole));
    }
  }
  return {};
}

std::vector<Station> own_stations(std::span<const SurveyStation> stations) {
  std::vector<Station> out;
  // The spare slot takes the station that desurvey_own may append, without a reallocation.
  out.reserve(stations.size() + 1);
  for (const auto& s : stations) out.push_back({s.depth, s.azimuth, s.inclination});
  return out;
}

// desurvey_hole over stations known to be the collar's, in any order; `own`
// is reordered and may grow by one.
DrillholeResult<Path> desurvey_own(const Collar& collar, std::vector<Station>& own,
                                   std::optional<double> end_depth, DesurveyMethod method) {
  if (own.empty()) {
    own.push_back({0.0, 0.0, 0.0});  // a hole without survey is vertical
  } else {
    GRALVEN_TRY(check_depths(collar, own));
    // The stable sort keeps stations of equal depth in input order, which decides whose direction
    // wins in desurvey_sorted; input already in order skips it.
    if (!std::is_sorted(own.begin(), own.end(), deeper))
      std::stable_sort(own.begin(), own.end(), deeper);
  }
  // An infinite end would make the last segment infinitely long. A NaN or negative infinite end
  // passes here but fails the comparison below, so it extends nothing.
  if (end_depth && std::isinf(*end_depth) && *end_depth > 0) {
    return std::unexpected(DrillholeError::desurvey_failed(
        "hole " + collar.hole + " has an interval ending at depth inf; depths must be finite"));
  }
  // Below the deepest station the hole keeps that station's direction: with stations down to 100
  // and an end depth of 120, a straight segment from 100 to 120 is added. An end above the deepest
  // station does not shorten the path.
  if (end_depth && *end_depth > own.back().depth) {
    Station last = own.back();
    last.depth = *end_depth;
    own.push_back(last);
  }
  return desurvey_sorted(collar, own, method);
}

}  // namespace

std::optional<WellborePoint> desurvey_segment(const WellborePoint& previous,
                                              const SurveyStation& upper,
                                              const SurveyStation& lower, DesurveyMethod method) {
  const double md = lower.depth - upper.depth;
  // The negated test also turns away a NaN depth, which md <= 0.0 would let through.
  if (!(md > 0.0)) return std::nullopt;
  return step(previous, lower.depth, md, direction(upper.azimuth, upper.inclination),
              direction(lower.azimuth, lower.inclination), method);
}

// Stricter than desurvey_hole: an empty station list is an error, and the path stops at the
// deepest station.
DrillholeResult<Path> desurvey_wellbore(const Collar& collar,
                                        std::span<const SurveyStation> stations,
                                        DesurveyMethod method) {
  GRALVEN_TRY(check_holes(collar, stations));
  std::vector<Station> own = own_stations(stations);
  GRALVEN_TRY(check_depths(collar, own));
  std::stable_sort(own.begin(), own.end(), deeper);
  return desurvey_sorted(collar, own, method);
}

DrillholeResult<Path> desurvey_hole(const Collar& collar, std::span<const SurveyStation> stations,
                                    std::optional<double> end_depth, DesurveyMethod method) {
  // An empty list skips the check, which would reject it, and becomes a vertical hole in
  // desurvey_own.
  if (!stations.empty()) GRALVEN_TRY(check_holes(collar, stations));
  std::vector<Station> own = own_stations(stations);
  return desurvey_own(collar, own, end_depth, method);
}

DrillholeResult<std::vector<Path>> desurvey_holes(std::span<const HoleSurvey> holes,
                                                  DesurveyMethod method) {
  return collect<Path>(holes.size(), [&](std::size_t i) {
    const HoleSurvey& h = holes[i];
    return desurvey_hole(*h.collar, h.stations, h.end_depth, method);
  }, 16);
}

DrillholeResult<std::vector<Path>> desurvey_table(const StationColumns& table,
                                                  std::span<const TableSurvey> holes,
                                                  DesurveyMethod method) {
  return collect<Path>(holes.size(), [&](std::size_t i) -> DrillholeResult<Path> {
    // Asked once per hole; an interrupt fails the whole call instead of returning a partial list
    // of paths.
    if (util::interrupt_requested())
      return std::unexpected(DrillholeError::desurvey_failed("interrupted"));
    const TableSurvey& h = holes[i];
    // Reused by each worker thread from hole to hole to save allocations, so it must be cleared
    // first or the previous hole's stations would join this one.
    thread_local std::vector<Station> own;
    own.clear();
    // Runs are half-open row ranges and may come in any order, as desurvey_own sorts the stations.
    // Hole names are not compared here: the rows are taken to belong to the collar.
    for (const RowRange& run : h.runs) {
      for (std::size_t r = run.begin; r < run.end; ++r) {
        const double angle = table.angle[r];
        // Dip is measured down from the horizontal and inclination from the vertical, so a dip of
        // 60 becomes an inclination of 30.
        own.push_back({table.depth[r], table.azimuth[r], table.dip ? 90.0 - angle : angle});
      }
    }
    return desurvey_own(*h.collar, own, h.end_depth, method);
  }, 16);
}

namespace {

// The point at `depth` between path[count - 1] and path[count], count being
// the number of path points above or at that depth (clamped to the ends).
std::array<double, 3> interpolate(std::span<const WellborePoint> path, double depth,
                                  std::size_t count) {
  // Needs two or more points. Depths beyond either end extend the nearest segment: for points at
  // 0, 10 and 30, depth 40 has count 3, clamps to i = 2 and gives t = (40 - 10) / 20 = 1.5.
  const std::size_t i = std::clamp<std::size_t>(count, 1, path.size() - 1);
  const WellborePoint& a = path[i - 1];
  const WellborePoint& b = path[i];
  const double t = (depth - a.depth) / (b.depth - a.depth);
  return {a.x + t * (b.x - a.x), a.y + t * (b.y - a.y), a.z + t * (b.z - a.z)};
}

}  // namespace

std::array<double, 3> position_at(std::span<const WellborePoint> path, double depth) {
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  if (path.empty()) return {nan, nan, nan};
  // A lone point has no direction to extend, so it answers for every depth.
  if (path.size() == 1) return {path[0].x, path[0].y, path[0].z};
  const auto count = static_cast<std::size_t>(
      std::upper_bound(path.begin(), path.end(), depth,
                       [](double d, const WellborePoint& p) { return d < p.depth; }) -
      path.begin());
  return interpolate(path, depth, count);
}

PathCursor::PathCursor(std::span<const WellborePoint> path) : path_(path) {
  // Depths must rise strictly for the cursor's walk to match the bisection; an equal, falling or
  // NaN depth clears the flag and at() falls back to position_at.
  for (std::size_t k = 1; k < path.size() && increasing_; ++k)
    increasing_ = path[k - 1].depth < path[k].depth;
}

// Keeps count_ between calls, so a run of nearby depths moves it only a few points at a time, up
// or down. Since each call changes it, one cursor must not be used by two threads at once.
std::array<double, 3> PathCursor::at(double depth) {
  if (path_.size() < 2 || !increasing_) return position_at(path_, depth);
  // The number of points not below the depth, as the bisection counts them.
  while (count_ < path_.size() && !(depth < path_[count_].depth)) ++count_;
  while (count_ > 0 && depth < path_[count_ - 1].depth) --count_;
  return interpolate(path_, depth, count_);
}

std::pair<Path, double> snap_collar(std::span<const WellborePoint> path, double z) {
  if (path.empty()) return {Path{}, 0.0};
  // Only z moves, by the same amount for every point: a path starting at z 100 snapped to 103
  // rises by 3 throughout and keeps its shape.
  const double shift = z - path.front().z;
  Path out(path.begin(), path.end());
  for (auto& p : out) p.z += shift;
  return {std::move(out), shift};
}

double grid_start(std::span<const double> coordinates, double offset) {
  // Stays infinite when there are no coordinates or all are NaN, and the result is then infinite
  // too.
  double low = std::numeric_limits<double>::infinity();
  for (double c : coordinates) {
    if (!std::isnan(c)) low = std::min(low, c);
  }
  return low + offset;
}

// ---------------------------------------------------------------- merging

namespace {

// Positions of one table sorted by start, checked for overlaps.
DrillholeResult<std::vector<std::uint64_t>> ordered(std::span<const Extent> table, char tag) {
  // Holds positions into the table, not extents, so errors and pieces can refer to the caller's
  // own rows.
  std::vector<std::uint64_t> order(table.size());
  std::iota(order.begin(), order.end(), std::uint64_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::uint64_t a, std::uint64_t b) {
    return total_less(table[a].from, table[b].from);
  });
  // Touching intervals pass; no tolerance applies.
  internal::OverlapWalk walk(0.0);
  for (const std::uint64_t q : order) {
    if (const auto p = walk.step(q, table[q].from, table[q].to)) {
      return std::unexpected(DrillholeError::overlap(*p, q, tag));
    }
  }
  // Intervals without a comparable start cover nothing; leaving them out
  // keeps the starts searchable by bisection.
  std::erase_if(order, [&](std::uint64_t p) { return std::isnan(table[p].from); });
  return order;
}

std::optional<std::uint64_t> covering(std::span<const Extent> table,
                                      const std::vector<std::uint64_t>& order, double m) {
  const auto it = std::upper_bound(order.begin(), order.end(), m, [&](double v, std::uint64_t p) {
    return v < table[p].from;
  });
  // Every interval starts after m. Otherwise the last one starting at or before m is the only
  // candidate, as ordered() has rejected overlaps.
  if (it == order.begin()) return std::nullopt;
  const std::uint64_t p = *(it - 1);
  // The end is exclusive and a NaN end covers nothing. With intervals 0-5 and 8-10, m = 6 selects
  // 0-5 and then fails here, so the gap stays uncovered.
  if (m < table[p].to) return p;
  return std::nullopt;
}

}  // namespace

DrillholeResult<std::vector<Piece>> merge_intervals(std::span<const Extent> left,
                                                    std::span<const Extent> right) {
  GRALVEN_ASSIGN_OR_RETURN(auto left_order, ordered(left, 'a'));
  GRALVEN_ASSIGN_OR_RETURN(auto right_order, ordered(right, 'b'));
  // Every start and end of both tables becomes a cut. Left 0-10 and right 4-12 give cuts at 0, 4,
  // 10 and 12, hence the pieces 0-4 (left), 4-10 (both) and 10-12 (right).
  std::vector<double> bounds;
  bounds.reserve(2 * (left.size() + right.size()));
  for (auto table : {left, right}) {
    for (const auto& e : table) {
      bounds.push_back(e.from);
      bounds.push_back(e.to);
    }
  }
  std::sort(bounds.begin(), bounds.end(), total_less);
  bounds.erase(std::unique(bounds.begin(), bounds.end(),
                           [](double a, double b) { return a == b; }),
               bounds.end());
  std::vector<Piece> pieces;
  for (std::size_t k = 1; k < bounds.size(); ++k) {
    const double a = bounds[k - 1], b = bounds[k];
    // No interval starts or ends strictly between neighbouring cuts, so the midpoint answers for
    // the whole piece. NaN cuts survive the removal of duplicates, as they never equal each other,
    // and are skipped here.
    const double m = (a + b) / 2.0;
    if (std::isnan(m)) continue;
    auto l = covering(left, left_order, m);
    auto r = covering(right, right_order, m);
    if (!l && !r) continue;
    pieces.push_back({a, b, l, r});
  }
  return pieces;
}

// ---------------------------------------------------------------- mesh crossings

std::vector<MeshRun> mesh_intervals(std::span<const WellborePoint> path, InsideTest inside,
                                    double step, double tolerance) {
  std::vector<MeshRun> runs;
  if (path.empty()) return runs;
  const double end = path.back().depth;
  // A zero, negative or NaN step falls back to the path's full length, which leaves only the test
  // at the end depth.
  const double s = step > 0.0 ? step : (end > 1.0 ? end : 1.0);
  auto at = [&](double depth) { return inside(position_at(path, depth)); };

  bool state = at(0.0);
  double start = 0.0;
  double a = 0.0;
  auto visit = [&](double b) {
    const bool found = at(b);
    // Only a change between two samples is seen: a solid entered and left within one step leaves
    // no run, so the step bounds the thickness that is reliably found.
    if (found != state) {
      double lo = a, hi = b;
      // Halves the bracket while lo keeps the old state and hi the new one. A bracket of 10 with
      // tolerance 1 takes four halvings, down to 0.625.
      while (hi - lo > tolerance) {
        const double m = (lo + hi) / 2.0;
        if (!(m > lo && m < hi)) break;  // adjacent floats: the bracket cannot shrink
        if (at(m) != state) hi = m;
        else lo = m;
      }
      // The run ends at hi, the first depth known to have the new state, and the next starts
      // there, so runs abut without gaps.
      runs.push_back({start, hi, state});
      start = hi;
      state = found;
    }
    a = b;
  };
  // A fine step down a long hole is millions of tests: a stopped call's
  // runs are discarded.
  util::InterruptPoll poll;
  for (double d = s; d < end;) {
    if (poll()) break;
    visit(d);
    const double next = d + s;
    if (next == d) break;  // the step no longer advances at this depth
    d = next;
  }
  // The end is tested separately because the loop stops short of it and the step rarely lands on
  // it exactly.
  if (end > 0.0) visit(end);
  // Closes the run still open; its length is zero if the last crossing was placed at the end depth
  // itself.
  runs.push_back({start, end, state});
  return runs;
}

}  // namespace gralven::drillholes
