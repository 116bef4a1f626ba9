// The drillhole engine: records, desurvey of hole paths, positions along a
// path, compositing, interval merging and mesh crossings. Pure computation
// over plain records; every routine is safe to call from any thread.
//
// Coordinates are x east, y north, z elevation (up); depths run along the
// hole from the collar; angles are in degrees.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gralven/drillholes/error.h"
#include "gralven/util/function_ref.h"

namespace gralven::drillholes {

// ---------------------------------------------------------------- records

struct Collar {
  std::string hole;
  double x = 0.0;
  double y = 0.0;
  double z = 0.0;  // elevation
};

struct SurveyStation {
  std::string hole;
  double depth = 0.0;
  double azimuth = 0.0;      // clockwise from north
  double inclination = 0.0;  // from the vertical, 0 straight down (90 - dip)
};

struct WellborePoint {
  double depth = 0.0;
  double x = 0.0;
  double y = 0.0;
  double z = 0.0;
  friend bool operator==(const WellborePoint&, const WellborePoint&) = default;
};

// A desurveyed path: the collar at depth 0 first, then points of strictly
// increasing depth (for stations at depths >= 0).
using Path = std::vector<WellborePoint>;

enum class DesurveyMethod : std::uint8_t {
  MinimumCurvature = 0,    // "minimum_curvature": circular arc between stations
  Tangential = 1,          // "tangential": the upper station's direction holds
  BalancedTangential = 2,  // "balanced_tangential": half along each end's direction
};

// The method named by its exact text, or none.
std::optional<DesurveyMethod> method_from_name(std::string_view name);
std::string_view method_name(DesurveyMethod method);

// A depth range down a hole: a target interval, or one interval of a table.
struct Extent {
  double from = 0.0;
  double to = 0.0;
};

// ---------------------------------------------------------------- desurvey

// The path of one hole from its collar and stations (any order). Fails with
// InvalidSurvey for no stations, a station of another hole, or a station
// whose depth, azimuth or inclination is not finite.
[[nodiscard]] DrillholeResult<Path> desurvey_wellbore(const Collar& collar,
                                                      std::span<const SurveyStation> stations,
                                                      DesurveyMethod method);

// One step of a path: the point at lower.depth reached from `previous`, or
// none when lower lies no deeper than upper.
std::optional<WellborePoint> desurvey_segment(const WellborePoint& previous,
                                              const SurveyStation& upper,
                                              const SurveyStation& lower, DesurveyMethod method);

// The per-hole step of the database: the stations of the collar's hole
// (none makes the hole vertical), extended along the last station's
// direction to `end_depth` (the deepest interval end) when that lies deeper.
// A NaN end depth extends nothing; an infinite one fails (DesurveyFailed).
[[nodiscard]] DrillholeResult<Path> desurvey_hole(const Collar& collar,
                                                  std::span<const SurveyStation> stations,
                                                  std::optional<double> end_depth,
                                                  DesurveyMethod method);

// One hole handed to desurvey_holes; views into the caller's records.
struct HoleSurvey {
  const Collar* collar = nullptr;
  std::span<const SurveyStation> stations;
  std::optional<double> end_depth;
};

// desurvey_hole for every hole on the worker pool, paths in hole order, or
// the error of the lowest failing hole.
[[nodiscard]] DrillholeResult<std::vector<Path>> desurvey_holes(std::span<const HoleSurvey> holes,
                                                                DesurveyMethod method);

// Consecutive rows [begin, end) of a table.
struct RowRange {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::size_t size() const { return end - begin; }
};

// Survey stations as columns, one entry per row of the survey table. The
// angle column holds inclinations, or dips (inclination 90 - dip) when `dip`
// is set.
struct StationColumns {
  std::span<const double> depth;
  std::span<const double> azimuth;
  std::span<const double> angle;
  bool dip = false;
};

// One hole handed to desurvey_table: its collar, the rows of its stations
// (runs in any order, rows in any order; none makes the hole vertical) and
// its end depth.
struct TableSurvey {
  const Collar* collar = nullptr;
  std::span<const RowRange> runs;
  std::optional<double> end_depth;
};

// desurvey_holes over a station table whose rows the caller has grouped by
// hole, paths in hole order, or the error of the lowest failing hole.
[[nodiscard]] DrillholeResult<std::vector<Path>> desurvey_table(const StationColumns& stations,
                                                                std::span<const TableSurvey> holes,
                                                                DesurveyMethod method);

// Position at a depth, linear between path points and extrapolated along
// the end segments; NaN for an empty path or a NaN depth.
std::array<double, 3> position_at(std::span<const WellborePoint> path, double depth);
// position_at for many depths along one path: each search starts where the
// last one ended, which is cheap for depths going down the path in turn.
class PathCursor {
 public:
  explicit PathCursor(std::span<const WellborePoint> path);
  std::array<double, 3> at(double depth);

 private:
  std::span<const WellborePoint> path_;
  bool increasing_ = true;  // else each search bisects, as position_at does
  std::size_t count_ = 0;
};

// The path moved vertically so that its collar lies at elevation z, and the
// shift applied (0 for an empty path).
std::pair<Path, double> snap_collar(std::span<const WellborePoint> path, double z);

// Start of a planned-hole grid on one plan axis: the smallest coordinate of
// the footprint, NaN ignored (+infinity when none), plus the offset.
double grid_start(std::span<const double> coordinates, double offset);

// ---------------------------------------------------------------- compositing

enum class Residual : std::uint8_t { Keep = 0, Drop = 1, Merge = 2 };  // "keep", "drop", "merge"

// One sample interval of a hole. grades[g] and categories[c] hold the value
// of params.grades[g] and the numeric code of params.categories[c]; a value
// that is not finite, or an entry past the end, is unsampled.
struct Interval {
  double from = 0.0;
  double to = 0.0;
  std::string domain;  // consecutive intervals of equal labels form one run
  std::vector<double> grades;
  std::vector<double> categories;
};

struct CompositeParams {
  std::vector<std::string> grades;      // averaged by length
  std::vector<std::string> categories;  // composited to the code covering the most length
  // Absent: fixed-length compositing. Present: one composite per target
  // interval (an empty list composites nothing).
  std::optional<std::vector<Extent>> targets;
  double length = std::numeric_limits<double>::infinity();  // +inf: one composite per run
  double min_fraction = 0.5;
  Residual residual = Residual::Keep;
};

struct Composite {
  std::string hole;
  std::string domain;
  double from = 0.0;
  double to = 0.0;
  double length = 0.0;  // ground absorbed, sampled or not; gaps excluded
  // Per grade of the parameters: the length-weighted mean and the sampled
  // length, both absent where nothing was sampled.
  std::vector<std::optional<double>> grades;
  std::vector<std::optional<double>> lengths;
  // Per category: the code covering the most length (the smallest code on
  // ties), absent where no code was covered.
  std::vector<std::optional<double>> categories;
};

// Composites of one hole in run order, then depth order. Fails with
// Compositing for a bad length, fraction, target list or interval.
[[nodiscard]] DrillholeResult<std::vector<Composite>> composite_intervals(
    std::string_view hole, std::span<const Interval> intervals, const CompositeParams& params);

// One hole handed to composite_holes. `targets` is read only when the
// parameters hold a target list (whose own entries are then ignored).
struct HoleIntervals {
  std::string_view hole;
  std::span<const Interval> intervals;
  std::span<const Extent> targets;
};

// composite_intervals for every hole on the worker pool, results in hole
// order, or the error of the lowest failing hole.
[[nodiscard]] DrillholeResult<std::vector<std::vector<Composite>>> composite_holes(
    std::span<const HoleIntervals> holes, const CompositeParams& params);

// An interval table as columns, one entry per row. The rows of a run share
// a domain code (every row when there are none); grades and category codes
// follow the parameters' lists, NaN where unsampled.
struct IntervalColumns {
  std::span<const double> from;
  std::span<const double> to;
  std::span<const std::int32_t> domain;
  std::vector<std::span<const double>> grades;
  std::vector<std::span<const double>> categories;
};

// One hole of an interval table: its rows, as runs in table order.
struct TableHole {
  std::string_view hole;
  std::span<const RowRange> runs;
  std::span<const Extent> targets;  // read only when the parameters hold a target list
};

// One composite of a column table: grades and lengths hold one entry per
// grade, categories one per category, NaN where absent; domain is the run's
// code, 0 without codes.
struct CompositeRow {
  double from = 0.0;
  double to = 0.0;
  double length = 0.0;
  std::int32_t domain = 0;
  std::span<const double> grades, lengths, categories;
};

// The composites of one hole of a column table, in the order of
// composite_intervals, each handed to `sink` (whose row lives for the call).
[[nodiscard]] DrillholeResult<void> composite_rows(const IntervalColumns& table,
                                                   const TableHole& hole,
                                                   const CompositeParams& params,
                                                   util::FunctionRef<void(const CompositeRow&)> sink);

// The composites of one hole as columns, in the order of composite_intervals:
// grades and lengths hold one entry per composite and grade, categories one
// per composite and category (row-major), NaN where absent.
struct CompositeColumns {
  std::vector<double> from, to, length;
  std::vector<std::int32_t> domain;  // the run's code, 0 without codes
  std::vector<double> grades, lengths, categories;
  std::size_t size() const { return from.size(); }
};

// composite_rows for every hole of a column table on the worker pool,
// results in hole order, or the error of the lowest failing hole.
[[nodiscard]] DrillholeResult<std::vector<CompositeColumns>> composite_table(
    const IntervalColumns& table, std::span<const TableHole> holes, const CompositeParams& params);

// ---------------------------------------------------------------- merging

// One piece of ground covered by either table, with the position of the
// covering interval in each table's list.
struct Piece {
  double from = 0.0;
  double to = 0.0;
  std::optional<std::uint64_t> left;
  std::optional<std::uint64_t> right;
  friend bool operator==(const Piece&, const Piece&) = default;
};

// The two tables of one hole split at the union of their boundaries, in
// increasing depth; Overlap (tag 'a' left, 'b' right) when intervals of one
// table overlap.
[[nodiscard]] DrillholeResult<std::vector<Piece>> merge_intervals(std::span<const Extent> left,
                                                                  std::span<const Extent> right);

// ---------------------------------------------------------------- mesh crossings

struct MeshRun {
  double from = 0.0;
  double to = 0.0;
  bool inside = false;
  friend bool operator==(const MeshRun&, const MeshRun&) = default;
};

// Whether a point lies inside the solid; called from several threads at once.
using InsideTest = util::FunctionRef<bool(const std::array<double, 3>&)>;

// Runs alternately inside and outside a solid covering depths 0 to the
// path's end: sampled every `step` (the path end, at least 1, when step is
// not > 0), each change refined by bisection to `tolerance`. Stops early,
// with runs to be discarded, once an interrupt is requested.
std::vector<MeshRun> mesh_intervals(std::span<const WellborePoint> path, InsideTest inside,
                                    double step, double tolerance);

}  // namespace gralven::drillholes
