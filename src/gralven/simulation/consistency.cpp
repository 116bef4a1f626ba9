/*
 * Tests whether data along holes repeat the vertical or lateral patterns of a training image. Data
 * are reduced to one code per grid cell and joined into runs along one axis; each window of
 * pattern_length cells becomes an integer, and the histogram of these integers is compared with
 * the image's by Jensen-Shannon divergence. The same run lengths are then drawn at random from the
 * image itself, which shows how large that divergence gets by chance and yields the p-value.
 * Codes, class thresholds and the base k must be identical on both sides, or equal integers would
 * not mean equal patterns.
 */
#include "gralven/simulation/consistency.h"

#include <algorithm>
#include <cmath>
#include <compare>
#include <limits>
#include <optional>
#include <tuple>

#include "gralven/simulation/post.h"
#include "gralven/simulation/training_image.h"
#include "gralven/util/interrupt.h"
#include "gralven/util/parallel.h"
#include "gralven/util/random.h"
#include "gralven/util/text.h"

namespace gralven::simulation::consistency {

namespace {

constexpr const char* kAxisNames[3] = {"x", "y", "z"};
// Caps the reference array, at 8 bytes per draw, at 80 MB.
constexpr std::uint64_t kMaxSamples = 10000000;

SimError invalid(std::string message) { return SimError::invalid_parameters(std::move(message)); }

// K^L when it does not exceed 2^63 - 1, by repeated squaring.
std::optional<std::uint64_t> pattern_count(std::uint64_t k, std::uint64_t l) {
  // Both factors are at most 2^63 - 1 when multiplied, so a product stays below 2^126 and the
  // 128-bit arithmetic cannot wrap. For k = 2, l = 62 passes and l = 63 gives nullopt.
  constexpr unsigned __int128 limit = (static_cast<unsigned __int128>(1) << 63) - 1;
  unsigned __int128 result = 1;
  unsigned __int128 base = k;
  // Once the base is over the limit it is no longer squared, since that could wrap. The highest
  // set bit of l is still to come, so the loop is then bound to end in nullopt, except for l = 0.
  bool base_over = base > limit;
  while (l > 0) {
    if (l & 1) {
      if (base_over) return std::nullopt;
      result *= base;
      if (result > limit) return std::nullopt;
    }
    l >>= 1;
    if (l > 0 && !base_over) {
      base *= base;
      base_over = base > limit;
    }
  }
  return static_cast<std::uint64_t>(result);
}

// How the image's columns along the axis lie in its flat cell array.
struct Columns {
  // A column is named by its position (a, b) on the two other axes, a below inner_count and b
  // below outer_count; its cells lie `stride` apart.
  std::uint64_t inner_count, outer_count, inner_stride, outer_stride, length, stride;

  // x varies fastest in the flat array. With dims {4, 3, 2} and axis 1, inner is 4 columns at
  // stride 1, outer is 2 at stride 12, and length 3 at stride 4; column (2, 1) starts at 14 and
  // holds cells 14, 18 and 22.
  Columns(const std::array<std::uint64_t, 3>& d, std::uint64_t axis) {
    const std::uint64_t sx = 1, sy = d[0], sz = d[0] * d[1];
    switch (axis) {
      case 0: *this = {d[1], d[2], sy, sz, d[0], sx}; break;
      case 1: *this = {d[0], d[2], sx, sz, d[1], sy}; break;
      default: *this = {d[0], d[1], sx, sy, d[2], sz}; break;
    }
  }
  Columns(std::uint64_t ic, std::uint64_t oc, std::uint64_t is, std::uint64_t os, std::uint64_t len,
          std::uint64_t st)
      : inner_count(ic), outer_count(oc), inner_stride(is), outer_stride(os), length(len),
        stride(st) {}

  std::uint64_t start(std::uint64_t a, std::uint64_t b) const {
    return a * inner_stride + b * outer_stride;
  }
  // Replaces the contents of out, so one buffer can serve many columns. The caller must keep from
  // + count within length; beyond it the read would run into cells of other columns.
  void read(std::span<const std::uint8_t> codes, std::uint64_t start, std::uint64_t from,
            std::uint64_t count, std::vector<std::uint8_t>& out) const {
    out.resize(count);
    for (std::uint64_t t = 0; t < count; ++t) out[t] = codes[start + (from + t) * stride];
  }
};

// The class of v among ascending thresholds: how many are at or below it.
std::uint8_t class_of(std::span<const double> thresholds, double v) {
  // NaN belongs to no class; the no-code mark makes events() skip every window that touches it.
  if (std::isnan(v)) return kNoCode;
  return static_cast<std::uint8_t>(training_image::class_of(thresholds, v));
}

}  // namespace

// Sorting brings equal codes together, so each run of equals becomes one entry: {5, 2, 5} gives
// (2, 1), (5, 2) and total 3. The entries end up ascending and distinct, which merged() relies on.
Histogram Histogram::from(std::vector<std::uint64_t> codes) {
  std::sort(codes.begin(), codes.end());
  Histogram h;
  h.total = codes.size();
  for (std::size_t i = 0; i < codes.size();) {
    std::size_t j = i;
    while (j < codes.size() && codes[j] == codes[i]) ++j;
    h.entries.emplace_back(codes[i], j - i);
    i = j;
  }
  return h;
}

// Walks both ascending entry lists at once and returns the count pairs without their codes, with 0
// where a side lacks the code. Entries (2, 1), (5, 2) against (5, 4), (7, 1) give (1, 0), (2, 4),
// (0, 1).
std::vector<std::pair<std::uint64_t, std::uint64_t>> Histogram::merged(const Histogram& a,
                                                                       const Histogram& b) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  std::size_t i = 0, j = 0;
  while (i < a.entries.size() || j < b.entries.size()) {
    if (j == b.entries.size() || (i < a.entries.size() && a.entries[i].first < b.entries[j].first)) {
      out.emplace_back(a.entries[i++].second, 0);
    } else if (i == a.entries.size() || b.entries[j].first < a.entries[i].first) {
      out.emplace_back(0, b.entries[j++].second);
    } else {
      out.emplace_back(a.entries[i++].second, b.entries[j++].second);
    }
  }
  return out;
}

// Base-2 logarithms bound the result: 0 for equal distributions, 1 for disjoint ones. Counts {1,
// 0} against {1, 1} give about 0.311. An empty histogram has no distribution, hence NaN, which
// callers must test for.
double js_divergence(const Histogram& a, const Histogram& b) {
  if (a.total == 0 || b.total == 0) return std::numeric_limits<double>::quiet_NaN();
  const double ta = static_cast<double>(a.total), tb = static_cast<double>(b.total);
  double sum = 0.0;
  for (const auto& [ca, cb] : Histogram::merged(a, b)) {
    const double p = static_cast<double>(ca) / ta;
    const double q = static_cast<double>(cb) / tb;
    const double m = (p + q) * 0.5;
    // A zero share contributes nothing, and skipping it avoids log2(0). Where p or q is positive,
    // m is too, so the division holds.
    sum += (p > 0.0 ? p * std::log2(p / m) : 0.0) + (q > 0.0 ? q * std::log2(q / m) : 0.0);
  }
  // Rounding can push the sum slightly outside its range.
  return std::clamp(0.5 * sum, 0.0, 1.0);
}

// Keeps the value nearest the cell centre, skipping NaN values and points that locate() places in
// no cell. The result is ascending by cell with no cell repeated.
std::vector<std::pair<std::uint64_t, double>> nearest_per_cell(
    const core::Geometry& grid, std::span<const core::Point3> coords, std::span<const double> values) {
  const Eigen::Matrix3d frame = grid.frame();
  std::vector<std::tuple<std::uint64_t, double, std::size_t>> found;
  for (std::size_t i = 0; i < coords.size() && i < values.size(); ++i) {
    if (std::isnan(values[i])) continue;
    const auto at = grid.locate(frame, coords[i]);
    if (!at) continue;
    double d = 0.0;
    // Offsets are in fractions of a cell, so on elongated cells each axis weighs the same whatever
    // its size in metres.
    for (double f : at->fractions) d += (f - 0.5) * (f - 0.5);
    found.emplace_back(at->cell, d, i);
  }
  // Orders by cell, then distance, then input index, so the first entry of each cell is the
  // nearest and a tie goes to the earlier datum.
  std::sort(found.begin(), found.end());
  std::vector<std::pair<std::uint64_t, double>> out;
  for (const auto& [cell, d, i] : found)
    if (out.empty() || out.back().first != cell) out.emplace_back(cell, values[i]);
  return out;
}

// Appends one integer per fully informed window, reading the window as base-k digits with the
// first cell most significant. With k = 3 and length 2, the string 1, 0, 2 gives 3 and 2.
// Different windows get different integers only if every code is below k, and k^length must fit,
// which consistency() checks first.
void events(std::span<const std::uint8_t> string, std::uint64_t length, std::uint64_t k,
            std::vector<std::uint64_t>& out) {
  if (string.size() < length) return;
  for (std::size_t s = 0; s + length <= string.size(); ++s) {
    std::uint64_t code = 0;
    bool informed = true;
    for (std::size_t t = s; t < s + length; ++t) {
      if (string[t] == kNoCode) {
        informed = false;
        break;
      }
      code = code * k + string[t];
    }
    if (informed) out.push_back(code);
  }
}

// Validates the options, codes the data, builds the data and image histograms, then simulates the
// reference draws. The early checks protect later steps: axis indexes three-element arrays, and
// the cell counts must hold at least one whole pattern.
SimResult<Consistency> consistency(const TrainingImage& image, const core::Geometry& grid,
                                   std::span<const core::Point3> coords,
                                   std::span<const double> values,
                                   const ConsistencyOptions& options) {
  const std::uint64_t axis = options.axis;
  const std::uint64_t length = options.pattern_length;
  const bool categorical = image.is_categorical();
  if (coords.size() != values.size())
    return std::unexpected(invalid(std::to_string(coords.size()) + " coordinates but " +
                                   std::to_string(values.size()) + " values"));
  if (axis > 2)
    return std::unexpected(invalid("axis must be 0 (x), 1 (y) or 2 (z), got " + std::to_string(axis)));
  if (length < 2)
    return std::unexpected(invalid("pattern_length must be at least 2, got " + std::to_string(length)));
  // At most 253 thresholds follow, so the highest class, 253, fits the 8-bit code.
  if (!categorical && (options.n_classes < 2 || options.n_classes > 254))
    return std::unexpected(invalid("n_classes must be 2 to 254, got " + std::to_string(options.n_classes)));
  if (options.n_samples == 0) return std::unexpected(invalid("n_samples must be at least 1"));
  // One slot per draw is allocated up front.
  if (options.n_samples > kMaxSamples)
    return std::unexpected(invalid("n_samples must be at most " + std::to_string(kMaxSamples) +
                                   ", got " + std::to_string(options.n_samples)));
  const std::string axis_name = kAxisNames[axis];
  for (const auto& [what, count] : {std::pair<const char*, std::uint64_t>{"the grid", grid.count[axis]},
                                    {"the training image", image.dims[axis]}})
    if (count < length)
      return std::unexpected(invalid(
          std::string(what) + " has " + std::to_string(count) + " cells along " + axis_name +
          ", fewer than pattern_length " + std::to_string(length) +
          "; choose the axis the holes follow (z for vertical holes, y on a 2D grid) or lower "
          "pattern_length"));

  // One datum per cell, then its code.
  const auto data = nearest_per_cell(grid, coords, values);
  std::vector<std::uint8_t> data_codes(data.size());
  std::vector<double> thresholds;
  std::uint64_t k = 0;
  if (categorical) {
    k = image.proportions.size();
    for (std::size_t i = 0; i < data.size(); ++i) {
      const double v = data[i].second;
      // Rejects fractions, negatives and codes from k up; an infinite value fails too, because
      // infinity minus infinity is NaN.
      if (!(v - std::trunc(v) == 0.0 && v >= 0.0 && v < static_cast<double>(k)))
        return std::unexpected(invalid("hard data code " + util::message_number(v) +
                                       " is not a code of the training image (0 to " +
                                       std::to_string(k - 1) + ")"));
      data_codes[i] = static_cast<std::uint8_t>(v);
    }
  } else {
    k = options.n_classes;
    std::vector<double> sorted;
    sorted.reserve(data.size());
    for (const auto& [cell, v] : data) sorted.push_back(v);
    std::sort(sorted.begin(), sorted.end(),
              [](double a, double b) { return std::strong_order(a, b) < 0; });
    // Cuts at the data's own quantiles, at 0.25, 0.5 and 0.75 for four classes. The image is later
    // classed with these same thresholds, so a shift between the two distributions shows up as a
    // difference in patterns.
    for (std::uint64_t c = 1; c < options.n_classes; ++c)
      thresholds.push_back(quantile_sorted(sorted, static_cast<double>(c) / static_cast<double>(options.n_classes)));
    for (std::size_t i = 0; i < data.size(); ++i) data_codes[i] = class_of(thresholds, data[i].second);
  }
  // Must come before any call to events(), which does not check its multiplication for overflow.
  if (!pattern_count(k, length))
    return std::unexpected(invalid(std::to_string(k) + " classes and pattern_length " +
                                   std::to_string(length) +
                                   " give more patterns than can be counted; lower pattern_length"));

  // Runs of consecutive informed cells along the axis.
  std::vector<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t, std::uint8_t>> keyed;
  keyed.reserve(data.size());
  // The two axes other than `axis`, in ascending order. Leading the sort key with them puts the
  // cells of one line side by side, ordered by position along the axis.
  const unsigned other0 = axis == 0 ? 1 : 0;
  const unsigned other1 = axis == 2 ? 1 : 2;
  for (std::size_t i = 0; i < data.size(); ++i) {
    const core::Ijk ijk = grid.ijk(data[i].first);
    keyed.emplace_back(ijk[other0], ijk[other1], ijk[axis], data_codes[i]);
  }
  std::sort(keyed.begin(), keyed.end());
  std::vector<std::vector<std::uint8_t>> strings;
  for (std::size_t i = 0; i < keyed.size(); ++i) {
    const auto& [a, b, t, code] = keyed[i];
    // A run continues only on the same line and at the very next cell. Informed positions 3, 4, 5,
    // 8 give runs of 3 and 1; at pattern_length 2 the first yields two events and the second none.
    const bool extends = i > 0 && std::get<0>(keyed[i - 1]) == a && std::get<1>(keyed[i - 1]) == b &&
                         std::get<2>(keyed[i - 1]) + 1 == t;
    if (!extends) strings.emplace_back();
    strings.back().push_back(code);
  }
  std::vector<std::uint64_t> data_events;
  for (const auto& s : strings) events(s, length, k, data_events);
  const Histogram data_hist = Histogram::from(std::move(data_events));
  // Returning here also keeps the later divisions by data.size() and n_events away from zero.
  if (data_hist.total == 0)
    return std::unexpected(SimError::insufficient_data(
        "no hole has " + std::to_string(length) + " consecutive informed cells along " + axis_name +
        "; lower pattern_length, or match the grid cell size along " + axis_name +
        " to the sample spacing"));

  // The image's codes and its pattern counts along the axis.
  std::vector<std::uint8_t> classed;
  if (!categorical) {
    const auto& v = *image.values();
    classed.resize(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) classed[i] = class_of(thresholds, static_cast<double>(v[i]));
  }
  // Only a view: for a continuous image it points into `classed`, which must stay unchanged while
  // the draws below read it.
  const std::span<const std::uint8_t> codes =
      categorical ? std::span<const std::uint8_t>(*image.codes()) : std::span<const std::uint8_t>(classed);
  const Columns columns(image.dims, axis);
  std::vector<std::uint64_t> image_events;
  std::vector<std::uint8_t> buffer;
  util::InterruptPoll poll(64);
  for (std::uint64_t b = 0; b < columns.outer_count; ++b)
    for (std::uint64_t a = 0; a < columns.inner_count; ++a) {
      if (poll()) return std::unexpected(invalid("interrupted"));
      columns.read(codes, columns.start(a, b), 0, columns.length, buffer);
      events(buffer, length, k, image_events);
    }
  const Histogram image_hist = Histogram::from(std::move(image_events));

  Consistency out;
  out.distance = js_divergence(data_hist, image_hist);

  // Reference holes of the data's run lengths drilled through the image.
  std::vector<double> reference(options.n_samples);
  // Each draw writes only its own slot and takes its generator from the seed and its index, so the
  // result does not depend on how the work is scheduled.
  parallel::for_each(options.n_samples, [&](std::size_t i) {
    if (util::interrupt_requested()) {
      reference[i] = std::numeric_limits<double>::quiet_NaN();
      return;
    }
    random::ChaCha12 rng(random::child(options.seed, i));
    std::vector<std::uint64_t> drawn;
    std::vector<std::uint8_t> piece;
    for (const auto& s : strings) {
      std::uint64_t u = s.size();
      while (u > 0) {
        // A run longer than the image is cut into pieces, and a piece too short for one pattern is
        // dropped. With 10 cells per column and pattern_length 3, a run of 25 becomes 10, 10 and
        // 5, giving at most 8 + 8 + 3 events.
        const std::uint64_t h = std::min<std::uint64_t>(u, columns.length);
        if (h >= length) {
          const std::uint64_t a = rng.below(columns.inner_count);
          const std::uint64_t b = rng.below(columns.outer_count);
          // The + 1 admits the last start at which the piece still fits: 10 cells and h = 4 allow
          // 0 to 6.
          const std::uint64_t start = rng.below(columns.length - h + 1);
          columns.read(codes, columns.start(a, b), start, h, piece);
          events(piece, length, k, drawn);
        }
        u -= h;
      }
    }
    // Measured against the same image histogram as the data, so the distances are comparable. A
    // draw that met no informed window gives NaN and is removed below.
    reference[i] = js_divergence(Histogram::from(std::move(drawn)), image_hist);
  });
  // Has to precede the erase, which would drop the slots an interrupt left as NaN and leave a
  // p-value based on fewer draws.
  if (util::interrupt_requested()) return std::unexpected(invalid("interrupted"));
  std::erase_if(reference, [](double x) { return std::isnan(x); });
  std::sort(reference.begin(), reference.end(),
            [](double a, double b) { return std::strong_order(a, b) < 0; });
  std::uint64_t g = 0;
  if (!std::isnan(out.distance))
    for (double r : reference) g += r >= out.distance ? 1 : 0;
  // Counts the data as one more draw, so the p-value is never 0: 4 of 99 draws at or above the
  // distance give 5 / 100 = 0.05. If the image has no informed window, the distance and all draws
  // are NaN and this gives 1.
  out.p_value = static_cast<double>(g + 1) / static_cast<double>(reference.size() + 1);
  out.reference = std::move(reference);

  out.n_cells = data.size();
  out.n_events = data_hist.total;
  if (categorical) {
    out.data_proportions.assign(k, 0.0);
    // Shares are per informed cell, not per input value, as nearest_per_cell() has already merged
    // them.
    for (std::uint8_t c : data_codes) out.data_proportions[c] += 1.0 / static_cast<double>(data.size());
    out.proportions = image.proportions;
  }
  std::uint64_t missing = 0;
  for (const auto& [in_data, in_image] : Histogram::merged(data_hist, image_hist))
    if (in_image == 0) missing += in_data;
  // Share of data events whose pattern occurs nowhere in the image, repeats included: 3 such
  // events out of 12 give 0.25.
  out.unseen = static_cast<double>(missing) / static_cast<double>(out.n_events);
  return out;
}

}  // namespace gralven::simulation::consistency
