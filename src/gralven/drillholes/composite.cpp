// Compositing of the sample intervals of one hole.
#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numeric>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gralven/drillholes/lib.h"
#include "gralven/drillholes/lib_internal.h"
#include "gralven/util/parallel.h"

namespace gralven::drillholes {

using internal::kEpsilon;
using internal::kOverlapTolerance;
using internal::num;
using internal::OverlapWalk;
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

  // The code covering the most length of category k (the smallest code on
  // ties), or none.
  std::optional<double> category(std::size_t k) const {
    const auto& codes = category_lengths[k];
    if (codes.empty()) return std::nullopt;
    const auto* best = &codes.front();
    for (const auto& entry : codes) {
      const auto lk = total_key(entry.second), bk = total_key(best->second);
      const double code = std::bit_cast<double>(entry.first);
      const double best_code = std::bit_cast<double>(best->first);
      if (lk > bk || (lk == bk && total_less(code, best_code))) best = &entry;
    }
    return std::bit_cast<double>(best->first);
  }
};

// The intervals of one hole as records.
struct RecordSource {
  std::span<const Interval> intervals;

  std::size_t size() const { return intervals.size(); }
  double from(std::size_t k) const { return intervals[k].from; }
  double to(std::size_t k) const { return intervals[k].to; }
  bool same_run(std::size_t a, std::size_t b) const {
    return intervals[a].domain == intervals[b].domain;
  }
  double grade(std::size_t k, std::size_t g) const {
    const auto& v = intervals[k].grades;
    return g < v.size() ? v[g] : std::numeric_limits<double>::quiet_NaN();
  }
  double category(std::size_t k, std::size_t c) const {
    const auto& v = intervals[k].categories;
    return c < v.size() ? v[c] : std::numeric_limits<double>::quiet_NaN();
  }
};

// The intervals of one hole as rows of a column table: consecutive rows from
// `first`, or the rows of `list` when it is not empty.
struct TableSource {
  const IntervalColumns& table;
  std::size_t first = 0;
  std::size_t count = 0;
  std::span<const std::size_t> list;

  std::size_t row(std::size_t k) const { return list.empty() ? first + k : list[k]; }
  std::size_t size() const { return count; }
  double from(std::size_t k) const { return table.from[row(k)]; }
  double to(std::size_t k) const { return table.to[row(k)]; }
  bool same_run(std::size_t a, std::size_t b) const {
    return table.domain.empty() || table.domain[row(a)] == table.domain[row(b)];
  }
  double grade(std::size_t k, std::size_t g) const {
    return g < table.grades.size() ? table.grades[g][row(k)]
                                   : std::numeric_limits<double>::quiet_NaN();
  }
  double category(std::size_t k, std::size_t c) const {
    return c < table.categories.size() ? table.categories[c][row(k)]
                                       : std::numeric_limits<double>::quiet_NaN();
  }
};

// Builds the composites of one hole, handing each to emit(part, run), where
// run is the position of the run's first interval. Only the last two closed
// composites of a run wait (its residual may drop or merge the last); the
// three parts form a ring and are reused, so a hole allocates for three at
// most.
template <class Source, class Emit>
class Builder {
 public:
  Builder(const Source& source, const CompositeParams& params, bool to_targets, Emit& emit)
      : source_(source),
        params_(params),
        grades_(params.grades.size()),
        categories_(params.categories.size()),
        to_targets_(to_targets),
        emit_(emit) {
    for (Part& part : parts_) {
      part.grade_sums.assign(grades_, {0.0, 0.0});
      part.category_lengths.resize(categories_);
    }
  }

  const Part* open() const { return open_ ? &at(closed_) : nullptr; }
  const std::optional<std::size_t>& target() const { return target_; }
  void set_target(std::size_t t) { target_ = t; }
  void set_run(std::size_t first) { run_ = first; }

  [[gnu::always_inline]] void accumulate(std::size_t k, double start, double piece) {
    if (!(piece > 0.0)) return;
    Part& part = at(closed_);
    if (!open_) {
      part.from = start;
      part.to = start;
      part.length = 0.0;
      std::fill(part.grade_sums.begin(), part.grade_sums.end(), std::pair{0.0, 0.0});
      for (auto& codes : part.category_lengths) codes.clear();
      open_ = true;
    }
    part.to = start + piece;
    part.length += piece;
    for (std::size_t g = 0; g < grades_; ++g) {
      const double v = source_.grade(k, g);
      if (std::isfinite(v)) {
        part.grade_sums[g].first += v * piece;
        part.grade_sums[g].second += piece;
      }
    }
    for (std::size_t c = 0; c < categories_; ++c) {
      const double v = source_.category(k, c);
      if (std::isfinite(v)) {
        Part::add_code(part.category_lengths[c], std::bit_cast<std::uint64_t>(v), piece);
      }
    }
  }

  void close() {
    if (!open_) return;
    open_ = false;
    if (++closed_ == 3) {
      emit_(at(0), run_);
      head_ = head_ == 2 ? 0 : head_ + 1;
      closed_ = 2;
    }
  }

  void end_run() {
    close();
    target_.reset();
    if (!to_targets_ && std::isfinite(params_.length) && closed_ > 0 &&
        at(closed_ - 1).length < params_.length * params_.min_fraction - kEpsilon) {
      switch (params_.residual) {
        case Residual::Keep: break;
        case Residual::Drop: --closed_; break;
        case Residual::Merge:
          if (closed_ >= 2) {
            at(closed_ - 2).absorb(at(closed_ - 1));
            --closed_;
          }
          break;
      }
    }
    for (std::size_t i = 0; i < closed_; ++i) emit_(at(i), run_);
    closed_ = 0;
  }

 private:
  // The i-th part from the oldest waiting one.
  Part& at(std::size_t i) {
    const std::size_t k = head_ + i;
    return parts_[k >= 3 ? k - 3 : k];
  }
  const Part& at(std::size_t i) const {
    const std::size_t k = head_ + i;
    return parts_[k >= 3 ? k - 3 : k];
  }

  const Source& source_;
  const CompositeParams& params_;
  std::size_t grades_;
  std::size_t categories_;
  bool to_targets_;
  Emit& emit_;
  std::optional<std::size_t> target_;
  std::size_t run_ = 0;
  std::array<Part, 3> parts_;  // from head_ on: [0, closed_) closed, then the open one
  std::size_t head_ = 0;
  std::size_t closed_ = 0;
  bool open_ = false;
};

DrillholeError compositing(std::string m) { return DrillholeError::compositing(std::move(m)); }

// The refusal of a length that the depths near `at` cannot hold: far down a
// hole doubles lie further apart than the length, so no cut moves on.
DrillholeError too_fine(std::string_view hole, double length, double at) {
  const double spacing = std::nextafter(at, std::numeric_limits<double>::infinity()) - at;
  return compositing("composite length " + num(length) + " cannot be cut at depth " + num(at) +
                     " of hole " + std::string(hole) + ", where depths lie " + num(spacing) +
                     " apart: give a length of at least " + num(spacing));
}

// The piece of the cursor at `pos` towards `to`, as depths there can hold
// it: when pos + piece falls between two doubles, the cut lands on one of
// them and the piece is the distance actually covered, so that lengths add
// up to the ground walked at any depth.
inline double held(double pos, double piece) { return (pos + piece) - pos; }

// How one hole's checked intervals are walked: in the order given when
// `sorted`, else by `order`; and its targets in depth order.
struct Walk {
  bool sorted = true;
  std::vector<std::size_t> order;
  std::vector<Extent> targets;
};

// Checks the parameters, targets and intervals of one hole that has
// intervals, and lays out its walk.
template <class Source>
DrillholeResult<Walk> plan_walk(std::string_view hole, const Source& intervals,
                                const CompositeParams& params,
                                std::optional<std::span<const Extent>> targets) {
  if (!(params.length > 0.0)) {
    return std::unexpected(
        compositing("composite length must be a positive number, got " + num(params.length)));
  }
  if (!std::isfinite(params.min_fraction) || params.min_fraction < 0.0) {
    return std::unexpected(compositing("minimum fraction must be a non-negative number, got " +
                                       num(params.min_fraction)));
  }
  Walk walk;
  std::vector<Extent>& sorted_targets = walk.targets;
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
  // One pass checks the intervals, sees whether they come in depth order
  // (tables list a hole's intervals so as a rule: then nothing moves and no
  // order is built), looks for overlaps while they do, and sums their lengths.
  const std::size_t n = intervals.size();
  bool sorted = true;
  double covered = 0.0;
  OverlapWalk overlaps(kOverlapTolerance);
  std::optional<std::pair<std::size_t, std::size_t>> overlap;
  const auto walk_on = [&](std::size_t k, double from, double to) {
    if (overlap) return;
    if (const auto p = overlaps.step(k, from, to)) overlap.emplace(*p, k);
  };
  double previous = 0.0;
  for (std::size_t k = 0; k < n; ++k) {
    const double from = intervals.from(k), to = intervals.to(k);
    if (!std::isfinite(from) || !std::isfinite(to)) {
      return std::unexpected(compositing("interval depths must be finite numbers"));
    }
    if (from > to) {
      return std::unexpected(compositing("interval ends above its start (" + num(from) +
                                         " to " + num(to) + ") in hole " + std::string(hole)));
    }
    if (k > 0 && total_less(from, previous)) sorted = false;
    if (sorted) walk_on(k, from, to);
    previous = from;
    covered += to - from;
  }
  walk.sorted = sorted;
  std::vector<std::size_t>& order = walk.order;
  if (!sorted) {
    order.resize(n);
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      return total_less(intervals.from(a), intervals.from(b));
    });
    overlaps = OverlapWalk(kOverlapTolerance);
    overlap.reset();
    for (const std::size_t k : order) walk_on(k, intervals.from(k), intervals.to(k));
  }
  if (overlap) {
    const auto [p, q] = *overlap;
    return std::unexpected(compositing(
        "intervals " + num(intervals.from(p)) + " to " + num(intervals.to(p)) + " and " +
        num(intervals.from(q)) + " to " + num(intervals.to(q)) + " of hole " + std::string(hole) +
        " overlap: check_drillholes flags them as \"overlap\" and "
        "fix_drillholes(..., overlaps=\"keep_first\") keeps the first"));
  }
  if (!targets && covered / params.length > kMaxComposites) {
    return std::unexpected(compositing("composite length " + num(params.length) +
                                       " is too small: more than 1000000 composites in hole " +
                                       std::string(hole)));
  }
  return walk;
}

// The composites of one hole's intervals, in run order, then depth order,
// each handed to emit(part, run).
template <class Source, class Emit>
DrillholeResult<void> composite_impl(std::string_view hole, const Source& intervals,
                                     const CompositeParams& params,
                                     std::optional<std::span<const Extent>> targets, Emit&& emit) {
  if (intervals.size() == 0) return {};
  GRALVEN_ASSIGN_OR_RETURN(const Walk walk, plan_walk(hole, intervals, params, targets));
  const bool sorted = walk.sorted;
  const std::vector<std::size_t>& order = walk.order;
  const std::vector<Extent>& sorted_targets = walk.targets;
  const std::size_t n = intervals.size();
  Builder<Source, std::remove_reference_t<Emit>> builder(intervals, params, targets.has_value(), emit);
  const double length = params.length;
  double deepest = -std::numeric_limits<double>::infinity();
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t at = sorted ? k : order[k];
    if (k == 0 || !intervals.same_run(at, sorted ? k - 1 : order[k - 1])) {
      if (k > 0) builder.end_run();
      builder.set_run(at);
    }
    const double iv_from = intervals.from(at), iv_to = intervals.to(at);
    if (!(iv_from < iv_to - kEpsilon)) continue;
    // Ground already walked holds this interval (as the overlap rule lets
    // one no longer than its tolerance): walking it again would step back
    // up the hole.
    if (iv_to <= deepest) continue;
    deepest = iv_to;
    double pos = iv_from;
    if (!targets) {
      while (iv_to - kEpsilon > pos) {
        const Part* open = builder.open();
        const double filled = open ? open->length : 0.0;
        const double piece = held(pos, std::min(length - filled, iv_to - pos));
        if (!(piece > 0.0)) {
          // What the open composite lacks lies below the spacing of depths
          // here: it is as long as they let it be.
          if (!open) return std::unexpected(too_fine(hole, length, pos));
          builder.close();
          continue;
        }
        builder.accumulate(at, pos, piece);
        if (builder.open()->length >= length - kEpsilon) builder.close();
        pos += piece;
      }
    } else {
      while (iv_to - kEpsilon > pos) {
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
          const double end = std::min(sorted_targets[t].to, iv_to);
          builder.accumulate(at, pos, end - pos);
          pos = end;
        } else if (k_count < sorted_targets.size()) {
          pos = std::min(sorted_targets[k_count].from, iv_to);
        } else {
          pos = iv_to;
        }
      }
    }
  }
  builder.end_run();
  return {};
}

DrillholeResult<std::vector<Composite>> composite_records(
    std::string_view hole, std::span<const Interval> intervals, const CompositeParams& params,
    std::optional<std::span<const Extent>> targets) {
  std::vector<Composite> out;
  GRALVEN_TRY(composite_impl(hole, RecordSource{intervals}, params, targets,
                             [&](const Part& part, std::size_t run) {
    Composite c;
    c.hole = std::string(hole);
    c.domain = intervals[run].domain;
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
    for (std::size_t k = 0; k < part.category_lengths.size(); ++k) c.categories[k] = part.category(k);
    out.push_back(std::move(c));
  }));
  return out;
}

// composite_impl for table rows cut to a length, with no categories: the
// same steps, in the same order, on composites held as plain sums (from,
// to, length, then metal and sampled length per grade) rather than as Parts,
// so that the common case runs lean and gives the same bits.
DrillholeResult<void> composite_by_length(std::string_view hole, const TableSource& intervals,
                                          const CompositeParams& params,
                                          util::FunctionRef<void(const CompositeRow&)> sink) {
  const std::size_t n = intervals.size();
  if (n == 0) return {};
  GRALVEN_ASSIGN_OR_RETURN(const Walk walk, plan_walk(hole, intervals, params, std::nullopt));
  const IntervalColumns& table = intervals.table;
  const std::size_t ng = params.grades.size();
  const std::size_t width = 3 + 2 * ng;
  const double length = params.length;
  const bool residual_rule = std::isfinite(length);
  const double shortest = length * params.min_fraction - kEpsilon;
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();

  // Three composites in a ring, as in Builder: from head on, `closed` closed
  // ones wait (the residual may drop or merge the last), then the open one.
  std::vector<double> ring(3 * width);
  std::size_t head = 0, closed = 0;
  bool open = false;
  const auto at = [&](std::size_t i) {
    const std::size_t k = head + i;
    return ring.data() + (k >= 3 ? k - 3 : k) * width;
  };
  std::vector<double> values(2 * ng);
  CompositeRow row;
  row.grades = std::span<const double>(values).first(ng);
  row.lengths = std::span<const double>(values).subspan(ng, ng);
  std::size_t run = 0;
  double deepest = -std::numeric_limits<double>::infinity();
  const auto emit = [&](const double* c) {
    row.from = c[0];
    row.to = c[1];
    row.length = c[2];
    row.domain = table.domain.empty() ? 0 : table.domain[intervals.row(run)];
    for (std::size_t g = 0; g < ng; ++g) {
      const double metal = c[3 + 2 * g], sampled = c[4 + 2 * g];
      values[g] = sampled > 0.0 ? metal / sampled : nan;
      values[ng + g] = sampled > 0.0 ? sampled : nan;
    }
    sink(row);
  };
  const auto close = [&] {
    if (!open) return;
    open = false;
    if (++closed == 3) {
      emit(at(0));
      head = head == 2 ? 0 : head + 1;
      closed = 2;
    }
  };
  const auto end_run = [&] {
    close();
    if (residual_rule && closed > 0 && at(closed - 1)[2] < shortest) {
      switch (params.residual) {
        case Residual::Keep: break;
        case Residual::Drop: --closed; break;
        case Residual::Merge:
          if (closed >= 2) {
            double* into = at(closed - 2);
            const double* last = at(closed - 1);
            into[1] = last[1];
            into[2] += last[2];
            for (std::size_t j = 3; j < width; ++j) into[j] += last[j];
            --closed;
          }
          break;
      }
    }
    for (std::size_t i = 0; i < closed; ++i) emit(at(i));
    closed = 0;
  };

  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t here = walk.sorted ? k : walk.order[k];
    if (k == 0 || !intervals.same_run(here, walk.sorted ? k - 1 : walk.order[k - 1])) {
      if (k > 0) end_run();
      run = here;
    }
    const std::size_t r = intervals.row(here);
    const double iv_from = table.from[r], iv_to = table.to[r];
    if (!(iv_from < iv_to - kEpsilon)) continue;
    if (iv_to <= deepest) continue;  // held by ground already walked
    deepest = iv_to;
    double pos = iv_from;
    while (iv_to - kEpsilon > pos) {
      double* c = at(closed);
      const double filled = open ? c[2] : 0.0;
      const double piece = held(pos, std::min(length - filled, iv_to - pos));
      if (!(piece > 0.0)) {
        if (!open) return std::unexpected(too_fine(hole, length, pos));
        close();
        continue;
      }
      if (!open) {
        c[0] = pos;
        c[1] = pos;
        c[2] = 0.0;
        std::fill(c + 3, c + width, 0.0);
        open = true;
      }
      c[1] = pos + piece;
      c[2] += piece;
      for (std::size_t g = 0; g < ng; ++g) {
        const double v = table.grades[g][r];
        if (std::isfinite(v)) {
          c[3 + 2 * g] += v * piece;
          c[4 + 2 * g] += piece;
        }
      }
      if (c[2] >= length - kEpsilon) close();
      pos += piece;
    }
  }
  end_run();
  return {};
}

}  // namespace

DrillholeResult<std::vector<Composite>> composite_intervals(std::string_view hole,
                                                            std::span<const Interval> intervals,
                                                            const CompositeParams& params) {
  std::optional<std::span<const Extent>> targets;
  if (params.targets) targets = std::span<const Extent>(*params.targets);
  return composite_records(hole, intervals, params, targets);
}

DrillholeResult<std::vector<std::vector<Composite>>> composite_holes(
    std::span<const HoleIntervals> holes, const CompositeParams& params) {
  return collect<std::vector<Composite>>(holes.size(), [&](std::size_t i) {
    std::optional<std::span<const Extent>> targets;
    if (params.targets) targets = holes[i].targets;
    return composite_records(holes[i].hole, holes[i].intervals, params, targets);
  }, 16);
}

DrillholeResult<void> composite_rows(const IntervalColumns& table, const TableHole& hole,
                                     const CompositeParams& params,
                                     util::FunctionRef<void(const CompositeRow&)> sink) {
  std::optional<std::span<const Extent>> targets;
  if (params.targets) targets = hole.targets;
  TableSource source{table, 0, 0, {}};
  std::vector<std::size_t> list;
  if (hole.runs.size() == 1) {
    source.first = hole.runs.front().begin;
    source.count = hole.runs.front().size();
  } else {
    for (const RowRange& run : hole.runs)
      for (std::size_t r = run.begin; r < run.end; ++r) list.push_back(r);
    source.list = list;
    source.count = list.size();
  }
  const std::size_t grades = params.grades.size(), categories = params.categories.size();
  if (!params.targets && categories == 0 && table.grades.size() >= grades)
    return composite_by_length(hole.hole, source, params, sink);
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<double> values(2 * grades + categories);
  CompositeRow row;
  row.grades = std::span<const double>(values).first(grades);
  row.lengths = std::span<const double>(values).subspan(grades, grades);
  row.categories = std::span<const double>(values).subspan(2 * grades, categories);
  return composite_impl(hole.hole, source, params, targets, [&](const Part& part, std::size_t run) {
    row.from = part.from;
    row.to = part.to;
    row.length = part.length;
    row.domain = table.domain.empty() ? 0 : table.domain[source.row(run)];
    for (std::size_t g = 0; g < grades; ++g) {
      const auto [metal, sampled] = part.grade_sums[g];
      values[g] = sampled > 0.0 ? metal / sampled : nan;
      values[grades + g] = sampled > 0.0 ? sampled : nan;
    }
    for (std::size_t c = 0; c < categories; ++c)
      values[2 * grades + c] = part.category(c).value_or(nan);
    sink(row);
  });
}

DrillholeResult<std::vector<CompositeColumns>> composite_table(
    const IntervalColumns& table, std::span<const TableHole> holes,
    const CompositeParams& params) {
  return collect<CompositeColumns>(holes.size(), [&](std::size_t i) -> DrillholeResult<CompositeColumns> {
    CompositeColumns out;
    GRALVEN_TRY(composite_rows(table, holes[i], params, [&](const CompositeRow& c) {
      out.from.push_back(c.from);
      out.to.push_back(c.to);
      out.length.push_back(c.length);
      out.domain.push_back(c.domain);
      for (std::size_t g = 0; g < c.grades.size(); ++g) {
        out.grades.push_back(c.grades[g]);
        out.lengths.push_back(c.lengths[g]);
      }
      out.categories.insert(out.categories.end(), c.categories.begin(), c.categories.end());
    }));
    return out;
  }, 16);
}

}  // namespace gralven::drillholes
