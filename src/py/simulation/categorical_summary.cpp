// The Python CategoricalSummary: how often each category came out at each
// target over the realizations of a categorical simulation, and its stored
// form.
#include "py/bind/nb.h"

#include <cmath>
#include <limits>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "py/bind/args.h"
#include "py/bind/simulator.h"
#include "py/bind/routines.h"
#include "py/bind/error.h"
#include "py/estimation/estimator.h"
#include "py/estimation/samples_state.h"
#include "py/estimation/indicator.h"
#include "py/io/files.h"
#include "py/bind/module.h"
#include "py/simulation/categorical_common.h"
#include "gralven/core/envelope.h"
#include "gralven/core/nonfinite.h"
#include "gralven/util/json.h"
#include "gralven/util/text.h"

namespace gralven::py {

namespace sim = simulation;
namespace json = util::json;

namespace {

// meta_of puts this name into the envelope and from_state passes the same one to open it, so
// saving and loading change together.
constexpr std::string_view kType = "CategoricalSummary";

// The type bound to Python. The summary inside keeps probabilities by category and then target,
// realizations by position in kept and then target, and proportions by realization and then
// category.
struct PyCategoricalSummary {
  sim::CategoricalSummary summary;
};

// Counted from most_likely, which has one entry per target whatever the number of categories. A
// summary loaded without its columns has zero targets.
std::size_t targets_of(const sim::CategoricalSummary& s) { return s.most_likely.size(); }

// The category of a target row that no node stands for (its coordinates are
// not finite): -1 in the arrays, null in the stored columns. Its
// probabilities and entropy are NaN.
constexpr std::size_t kNoCategory = std::numeric_limits<std::size_t>::max();

// The explicit branch keeps the sentinel out of Python; real codes pass through unchanged.
std::int64_t shown(std::size_t code) {
  return code == kNoCategory ? -1 : static_cast<std::int64_t>(code);
}

// Holds what does not depend on the number of targets; the per-target arrays go to columns_of. The
// category count is written on its own because from_state needs it to know how many probability
// columns to look for.
std::string meta_of(const sim::CategoricalSummary& s) {
  json::Writer w;
  w.begin_object();
  w.key("n").unsigned_integer(s.n);
  w.key("categories").unsigned_integer(s.probabilities.size());
  w.key("proportions");
  // JSON has no literal for NaN or infinity, so these doubles go through the nonfinite helpers,
  // and from_state reads them back with the matching field.
  core::nonfinite::serialize(s.proportions, w);
  w.key("kept").begin_array();
  for (std::size_t k : s.kept) w.unsigned_integer(k);
  w.end_array();
  w.end_object();
  return unwrap(core::persist::envelope(kType, R"(,"fitted":true)", w.text()));
}

// Column names carry the index: with 3 categories and kept {0, 5} the columns are most_likely,
// entropy, probability_0 to probability_2, realization_0 and realization_5. from_state rebuilds
// the same names, so a renamed column must change in both places.
Columns columns_of(const sim::CategoricalSummary& s) {
  Columns out;
  // Values are stored as they are, so a NaN stays a NaN and does not become a null. Nulls come
  // from add_codes alone.
  auto add = [&](std::string name, auto&& values) {
    std::vector<std::optional<double>> c;
    c.reserve(values.size());
    for (auto v : values) c.emplace_back(static_cast<double>(v));
    out.emplace_back(std::move(name), std::move(c));
  };
  // Codes have no NaN to mark a row without a node, so the sentinel becomes a null here and
  // codes_of turns it back.
  auto add_codes = [&](std::string name, const std::vector<std::size_t>& codes) {
    std::vector<std::optional<double>> c;
    c.reserve(codes.size());
    for (std::size_t v : codes)
      c.push_back(v == kNoCategory ? std::nullopt : std::optional<double>(static_cast<double>(v)));
    out.emplace_back(std::move(name), std::move(c));
  };
  add_codes("most_likely", s.most_likely);
  add("entropy", s.entropy);
  for (std::size_t c = 0; c < s.probabilities.size(); ++c)
    add("probability_" + std::to_string(c), s.probabilities[c]);
  // The name uses the realization's own index, not its position j: kept {2, 7} gives realization_2
  // and realization_7. The loop ends at the shorter of the two lists.
  for (std::size_t j = 0; j < s.kept.size() && j < s.realizations.size(); ++j)
    add_codes("realization_" + std::to_string(s.kept[j]), s.realizations[j]);
  return out;
}

State state_of(const PyCategoricalSummary& s) {
  return {meta_of(s.summary), columns_of(s.summary)};
}

// Codes of a stored column: whole and below k, and null exactly at the
// rows without a node (`missing`, one flag per row, or none).
std::vector<std::size_t> codes_of(const Found& found, const std::string& name, std::size_t k,
                                  const std::vector<bool>* missing) {
  const auto& column = found.optional(name);
  std::vector<std::size_t> out;
  out.reserve(column.size());
  for (std::size_t i = 0; i < column.size(); ++i) {
    const auto& v = column[i];
    // Without a mask, or past its end, a row counts as having a node and must then hold a code.
    const bool none = missing && i < missing->size() && (*missing)[i];
    // Refuses both mismatches: a null at a row that has a node, and a code at a row that has none.
    if (none != !v) invalid("null in column " + name);
    out.push_back(v ? stored_code(*v) : kNoCategory);
  }
  // A code outside the categories would index past the probability rows.
  for (std::size_t c : out)
    if (c >= k && c != kNoCategory) invalid("category out of range");
  return out;
}

// Reads the metadata first, since the number of categories and the kept indices decide which
// columns to look for and how to check them. Without columns, or when the state is not fitted, the
// per-target arrays stay empty while n, proportions and kept are still filled.
PyCategoricalSummary from_state(std::string_view meta, std::optional<Columns> columns) {
  check_lengths(columns);
  const json::Value members = unwrap(core::persist::open(kType, meta));
  const bool fitted = fitted_member(members);
  sim::CategoricalSummary s;
  std::size_t k = 0;
  // The fitted flag was read just above and is taken out here, so the record describes only the
  // summary's own members.
  unwrap(json::record(members.without({"fitted"}), "CategoricalMeta")
             .required("n", json::usize(s.n))
             .required("categories", json::usize(k))
             .required("proportions", core::nonfinite::field(s.proportions))
             .required("kept", s.kept)
             .read());
  // One row per realization, each with k shares: n = 2 and k = 3 need two rows of three. The
  // proportions property builds a rectangular array from these rows.
  bool shaped = s.proportions.size() == s.n;
  for (const auto& row : s.proportions) shaped = shaped && row.size() == k;
  if (!shaped) invalid("proportions need n rows of categories");
  // The kept indices name realizations of this run, each once.
  unwrap(sim::Keep::of(s.kept).validate(s.n));
  // Creates k rows even when no columns follow, because the size of this vector is what the
  // metadata, the repr and the empty arrays report as the number of categories.
  s.probabilities.assign(k, {});
  if (columns && fitted) {
    const Found found(std::move(*columns));
    // A null most likely category marks a row without a node.
    std::vector<bool> missing;
    for (const auto& v : found.optional("most_likely")) missing.push_back(!v);
    // The mask came from this same column, so its null check cannot fail here; what counts is that
    // the codes are whole and below k. For the realizations below the mask does the real work.
    s.most_likely = codes_of(found, "most_likely", k, &missing);
    s.entropy = found.values("entropy");
    for (std::size_t c = 0; c < k; ++c) {
      const std::string name = "probability_" + std::to_string(c);
      s.probabilities[c] = found.values(name);
      // Frequencies over realizations: never outside [0, 1]; NaN exactly
      // at the rows without a node.
      for (std::size_t i = 0; i < s.probabilities[c].size(); ++i) {
        const double p = s.probabilities[c][i];
        const bool none = i < missing.size() && missing[i];
        // The range test is negated so that a NaN at a row with a node is refused too: both
        // comparisons are false for NaN.
        if (none ? !std::isnan(p) : !(p >= 0.0 && p <= 1.0))
          invalid("column " + name + " must hold probabilities in [0, 1]");
      }
    }
    // Appended in the order of kept, so realizations[j] belongs to kept[j], the pairing columns_of
    // relies on when it names the columns.
    for (std::size_t r : s.kept)
      s.realizations.push_back(codes_of(found, "realization_" + std::to_string(r), k, &missing));
  }
  return PyCategoricalSummary{std::move(s)};
}

nb::object int_array(const std::vector<std::size_t>& codes) {
  std::vector<std::int64_t> out;
  out.reserve(codes.size());
  for (std::size_t c : codes) out.push_back(shown(c));
  return int64_array(std::move(out));
}

const PersistenceSigs& sigs() {
  static const PersistenceSigs s("CategoricalSummary");
  return s;
}

}  // namespace

nb::object wrap_categorical(sim::CategoricalSummary summary) {
  return nb::cast(PyCategoricalSummary{std::move(summary)}, nb::rv_policy::move);
}

// Brings results computed for the usable target rows back to the caller's rows. With three targets
// of which the second has no node, most_likely {2, 0} becomes {2, kNoCategory, 0}. Proportions and
// kept are per realization, so they need no spreading.
nb::object wrap_categorical(sim::CategoricalSummary summary, const search::Targets& rows) {
  if (!rows.complete()) {
    for (auto& p : summary.probabilities) p = rows.spread(std::move(p));
    summary.entropy = rows.spread(std::move(summary.entropy));
    summary.most_likely = rows.spread(std::move(summary.most_likely), kNoCategory);
    for (auto& r : summary.realizations) r = rows.spread(std::move(r), kNoCategory);
  }
  return wrap_categorical(std::move(summary));
}

void bind_categorical_summary(nb::module_& m) {
  using S = PyCategoricalSummary;
  auto cls = add_class<S>(
      m, "CategoricalSummary",
      "How often each category came out at each target over the realizations of a\n"
      "categorical simulation; per-target arrays have one row per target.");
  cls.def_prop_ro(
      "n", [](const S& s) { return s.summary.n; }, "Number of realizations.");
  cls.def_prop_ro(
      "probabilities",
      [](const S& s) {
        // Stored by category first but shown by target first, hence the regrouping.
        const auto& p = s.summary.probabilities;
        const std::size_t t = targets_of(s.summary);
        // Every row must hold t values; a summary without rows has none.
        if (t == 0) {
          // An explicit zeros call keeps the second dimension, so an empty summary of 3 categories
          // gives shape (0, 3).
          nb::object np = nb::module_::import_("numpy");
          return np.attr("zeros")(nb::make_tuple(0, p.size()), "float64");
        }
        return indicator::by_target(p, t);
      },
      "Share of the realizations in each category: shape (targets, categories).",
      nb::sig("def probabilities(self, /) -> numpy.typing.NDArray[numpy.float64]"));
  cls.def_prop_ro(
      "proportions",
      [](const S& s) {
        const auto& p = s.summary.proportions;
        if (p.empty()) {
          nb::object np = nb::module_::import_("numpy");
          return np.attr("zeros")(nb::make_tuple(0, s.summary.probabilities.size()), "float64");
        }
        return array2(p);
      },
      "Share of the targets in each category per realization: shape (n, categories).",
      nb::sig("def proportions(self, /) -> numpy.typing.NDArray[numpy.float64]"));
  cls.def_prop_ro(
      "most_likely", [](const S& s) { return int_array(s.summary.most_likely); },
      "The most frequent category at each target; ties to the smaller code; -1\n"
      "at a target whose coordinates are not finite.",
      nb::sig("def most_likely(self, /) -> numpy.typing.NDArray[numpy.int64]"));
  cls.def_prop_ro(
      "least_likely",
      [](const S& s) {
        // Computed anew at each access and not stored; a target without a result comes back as an
        // empty optional and is shown as -1.
        const auto least = s.summary.least_likely();
        std::vector<std::int64_t> out;
        out.reserve(least.size());
        for (const auto& c : least) out.push_back(c ? static_cast<std::int64_t>(*c) : -1);
        return int64_array(std::move(out));
      },
      "The least frequent category among those that came out at each target; -1\n"
      "where fewer than two did.",
      nb::sig("def least_likely(self, /) -> numpy.typing.NDArray[numpy.int64]"));
  // The array gets its own copy, so writing to it from Python leaves the summary as it was.
  cls.def_prop_ro(
      "entropy", [](const S& s) { return array1(std::vector<double>(s.summary.entropy)); },
      "Normalized entropy of the category frequencies at each target, in [0, 1].",
      nb::sig("def entropy(self, /) -> numpy.typing.NDArray[numpy.float64]"));
  cls.def_prop_ro(
      "kept",
      [](const S& s) { return kept_list(s.summary.kept); },
      "Indices of the kept realizations, ascending.");
  cls.def_prop_ro(
      "realizations",
      [](const S& s) -> nb::object {
        const auto& r = s.summary.realizations;
        // Tests kept and not the realizations: a summary loaded without columns still names its
        // kept indices and then gives an empty array of shape (0, 0), not None.
        if (s.summary.kept.empty()) return nb::none();
        const std::size_t t = r.empty() ? 0 : targets_of(s.summary);
        // Rows are laid end to end and then reshaped, so each must hold exactly t codes: 2 kept
        // realizations of 3 targets give 6 values and shape (2, 3).
        std::vector<std::int64_t> flat;
        flat.reserve(r.size() * t);
        for (const auto& row : r)
          for (std::size_t c : row) flat.push_back(shown(c));
        return int64_array(std::move(flat)).attr("reshape")(nb::make_tuple(r.size(), t));
      },
      "Codes of the kept realizations, one row per kept index; None when none\n"
      "were kept.",
      nb::sig("def realizations(self, /) -> numpy.typing.NDArray[numpy.int64] | None"));
  cls.def("__repr__", [](const S& s) {
    return "CategoricalSummary(n=" + std::to_string(s.summary.n) +
           ", targets=" + std::to_string(targets_of(s.summary)) +
           ", categories=" + std::to_string(s.summary.probabilities.size()) + ")";
  });
  // state_of and from_state have to stay inverses of each other, since a stored summary passes
  // through one and comes back through the other.
  def_persistence<false>(cls, sigs(), kArraysToParquetDoc, state_of, from_state);
}

}  // namespace gralven::py
