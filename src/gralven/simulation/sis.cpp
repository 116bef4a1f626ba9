/*
 * Draws one category per target by sequential indicator kriging. sis first has check refuse bad
 * input and scale the proportion rows with closed, then walks a shuffled path over the targets. At
 * each stop it searches neighbours, kriges one probability per category, repairs the row with
 * normalize and draws a code from the cumulative sums. The samples, the search tree and, with
 * local proportions, the rows share one index, so a drawn node has to be appended to each of them
 * before the next target is searched.
 */
#include "gralven/simulation/sis.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <string>
#include <utility>

#include "gralven/estimation/krige.h"
#include "gralven/simulation/sgs.h"
#include "gralven/util/interrupt.h"
#include "gralven/util/random.h"

namespace gralven::simulation::sis {

namespace {

SimError invalid(std::string m) { return SimError::invalid_parameters(std::move(m)); }

// A stored code back as an unsigned integer, saturating at both ends.
std::size_t code_of(double value) {
  // Written as a negation so that NaN gives 0 too.
  if (!(value > 0.0)) return 0;
  // The bound is 2^64; converting a double at or above it to a 64-bit integer is undefined, so the
  // test must precede the cast.
  if (value >= 18446744073709551616.0) return std::numeric_limits<std::size_t>::max();
  return static_cast<std::size_t>(value);
}

// The category of an indicator sample: its value rounded to the nearest integer.
bool is_category(double value, std::size_t j) {
  return std::round(value) == static_cast<double>(j);
}

// The two row vectors are filled only when proportions are given and stay empty otherwise. With at
// least one datum required, the code test also rules out zero categories, which later uses of the
// first variogram and of k - 1 rely on.
SimResult<void> check(const SisInput& in, std::vector<std::vector<double>>& data_rows,
                      std::vector<std::vector<double>>& target_rows) {
  const std::size_t n = in.coords.size();
  const std::size_t k = in.categories;
  if (in.codes.size() != n) return std::unexpected(invalid("data length mismatch"));
  if (n == 0) return std::unexpected(SimError::insufficient_data("no conditioning data"));
  if (in.search == nullptr) return std::unexpected(invalid("need a search"));
  if (in.search->high_grade && in.search->high_grade->mode == estimation::HighGradeMode::Clamp)
    return std::unexpected(invalid("categories cannot be clamped at a high-grade threshold"));
  if (in.variograms.size() != k) return std::unexpected(invalid("need one variogram per category"));
  for (std::size_t code : in.codes)
    if (code >= k)
      return std::unexpected(invalid("category " + std::to_string(code) + " \u2265 n_categories " +
                                     std::to_string(k)));
  GRALVEN_TRY(holes(in.holes, n));
  if (in.proportions) {
    const LocalProportions& p = *in.proportions;
    if (p.data.size() != n || p.targets.size() != in.targets.size())
      return std::unexpected(invalid("one row of proportions per datum and per node"));
    data_rows.reserve(n);
    for (const auto& row : p.data) {
      GRALVEN_ASSIGN_OR_RETURN(auto c, closed(row, k, "proportions"));
      data_rows.push_back(std::move(c));
    }
    target_rows.reserve(p.targets.size());
    for (const auto& row : p.targets) {
      GRALVEN_ASSIGN_OR_RETURN(auto c, closed(row, k, "proportions"));
      target_rows.push_back(std::move(c));
    }
  }
  return {};
}

}  // namespace

SimResult<std::vector<double>> closed(std::span<const double> row, std::size_t k,
                                      std::string_view name) {
  double sum = 0.0;
  bool valid = row.size() == k;
  for (double v : row) {
    sum += v;
    if (!std::isfinite(v) || v < 0.0) valid = false;
  }
  // The negated test also catches a NaN sum. A row {2, 1, 1} passes and becomes {0.5, 0.25, 0.25}.
  if (!valid || !(sum > 0.0))
    return std::unexpected(invalid(std::string(name) + " must be " + std::to_string(k) +
                                   " finite, non-negative values, not all zero"));
  std::vector<double> out(row.begin(), row.end());
  for (double& v : out) v /= sum;
  return out;
}

void normalize(std::vector<double>& p, std::span<const double> prior) {
  double s = 0.0;
  for (double v : p) s += v;
  // A NaN sum is divided through, so it stays visible in the row instead of being hidden by the
  // prior. The prior must not view p itself, since assign cannot read from the vector it
  // overwrites.
  if (s > 0.0 || std::isnan(s)) {
    for (double& v : p) v /= s;
  } else {
    p.assign(prior.begin(), prior.end());
  }
}

SimResult<std::vector<std::size_t>> sis(const SisInput& in, std::uint64_t seed) {
  std::vector<std::vector<double>> data_rows, target_rows;
  GRALVEN_TRY(check(in, data_rows, target_rows));
  const std::size_t n = in.coords.size();
  const std::size_t m = in.targets.size();
  const std::size_t k = in.categories;
  if (m == 0) return std::vector<std::size_t>{};
  const bool local = in.proportions.has_value();

  std::vector<double> global(k, 0.0);
  for (std::size_t code : in.codes) global[code] += 1.0;
  // Plain shares of the data: codes 0, 0, 1, 2 give {0.5, 0.25, 0.25}.
  for (double& g : global) g /= static_cast<double>(n);

  GRALVEN_ASSIGN_OR_RETURN(Holes hole_list, holes(in.holes, n));
  std::vector<double> values(n);
  for (std::size_t i = 0; i < n; ++i) values[i] = static_cast<double>(in.codes[i]);
  std::vector<Sample> samples = data(in.coords, values, hole_list, std::nullopt);
  samples.reserve(n + m);
  // One tree serves all categories, so the neighbourhood follows the first variogram's anisotropy
  // even where the others differ.
  SearchTree tree(samples, *in.search, in.variograms.front().anisotropy());
  // Sample proportion rows, with local proportions: the data's, then each node's.
  std::vector<std::vector<double>> rows;
  if (local) {
    rows = std::move(data_rows);
    rows.reserve(n + m);
  }

  // Categories that share a variogram share its kriging weights: each
  // category points at the first one with an equal model.
  std::vector<std::size_t> model_of(k);
  // The scan starts at 0 and stops at the first match, so a category points only to itself or an
  // earlier one, whose weights are already computed when the loop below reaches it.
  for (std::size_t j = 0; j < k; ++j) {
    model_of[j] = j;
    for (std::size_t i = 0; i < j; ++i)
      if (in.variograms[i] == in.variograms[j]) {
        model_of[j] = i;
        break;
      }
  }

  random::ChaCha12 rng(seed);
  std::vector<std::size_t> path(m);
  std::iota(path.begin(), path.end(), std::size_t{0});
  // The shuffle and the later draws consume one generator, so reordering them changes the result
  // for a given seed.
  rng.shuffle(path);

  // With local proportions the kriged values are residuals from them, hence a mean of zero;
  // otherwise the indicators are kriged directly.
  const estimation::Kind kind = local ? estimation::Kind::simple(0.0) : estimation::Kind::ordinary();
  std::vector<std::size_t> out(m, 0);
  estimation::SearchScratch scratch;
  std::vector<Sample> kriging;
  std::vector<std::optional<std::vector<double>>> weights(k);
  std::vector<double> p(k);
  util::InterruptPoll poll(1024);
  for (std::size_t v : path) {
    if (poll()) return std::unexpected(invalid("interrupted"));
    const Point& t = in.targets[v];
    const std::span<const double> prior = local ? std::span<const double>(target_rows[v])
                                                : std::span<const double>(global);
    auto found = tree.neighbors_around(t, std::nullopt, std::nullopt, scratch);
    bool at_sample = false;
    if (!found || found->empty()) {
      p.assign(prior.begin(), prior.end());
    } else {
      for (std::size_t s : *found) {
        const Sample& x = samples[s];
        // A target exactly on a found sample takes its code, uses no random number and is not
        // added again, which keeps a second sample off the same location.
        if (x.x == t[0] && x.y == t[1] && x.z == t[2]) {
          out[v] = code_of(x.value);
          at_sample = true;
          break;
        }
      }
      if (at_sample) continue;
      kriging.clear();
      for (std::size_t s : *found) kriging.push_back(samples[s]);
      // Cleared per target, so a failed kriging cannot pick up the previous target's weights.
      for (auto& w : weights) w.reset();
      for (std::size_t j = 0; j < k; ++j) {
        const std::size_t model = model_of[j];
        if (model == j) {
          // The weights do not depend on the values, only on the locations.
          auto estimate = estimation::krige(kind, t, kriging, in.variograms[j]);
          if (estimate) weights[j] = std::move(estimate->weights);
        }
        // The prior stands when kriging failed for this model. Otherwise, weights 0.5, 0.3, 0.2
        // with the category at the first and third neighbours give 0.7. With local proportions
        // 0.5, 0.2, 0.1 there and 0.4 here, the residuals add 0.25 - 0.06 + 0.18, giving 0.77.
        double e = prior[j];
        if (const auto& w = weights[model]) {
          double sum = 0.0;
          for (std::size_t i = 0; i < kriging.size(); ++i) {
            const std::size_t s = (*found)[i];
            const double indicator = is_category(samples[s].value, j) ? 1.0 : 0.0;
            const double r = local ? rows[s][j] : 0.0;
            sum += (*w)[i] * (indicator - r);
          }
          e = local ? prior[j] + sum : sum;
        }
        // Negative kriging weights can push an estimate outside [0, 1].
        p[j] = std::clamp(e, 0.0, 1.0);
      }
      // Categories are kriged separately and clamped, so their sum need not be 1.
      normalize(p, prior);
    }
    // The top 53 bits fill a double's precision exactly, giving u in [0, 1).
    const double u = static_cast<double>(rng.next_u64() >> 11) * 0x1.0p-53;
    // The last category is the fallback when rounding leaves the cumulative sum just below u. For
    // {0.5, 0.25, 0.25} and u = 0.6, the sum reaches 0.75 at code 1.
    std::size_t code = k - 1;
    double cumulative = 0.0;
    for (std::size_t j = 0; j < k; ++j) {
      cumulative += p[j];
      if (cumulative >= u) {
        code = j;
        break;
      }
    }
    out[v] = code;
    Sample node;
    node.x = t[0];
    node.y = t[1];
    node.z = t[2];
    node.value = static_cast<double>(code);
    tree.add(node);
    samples.push_back(node);
    // The node's prior is stored, not the kriged row, because later residuals are taken against
    // the local proportions.
    if (local) rows.emplace_back(prior.begin(), prior.end());
  }
  return out;
}

}  // namespace gralven::simulation::sis
