/*
 * Turns samples into standard normal scores by rank and weight, and keeps the sorted value and
 * score pairs as a table that maps new values forward and scores back. transform_censored is the
 * fit behind transform; from_reference fills the same kind of table from a distribution's
 * quantiles. Between the table's ends both directions interpolate linearly, and beyond them they
 * work in probability space out to the stored tail ends. NormalScoreLookup adds a coarse index
 * that narrows the search and then shares the scoring step with the plain forward. The searches
 * rely on ascending lists, which the fit produces by sorting.
 */
#include "gralven/transforms/normal_score.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <memory>
#include <numeric>
#include <string>

#include "gralven/core/nonfinite.h"
#include "gralven/transforms/normal.h"
#include "gralven/util/parallel.h"
#include "gralven/util/result.h"
#include "gralven/util/random.h"

namespace gralven::transforms {

namespace json = util::json;
namespace nonfinite = core::nonfinite;

namespace {

// lookup() once the upper bound `a` of x in xs is known.
double lookup_at(std::span<const double> xs, std::span<const double> ys, double x, std::size_t a) {
  // Needs at least two entries. The bound is pulled into 1..len − 1, so an x outside the list
  // extends the first or last segment. For xs {0, 1, 3}, ys {0, 10, 30} and x = 2, a = 2 picks the
  // segment from 1 to 3 and gives 10 + 1 · 20 / 2 = 20.
  const std::size_t len = xs.size();
  const std::size_t k = a == 0 ? 1 : std::min(a, len - 1);
  const double dx = xs[k] - xs[k - 1];
  // Tied entries make a segment of no width; its left value is returned instead of dividing by
  // zero.
  if (std::abs(dx) < std::numeric_limits<double>::min()) return ys[k - 1];
  return ys[k - 1] + (x - xs[k - 1]) * (ys[k] - ys[k - 1]) / dx;
}

}  // namespace

// An empty list gives NaN and a single entry is returned whatever x is. The upper bound passes
// over entries equal to x, so for an x inside the list the segment starts at the last of them.
double lookup(std::span<const double> xs, std::span<const double> ys, double x) {
  const std::size_t len = xs.size();
  if (len == 0) return std::numeric_limits<double>::quiet_NaN();
  if (len == 1) return ys[0];
  const auto a = static_cast<std::size_t>(std::upper_bound(xs.begin(), xs.end(), x) - xs.begin());
  return lookup_at(xs, ys, x, a);
}

namespace {

double clamp01(double t) {
  // NaN passes through: an undefined tail gives an undefined score.
  if (t < 0.0) return 0.0;
  if (t > 1.0) return 1.0;
  return t;
}

}  // namespace

namespace {

// The score of x given the table's entries [lo, hi) equal to x, found with
// std::lower_bound and std::upper_bound over the common part of the lists.
// With `ordered`, the values are sorted and hold no NaN, so that lo is also
// the upper bound of an x equal to no entry.
double forward_between(const NormalScoreTable& t, std::span<const double> v,
                       std::span<const double> s, double x, std::size_t lo, std::size_t hi,
                       bool ordered) {
  const std::size_t n = v.size();
  // Tied entries carry different scores, and their plain mean is the answer: in values {1, 2, 2,
  // 5}, x = 2 gets the mean of the second and third scores.
  if (hi > lo) {
    double sum = 0.0;
    for (std::size_t i = lo; i < hi; ++i) sum += s[i];
    return sum / static_cast<double>(hi - lo);
  }
  if (n == 1) return s[0];
  // Below the data the probability falls linearly from Φ(s[0]) at the first value to 0 at the tail
  // end. Where the tail end equals the first value, the division gives −∞, clamp01 makes it 0, and
  // probit's own clamp still returns a finite score.
  if (x < v[0]) {
    const double u = clamp01((x - t.tails.first) / (v[0] - t.tails.first));
    return probit(phi(s[0]) * u);
  }
  // The mirror case: the probability rises from that of the last score to 1 at the upper tail end,
  // and stays there beyond it.
  if (x > v[n - 1]) {
    const double u = clamp01((x - v[n - 1]) / (t.tails.second - v[n - 1]));
    const double p = phi(s[n - 1]);
    return probit(p + (1.0 - p) * u);
  }
  return ordered ? lookup_at(v, s, x, lo) : lookup(v, s, x);
}

}  // namespace

double NormalScoreTable::forward(double x) const {
  // A table read from elsewhere may hold lists of different lengths; only
  // the common part is used.
  const std::size_t n = std::min(values.size(), scores.size());
  const std::span<const double> v(values.data(), n);
  const std::span<const double> s(scores.data(), n);
  if (n == 0) return lookup(v, s, x);
  // The second search starts at lo because no entry equal to x lies before it; [lo, hi) is then
  // the run of ties, empty when x is not in the table.
  const auto lo = static_cast<std::size_t>(std::lower_bound(v.begin(), v.end(), x) - v.begin());
  const auto hi = static_cast<std::size_t>(std::upper_bound(v.begin() + static_cast<std::ptrdiff_t>(lo),
                                                            v.end(), x) -
                                           v.begin());
  return forward_between(*this, v, s, x, lo, hi, false);
}

NormalScoreLookup::NormalScoreLookup(const NormalScoreTable& table) : table_(table) {
  const std::size_t n = std::min(table.values.size(), table.scores.size());
  // Only a table in strictly usable order gets the index; any other falls
  // back to the plain searches, whose answers the index must reproduce.
  bool ordered = n >= kStep * 4;
  // The comparison is written so that equal neighbours pass; NaN is tested separately because
  // every comparison with it is false.
  for (std::size_t i = 0; ordered && i < n; ++i) {
    ordered = !std::isnan(table.values[i]) && (i == 0 || !(table.values[i] < table.values[i - 1]));
  }
  // An empty coarse_ is the mark by which forward recognises a table without an index.
  if (!ordered) return;
  n_ = n;
  coarse_.reserve(n / kStep + 1);
  for (std::size_t i = 0; i < n; i += kStep) coarse_.push_back(table.values[i]);
}

double NormalScoreLookup::forward(double x) const {
  if (coarse_.empty()) return table_.forward(x);
  const std::span<const double> v(table_.values.data(), n_);
  const std::span<const double> s(table_.scores.data(), n_);
  // The first entry not below x lies after the coarse entry before the
  // first coarse entry not below x, and no later than that one.
  const auto j = static_cast<std::size_t>(std::lower_bound(coarse_.begin(), coarse_.end(), x) -
                                          coarse_.begin());
  // With j = 3 the answer lies in 2 · kStep + 1 to 3 · kStep. The search range leaves out its
  // upper end, but a search that finds nothing returns just that position, so the result is still
  // right. Past the last coarse entry the range runs to n_.
  const std::size_t first = j == 0 ? 0 : (j - 1) * kStep + 1;
  const std::size_t last = j < coarse_.size() ? j * kStep : n_;
  const auto lo = static_cast<std::size_t>(
      std::lower_bound(v.begin() + static_cast<std::ptrdiff_t>(first),
                       v.begin() + static_cast<std::ptrdiff_t>(last), x) -
      v.begin());
  // Entries equal to x: galloping from lo, as runs of ties are short as a rule.
  std::size_t hi = lo;
  if (lo < n_ && !(x < v[lo])) {
    // Probes lo + 1, lo + 2, lo + 4 and so on until an entry exceeds x; everything before `low` is
    // known to equal x. For a run of four ties, lo + 4 is the first miss, low is lo + 3, and the
    // last search covers that one entry and yields hi = lo + 4.
    std::size_t low = lo + 1, step = 1, high = lo + 1;
    while (high < n_ && !(x < v[high])) {
      low = high + 1;
      step *= 2;
      high = lo + step;
    }
    high = std::min(high, n_);
    hi = static_cast<std::size_t>(std::upper_bound(v.begin() + static_cast<std::ptrdiff_t>(low),
                                                   v.begin() + static_cast<std::ptrdiff_t>(high), x) -
                                  v.begin());
  }
  return forward_between(table_, v, s, x, lo, hi, true);
}

double NormalScoreTable::back(double y) const {
  const std::size_t n = std::min(values.size(), scores.size());
  const std::span<const double> v(values.data(), n);
  const std::span<const double> s(scores.data(), n);
  // With fewer than two entries the tails are ignored: an empty table gives NaN, a single entry
  // its value for every score.
  if (n < 2) return lookup(s, v, y);
  // Undoes the lower tail of forward, where p / p0 recovers the fraction u. With a tail end of 0,
  // a first value of 10 and p0 = 0.1, forward sends 5 to probability 0.05, and 0.05 / 0.1 · 10
  // leads back to 5.
  if (y < s[0]) {
    const double p = phi(y), p0 = phi(s[0]);
    return (v[0] - tails.first) * (p / p0) + tails.first;
  }
  if (y > s[n - 1]) {
    const double p = phi(y), pn = phi(s[n - 1]);
    return (tails.second - v[n - 1]) * ((p - pn) / (1.0 - pn)) + v[n - 1];
  }
  // The same interpolation with the lists exchanged, so here the scores must be ascending. The
  // different scores of tied values all lead back to the one value.
  return lookup(s, v, y);
}

// Works on a copy. A bound inside the data is moved out to the data end, so the tail widths in
// forward and back cannot become negative: for values from 3 to 9, a low of 4 becomes 3.
NormalScoreTable NormalScoreTable::with_tails(double low, double high) const {
  GRALVEN_DCHECK(!values.empty());
  NormalScoreTable out = *this;
  if (values.empty()) return out;
  // fmin / fmax keep the data end when the argument is NaN.
  out.tails = {std::fmin(low, values.front()), std::fmax(high, values.back())};
  return out;
}

namespace {

// std::stable_sort's order, reached by sorting pieces in parallel and
// merging neighbours pairwise (a merge takes the left piece first on ties).
template <class Less>
void stable_sort_parallel(std::vector<std::size_t>& items, Less less) {
  constexpr std::size_t kPiece = std::size_t{1} << 16;
  const std::size_t n = items.size();
  if (n <= 2 * kPiece) {
    std::stable_sort(items.begin(), items.end(), less);
    return;
  }
  // Rounded up, with `at` cutting the last piece at n. For n = 150000 there are three pieces, the
  // last of 18928 items.
  const std::size_t pieces = (n + kPiece - 1) / kPiece;
  const auto at = [&](std::size_t k) { return static_cast<std::ptrdiff_t>(std::min(k * kPiece, n)); };
  parallel::for_each(pieces, [&](std::size_t k) {
    std::stable_sort(items.begin() + at(k), items.begin() + at(k + 1), less);
  });
  std::vector<std::size_t> buffer(n);
  std::vector<std::size_t>* from = &items;
  std::vector<std::size_t>* to = &buffer;
  // Each pass merges runs of `width` pieces into the other buffer. With three pieces the first
  // pass merges 0 with 1 and copies piece 2, whose partner is empty; the second merges the two
  // runs that remain.
  for (std::size_t width = 1; width < pieces; width *= 2) {
    const std::size_t pairs = (pieces + 2 * width - 1) / (2 * width);
    parallel::for_each(pairs, [&](std::size_t p) {
      const auto a = at(2 * p * width), m = at(2 * p * width + width), b = at(2 * p * width + 2 * width);
      std::merge(from->begin() + a, from->begin() + m, from->begin() + m, from->begin() + b,
                 to->begin() + a, less);
    });
    std::swap(from, to);
  }
  // After an odd number of passes the sorted result lies in the buffer and has to be swapped into
  // `items`.
  if (from != &items) items.swap(buffer);
}

}  // namespace

TransformResult<NormalScore> transform_censored(std::span<const double> values,
                                                std::span<const bool> censored,
                                                std::optional<std::span<const double>> weights,
                                                std::uint64_t seed) {
  const std::size_t n = values.size();
  if (n == 0) return std::unexpected(TransformError::insufficient_data("no values"));
  if (censored.size() != n)
    return std::unexpected(TransformError::invalid_parameters("censored length mismatch"));
  if (weights && weights->size() != n)
    return std::unexpected(TransformError::invalid_parameters("weights length mismatch"));
  for (double x : values)
    if (!std::isfinite(x))
      return std::unexpected(TransformError::invalid_parameters("values must be finite"));

  // Sorts indices so that scores can be written back in input order. The finiteness check has to
  // come first, since NaN would break the ordering the sort depends on.
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  stable_sort_parallel(order, [&](std::size_t a, std::size_t b) { return values[a] < values[b]; });

  random::ChaCha12 rng(seed);
  for (std::size_t start = 0; start < n;) {
    std::size_t end = start + 1;
    while (end < n && censored[order[end]] == censored[order[start]] &&
           values[order[end]] == values[order[start]])
      ++end;
    // Equal censored values have no order of their own, so the seed decides it; equal uncensored
    // values keep their input order.
    if (censored[order[start]] && end - start >= 2)
      rng.shuffle(order.begin() + static_cast<std::ptrdiff_t>(start),
                  order.begin() + static_cast<std::ptrdiff_t>(end));
    start = end;
  }

  std::vector<double> w(n, 1.0 / static_cast<double>(n));
  if (weights) {
    double total = 0.0;
    for (double x : *weights) total += x;
    // A NaN total is refused too: it would turn every score into NaN.
    if (!(total > 0.0)) return std::unexpected(TransformError::invalid_parameters("weights sum ≤ 0"));
    // Scaled to a sum of 1, so that the running sum below can be read as a probability.
    for (std::size_t i = 0; i < n; ++i) w[i] = (*weights)[i] / total;
  }

  NormalScore out;
  out.scores.assign(n, 0.0);
  out.table.values.resize(n);
  out.table.scores.resize(n);
  // The weight before each sample in sorted order, summed in that order;
  // the scores then in parallel.
  std::vector<double> before(n);
  double cumulative = 0.0;
  // This sum stays serial because floating-point addition depends on its order; the result then
  // does not vary with how the work is split.
  for (std::size_t k = 0; k < n; ++k) {
    before[k] = cumulative;
    cumulative += w[order[k]];
  }
  parallel::for_range(n, 1 << 14, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t k = lo; k < hi; ++k) {
      const std::size_t i = order[k];
      // Each sample is scored at the middle of its own weight interval, which keeps equal-weight
      // samples off 0 and 1: four of them get the probabilities 0.125, 0.375, 0.625 and 0.875.
      const double score = probit(w[i] * 0.5 + before[k]);
      // `order` is a permutation, so no two tasks write the same element.
      out.scores[i] = score;
      out.table.values[k] = values[i];
      out.table.scores[k] = score;
    }
  });
  // The tails start at the data ends, so they have no width until with_tails moves them out.
  out.table.tails = {out.table.values.front(), out.table.values.back()};
  return out;
}

TransformResult<NormalScore> transform(std::span<const double> values,
                                       std::optional<std::span<const double>> weights) {
  // A bool array is used because std::vector<bool> has no contiguous bools to span. With no flag
  // set the shuffle is never reached, so the seed of 0 has no effect.
  const auto flags = std::make_unique<bool[]>(values.size());  // all false
  return transform_censored(values, std::span<const bool>(flags.get(), values.size()), weights, 0);
}

NormalScore from_reference(const Reference& reference, std::span<const double> values) {
  constexpr std::size_t kGrid = 401;
  NormalScore out;
  NormalScoreTable& table = out.table;
  table.scores.resize(kGrid);
  // The grid runs from −5 to 5 in steps of 0.025, with index 200 at 0.
  for (std::size_t i = 0; i < kGrid; ++i) table.scores[i] = static_cast<double>(i) * 0.025 + -5.0;
  table.values.resize(kGrid);
  parallel::for_each(kGrid, [&](std::size_t i) {
    table.values[i] = reference.quantile(phi(table.scores[i]));
  });
  const auto [lo, hi] = reference.support();
  // An infinite end of the support would turn the tail fractions into NaN, so the outermost table
  // value stands in for it.
  table.tails = {std::isfinite(lo) ? lo : table.values.front(),
                 std::isfinite(hi) ? hi : table.values.back()};
  out.scores.reserve(values.size());
  for (double x : values) out.scores.push_back(table.forward(x));
  return out;
}

void write_json(json::Writer& w, const NormalScoreTable& t) {
  w.begin_object().field("values", t.values).field("scores", t.scores).key("tails");
  nonfinite::serialize(nonfinite::Pair{t.tails.first, t.tails.second}, w);
  w.end_object();
}

json::Expected<void> read_json(const json::Value& v, NormalScoreTable& t) {
  NormalScoreTable read;
  nonfinite::Pair tails{0.0, 0.0};
  auto r = json::record(v, "NormalScoreTable")
               .required("values", read.values)
               .required("scores", read.scores)
               .required("tails", nonfinite::field(tails))
               .read();
  if (!r) return r;
  // Equal lengths mean that the lookups, which use only the common part of both lists, drop no
  // entry.
  if (read.values.size() != read.scores.size())
    return std::unexpected(json::custom(
        "values and scores differ in length (" + std::to_string(read.values.size()) + " and " +
            std::to_string(read.scores.size()) + ")",
        v));
  read.tails = tails;
  t = std::move(read);
  return {};
}

void write_json(json::Writer& w, const NormalScore& s) {
  w.begin_object().field("scores", s.scores).field("table", s.table).end_object();
}

json::Expected<void> read_json(const json::Value& v, NormalScore& s) {
  NormalScore read;
  auto r = json::record(v, "NormalScore")
               .required("scores", read.scores)
               .required("table", read.table)
               .read();
  if (!r) return r;
  // What a fit guarantees and the table lookups rely on.
  const auto ascending = [](const std::vector<double>& xs) {
    for (std::size_t i = 0; i < xs.size(); ++i) {
      if (!std::isfinite(xs[i])) return false;
      if (i > 0 && xs[i] < xs[i - 1]) return false;
    }
    return true;
  };
  const NormalScoreTable& t = read.table;
  // Both lists are checked because forward searches the values and back the scores. Equal
  // neighbours pass, as ties are normal, and testing one list for emptiness is enough since the
  // table reader has already matched the lengths.
  if (t.values.empty() || !ascending(t.values) || !ascending(t.scores))
    return std::unexpected(
        json::custom("the fitted table must hold ascending finite values and scores", v));
  s = std::move(read);
  return {};
}

}  // namespace gralven::transforms
