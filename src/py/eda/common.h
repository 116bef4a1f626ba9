// The EDA functions of the module, and the argument and result-table helpers
// that every EDA function shares: default weights, category coding, grouped
// tables with their "all" row, nullable statistic columns and tonnage units.
#pragma once

#include "py/bind/nb.h"

#include <arrow/type_fwd.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gralven/core/categories.h"
#include "gralven/eda/lib.h"

namespace gralven::py {

namespace nb = nanobind;

void bind_eda(nb::module_& m);
// Top-cutting, in their own file: capping_report; capping and Capping.
void bind_capping_report(nb::module_& m);
void bind_capping(nb::module_& m);
// duplicates, in its own file.
void bind_duplicates(nb::module_& m);
// pairs and paired_bias, in their own file.
void bind_pairs(nb::module_& m);
void bind_paired_bias(nb::module_& m);
void bind_h_scatter(nb::module_& m);
// contact, soft_boundary and transition_matrix, in their own file.
void bind_contact(nb::module_& m);
void bind_soft_boundary(nb::module_& m);
void bind_transition_matrix(nb::module_& m);
// compare_models, domain_change and validate_model, in their own file.
void bind_compare_models(nb::module_& m);
void bind_domain_change(nb::module_& m);
void bind_validate_model(nb::module_& m);
// data_spacing, uncertainty_curve and required_spacing, in their own file.
void bind_data_spacing(nb::module_& m);
void bind_uncertainty_curve(nb::module_& m);
void bind_required_spacing(nb::module_& m);
// domains and Domains, in their own file.
void bind_domains(nb::module_& m);

namespace eda_frame {

using ArrayPtr = std::shared_ptr<arrow::Array>;
using Columns = std::vector<std::pair<std::string, ArrayPtr>>;
using OptVector = std::optional<std::vector<double>>;

// The block volumes of a BlockModel `data` (subclasses included); none otherwise.
OptVector volumes(nb::handle data);
// `weights` read per row when given, else volumes(data).
OptVector weights_or_volumes(nb::handle data, nb::handle weights, std::size_t n);
// None when `value` is absent, else `value` read per row under `name`.
OptVector optional_per_row(nb::handle data, nb::handle value, std::size_t n, std::string_view name);

// Per-row labels as NumPy's texts, sorted in byte order, and each row's index
// into them.
struct Coding {
  std::vector<std::string> names;
  std::vector<std::uint32_t> codes;
};
Coding categories(nb::handle labels, std::size_t n);

// Per-row codes of `classes` in a category scheme: numbers are its codes
// (NaN none), labels are encoded by it (a missing label none); exactly n.
std::vector<std::optional<std::uint32_t>> scheme_codes(nb::handle classes,
                                                       const core::Categories& scheme,
                                                       std::size_t n);

// The `quantiles` argument: a sequence of floats, or `fallback` when absent.
std::vector<double> probabilities(nb::handle v, const std::vector<double>& fallback);

inline eda::OptValues view(const OptVector& v) {
  return v ? eda::OptValues(*v) : std::nullopt;
}

// Float64 with a null wherever the value is not finite.
ArrayPtr nullable(const std::vector<double>& values);

// The key column (group names, "all" for an absent code) and then `columns`,
// as one batch; a field is nullable exactly when its column holds a null.
std::shared_ptr<arrow::RecordBatch> table(const std::string& key,
                                          const std::vector<std::string>& names,
                                          const std::vector<std::optional<std::uint32_t>>& codes,
                                          const Columns& columns);
// The given columns alone as one batch, fields marked as `table` marks them.
std::shared_ptr<arrow::RecordBatch> batch(const Columns& columns, std::size_t rows);

// The unit of weights × density, when both are known: "({volume})*({density})".
std::optional<std::string> tonnes_unit(nb::handle data, nb::handle weights, nb::handle density);
// The number of blocks of `model` and each block's volume × density (or volume).
std::pair<std::size_t, std::vector<double>> block_tonnes(nb::handle model, nb::handle density);
// n, mean, variance, std, cv, min, max and one column per probability.
Columns summary_columns(std::span<const eda::Summary* const> rows, std::span<const double> probs);

// cutoff, tonnage, mean_grade, metal.
Columns tonnage_columns(const std::vector<eda::Tonnage>& rows);

}  // namespace eda_frame

}  // namespace gralven::py
