// Compositing of the sample intervals of one hole.
#include <algorithm>
#include <cmath>
#include <numeric>

#include "gralven/drillholes/lib.h"
#include "gralven/drillholes/lib_internal.h"

namespace gralven::drillholes {

using internal::kEpsilon;
using internal::num;
using internal::total_key;
using internal::total_less;

namespace {

// Far beyond any real hole; stops a tiny length from filling memory.
constexpr double kMaxComposites = 1'000'000;

// A composite under construction.
struct Part {
  std::vector<std::pair<double, double>> grade_sums;  // per grade: (metal, sampled length)
  // Per category: (code bits, covered length), in order of first appearance.
  std::vector<std::vector<std::pair<std::uint64_t, double>>> category_lengths;
  double from = 0.0;
  double to = 0.0;
  double length = 0.0;  // pieces absorbed, sampled or not

  static void add_code(std::vector<std::pair<std::uint64_t, double>>& codes, std::uint64_t bits,
                       double piece) {
    for (auto& [code, covered] : codes) {
      if (code == bits) {
        covered += piece;
        return;
      }
    }
    codes.emplace_back(bits, piece);
  }

  void absorb(const Part& other) {
    to = other.to;
    length += other.length;
    for (std::size_t g = 0; g < grade_sums.size(); ++g) {
      grade_sums[g].first += other.grade_sums[g].first;
      grade_sums[g].second += other.grade_sums[g].second;
    }
    for (std::size_t c = 0; c < category_lengths.size(); ++c) {
      for (const auto& [code, covered] : other.category_lengths[c]) {
        add_code(category_lengths[c], code, covered);
      }
    }
  }
};

class Builder {
 public:
  Builder(std::string_view hole, const CompositeParams& params, bool to_targets)
      : hole_(hole), params_(params), to_targets_(to_targets) {}

  const std::optional<Part>& open() const { return open_; }
  const std::optional<std::size_t>& target() const { return target_; }
  void set_target(std::size_t t) { target_ = t; }
  void set_domain(const std::string& domain) { domain_ = domain; }

  void accumulate(const Interval& values, double start, double piece) {
    if (!(piece > 0.0)) return;
    if (!open_) {
      open_.emplace();
      open_->from = start;
      open_->grade_sums.assign(params_.grades.size(), {0.0, 0.0});
      open_->category_lengths.resize(params_.categories.size());
    }
    Part& part = *open_;
    part.to = start + piece;
    part.length += piece;
    for (std::size_t g = 0; g < params_.grades.size(); ++g) {
      if (g < values.grades.size() && std::isfinite(values.grades[g])) {
        part.grade_sums[g].first += values.grades[g] * piece;
        part.grade_sums[g].second += piece;
      }
    }
    for (std::size_t c = 0; c < params_.categories.size(); ++c) {
      if (c < values.categories.size() && std::isfinite(values.categories[c])) {
        Part::add_code(part.category_lengths[c], std::bit_cast<std::uint64_t>(values.categories[c]),
                       piece);
      }
    }
  }

  void close() {
    if (open_) {
      closed_.push_back(std::move(*open_));
      open_.reset();
    }
  }

  void end_run(std::vector<Composite>& out) {
    close();
    target_.reset();
    if (!to_targets_ && std::isfinite(params_.length) && !closed_.empty() &&
        closed_.back().length < params_.length * params_.min_fraction - kEpsilon) {
      switch (params_.residual) {
        case Residual::Keep: break;
        case Residual::Drop: closed_.pop_back(); break;
        case Residual::Merge:
          if (closed_.size() >= 2) {
            Part last = std::move(closed_.back());
            closed_.pop_back();
            closed_.back().absorb(last);
          }
          break;
      }
    }
    for (const Part& part : closed_) out.push_back(convert(part));
    closed_.clear();
  }

 private:
  Composite convert(const Part& part) const {
    Composite c;
    c.hole = std::string(hole_);
    c.domain = domain_;
    c.from = part.from;
    c.to = part.to;
    c.length = part.length;
    c.grades.resize(part.grade_sums.size());
    c.lengths.resize(part.grade_sums.size());
    for (std::size_t g = 0; g < part.grade_sums.size(); ++g) {
      const auto [metal, sampled] = part.grade_sums[g];
      if (sampled > 0.0) {
        c.grades[g] = metal / sampled;
        c.lengths[g] = sampled;
      }
    }
    c.categories.resize(part.category_lengths.size());
    for (std::size_t k = 0; k < part.category_lengths.size(); ++k) {
      const auto& codes = part.category_lengths[k];
      if (codes.empty()) continue;
      const auto* best = &codes.front();
      for (const auto& entry : codes) {
        const auto lk = total_key(entry.second), bk = total_key(best->second);
        const double code = std::bit_cast<double>(entry.first);
        const double best_code = std::bit_cast<double>(best->first);
        if (lk > bk || (lk == bk && total_less(code, best_code))) best = &entry;
      }
      c.categories[k] = std::bit_cast<double>(best->first);
    }
    return c;
  }

  std::string_view hole_;
  const CompositeParams& params_;
  bool to_targets_;
  std::optional<std::size_t> target_;
  std::string domain_;
  std::vector<Part> closed_;
  std::optional<Part> open_;
};

DrillholeError compositing(std::string m) { return DrillholeError::compositing(std::move(m)); }

DrillholeResult<std::vector<Composite>> composite_impl(std::string_view hole,
                                                       std::span<const Interval> intervals,
                                                       const CompositeParams& params,
                                                       std::optional<std::span<const Extent>> targets) {
  std::vector<Composite> out;
  if (intervals.empty()) return out;
  if (!(params.length > 0.0)) {
    return std::unexpected(
        compositing("composite length must be a positive number, got " + num(params.length)));
  }
  if (!std::isfinite(params.min_fraction) || params.min_fraction < 0.0) {
    return std::unexpected(compositing("minimum fraction must be a non-negative number, got " +
                                       num(params.min_fraction)));
  }
  std::vector<Extent> sorted_targets;
  if (targets) {
    sorted_targets.assign(targets->begin(), targets->end());
    std::stable_sort(sorted_targets.begin(), sorted_targets.end(),
                     [](const Extent& a, const Extent& b) { return total_less(a.from, b.from); });
    for (std::size_t k = 0; k < sorted_targets.size(); ++k) {
      const Extent& t = sorted_targets[k];
      const bool bad = !std::isfinite(t.from) || !std::isfinite(t.to) || !(t.from < t.to) ||
                       (k > 0 && t.from < sorted_targets[k - 1].to - kEpsilon);
      if (bad) {
        return std::unexpected(
            compositing("target intervals must be finite, non-empty and non-overlapping"));
      }
    }
  }
  for (const auto& iv : intervals) {
    if (!std::isfinite(iv.from) || !std::isfinite(iv.to)) {
      return std::unexpected(compositing("interval depths must be finite numbers"));
    }
    if (iv.from > iv.to) {
      return std::unexpected(compositing("interval ends above its start (" + num(iv.from) +
                                         " to " + num(iv.to) + ")"));
    }
  }
  std::vector<std::size_t> order(intervals.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return total_less(intervals[a].from, intervals[b].from);
  });

  if (!targets) {
    double pieces = 0.0;
    for (const auto& iv : intervals) pieces += (iv.to - iv.from) / params.length;
    if (pieces > kMaxComposites) {
      return std::unexpected(compositing("composite length " + num(params.length) +
                                         " is too small: more than 1000000 composites in hole " +
                                         std::string(hole)));
    }
  }
  Builder builder(hole, params, targets.has_value());
  const double length = params.length;
  for (std::size_t k = 0; k < order.size(); ++k) {
    const Interval& iv = intervals[order[k]];
    if (k == 0 || iv.domain != intervals[order[k - 1]].domain) {
      if (k > 0) builder.end_run(out);
      builder.set_domain(iv.domain);
    }
    if (!(iv.from < iv.to - kEpsilon)) continue;
    double pos = iv.from;
    if (!targets) {
      while (iv.to - kEpsilon > pos) {
        const double filled = builder.open() ? builder.open()->length : 0.0;
        const double piece = std::min(length - filled, iv.to - pos);
        builder.accumulate(iv, pos, piece);
        if (builder.open() && builder.open()->length >= length - kEpsilon) builder.close();
        const double next = pos + piece;
        if (!(next > pos)) break;  // the piece no longer advances at this depth
        pos = next;
      }
    } else {
      while (iv.to - kEpsilon > pos) {
        const auto k_count = static_cast<std::size_t>(
            std::upper_bound(sorted_targets.begin(), sorted_targets.end(), pos + kEpsilon,
                             [](double v, const Extent& t) { return v < t.from; }) -
            sorted_targets.begin());
        if (k_count > 0 && sorted_targets[k_count - 1].to > pos + kEpsilon) {
          const std::size_t t = k_count - 1;
          if (builder.target() != t) {
            builder.close();
            builder.set_target(t);
          }
          const double end = std::min(sorted_targets[t].to, iv.to);
          builder.accumulate(iv, pos, end - pos);
          pos = end;
        } else if (k_count < sorted_targets.size()) {
          pos = std::min(sorted_targets[k_count].from, iv.to);
        } else {
          pos = iv.to;
        }
      }
    }
  }
  builder.end_run(out);
  return out;
}

}  // namespace

DrillholeResult<std::vector<Composite>> composite_intervals(std::string_view hole,
                                                            std::span<const Interval> intervals,
                                                            const CompositeParams& params) {
  std::optional<std::span<const Extent>> targets;
  if (params.targets) targets = std::span<const Extent>(*params.targets);
  return composite_impl(hole, intervals, params, targets);
}

DrillholeResult<std::vector<std::vector<Composite>>> composite_holes(
    std::span<const HoleIntervals> holes, const CompositeParams& params) {
  return collect<std::vector<Composite>>(holes.size(), [&](std::size_t i) {
    std::optional<std::span<const Extent>> targets;
    if (params.targets) targets = holes[i].targets;
    return composite_impl(holes[i].hole, holes[i].intervals, params, targets);
  }, 16);
}

}  // namespace gralven::drillholes
