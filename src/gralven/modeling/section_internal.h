// The judgement of rows that lie near one plane or line: drill sections,
// fences and single holes, whose offsets across that plane or line are the
// holes' own strays, so that a linear drift across it follows them. Shared
// by every engine with a linear drift.
#pragma once

#include <Eigen/Core>
#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "gralven/modeling/constraint.h"
#include "gralven/modeling/error.h"
#include "gralven/modeling/rbf_internal.h"

namespace gralven::modeling::detail {

// A section, a fence or a single hole is a set of holes that run within
// one plane (or along one line) and leave it only by their strays: their
// curves, or their few metres across a narrow window of steep holes drilled
// through it. Geology continues along strike across such a plane, so a
// linear drift across it is set by those strays: where they follow the
// depth along the holes they stand in for the depth at which the code
// changes, and the drift puts one code on each side of the section. A
// flat-lying unit is different: holes cross it at their dip, or give it one
// sample each, and the drift across it (up and down) is what the data say;
// so are groups of holes drilled over volumes, however far apart, and three
// holes at the corners of a triangle, the third of which sets the drift
// across the line of the other two as any linear drift does. The rows are
// judged by what they are, whatever their proportions:
// - most of them lie on chains of rows, the samples of holes: their nearest
//   rows along one line through them lie well inside the nearest row off it
//   (kChainNeighbours nearest rows, a line within kChainCone degrees, the
//   nearest off it at least kChainGap times as far as the nearest), and a
//   chain runs one way (kHoleTurn): near the collar of a fan of holes, one
//   hole's rows lie along another's line;
// - chains join into holes: the stretches of a hole assayed only in parts
//   continue one another's line (within kHoleTube of it), found before
//   kHoleGap times the distance to the next hole; a row on no chain joins
//   the hole it touches (lies nearer than kChainGap times its own spacing:
//   a contact between samples); and holes whose ends touch are one pad;
// - the plane is the one the holes hold: fitted to each hole's line (its
//   centre, and its length along its direction), each hole counting once,
//   so that neither curves nor sampling tilt it;
// - the holes run within the plane: most rows on chains lie in holes that
//   leave it over their length by at most kHoleLeaves times the holes'
//   spacing in it, crossing it at kHoleSteep or less. The spacing is the
//   median distance, along the plane, from a few rows of each hole
//   (kChainReps) to the nearest row of another pad: the holes of one pad
//   lie a metre apart at their collars, and as far from the next holes as
//   the pads do. Their angle alone does not tell: steep holes cross a 12.5
//   or 25 m window about a line of real holes at 15 to 30 degrees, short
//   ones at up to 55; holes through a flat unit cross it at their dip;
// - the rows leave the plane by less than kSectionRows times that spacing:
//   one or two rows of holes and their strays. Sections and fences leave
//   their plane by 0.01 to 0.8 of their spacing; drill patterns over a
//   volume by 35 to 56 times it; three rows of holes side by side, as in
//   groups drilled over volumes, by twice it. Of 60 real rows of 3 to 5
//   neighbouring holes near a plane (Copper Creek), the 12 that left it by
//   1 to 1.5 spacings all kept more codes 0 to 50 m across under the
//   constant drift the refusal names than under the linear one (0.55 to
//   0.94 of them on the worse side, against 0.39 to 0.77);
// - they are not three holes (or pads), drilled alike, at the corners of a
//   triangle: the third off the line of the other two by more than
//   kTriangle times its distance along it from the nearer. Three holes 200
//   m to 10 km apart, the third at 120 degrees to the others, lie at 0.58;
//   three holes in a window half as wide as their spacing at 0.5 at most;
// - lone rows (one midpoint a hole, or composites a few to a hole, too few
//   to chain) are judged alike, at one spacing of their holes: from each
//   row to the nearest outside the hole its chained rows make, if any;
// - and the offsets across the plane do not explain the values (below).
inline constexpr std::size_t kChainNeighbours = 8;
inline constexpr double kChainCone = 30.0;
inline constexpr double kChainGap = 2.0;
// Rows of one chain lie within this many times a row's nearest distance of
// it along the line: gaps in the sampling wider than that break the chain,
// whose pieces continue along it.
inline constexpr double kChainLink = 4.0;
inline constexpr double kChainShare = 0.5;
// A piece of a hole continues another when it lies within this slope of the
// other's line (beyond half its samples' spacing) and runs within 20
// degrees of it: real holes curve by a few metres over the tens of metres
// a gap in the assaying leaves.
inline constexpr double kHoleTube = 0.1;
inline constexpr double kHoleTurn = 0.94;  // the cosine of 20 degrees
inline constexpr double kHoleGap = 3.0;
inline constexpr double kHoleLeaves = 1.0;
inline constexpr double kHoleSteep = 60.0;
inline constexpr double kSectionRows = 1.5;
inline constexpr double kTriangle = 0.5;
inline constexpr std::size_t kChainReps = 16;
// Whatever the rows are, the drift across a plane is what the data say
// where the offsets across it explain the values: a share kOffsetsExplain
// of what a linear fit on the plane's own coordinates leaves of them,
// beyond what chance gives (an F statistic noise passes once in a thousand
// fits: kOffsetsChance among many rows, far more among few). The midpoints
// of a flat unit explain 0.94 to 1 of it, drilled in rows of holes or on a
// grid; sections, real and made, 0 to 0.26; samples within survey noise of
// a plane, valued at random, 1/n. A ribbon of a few lone samples along a
// line of holes, coded by depth, leaves a plane tilted a few degrees
// towards the depth, and its offsets across then explain what the plane's
// coordinates leave of the codes; an F of 10 over the two rows to spare of
// six samples, which chance passes once in twelve fits, took that for
// what the data say.
inline constexpr double kOffsetsExplain = 0.5;
inline constexpr double kOffsetsChance = 10.0;
// Orientations whose directions follow an axis (their summed squares along
// it, at unit length in the normalised frame) resolve the drift across it.
inline constexpr double kDriftDirections = 2.5e-3;

// A drift across a section is judged by what the fitted field does one
// extent (the longest side of the rows' box) across the plane from the value
// rows. Fitted to noise on near-lines and near-planes 1 to 100 m long, it
// reaches 16 to 2.4e5 half-ranges of the values beyond their middle. On random
// sections of 3 to 8 holes, 100 to 400 m long, curving up to 60 m, fits that
// kept fewer than 0.9 of the codes 50 m either side reached 1.9 to 1e4
// (median 22, 96% beyond 3), those that kept more 0.8 to 9 (median 1.9, 71%
// within 3); three real fences within 5 m of their plane, and a real hole,
// 20 to 9e5. A field within kDriftReach there has moved by at most about
// half the values' half-range a quarter of an extent across. Scale-free:
// extent and distance share one frame, whatever its unit.
inline constexpr double kDriftReach = 3.0;

// A judgement that picks between two fits (gp's linear trend or a constant
// one) fades from one to the other across each threshold above rather than
// switching at it, so that rounding never switches the fit: ratios across
// a factor of kFadeRatio either side of their threshold (kFadeReach for the
// reach), shares across kFadeShare either side of theirs.
inline constexpr double kFadeRatio = 1.25;
inline constexpr double kFadeReach = 1.5;
inline constexpr double kFadeShare = 0.1;
// A ratio at most `threshold`: 1 below it by a factor of kFadeRatio, 0 above
// it by as much, 1/2 at it, changing smoothly between; NaN counts as far
// above.
double fade_at_most(double x, double threshold);

// The axes of value points that are a section or a hole: the axes of the
// plane their holes hold (least spread first, then along the plane), about
// the points' mean, those of them (by column) across which they are a
// section, one for a plane, two for a line, and how far each of the first
// two is judged one, from 0 (not at all) to 1 (past every threshold).
struct ThinAxes {
  Vec3 mean{};
  Eigen::Matrix3d axes = Eigen::Matrix3d::Identity();  // unit columns
  std::vector<int> thin;
  std::array<double, 2> degree{0.0, 0.0};
  bool lone = false;  // rows mostly on no chain: lone samples near a plane
};
// The judgement of the points, valued `values`: none when they are not a
// section or a hole by any degree.
std::optional<ThinAxes> thin_axes(const DriftSpan& span, std::span<const Vec3> points,
                                  std::span<const double> values);

struct ThinDrift {
  int rank = 0;        // the axes along which the rows spread: 1 a line, 2 a plane
  double off = 0.0;    // the points' largest distance off it, over their extent
  double reach = 0.0;  // |field - middle| one extent across it, in half-ranges of the values
  bool lone = false;   // lone samples near a plane rather than holes
};

// The judgement of a fitted field `value` across the axes the rows of `span`
// leave thin, the value rows lying at `points` with `values`, the points
// and the argument of `value` in the frame of the span: what was judged when
// the drift is undetermined, else none.
std::optional<ThinDrift> thin_drift(const DriftSpan& span, std::span<const Vec3> points,
                                    std::span<const double> values,
                                    const std::function<double(const Vec3&)>& value);
// The same over the normalised `frame` of `constraints`, for a field `value`
// of world points.
std::optional<ThinDrift> thin_drift(const Frame& frame, const ConstraintSet& constraints,
                                    const std::function<double(const Vec3&)>& value);

// How far a linear drift `value` (a + g·p) over the points is judged set
// across a section or a hole by the holes' strays, from 0 (it is what the
// data say) to 1 (past every threshold of the judgement above), changing
// continuously with the points and values; `axes` gives the judgement of
// the points (thin_axes), asked for only where the drift reaches far
// enough for it to matter.
double thin_degree(std::span<const Vec3> points, std::span<const double> values,
                   const std::function<double(const Vec3&)>& value,
                   const std::function<const std::optional<ThinAxes>&()>& axes);

// The refusal of a fit for the `thin` judgement, an InsufficientData error
// saying what set the drift, with a note on what was measured and what to
// add; `orientations` says whether orientation rows were fitted too, and
// `way`, when not empty, the options of a way on the caller has tried.
ModelError section_refusal(const ThinDrift& thin, bool orientations, std::string_view way);

}  // namespace gralven::modeling::detail
