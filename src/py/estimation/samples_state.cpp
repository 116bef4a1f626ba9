/*
 * Carries fitted samples and their optional weights between Python arguments, in-memory records
 * and saved columns, and turns the discretization and cutoff arguments into engine values. At fit,
 * distinct_samples reads weights and holes against the full list of points, then applies one index
 * list to samples and weights alike, which keeps them aligned. Loading runs weighted_samples_from
 * and then check_saved_samples. Bad Python arguments are raised at once, while the pass readers
 * hand their errors back as Expected values.
 */
#include "py/estimation/samples_state.h"

#include <cmath>
#include <utility>

#include "py/bind/args.h"
#include "py/bind/estimator.h"
#include "py/core/block_model.h"
#include "py/core/units.h"
#include "gralven/core/block_model.h"
#include "gralven/estimation/block.h"
#include "gralven/estimation/saved.h"
#include "py/simulation/colocated.h"
#include "py/bind/error.h"
#include "gralven/core/envelope.h"
#include "py/core/labels.h"

namespace gralven::py {

namespace json = util::json;

std::optional<std::span<const double>> weights_view(const WeightedSamples& fitted) {
  if (!fitted.weights) return std::nullopt;
  // The span borrows the vector inside `fitted`, so it must not outlive that record or a change to
  // its weights.
  return std::span<const double>(*fitted.weights);
}

std::vector<std::size_t> distinct_kept(std::span<const core::Point3> points,
                                       const std::optional<Holes>& hole_ids,
                                       const std::optional<DomainCodes>& domain_codes) {
  std::optional<std::span<const std::string>> hole_texts;
  if (hole_ids) hole_texts = std::span<const std::string>(hole_ids->texts);
  std::optional<std::span<const std::uint32_t>> code_view;
  if (domain_codes) code_view = std::span<const std::uint32_t>(domain_codes->codes);
  return distinct_in(points, hole_texts, code_view);
}

WeightedSamples distinct_samples(nb::handle coords, std::span<const core::Point3> points,
                                 std::span<const double> values, nb::handle weights_arg,
                                 nb::handle holes_arg) {
  auto absent = [](nb::handle v) { return !v.is_valid() || v.is_none(); };
  const std::size_t n = points.size();
  std::optional<std::vector<double>> weights;
  if (!absent(weights_arg)) {
    // Weights are checked on all rows before duplicates go, so a bad weight is refused even on a
    // row that would be dropped.
    weights = finite(column(coords, weights_arg, "weights"), "weights");
    same_length(n, weights->size(), "weights");
    double sum = 0.0;
    bool negative = false;
    for (double w : *weights) {
      if (w < 0.0) negative = true;
      sum += w;
    }
    // Written as !(sum > 0.0) so that a NaN sum is refused too; an empty weights column sums to
    // 0.0 and also ends here.
    if (negative || !(sum > 0.0)) invalid("weights must be >= 0 and not all 0");
  }
  std::optional<Holes> hole_ids;
  if (!absent(holes_arg)) hole_ids = holes(column(coords, holes_arg, "holes"), n);
  const std::vector<std::size_t> kept = distinct_kept(points, hole_ids, std::nullopt);
  WeightedSamples f;
  f.samples = kept_samples(points, kept, values, hole_ids, std::nullopt);
  // `kept` indexes the original rows. With weights {1, 5, 3} and kept {0, 2} the result is {1, 3}:
  // the weight of a dropped duplicate is discarded, not added to the sample that stays.
  if (weights) f.weights = pick(*weights, kept);
  return f;
}

Columns weighted_columns(const WeightedSamples& fitted) {
  Columns cols = sample_columns(fitted.samples);
  if (fitted.weights)
    cols.emplace_back("weight", std::vector<std::optional<double>>(fitted.weights->begin(),
                                                                   fitted.weights->end()));
  return cols;
}

WeightedSamples weighted_samples_from(Columns columns) {
  bool has_weight = false;
  // This scan has to come before Found takes the columns by move.
  for (const Column& c : columns)
    if (c.first == "weight") has_weight = true;
  const Found found(std::move(columns));
  WeightedSamples out;
  if (has_weight) {
    bool complete = true;
    for (const auto& v : found.optional("weight"))
      if (!v) complete = false;
    // One null makes the weights absent as a whole: {1.0, null, 2.0} loads as unweighted samples.
    if (complete) out.weights = found.values("weight");
  }
  out.samples = samples_from(found);
  return out;
}

namespace {

template <class Pass, class Read>
json::Expected<void> read_sequence(const json::Value& v, std::vector<Pass>& out, Read read) {
  if (!v.is_array()) return std::unexpected(json::invalid_type(v, "a sequence"));
  // Items collect in a local vector, so a failure at any item leaves `out` as it was. An empty
  // array succeeds and empties `out`; check_search_passes judges the number of passes.
  std::vector<Pass> passes;
  for (const json::Value& item : v.items()) {
    auto p = read(item);
    if (!p) return std::unexpected(std::move(p).error());
    passes.push_back(*std::move(p));
  }
  out = std::move(passes);
  return {};
}

}  // namespace

json::Expected<void> read_passes(const json::Value& v, std::vector<PySearch>& out) {
  return read_sequence(v, out, [](const json::Value& item) { return search::read_fields(item); });
}

json::Expected<void> read_passes(const json::Value& v, std::vector<estimation::Search>& out) {
  return read_sequence(v, out, [](const json::Value& item) -> json::Expected<estimation::Search> {
    auto s = json::read<estimation::Search>(item);
    // A saved pass meets the constructor's rules.
    if (s) {
      // The engine's refusal becomes a JSON error tied to this item, so callers handle it like a
      // parse error.
      if (auto ok = s->check(); !ok) return std::unexpected(json::custom(ok.error().message(), item));
    }
    return s;
  });
}

estimation::Search saved_search(estimation::Search s, std::string_view owner) {
  // The empty SoftLabels is only a marker: search::plain refuses a pass with soft boundaries
  // without reading their value, which gives a saved pass the constructor's message.
  std::optional<SoftLabels> soft;
  if (s.soft) soft.emplace();
  s = search::plain(PySearch{s, std::move(soft), std::nullopt}, owner);
  unwrap(s.check());
  return s;
}

void check_saved_samples(const WeightedSamples& f, std::string_view owner) {
  unwrap_saved(estimation::check_saved_samples(f.samples, {.owner = owner}));
  if (f.weights) unwrap_saved(estimation::check_saved_weights(f.samples.size(), *f.weights));
}

void check_search_passes(std::span<const estimation::Search> passes) {
  if (auto ok = estimation::check_passes(passes); !ok) {
    // An empty list is raised with the detail alone; other refusals pass on the whole error.
    if (passes.empty()) invalid(ok.error().detail());
    raise_error(ok.error());
  }
}

std::optional<std::array<std::uint64_t, 3>> discretization_counts(nb::handle value) {
  if (!value.is_valid() || value.is_none()) return std::nullopt;
  constexpr std::string_view kExpected = "tuple[int, int, int]";
  // A str is a sequence to Python, so without the first test "123" would go on as three items.
  if (PyUnicode_Check(value.ptr()) || !PySequence_Check(value.ptr()))
    not_instance(value, kExpected, "discretization");
  std::vector<nb::object> items = sequence_list(value);
  if (items.size() != 3) not_instance(value, kExpected, "discretization");
  return std::array<std::uint64_t, 3>{to_unsigned(items[0], "discretization"),
                                      to_unsigned(items[1], "discretization"),
                                      to_unsigned(items[2], "discretization")};
}

std::vector<double> cutoff_values(nb::handle cutoffs, const std::optional<std::string>& unit) {
  const std::optional<std::string_view> view =
      unit ? std::optional<std::string_view>(*unit) : std::nullopt;
  // Items that are neither numbers nor texts get the list's own message.
  if (!PyUnicode_Check(cutoffs.ptr()) && PySequence_Check(cutoffs.ptr())) {
    for (const nb::object& item : sequence_list(cutoffs))
      if (!PyUnicode_Check(item.ptr()) && !PyNumber_Check(item.ptr()))
        invalid("cutoffs must be numbers or texts such as '0.5 g/t'");
  }
  return units::values(cutoffs, view, "cutoffs");
}

std::optional<std::vector<estimation::Point>> block_offsets(
    nb::handle targets, const std::optional<std::array<std::uint64_t, 3>>& counts) {
  if (!counts) return std::nullopt;
  const core::BlockModel* model = block_model_of(targets);
  if (!model) invalid("discretization needs BlockModel targets");
  // discretization_counts lets 0 through, so a triple such as (2, 0, 2) is stopped here, before a
  // Discretization is built.
  if ((*counts)[0] == 0 || (*counts)[1] == 0 || (*counts)[2] == 0)
    invalid("discretization must be positive");
  if (std::holds_alternative<core::Subblocked>(model->layout()))
    invalid("discretization needs a regular or masked BlockModel");
  const estimation::Discretization disc{(*counts)[0], (*counts)[1], (*counts)[2]};
  unwrap(disc.check());
  return disc.offsets(model->geometry());
}

}  // namespace gralven::py
