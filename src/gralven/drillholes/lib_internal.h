// Helpers shared by the drillhole sources of this folder.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "gralven/drillholes/checks.h"
#include "gralven/util/text.h"

namespace gralven::drillholes::internal {

// Depth comparisons of compositing and ore and waste runs.
inline constexpr double kEpsilon = 1e-9;

// An unsigned key whose order is the IEEE total order of doubles
// (-NaN < -inf < ... < -0 < +0 < ... < +inf < +NaN).
inline std::uint64_t total_key(double x) {
  const auto bits = std::bit_cast<std::uint64_t>(x);
  return (bits >> 63) != 0 ? ~bits : bits | (std::uint64_t{1} << 63);
}

inline bool total_less(double a, double b) { return total_key(a) < total_key(b); }

// Intervals (from, to) by start, then end, in that total order: the order in
// which the overlap checks and ore runs walk a hole, so that an interval of
// no length at the top of a longer one comes first whatever the row order.
inline bool start_then_end_less(double a_from, double a_to, double b_from, double b_to) {
  const auto fa = total_key(a_from), fb = total_key(b_from);
  return fa != fb ? fa < fb : total_less(a_to, b_to);
}

inline std::string num(double x) { return util::message_number(x); }

// The depth by which compositing lets a hole's intervals overlap, the
// default tolerance of the table checks: what they pass, compositing takes,
// and what compositing refuses, they flag as "overlap".
inline constexpr double kOverlapTolerance = checks::kDepthTolerance;

// Whether an interval starting at `from` overlaps ground that reaches down
// to `end`: by more than `tolerance`, so that touching intervals (an end
// equal to the next start) never overlap. The overlap is measured as one
// difference, as compositing measures an interval's length against the same
// tolerance: shifting `end` by the tolerance first rounds at the depth's
// spacing and lets the two disagree by an ulp.
inline bool overlaps(double end, double from, double tolerance) { return end - from > tolerance; }

// The overlap rule of one hole's intervals, shared by the table checks,
// compositing, merging and ore runs: taken in order of start, an interval
// overlaps when the deepest end of the intervals before it lies more than
// `tolerance` past its start. Checking neighbours alone would miss an
// interval that lies beyond a short one inside a long one. An interval no
// longer than the tolerance never overlaps: inside others it counts nothing
// twice beyond the tolerance. Its end still counts (the checks find gaps
// from it) and never makes a later interval overlap: that one starts no
// shallower, so the short one reaches past its start by at most its own
// length.
class OverlapWalk {
 public:
  explicit OverlapWalk(double tolerance) : tolerance_(tolerance) {}

  // Takes the next interval in order of start, known by `at`; returns the
  // interval before it that reaches deepest when that one overlaps it.
  std::optional<std::size_t> step(std::size_t at, double from, double to) {
    if (overlaps(end_, from, tolerance_) && overlaps(to, from, tolerance_)) return deepest_;
    // A NaN end reaches nowhere: the next end replaces it.
    if (!(to <= end_)) {
      end_ = to;
      deepest_ = at;
    }
    return std::nullopt;
  }

  // The deepest end so far; minus infinity before the first interval.
  double end() const { return end_; }

 private:
  double tolerance_;
  double end_ = -std::numeric_limits<double>::infinity();  // nothing before the first
  std::size_t deepest_ = 0;
};

}  // namespace gralven::drillholes::internal
