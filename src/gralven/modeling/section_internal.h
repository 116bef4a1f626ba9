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
#include "gralven/modeling/rbf_internal.h"

namespace gralven::modeling::detail {

// Survey noise is absolute, so a spread relative to the extent cannot tell
// a short hole's noise (3.6 mm over 96 m spreads 4e-5) from a bent hole's
// curve (2e-4 and more); nor can it tell a section whose holes stray off
// it from a drill pattern. Holes drilled down one section leave its plane
// by their curves, up to 5e-2 of its extent (60 m on holes of 300 m),
// where drill patterns that cover a volume leave their mean plane by 0.14
// (Copper Creek) and 0.26 (Tom Zone). Across an axis the value rows leave
// by at most kDriftSection of their extent (the longest side of their
// box), and do not cross (below), a linear drift is set by their strays:
// where a curve follows the depth along the holes it stands in for the
// depth at which the code changes, and the drift puts one code on each
// side of the section. Such a drift is judged by what the fitted field does
// one extent across the axis from the value rows. Fitted to noise on
// near-lines and near-planes 1 to 100 m long, it reaches 16 to 3e5
// half-ranges of the values beyond their middle. On random sections of 3
// to 8 holes, 100 to 400 m long, curving up to 60 m, fits that kept fewer
// than 0.9 of the codes 50 m either side reached 1.9 to 1e4 (median 22,
// 96% beyond 3), those that kept more 0.8 to 9 (median 1.9, 71% within 3);
// three real fences within 5 m of their plane, and a real hole, 20 to 9e5.
// A field within kDriftReach there has moved by at most about half the
// values' half-range a quarter of an extent across. Scale-free: extent and
// distance share one frame, whatever its unit.
inline constexpr double kDriftSection = 5e-2;
inline constexpr double kDriftReach = 3.0;

// Rows that cross the plane fix the drift across it, whatever their
// offsets: holes drilled down a wide slab (3 km wide, 100 to 200 m deep)
// sample its thin axis as a volume's holes do. An axis counts as crossed
// when a share kDriftCrossed of the value rows has one of its
// kDriftNeighbours nearest rows farther across than along it: in slabs of
// holes dipping 55 to 85 degrees nearly all rows do, in sections of curving
// holes and real fences none (their nearest rows lie down their own hole,
// within 22 degrees of the section), in random points 20 to 50 m thick over
// a kilometre 0.1 to 0.5 of them.
inline constexpr std::size_t kDriftNeighbours = 8;
inline constexpr double kDriftCrossed = 0.1;

// The axes of value points that lie near one plane or line: their
// principal axes, their extent (the longest side of their box), and the
// principal axes (by column, least spread first) that they leave by at most
// kDriftSection of that extent, that the directions hardly follow and that
// they do not cross: one for a plane, two for a line.
struct ThinAxes {
  DriftSpan::Principal principal;
  double extent = 0.0;
  std::vector<int> thin;
};
// None when the points spread across every axis, or along none.
std::optional<ThinAxes> thin_axes(const DriftSpan& span, std::span<const Vec3> points);

struct ThinDrift {
  int rank = 0;        // the axes the rows leave by more than kDriftSection: 1 a line, 2 a plane
  double off = 0.0;    // the points' largest distance off it, over their extent
  double reach = 0.0;  // |field - middle| one extent across it, in half-ranges of the values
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


// The note of a fit refused for the `thin` judgement: what the drift lacks,
// and `constant_drift`, the options that fit a constant drift instead, when
// there are such.
std::string thin_note(const ThinDrift& thin, bool orientations, std::string_view constant_drift);

}  // namespace gralven::modeling::detail
