// Module functions over simulated realizations: distribution correction and
// the selection of representative realizations.
#include "py/bind/nb.h"

#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "py/bind/args.h"
#include "py/bind/routines.h"
#include "py/bind/error.h"
#include "py/bind/interrupt.h"
#include "py/bind/module.h"
#include "py/simulation/simulators.h"
#include "py/transforms/univariate.h"
#include "py/core/block_model.h"
#include "py/transforms/localize.h"
#include "gralven/simulation/correct.h"
#include "gralven/simulation/localize.h"
#include "gralven/simulation/select.h"

namespace gralven::py {
namespace {

namespace sim = gralven::simulation;

// The realizations of a summary, or the rows of an array or Table.
Rows realization_rows(nb::handle obj, std::string_view name) {
  // A summary is tried first, and its rows are moved out rather than copied. Anything else goes
  // through the general reader, which receives `name` as its argument label.
  if (auto kept = summary_realizations(obj)) return std::move(*kept);
  return rows(obj, name);
}

// The declared order fixes the indexes used on the bound arguments below: 0 values, 1 reference, 2
// weights, 3 strength, 4 realizations. Inserting or reordering a parameter means renumbering them.
// The default is given here as text, so the real one for strength is written again where it is
// read.
const Signature& correct_sig() {
  static const Signature sig = Signature("correct_distribution")
                                   .positional("values")
                                   .positional("reference")
                                   .keyword_only("weights", "None")
                                   .keyword_only("strength", "1.0")
                                   .keyword_only("realizations", "None")
                                   .returns("numpy.ndarray");
  return sig;
}

// Index 2 is the seed. Its default appears here as text and again as a number in
// select_realizations, and the two have to agree.
const Signature& select_sig() {
  static const Signature sig = Signature("select_realizations")
                                   .positional("realizations")
                                   .positional("n")
                                   .keyword_only("seed", "0")
                                   .returns("numpy.ndarray");
  return sig;
}

// Settles what the input, the reference, the strength and the row selection are, then makes one
// interruptible call and restores the shape of the input. Errors surface in that order, so a bad
// reference is reported before a bad strength.
nb::object correct_distribution(nb::args args, nb::kwargs kwargs) {
  Bound b = correct_sig().bind(args, kwargs);
  // 1. Realizations: a summary's kept ones, one estimate, or rows.
  bool one = false;
  // Filled by exactly one of the three readings below; the call further down borrows it, so it has
  // to stay unchanged until then.
  Rows realizations;
  if (auto kept = summary_realizations(b[0])) {
    realizations = std::move(*kept);
  } else {
    // One-dimensional input is tried first. The flag is set only after the row is stored, so a
    // failed attempt leaves both the flag and the rows untouched. The error of this attempt is
    // dropped, and whatever the second reading raises is what the caller sees.
    try {
      realizations.push_back(floats(b[0], "values"));
      one = true;
    } catch (nb::python_error&) {
      realizations = rows(b[0], "values");
    }
  }
  // 2. Reference: a fitted distribution, or data values with optional weights.
  std::shared_ptr<const transforms::Reference> reference = fitted_reference(b[1]);
  // Declared outside the branch because `target` below may refer to it until the call ends.
  std::optional<sim::correct::Empirical> empirical;
  if (!reference) {
    const std::vector<double> values = floats(b[1], "reference");
    std::optional<std::vector<double>> weights;
    // Weights are read only on this path; with a fitted distribution they are not even converted,
    // so a wrong value there passes unnoticed.
    if (!absent(b.get(2, nb::none()))) {
      weights = finite(b[2], "weights");
      // The length is compared before NaN values are dropped, so weights pair with the reference
      // as the caller gave it.
      if (weights->size() != values.size())
        invalid("weights: expected " + std::to_string(values.size()) + " values, got " +
                std::to_string(weights->size()));
    }
    // A NaN value takes its weight with it, which keeps the two lists aligned: values 1, NaN, 3
    // with weights 2, 5, 1 become 1, 3 with weights 2, 1.
    std::vector<double> kept_values, kept_weights;
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (std::isnan(values[i])) continue;
      kept_values.push_back(values[i]);
      if (weights) kept_weights.push_back((*weights)[i]);
    }
    std::optional<std::span<const double>> w;
    if (weights) w = std::span<const double>(kept_weights);
    empirical = unwrap(sim::correct::Empirical::make(kept_values, w));
  }
  const double strength = b.given(3) ? to_float(b[3], "strength") : 1.0;
  // Left unset, this stands for the default. An empty sequence still sets it and arrives as an
  // empty span, which is a different request.
  std::optional<std::vector<std::size_t>> selection;
  if (!absent(b.get(4, nb::none()))) {
    selection.emplace();
    for (const nb::object& item : sequence_list(b[4]))
      selection->push_back(static_cast<std::size_t>(to_unsigned(item, "realizations")));
  }
  // A reference to whichever distribution exists. The cast gives both branches of the conditional
  // the same type, so nothing is copied or sliced.
  const transforms::Reference& target =
      reference ? *reference : static_cast<const transforms::Reference&>(*empirical);
  // Only a view of `selection`, which must not grow or go away before the call returns.
  std::optional<std::span<const std::size_t>> chosen;
  if (selection) chosen = std::span<const std::size_t>(*selection);
  Rows out = unwrap(run_interruptible([&] {
    return sim::correct::correct_distribution(realizations, target, chosen, strength);
  }));
  // A single estimate goes back as one dimension. A summary that kept just one realization does
  // not set the flag and so still gives a two-dimensional array.
  if (one) return array1(std::move(out.front()));
  return array2(out);
}

// The count and seed are converted before the realizations are read, so a wrong type there fails
// before the larger input is touched.
nb::object select_realizations(nb::args args, nb::kwargs kwargs) {
  Bound b = select_sig().bind(args, kwargs);
  const std::size_t n = static_cast<std::size_t>(to_unsigned(b[1], "n"));
  const std::uint64_t seed = b.given(2) ? to_unsigned(b[2], "seed") : 0;
  const Rows realizations = realization_rows(b[0], "realizations");
  std::vector<std::size_t> chosen = unwrap(run_interruptible(
      [&] { return sim::select::select_realizations(realizations, n, seed); }));
  // Converted to the signed 64-bit type of the returned array; the order of the selection is kept.
  std::vector<std::int64_t> out(chosen.begin(), chosen.end());
  return int64_array(std::move(out));
}

// Bound indexes follow this order: 0 smus, 1 ranking, 2 panels, 3 realizations, 4 name.
const Signature& localize_sig() {
  static const Signature sig = Signature("localize")
                                   .positional("smus")
                                   .positional("ranking")
                                   .positional("panels")
                                   .positional("realizations")
                                   .keyword_only("name", "'localized'")
                                   .returns("BlockModel");
  return sig;
}

// Both models are resolved to pointers before anything is read from them. The ranking comes from
// the attributes of the selective blocks, not of the panels, and the result is built from `smus`
// plus one grade per block.
nb::object localize_function(nb::args args, nb::kwargs kwargs) {
  Bound b = localize_sig().bind(args, kwargs);
  const core::BlockModel* smus = block_model_of(b[0]);
  // The pointer is dereferenced further down, so this has to leave the function by throwing; the
  // same goes for the panels.
  if (!smus) not_instance(b[0], "BlockModel", "smus");
  const std::string ranking_name = to_str(b[1], "ranking");
  const core::BlockModel* panels = block_model_of(b[2]);
  if (!panels) not_instance(b[2], "BlockModel", "panels");
  const std::string name = b.given(4) ? to_str(b[4], "name") : std::string("localized");
  const localize::Nullable ranking = localize::nullable(*smus->attributes(), ranking_name);
  const Rows realizations = rows(b[3], "realizations");
  // The grades are optional so that a block without a panel can be null instead of holding a
  // made-up number.
  std::vector<std::optional<double>> grades = unwrap(run_interruptible(
      [&] { return sim::localize(*panels, *smus, ranking, realizations); }));
  return localize::with_grades(*smus, name, grades, std::nullopt);
}

}  // namespace

// The displayed signature is generated from the same object that binds the arguments, so a
// parameter is changed in one place. The docstring is separate text and has to be updated by hand.
void bind_localize(nb::module_& m) {
  add_function(m, "localize", localize_function, nb::sig(localize_sig().text().c_str()),
               "Selective-block grades localized in their panels from realizations at\n"
               "selective-block support: the blocks of a panel, in the order of `ranking`,\n"
               "take the means of consecutive chunks of the panel's sorted realizations.\n"
               "\n"
               "Parameters\n"
               "----------\n"
               "smus : BlockModel\n"
               "    The selective blocks, nesting in the panels.\n"
               "ranking : str\n"
               "    The column of `smus` that orders the blocks within a panel, such as\n"
               "    their kriged grade; ties in row order.\n"
               "panels : BlockModel\n"
               "    The panels.\n"
               "realizations : (n, len(smus)) array or Table\n"
               "    The n realizations at every selective block.\n"
               "name : str, default 'localized'\n"
               "    The column that receives the localized grades.\n"
               "\n"
               "Returns\n"
               "-------\n"
               "BlockModel\n"
               "    A copy of `smus` with the column `name` added or replaced; null for\n"
               "    a block outside every panel.");
}

// An example of the correction: in a row of 4 values the smallest has i = 0 and looks up the
// reference quantile at 0.5 / 4 = 0.125. If that value is 1, the quantile 3 and the strength 0.5,
// the result is 1 + 0.5 * (3 - 1) = 2.
void bind_realization_utilities(nb::module_& m) {
  add_function(m, "correct_distribution", correct_distribution,
               nb::sig(correct_sig().text().c_str()),
               "Moves realizations (or one estimate) towards a reference distribution while\n"
               "keeping the rank order of their values; NaN stays NaN. The value ranked i\n"
               "of the m values of a row moves towards the reference quantile q at\n"
               "(i + 0.5) / m: x + strength * (q - x).\n"
               "\n"
               "Parameters\n"
               "----------\n"
               "values : SimulationSummary, array or Table\n"
               "    A summary's kept realizations, (n, targets) realizations, or one\n"
               "    (targets,) estimate.\n"
               "reference : KernelDensity, GaussianMixture or array\n"
               "    The target distribution: a fitted KernelDensity or one-variable\n"
               "    GaussianMixture, or data values (NaN ones dropped).\n"
               "weights : array, default None\n"
               "    Declustering weights of the reference values; ignored with a fitted\n"
               "    distribution.\n"
               "strength : float, default 1.0\n"
               "    Share of the correction applied, in [0, 1].\n"
               "realizations : sequence of int, default None\n"
               "    The rows to correct; the others are returned unchanged. Default all.\n"
               "\n"
               "Returns\n"
               "-------\n"
               "numpy.ndarray\n"
               "    float64 shaped like the input: (targets,) for one estimate, else\n"
               "    (n, targets).");
  // For a summary the returned indexes count the kept realizations, so they match rows of the kept
  // set and not necessarily the original simulation numbers.
  add_function(m, "select_realizations", select_realizations,
               nb::sig(select_sig().text().c_str()),
               "Indices of `n` representative realizations (k-medoids over the distances\n"
               "between realizations), largest cluster first.\n"
               "\n"
               "Parameters\n"
               "----------\n"
               "realizations : SimulationSummary, array or Table\n"
               "    A summary's kept realizations, or (realizations, targets) values;\n"
               "    compared by Euclidean distance over the targets finite in all.\n"
               "n : int\n"
               "    How many to select, from 1 to the number of realizations.\n"
               "seed : int, default 0\n"
               "    Seed of the k-medoids++ start.\n"
               "\n"
               "Returns\n"
               "-------\n"
               "numpy.ndarray\n"
               "    int64 row indices of the `n` medoids (positions among the kept\n"
               "    realizations for a summary), largest cluster first, ties by index.");
}

}  // namespace gralven::py
