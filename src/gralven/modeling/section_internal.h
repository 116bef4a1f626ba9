// The judgement of rows that lie near one plane or line: drill sections,
// fences and single holes, whose offsets across that plane or line are the
// holes' own strays, so that a linear drift across it follows them. Shared
// by every engine with a linear drift.
#pragma once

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
// one plane (or along one line) and leave it only by their curves. Geology
// continues along strike across such a plane, so a linear drift across it
// is set by those curves: where a curve follows the depth along the holes
// it stands in for the depth at which the code changes, and the drift puts
// one code on each side of the section. A flat-lying unit is different:
// holes cross it at their dip, or give it one sample each, and the drift
// across it (up and down) is what the data say; so are groups of holes
// drilled over volumes, however far apart. The rows are judged by what
// they are, whatever their proportions:
// - most of them lie on chains of rows, the samples of holes: their nearest
//   rows along one line through them lie well inside the nearest row off it
//   (kChainNeighbours nearest rows, a line within kChainCone degrees, the
//   nearest off it at least kChainGap times as far as the nearest);
// - most chain rows point within kSectionAngle degrees of the plane (or
//   line): the holes run within it. Drill sections' holes curve off their
//   plane by up to 12 degrees, down the fences of vertical holes bent by a
//   tenth of their length; holes drilled at 25 degrees and more through a
//   unit dipping 3 degrees cross its plane at 22 degrees and more;
// - the rows leave the plane by less than kSectionRows times the holes'
//   spacing in it, the median distance, along the plane, from a few rows of
//   each chain (kChainReps) to the nearest row of another: one or two rows
//   of holes and their curves. Sections and fences leave their plane by
//   0.01 to 0.8 of their spacing; drill patterns over a volume by 35 to 56
//   times it; three rows of holes side by side, as in groups drilled over
//   volumes, by twice it. Of 60 real rows of 3 to 5 neighbouring holes near
//   a plane (Copper Creek), the 12 that left it by 1 to 1.5 spacings all
//   kept more codes 0 to 50 m across under the constant drift the refusal
//   names than under the linear one (0.55 to 0.94 of them on the worse
//   side, against 0.39 to 0.77);
// - lone rows are judged alike, at one spacing of theirs;
// - and the offsets across the plane do not explain the values (below).
inline constexpr std::size_t kChainNeighbours = 8;
inline constexpr double kChainCone = 30.0;
inline constexpr double kChainGap = 2.0;
// Rows of one chain lie within this many times a row's nearest distance of
// it along the line: gaps in the sampling wider than that break the chain,
// whose pieces continue along it.
inline constexpr double kChainLink = 4.0;
inline constexpr double kChainShare = 0.5;
inline constexpr double kSectionAngle = 15.0;
inline constexpr double kSectionRows = 1.5;
inline constexpr std::size_t kChainReps = 16;
// The most rows of other chains the search for a neighbouring hole passes.
inline constexpr std::size_t kChainSearch = 4096;
// Whatever the rows are, the drift across a plane is what the data say
// where the offsets across it explain the values: a share kOffsetsExplain
// of what a linear fit on the plane's own coordinates leaves of them,
// beyond what chance gives (an F statistic of kOffsetsChance, which noise
// passes about once in a thousand). The midpoints of a flat unit explain
// 0.94 to 1 of it, drilled in rows of holes or on a grid; sections, real
// and made, 0 to 0.26; samples within survey noise of a plane, valued at
// random, 1/n.
inline constexpr double kOffsetsExplain = 0.5;
inline constexpr double kOffsetsChance = 10.0;
// Orientations whose directions follow an axis (their summed squares along
// it, at unit length in the normalised frame) resolve the drift across it.
inline constexpr double kDriftDirections = 2.5e-3;

// A drift across a section is judged by what the fitted field does one
// extent (the longest side of the rows' box) across the plane from the value
// rows. Fitted to noise on near-lines and near-planes 1 to 100 m long, it
// reaches 16 to 3e5 half-ranges of the values beyond their middle. On random
// sections of 3 to 8 holes, 100 to 400 m long, curving up to 60 m, fits that
// kept fewer than 0.9 of the codes 50 m either side reached 1.9 to 1e4
// (median 22, 96% beyond 3), those that kept more 0.8 to 9 (median 1.9, 71%
// within 3); three real fences within 5 m of their plane, and a real hole,
// 20 to 9e5. A field within kDriftReach there has moved by at most about
// half the values' half-range a quarter of an extent across. Scale-free:
// extent and distance share one frame, whatever its unit.
inline constexpr double kDriftReach = 3.0;

// The axes of value points that are a section or a hole: their principal
// axes and those of them (by column, least spread first) across which they
// are a section, one for a plane, two for a line.
struct ThinAxes {
  DriftSpan::Principal principal;
  std::vector<int> thin;
  bool lone = false;  // rows mostly on no chain: lone samples near a plane
};
// None when the points, valued `values`, are not a section or a hole.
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

// The refusal of a fit for the `thin` judgement, an InsufficientData error
// saying what set the drift, with a note on what was measured and what to
// add; `orientations` says whether orientation rows were fitted too, and
// `way`, when not empty, the options of a way on the caller has tried.
ModelError section_refusal(const ThinDrift& thin, bool orientations, std::string_view way);

}  // namespace gralven::modeling::detail
