/*
 * Turns one hole's samples into alternating ore and waste runs. Samples are checked, sorted on a
 * copy and folded into spans that carry depths and a kind but no grade. Three passes then reshape
 * the spans, each relying on ore and waste alternating, and grades are weighed again from the
 * sorted samples wherever a span's limits have to be judged or reported.
 */
#include "gralven/drillholes/runs.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gralven/drillholes/lib_internal.h"

namespace gralven::drillholes::runs {

using internal::kEpsilon;
using internal::num;
using internal::total_less;

namespace {

struct Overlap {
  double length = 0.0;
  double metal = 0.0;
};

// Sampled length and metal of [from, to] over the samples, sorted by from.
Overlap overlap(std::span<const Sample> sorted, double from, double to) {
  // A sample counts only for the part inside the range: one from 2 to 6 at grade 3, against 4 to
  // 10, adds length 2 and metal 6. Gaps add nothing to either sum.
  Overlap o;
  for (const Sample& s : sorted) {
    if (s.from >= to) break;  // later samples start further down
    const double d = std::max(0.0, std::min(to, s.to) - std::max(from, s.from));
    o.length += d;
    o.metal += d * s.grade;
  }
  return o;
}

DrillholeResult<void> check_rule(const char* name, double value) {
  if (!std::isfinite(value) || value < 0.0) {
    return std::unexpected(DrillholeError::compositing(std::string(name) +
                                                       " must be a non-negative number, got " +
                                                       num(value)));
  }
  return {};
}

// Works as a stack: a merged ore span stays on top, so the next waste and ore below can join it in
// turn. With a limit of 2, ore 0-5, waste 5-6, ore 6-10, waste 10-12 and ore 12-15 become 0-10,
// then 0-15.
std::vector<Span> internal_dilution(const std::vector<Span>& spans,
                                    std::span<const Sample> sorted, const RunRules& rules) {
  std::vector<Span> out;
  out.reserve(spans.size());
  for (const Span& s : spans) {
    out.push_back(s);
    const std::size_t n = out.size();
    if (n < 3 || !out[n - 3].ore || out[n - 2].ore || !out[n - 1].ore) continue;
    const double waste = out[n - 2].to - out[n - 2].from;
    bool merge = rules.max_dilution + kEpsilon >= waste;
    if (merge && rules.cutoff) {
      // The waste's own grade counts in the mean: 4 at grade 2, 2 at 0.5 and 4 at 2 give 17 / 10 =
      // 1.7, which passes a cutoff of 1.5.
      const Overlap o = overlap(sorted, out[n - 3].from, out[n - 1].to);
      merge = o.length > 0.0 && o.metal / o.length >= *rules.cutoff;
    }
    if (merge) {
      const Span merged{out[n - 3].from, out[n - 1].to, true};
      out.resize(n - 3);
      out.push_back(merged);
    }
  }
  return out;
}

// Waste gives up `edge` on each side that meets ore, but keeps the top and bottom of the hole.
// With an edge of 1, ore 0-5, waste 5-10, ore 10-12 become 0-6, 6-9, 9-12; waste 5-7 would vanish
// into the ore.
std::vector<Span> edge_dilution(const std::vector<Span>& spans, double edge) {
  std::vector<Span> out;
  out.reserve(spans.size());
  // Top of a vanished first waste span: the ore below it reaches up to it,
  // so that the runs still cover every sample.
  std::optional<double> top;
  for (std::size_t k = 0; k < spans.size(); ++k) {
    const Span& s = spans[k];
    const bool last = k + 1 == spans.size();
    if (k == 0) {
      if (s.ore) {
        out.push_back(s);
      } else {
        const double to = last ? s.to : s.to - edge;
        if (to - s.from > kEpsilon) out.push_back({s.from, to, false});
        else top = s.from;
      }
    } else if (s.ore) {
      if (out.empty()) {
        out.push_back({top.value_or(s.from), s.to, true});
      } else if (!out.back().ore) {
        out.push_back({out.back().to, s.to, true});
      } else {
        out.back().to = s.to;  // the waste above vanished: the ore spans merge
      }
    } else {
      const double from = s.from + edge;
      const double to = last ? s.to : s.to - edge;
      if (to - from > kEpsilon) {
        // The back of `out` is ore here, because spans alternate and an ore span always leaves ore
        // behind it.
        out.back().to = from;
        out.push_back({from, to, false});
      } else {
        out.back().to = s.to;
      }
    }
  }
  return out;
}

// Flips the shortest span below the minimum into its neighbours, the upper one on ties, then looks
// again, since each merge changes the lengths. With a minimum of 3, ore 0-5, waste 5-6, ore 6-8,
// waste 8-12 end as ore 0-8 and waste 8-12; taking 6-8 first would give waste 5-12. A lone span
// stays however short.
void minimum_length(std::vector<Span>& spans, double min_length) {
  while (spans.size() > 1) {
    std::optional<std::size_t> shortest;
    for (std::size_t k = 0; k < spans.size(); ++k) {
      const double len = spans[k].to - spans[k].from;
      if (!(len < min_length - kEpsilon)) continue;
      if (!shortest ||
          total_less(len, spans[*shortest].to - spans[*shortest].from)) {
        shortest = k;
      }
    }
    if (!shortest) return;
    const std::size_t e = *shortest;
    const std::size_t lo = e > 0 ? e - 1 : 0;
    const std::size_t hi = std::min(e + 1, spans.size() - 1);
    // Both neighbours are of the opposite kind, so the flipped kind fits them; at either end of
    // the hole there is just one neighbour.
    const Span merged{spans[lo].from, spans[hi].to, !spans[e].ore};
    spans.erase(spans.begin() + static_cast<std::ptrdiff_t>(lo + 1),
                spans.begin() + static_cast<std::ptrdiff_t>(hi + 1));
    spans[lo] = merged;
  }
}

}  // namespace

DrillholeResult<std::vector<Run>> ore_runs(std::span<const Sample> samples, const RunRules& rules,
                                           std::optional<std::string_view> hole) {
  GRALVEN_TRY(check_rule("minimum length", rules.min_length));
  GRALVEN_TRY(check_rule("maximum dilution", rules.max_dilution));
  GRALVEN_TRY(check_rule("edge dilution", rules.edge));
  for (const Sample& s : samples) {
    if (!std::isfinite(s.from) || !std::isfinite(s.to) || !(s.to >= s.from) ||
        !std::isfinite(s.grade)) {
      return std::unexpected(DrillholeError::compositing(
          "sample depths and grades must be finite, each interval downward"));
    }
  }
  std::vector<Sample> sorted(samples.begin(), samples.end());
  std::stable_sort(sorted.begin(), sorted.end(), [](const Sample& a, const Sample& b) {
    return internal::start_then_end_less(a.from, a.to, b.from, b.to);
  });
  // The overlap rule of compositing, so that runs take the samples that
  // composite.
  internal::OverlapWalk walk(internal::kOverlapTolerance);
  for (std::size_t k = 0; k < sorted.size(); ++k) {
    if (const auto p = walk.step(k, sorted[k].from, sorted[k].to)) {
      std::string m = "samples overlap at " + num(sorted[k].from) + " to " + num(sorted[*p].to);
      if (hole) m += " in hole " + std::string(*hole);
      return std::unexpected(DrillholeError::compositing(std::move(m)));
    }
  }
  std::vector<Run> out;
  if (sorted.empty()) return out;

  // Spans follow each other down the hole: a sample held by the ground
  // spanned so far (one the overlap rule lets lie inside another) adds no
  // span, and one starting within the tolerance above the last end starts
  // its span there.
  std::vector<Span> spans;
  for (const Sample& s : sorted) {
    if (!spans.empty()) {
      Span& last = spans.back();
      if (s.from < last.to && s.to <= last.to) continue;
      if (last.ore == s.ore) {
        // This also bridges unsampled ground: ore samples 0-2 and 5-7 form one span 0-7, whose
        // sampled length is still 4.
        last.to = s.to;
        continue;
      }
      spans.push_back({std::max(s.from, last.to), s.to, s.ore});
    } else {
      spans.push_back({s.from, s.to, s.ore});
    }
  }
  spans = internal_dilution(spans, sorted, rules);
  // An edge of 0 must skip the pass, which would otherwise pull ore up across an unsampled gap to
  // the waste above it.
  if (rules.edge > 0.0) spans = edge_dilution(spans, rules.edge);
  minimum_length(spans, rules.min_length);

  for (const Span& s : spans) {
    const Overlap o = overlap(sorted, s.from, s.to);
    // Also keeps the division below from a zero length. Dropping an empty waste span can leave two
    // ore runs in a row.
    if (!(o.length > kEpsilon)) continue;
    out.push_back({s.from, s.to, o.length, o.metal / o.length, s.ore});
  }
  return out;
}

}  // namespace gralven::drillholes::runs
