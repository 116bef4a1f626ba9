// What the categorical simulator classes share: the Python CategoricalSummary
// of a run, and the readers of categorical conditioning data and local
// category proportions with their stored columns.
#pragma once

#include "py/bind/nb.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "py/bind/args.h"
#include "py/estimation/estimator.h"
#include "py/estimation/search.h"
#include "gralven/core/geometry.h"
#include "gralven/simulation/plurigaussian.h"
#include "gralven/simulation/post.h"
#include "gralven/util/json.h"
#include "gralven/variogram/composite.h"

namespace gralven::py {

namespace nb = nanobind;

// A new Python CategoricalSummary over the engine summary (taken over).
nb::object wrap_categorical(simulation::CategoricalSummary summary);
// The same for a run over the nodes of `rows`: it reports every target row,
// and a row without a node reads NaN probabilities and entropy and the
// category -1.
nb::object wrap_categorical(simulation::CategoricalSummary summary, const search::Targets& rows);

// ---- categorical conditioning data ------------------------------------------------------

// The category code of every sample: an array-like of non-negative integers
// or the name of a column of `coords`.
std::vector<std::uint64_t> categories(nb::handle coords, nb::handle values);

inline constexpr std::string_view kBothOrNeither =
    "give local proportions at both fit and simulate, or at neither";

// One row of exactly k finite, non-negative proportions (not all zero) per
// sample or target; `n` rows expected, those `unused` marks checked for their
// length only. Rows are returned unchanged.
Rows proportion_rows(nb::handle value, std::size_t n, std::size_t k, Unused unused = {});

// The fitted samples: their points and codes, in input order.
struct CategoricalData {
  std::vector<core::Point3> points;
  std::vector<std::size_t> codes;
};

// A stored code: a whole number in [0, 4294967295), else "{} is not an index".
std::size_t stored_code(double v);

// Columns "x", "y", "z" and "category"; none where not fitted.
std::optional<Columns> category_columns(const std::optional<CategoricalData>& data);
// The data back from those columns; codes of k or more are refused.
CategoricalData categories_from(const Found& found, std::size_t k);

// The saved "variograms" member: a list of engine variograms, appended to
// `out` in order.
util::json::Expected<void> read_variograms(const util::json::Value& v,
                                           std::vector<variogram::Variogram>& out);

// The samples that remain once co-located ones are dropped (the first at a
// location is kept, with one warning): their points, their indices into the
// input and their hole codes when hole ids are given. `name` names the
// per-sample argument whose count must match the coordinates.
struct Located {
  std::vector<core::Point3> points;
  std::vector<std::size_t> kept;
  std::optional<std::vector<std::uint32_t>> holes;
};
Located located(nb::handle coords, std::size_t n, std::string_view name, nb::handle holes);
// The fitted samples: the located points with the codes of the kept samples.
CategoricalData kept_categories(Located& at, std::span<const std::uint64_t> codes);

// With `blocks`, the blocks over the nodes (the targets' own block volumes
// where the targets are a BlockModel) that pick each block's category.
std::optional<simulation::BlockSupport> block_support(nb::handle targets, nb::handle blocks,
                                                      std::span<const core::Point3> nodes);

// ---- the latent fields of plurigaussian simulation --------------------------------------

// One latent field of a plurigaussian realization at the targets, conditioned
// to its Gibbs values at the data: the conditional turning-bands simulation
// with 300 bands, the default line step and the 32 nearest data at any
// distance (plurigaussian_field.cpp).
simulation::SimResult<std::vector<double>> plurigaussian_field(
    std::span<const simulation::pgs::Point> coords, std::span<const double> values,
    std::span<const simulation::pgs::Point> targets, const variogram::Variogram& variogram,
    random::ChaCha12& generator);

}  // namespace gralven::py
