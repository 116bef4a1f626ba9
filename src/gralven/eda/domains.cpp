/*
 * Splits samples into k domains by k-means on features that combine the values of a sample with
 * those of its spatial neighbours, and scores the result. domains drives the work: it keeps the
 * rows without NaN, standardizes them and builds neighbour lists. Then it clusters either once, or
 * over many randomized realizations whose labels are clustered again into a consensus. The labels
 * are renumbered, written back to the input rows and passed to wcss and spatial_entropy. Between
 * these steps rows are numbered 0 to m - 1 among the complete ones, and the vector complete maps
 * them back.
 */
#include "gralven/eda/domains.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <string>
#include <tuple>

#include "gralven/eda/kdtree_internal.h"
#include "gralven/eda/order_internal.h"
#include "gralven/eda/kmeans.h"
#include "gralven/util/interrupt.h"
#include "gralven/util/parallel.h"
#include "gralven/util/random.h"
#include "gralven/util/result.h"

namespace gralven::eda {

namespace {

EdaError invalid(std::string m) { return EdaError::invalid(std::move(m)); }

using detail::total_order_key;

// The standardized values of the complete rows with their neighbour lists.
struct Samples {
  std::vector<double> z;  // m × p, row-major
  // Row numbers among the complete rows, nearest first and without the row itself.
  std::vector<std::vector<std::uint32_t>> neighbors;
  std::size_t p = 0;

  // Taken from the lists, so it is 0 until neighbors has been filled.
  std::size_t m() const { return neighbors.size(); }
  double at(std::size_t j, std::size_t q) const { return z[j * p + q]; }

  // Per listed column: the row's value, then the mean over its first b
  // neighbours.
  std::vector<double> autocorrelation(std::size_t b, std::span<const std::size_t> cols) const {
    // Two features per column, side by side: for columns 0 and 2 a row holds value 0, mean 0,
    // value 2, mean 2.
    const std::size_t dim = 2 * cols.size();
    std::vector<double> out(m() * dim);
    parallel::for_each(
        m(),
        [&](std::size_t j) {
          const auto& list = neighbors[j];
          // The list may be shorter than b. The division below needs used > 0, which domains
          // ensures by asking for at least two complete rows and a positive neighbour count.
          const std::size_t used = std::min(b, list.size());
          for (std::size_t c = 0; c < cols.size(); ++c) {
            const std::size_t q = cols[c];
            double sum = 0;
            for (std::size_t e = 0; e < used; ++e) sum += at(list[e], q);
            out[j * dim + 2 * c] = at(j, q);
            out[j * dim + 2 * c + 1] = sum / static_cast<double>(used);
          }
        },
        256);
    return out;
  }

  // Per column of the subset: the mean over the row and, of its 2b nearest
  // neighbours in space, the b nearest in the subset's values.
  std::vector<double> dual(std::size_t b, std::span<const std::size_t> subset) const {
    const std::size_t dim = subset.size();
    std::vector<double> out(m() * dim);
    parallel::for_range(m(), 256, [&](std::size_t begin, std::size_t end) {
      std::vector<std::pair<std::uint64_t, std::uint32_t>> candidates;
      for (std::size_t j = begin; j < end; ++j) {
        const auto& list = neighbors[j];
        const std::size_t count = std::min(list.size(), 2 * b);
        candidates.clear();
        // Squared distance in the subset's standardized values, so that the spatial candidates can
        // be ranked by similarity.
        for (std::size_t e = 0; e < count; ++e) {
          double d = 0;
          for (std::size_t q : subset) {
            const double diff = at(j, q) - at(list[e], q);
            d += diff * diff;
          }
          candidates.emplace_back(total_order_key(d), list[e]);
        }
        // Stable, so among equally similar candidates the spatially nearer one, which comes first
        // in the list, wins.
        std::stable_sort(candidates.begin(), candidates.end(),
                         [](const auto& a, const auto& c) { return a.first < c.first; });
        const std::size_t kept = std::min(b, candidates.size());
        for (std::size_t c = 0; c < dim; ++c) {
          const std::size_t q = subset[c];
          double sum = 0;
          for (std::size_t e = 0; e < kept; ++e) sum += at(candidates[e].second, q);
          // The row itself joins the mean, hence kept + 1 below: with b = 2 and four candidates,
          // three rows are averaged.
          sum += at(j, q);
          out[j * dim + c] = sum / static_cast<double>(kept + 1);
        }
      }
    });
    return out;
  }
};

// Runs one randomized clustering on a stream derived from seed and r, so the result does not
// depend on which thread runs it. The draws are taken in a fixed order (neighbour count, number of
// columns, the columns, then k-means); reordering them changes the labels for a given seed.
std::vector<std::uint32_t> realization(const Samples& s, std::size_t k, DomainMethod method,
                                       std::size_t n_neighbors, std::uint64_t seed,
                                       std::uint64_t r) {
  SeedStream stream{random::child(seed, r), 0};
  // Every list holds fewer than 2^32 rows, so a size from 2^39 on always
  // takes the whole list: clamping N there changes no feature and keeps the
  // draw's arithmetic from overflowing.
  const std::size_t nn = std::min<std::size_t>(n_neighbors, std::size_t{1} << 40);
  // Draws b between about half and twice the requested number: for nn = 10 it is 5 plus 0 to 15,
  // so 5 to 20.
  const std::size_t b = (nn + 1) / 2 + stream.next_index(nn + nn / 2 + 1);
  const std::size_t p = s.p;
  // At least half of the columns, rounded up: for p = 5 it is 3 plus 0 to 2.
  const std::size_t t = p - p / 2 + stream.next_index(p / 2 + 1);
  std::vector<std::size_t> order(p);
  std::iota(order.begin(), order.end(), std::size_t{0});
  // A partial Fisher-Yates shuffle: after t swaps the first t entries are distinct columns drawn
  // without replacement.
  for (std::size_t i = 0; i < t; ++i) {
    const std::size_t j = stream.next_index(p - i);
    std::swap(order[i], order[i + j]);
  }
  std::vector<std::size_t> subset(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(t));
  // Sorting makes the feature order depend on which columns were drawn, not on the order of the
  // draws.
  std::sort(subset.begin(), subset.end());
  // Consensus alternates the two feature types, with autocorrelation for even r and dual for odd
  // r.
  const bool use_dual =
      method == DomainMethod::Dual || (method == DomainMethod::Consensus && r % 2 == 1);
  if (use_dual) {
    const std::vector<double> f = s.dual(b, subset);
    return kmeans(Dense{f, t}, k, stream).labels;
  }
  const std::vector<double> f = s.autocorrelation(b, subset);
  // The row width is 2t here, against t for dual, because autocorrelation writes a value and a
  // mean per column.
  return kmeans(Dense{f, 2 * t}, k, stream).labels;
}

}  // namespace

// Shifts and scales each column to mean 0 and population variance 1 over the listed rows; other
// rows are not read. The result is row-major and follows the order of rows, not the original
// numbering.
std::vector<double> standardize(std::span<const Column> columns, std::span<const std::size_t> rows) {
  const std::size_t p = columns.size();
  const std::size_t m = rows.size();
  std::vector<double> z(m * p);
  const auto count = static_cast<double>(m);
  for (std::size_t q = 0; q < p; ++q) {
    const Column col = columns[q];
    // -0.0 is the exact neutral start of a floating-point sum; starting from +0.0 would turn a sum
    // of negative zeros positive.
    double sum = -0.0;
    for (std::size_t r : rows) sum += col[r];
    const double mean = sum / count;
    double squares = 0;
    for (std::size_t r : rows) {
      const double d = col[r] - mean;
      squares += d * d;
    }
    const double variance = squares / count;
    // A constant column has variance 0 and is divided by 1, so it becomes all zeros instead of
    // 0/0. The column 2, 4, 6 has mean 4 and variance 8/3 and becomes about -1.22, 0, 1.22.
    const double sd = variance > 0 ? std::sqrt(variance) : 1.0;
    for (std::size_t j = 0; j < m; ++j) z[j * p + q] = (col[rows[j]] - mean) / sd;
  }
  return z;
}

// Finds up to q nearest other points for each point, ordered by distance and then by lower id.
EdaResult<std::vector<std::vector<std::uint32_t>>> neighbor_lists(Points points, std::size_t q) {
  GRALVEN_ASSIGN_OR_RETURN(const detail::PointIndex index, detail::PointIndex::build(points));
  std::vector<std::vector<std::uint32_t>> lists(points.size());
  parallel::for_range(points.size(), 256, [&](std::size_t begin, std::size_t end) {
    std::vector<std::uint32_t> ids;
    std::vector<double> d2;
    std::vector<std::pair<std::uint64_t, std::uint32_t>> found;
    for (std::size_t i = begin; i < end; ++i) {
      // Leaves the remaining lists empty; the check after the loop turns that into an error, so
      // they are not returned.
      if (util::interrupt_requested()) return;
      // One more than q, because the search normally finds the point itself at distance 0.
      index.nearest(points[i], q + 1, ids, d2);
      found.clear();
      for (std::size_t e = 0; e < ids.size(); ++e)
        if (ids[e] != i) found.emplace_back(total_order_key(d2[e]), ids[e]);
      std::sort(found.begin(), found.end());
      // If many points coincide, the point itself may be missing from ids, leaving q + 1 others;
      // this trims them to q.
      const std::size_t kept = std::min(q, found.size());
      lists[i].reserve(kept);
      for (std::size_t e = 0; e < kept; ++e) lists[i].push_back(found[e].second);
    }
  });
  if (util::interrupt_requested()) return std::unexpected(invalid("interrupted"));
  return lists;
}

// Returns the mean, not the sum, over labelled rows of the squared distance to the centre of their
// own domain, in values standardized over those same rows.
EdaResult<double> wcss(std::span<const Column> columns,
                       std::span<const std::optional<std::uint32_t>> labels) {
  const std::size_t n = labels.size();
  for (const Column& c : columns)
    if (c.size() != n)
      return std::unexpected(invalid("expected " + std::to_string(n) + " values in every column"));
  std::vector<std::size_t> rows;
  std::uint32_t largest = 0;
  for (std::size_t i = 0; i < n; ++i) {
    // Skipped before the finiteness test, so unlabelled rows may hold NaN.
    if (!labels[i]) continue;
    for (const Column& c : columns)
      if (!std::isfinite(c[i])) return std::unexpected(invalid("labelled samples need finite values"));
    rows.push_back(i);
    largest = std::max(largest, *labels[i]);
  }
  if (rows.empty()) return std::unexpected(invalid("labelled samples need finite values"));
  const std::size_t p = columns.size();
  const std::vector<double> z = standardize(columns, rows);
  const std::size_t d = static_cast<std::size_t>(largest) + 1;
  std::vector<double> centre(d * p, 0.0);
  std::vector<std::uint64_t> count(d, 0);
  for (std::size_t j = 0; j < rows.size(); ++j) {
    const std::uint32_t l = *labels[rows[j]];
    count[l] += 1;
    for (std::size_t q = 0; q < p; ++q) centre[l * p + q] += z[j * p + q];
  }
  // Codes below the largest may be unused; the count test avoids dividing their centres by 0.
  for (std::size_t l = 0; l < d; ++l)
    if (count[l] > 0)
      for (std::size_t q = 0; q < p; ++q) centre[l * p + q] /= static_cast<double>(count[l]);
  double total = 0;
  for (std::size_t j = 0; j < rows.size(); ++j) {
    const std::uint32_t l = *labels[rows[j]];
    for (std::size_t q = 0; q < p; ++q) {
      const double diff = z[j * p + q] - centre[l * p + q];
      total += diff * diff;
    }
  }
  // With a single domain the centre is 0 and each non-constant column contributes 1: for 2, 4, 6
  // the squares 1.5, 0 and 1.5 average to 1.
  return total / static_cast<double>(rows.size());
}

// Averages, over the labelled points, the entropy of the codes found in a point's neighbourhood,
// divided by log d. It is 0 when every neighbourhood holds one domain and reaches 1 when all d
// codes have equal shares in each.
EdaResult<double> spatial_entropy(Points points, std::span<const std::optional<std::uint32_t>> labels,
                                  std::size_t neighbors) {
  if (points.size() != labels.size())
    return std::unexpected(invalid("expected " + std::to_string(points.size()) + " labels"));
  std::vector<std::array<double, 3>> kept;
  std::vector<std::uint32_t> codes;
  std::uint32_t largest = 0;
  for (std::size_t i = 0; i < labels.size(); ++i) {
    if (!labels[i]) continue;
    kept.push_back(points[i]);
    codes.push_back(*labels[i]);
    largest = std::max(largest, *labels[i]);
  }
  const std::size_t m = kept.size();
  if (neighbors == 0 || m < 2)
    return std::unexpected(invalid("needs two labelled samples and neighbors > 0"));
  const std::size_t d = static_cast<std::size_t>(largest) + 1;
  // With code 0 alone, log d would be 0 and the division below undefined.
  if (d == 1) return 0.0;
  GRALVEN_ASSIGN_OR_RETURN(const auto lists, neighbor_lists(kept, std::min(m - 1, neighbors)));
  const double log_d = std::log(static_cast<double>(d));
  std::vector<double> h(m);
  parallel::for_range(m, 256, [&](std::size_t begin, std::size_t end) {
    std::vector<std::uint64_t> counts(d);
    for (std::size_t j = begin; j < end; ++j) {
      std::fill(counts.begin(), counts.end(), 0);
      counts[codes[j]] += 1;
      for (std::uint32_t e : lists[j]) counts[codes[e]] += 1;
      // The point's own label counts as well, hence the + 1.
      const auto total = static_cast<double>(lists[j].size() + 1);
      double sum = 0;
      for (std::size_t c = 0; c < d; ++c) {
        // A share of 0 must be left out, since 0 * log(0) evaluates to NaN.
        if (counts[c] == 0) continue;
        const double share = static_cast<double>(counts[c]) / total;
        sum += share * std::log(share);
      }
      // For d = 2, a neighbourhood with codes 0, 0, 1, 1 gives 1, and one with 0, 0, 0, 1 gives
      // about 0.81.
      h[j] = -sum / log_d;
    }
  });
  // Summed serially in row order, so rounding does not depend on how the parallel loop was split.
  double total = -0.0;
  for (double x : h) total += x;
  return total / static_cast<double>(m);
}

EdaResult<Domains> domains(Points coords, std::span<const Column> columns, std::size_t k,
                           DomainMethod method, std::size_t neighbors, std::size_t realizations,
                           std::uint64_t seed) {
  const std::size_t n = coords.size();
  if (columns.empty()) return std::unexpected(invalid("give at least one column"));
  for (const Column& c : columns)
    if (c.size() != n)
      return std::unexpected(invalid("expected " + std::to_string(n) + " values in every column"));
  for (const auto& p : coords)
    if (!std::isfinite(p[0]) || !std::isfinite(p[1]) || !std::isfinite(p[2]))
      return std::unexpected(invalid("coordinates must be finite"));
  for (const Column& c : columns)
    for (double v : c)
      if (std::isinf(v)) return std::unexpected(invalid("values must be finite or NaN"));
  // Autocorrelation clusters once and does not use realizations, so 0 is accepted there.
  if (neighbors == 0 || (method != DomainMethod::Autocorrelation && realizations == 0))
    return std::unexpected(invalid("neighbors and realizations must be positive"));
  std::vector<std::size_t> complete;
  for (std::size_t i = 0; i < n; ++i) {
    bool ok = true;
    for (const Column& c : columns) ok = ok && !std::isnan(c[i]);
    if (ok) complete.push_back(i);
  }
  const std::size_t m = complete.size();
  if (k == 0 || k > m || m < 2)
    return std::unexpected(invalid("k must be between 1 and the " + std::to_string(m) +
                                   " samples without NaN, and there must be two"));

  // The ensemble keeps one label per complete row and realization.
  constexpr std::size_t kMaxLabels = std::size_t{1} << 32;
  // Dividing the limit by m, which is at least 2 here, avoids a product that could overflow.
  if (method != DomainMethod::Autocorrelation && realizations > kMaxLabels / m)
    return std::unexpected(invalid("realizations × samples must stay below 4294967296 labels"));

  Samples s;
  s.p = columns.size();
  s.z = standardize(columns, complete);
  // Four times neighbors, since realization draws b up to twice that number and dual looks at 2b
  // candidates. The first test avoids overflow in the product: with m = 11, neighbors = 3 takes
  // all 10 others, while 2 gives 8.
  const std::size_t q = neighbors >= (m - 1) / 4 + 1 ? m - 1 : std::min(m - 1, 4 * neighbors);
  {
    std::vector<std::array<double, 3>> points;
    points.reserve(m);
    for (std::size_t i : complete) points.push_back(coords[i]);
    GRALVEN_ASSIGN_OR_RETURN(s.neighbors, neighbor_lists(points, q));
  }
  // The largest 64-bit index is beyond any realization number the limit above allows, so the final
  // clustering has a stream of its own.
  SeedStream final_stream{random::child(seed, std::numeric_limits<std::uint64_t>::max()), 0};

  std::vector<std::uint32_t> consensus;
  std::optional<std::vector<double>> agreement;
  if (method == DomainMethod::Autocorrelation) {
    std::vector<std::size_t> all(s.p);
    std::iota(all.begin(), all.end(), std::size_t{0});
    const std::vector<double> f = s.autocorrelation(neighbors, all);
    consensus = best_kmeans(Dense{f, 2 * s.p}, k, final_stream);
  } else {
    const std::size_t r_count = realizations;
    std::vector<std::vector<std::uint32_t>> runs(r_count);
    parallel::for_each(r_count, [&](std::size_t r) {
      if (util::interrupt_requested()) return;
      runs[r] = realization(s, k, method, neighbors, seed, r);
    });
    // Must come before the copy below, because a skipped realization leaves its runs entry empty.
    if (util::interrupt_requested()) return std::unexpected(invalid("interrupted"));
    // Stored row by row, so that the labels of one sample across all realizations lie together.
    std::vector<std::uint32_t> codes(m * r_count);
    for (std::size_t r = 0; r < r_count; ++r)
      for (std::size_t j = 0; j < m; ++j) codes[j * r_count + r] = runs[r][j];
    runs.clear();
    // Each pair of realization and label is a category of its own, at r * k + label, because label
    // numbers of separate runs do not correspond.
    const OneHot space{codes, r_count, k};
    consensus = best_kmeans(space, k, final_stream);
    // Agreement: the share of the realizations in which each row fell with the
    // other rows of its domain.
    std::vector<std::vector<std::uint32_t>> members(k);
    for (std::size_t j = 0; j < m; ++j) members[consensus[j]].push_back(static_cast<std::uint32_t>(j));
    agreement.emplace(m);
    for (std::size_t e = 0; e < k; ++e) {
      const std::size_t f = members[e].size();
      if (f == 0) continue;
      // A domain of one row has no other rows to agree with, and f - 1 would be a zero divisor.
      if (f < 2) {
        (*agreement)[members[e][0]] = 1.0;
        continue;
      }
      const OneHot::Centre centre = space.mean(members[e]);
      const auto fd = static_cast<double>(f);
      const auto rd = static_cast<double>(r_count);
      for (std::uint32_t j : members[e]) {
        double sum = 0;
        // Each entry is the share of the domain's rows with the same label as row j in realization
        // r. For f = 3 and two realizations with shares 1 and 2/3, the sum 5/3 becomes 5, then 2.5
        // rows on average; less the row itself that is 1.5 of 2 others, or 0.75.
        for (std::size_t r = 0; r < r_count; ++r) sum += centre.entries[r * k + codes[j * r_count + r]];
        (*agreement)[j] = ((sum * fd) / rd - 1) / (fd - 1);
      }
    }
  }
  if (util::interrupt_requested()) return std::unexpected(invalid("interrupted"));

  // Codes rise with the mean of the first standardized column; empty
  // clusters take the highest codes.
  std::vector<double> sums(k, 0.0);
  std::vector<std::uint64_t> counts(k, 0);
  for (std::size_t j = 0; j < m; ++j) {
    sums[consensus[j]] += s.at(j, 0);
    counts[consensus[j]] += 1;
  }
  std::vector<std::tuple<std::uint64_t, std::size_t>> keys(k);
  for (std::size_t e = 0; e < k; ++e) {
    const double key = counts[e] > 0 ? sums[e] / static_cast<double>(counts[e])
                                     : std::numeric_limits<double>::infinity();
    keys[e] = {total_order_key(key), e};
  }
  // Equal means are ordered by the old cluster number, the second tuple member.
  std::sort(keys.begin(), keys.end());
  std::vector<std::uint32_t> code_of(k);
  // Inverts the sorted order: for means 0.4, empty and -0.7 the clusters sort as 2, 0, 1, so
  // code_of becomes 1, 2, 0.
  for (std::size_t pos = 0; pos < k; ++pos) code_of[std::get<1>(keys[pos])] = static_cast<std::uint32_t>(pos);

  Domains out;
  // Rows with a NaN in some column keep nullopt, both here and in agreement.
  out.labels.assign(n, std::nullopt);
  if (agreement) out.agreement.emplace(n, std::nullopt);
  for (std::size_t j = 0; j < m; ++j) {
    out.labels[complete[j]] = code_of[consensus[j]];
    if (agreement) (*out.agreement)[complete[j]] = (*agreement)[j];
  }
  GRALVEN_ASSIGN_OR_RETURN(out.wcss, wcss(columns, out.labels));
  // Needs the renumbered labels: with empty clusters at the highest codes, the largest label plus
  // one equals the number of domains in use, which sets the log d that spatial_entropy divides by.
  GRALVEN_ASSIGN_OR_RETURN(out.spatial_entropy, spatial_entropy(coords, out.labels, neighbors));
  return out;
}

}  // namespace gralven::eda
