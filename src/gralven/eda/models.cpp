/*
 * Builds tables about block models: grade-tonnage points of several models relative to one of
 * them, tonnes moved between classes, and statistics of model grades set against those of samples.
 * The first and last take their numbers from the shared curve and summary routines, then line up
 * the groups and form ratios here, while the class table is summed directly. A failed check ends
 * the call with an error and no partial table. Ratios are not guarded, so a zero base puts an
 * infinity or NaN in the row.
 */
#include "gralven/eda/models.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <string>

#include "gralven/util/result.h"

namespace gralven::eda {

namespace {

EdaError invalid(std::string m) { return EdaError::invalid(std::move(m)); }
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

}  // namespace

// --- compare_models -----------------------------------------------------------------

EdaResult<std::vector<Comparison>> compare_models(
    std::span<const Values> models, std::optional<std::span<const std::uint32_t>> categories,
    OptValues tonnes, Values cutoffs, std::size_t reference) {
  // An empty list of models fails here too, which is what makes models[0] below valid.
  if (reference >= models.size())
    return std::unexpected(invalid("reference must be one of the models"));
  const std::size_t n = models[0].size();
  for (const Values& m : models)
    if (m.size() != n) return std::unexpected(invalid("models must have the same number of blocks"));
  if (categories && categories->size() != n)
    return std::unexpected(invalid("expected " + std::to_string(n) + " categories"));
  std::vector<GroupRows<Curve>> grouped;
  grouped.reserve(models.size());
  for (const Values& m : models) {
    // Has to come before curves, which expects values, tonnes and cutoffs that are already
    // checked.
    GRALVEN_ASSIGN_OR_RETURN(auto t, eda::tonnes(m, tonnes, std::nullopt, cutoffs));
    grouped.push_back(curves(m, categories, t ? OptValues(*t) : std::nullopt, cutoffs));
  }
  const GroupRows<Curve>& base = grouped[reference];
  std::vector<Comparison> out;
  out.reserve(base.size() * cutoffs.size() * models.size());
  for (std::size_t g = 0; g < base.size(); ++g) {
    for (std::size_t c = 0; c < cutoffs.size(); ++c) {
      const Tonnage& r = base[g].second[c];
      for (std::size_t m = 0; m < models.size(); ++m) {
        // One g serves every model, so this depends on curves giving the same codes in the same
        // order for each of them.
        const Tonnage& t = grouped[m][g].second[c];
        // 120 t against a reference of 100 t gives 120 / 100 - 1 = 0.2. The reference model gets
        // rows of its own as well.
        out.push_back({base[g].first, m, t, t.tonnage / r.tonnage - 1,
                       t.mean_grade / r.mean_grade - 1, t.metal / r.metal - 1});
      }
    }
  }
  return out;
}

// --- domain_change -------------------------------------------------------------------

EdaResult<std::vector<Change>> domain_change(OptCodes before, OptCodes after, std::size_t k,
                                             OptValues tonnes, OptValues grades) {
  if (before.size() != after.size())
    return std::unexpected(
        invalid("expected " + std::to_string(before.size()) + " classes in both models"));
  const std::size_t n = before.size();
  if (grades && grades->size() != n)
    return std::unexpected(invalid("expected " + std::to_string(n) + " grades"));
  // The check takes values along with weights, so without grades a row of zeros stands in and the
  // tonnes still get checked.
  const std::vector<double> zeros(grades ? 0 : n, 0.0);
  GRALVEN_TRY(check(n, grades ? *grades : Values(zeros), tonnes));
  for (OptCodes side : {before, after})
    for (const auto& c : side)
      if (c && *c >= k)
        return std::unexpected(
            invalid("classes must be codes 0 to " + std::to_string(k == 0 ? 0 : k - 1)));
  // Bounds the k * k table below: at the limit the product is 2^62, which a 64-bit size still
  // holds.
  if (k > (std::size_t{1} << 31)) return std::unexpected(invalid("too many classes"));
  struct Cell {
    double tonnage = 0, metal = 0, graded = 0;
  };
  std::vector<Cell> cells(k * k);
  for (std::size_t i = 0; i < n; ++i) {
    if (!before[i] || !after[i]) continue;
    // With k = 3, a block going from class 1 to class 2 lands in cell 1 * 3 + 2 = 5, which the
    // output loop turns back into 5 / 3 = 1 and 5 % 3 = 2.
    Cell& cell = cells[*before[i] * k + *after[i]];
    const double t = tonnes ? (*tonnes)[i] : 1.0;
    cell.tonnage += t;
    // A block without a grade counts in the tonnage but not in the mean: 10 t at grade 2 and 30 t
    // at NaN give tonnage 40, metal 20 and mean 20 / 10 = 2.
    if (grades && !std::isnan((*grades)[i])) {
      cell.metal += (*grades)[i] * t;
      cell.graded += t;
    }
  }
  std::vector<Change> out;
  out.reserve(k * k);
  for (std::size_t p = 0; p < k * k; ++p) {
    const Cell& c = cells[p];
    out.push_back({p / k, p % k, c.tonnage, c.metal, c.graded > 0 ? c.metal / c.graded : kNaN});
  }
  return out;
}

// --- validate_model -----------------------------------------------------------------------

EdaResult<std::vector<Validation>> validate_model(Values grades, Values values, OptValues weights,
                                                  std::optional<DomainPair> domains,
                                                  Values tonnage, OptValues reference,
                                                  Values probabilities) {
  // Without domains every row has the one code 0, whose group is the row over
  // all; only that row is kept, so it is computed once.
  auto summaries = [&](Values v, std::span<const std::uint32_t> codes,
                       OptValues w) -> EdaResult<GroupRows<Summary>> {
    if (domains) return describe_by(v, codes, w, probabilities);
    GRALVEN_ASSIGN_OR_RETURN(Summary all, describe(v, w, probabilities));
    GroupRows<Summary> rows;
    rows.emplace_back(std::nullopt, std::move(all));
    return rows;
  };
  const std::span<const std::uint32_t> block_codes =
      domains ? domains->first : std::span<const std::uint32_t>();
  const std::span<const std::uint32_t> sample_codes =
      domains ? domains->second : std::span<const std::uint32_t>();

  // Groups by key; the key of "all" sorts after every code.
  constexpr std::uint64_t kAll = std::uint64_t{1} << 32;
  // The pointers lead into the summaries owned by `sources`, so they are taken only after the last
  // source has been added.
  std::map<std::uint64_t, std::vector<std::pair<Source, const Summary*>>> keys;
  std::vector<std::pair<Source, GroupRows<Summary>>> sources;
  sources.reserve(4);
  GRALVEN_ASSIGN_OR_RETURN(auto naive, summaries(values, sample_codes, std::nullopt));
  sources.emplace_back(Source::Naive, std::move(naive));
  if (weights) {
    GRALVEN_ASSIGN_OR_RETURN(auto declustered, summaries(values, sample_codes, weights));
    sources.emplace_back(Source::Declustered, std::move(declustered));
  }
  GRALVEN_ASSIGN_OR_RETURN(auto model, summaries(grades, block_codes, tonnage));
  sources.emplace_back(Source::Model, std::move(model));
  if (reference) {
    GRALVEN_ASSIGN_OR_RETURN(auto ref, summaries(*reference, block_codes, tonnage));
    sources.emplace_back(Source::Reference, std::move(ref));
  }
  for (const auto& [source, groups] : sources) {
    for (const auto& [code, summary] : groups) {
      keys[code ? *code : kAll].emplace_back(source, &summary);
    }
  }
  std::vector<Validation> out;
  for (const auto& [key, entries] : keys) {
    double base_mean = kNaN, base_variance = kNaN;
    for (const auto& [source, summary] : entries) {
      // Sources are visited in the order they were added, so a declustered row overwrites the
      // naive one as the base. A domain with blocks but no samples keeps the NaN base, and its
      // differences become NaN.
      if (source == Source::Naive || source == Source::Declustered) {
        base_mean = summary->mean;
        base_variance = summary->variance;
      }
    }
    for (const auto& [source, summary] : entries) {
      Validation v;
      v.domain = key == kAll ? std::nullopt : std::optional<std::uint32_t>(static_cast<std::uint32_t>(key));
      v.source = source;
      v.summary = *summary;
      v.tonnage = (source == Source::Model || source == Source::Reference) ? summary->weight : kNaN;
      // With weights, the naive row is measured against the declustered one: means of 1.2 and 1.0
      // give 0.2.
      v.mean_diff = summary->mean / base_mean - 1;
      v.variance_ratio = summary->variance / base_variance;
      out.push_back(std::move(v));
    }
  }
  return out;
}

}  // namespace gralven::eda
