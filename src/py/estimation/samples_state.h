// Persistence pieces shared by the estimator classes that save their fitted
// samples with optional weights: the saved columns and state pair, the
// search passes of the metadata, and the checks a loaded model passes.
#pragma once

#include "py/bind/nb.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "py/bind/args.h"
#include "py/bind/error.h"
#include "py/estimation/search.h"
#include "py/estimation/estimator.h"
#include "gralven/core/geometry.h"
#include "gralven/estimation/search.h"
#include "gralven/util/json.h"
#include "py/io/files.h"
#include "py/core/labels.h"
#include "py/bind/signature_cache.h"

namespace gralven::py {

// The `discretization` argument of the non-linear estimators: None, or a
// sequence of three non-negative integers (the binding TypeError otherwise).
std::optional<std::array<std::uint64_t, 3>> discretization_counts(nb::handle value);

// `cutoffs` in the unit of the fitted values (numbers, or texts with a unit);
// items that are neither give "cutoffs must be numbers or texts such as ...".
std::vector<double> cutoff_values(nb::handle cutoffs, const std::optional<std::string>& unit);

// The discretisation offsets of BlockModel targets for `counts`, or none
// without counts; the checks of point-kriging targets given a discretization.
std::optional<std::vector<estimation::Point>> block_offsets(
    nb::handle targets, const std::optional<std::array<std::uint64_t, 3>>& counts);

// Fitted samples with optional declustering weights.
struct WeightedSamples {
  std::vector<estimation::Sample> samples;
  std::optional<std::vector<double>> weights;
};

// The weights as the engine takes them; absent without weights.
std::optional<std::span<const double>> weights_view(const WeightedSamples& fitted);

// Indices, increasing, of the samples that remain after distinct_in, with
// the hole ids and domain codes where given.
std::vector<std::size_t> distinct_kept(std::span<const core::Point3> points,
                                       const std::optional<Holes>& hole_ids,
                                       const std::optional<DomainCodes>& domain_codes);

// The fitted samples of `points` and their `values`: weights (finite, >= 0
// and not all 0) and hole ids read through `coords` where given, then
// duplicate samples dropped as distinct_in drops them.
WeightedSamples distinct_samples(nb::handle coords, std::span<const core::Point3> points,
                                 std::span<const double> values, nb::handle weights_arg,
                                 nb::handle holes_arg);

// The sample columns, then "weight" when there are weights.
Columns weighted_columns(const WeightedSamples& fitted);

// Fitted samples read back from saved columns; the weights come from a
// "weight" column without nulls, and are absent otherwise.
WeightedSamples weighted_samples_from(Columns columns);

// Reads the saved "search" member, a sequence of passes, into `out`.
util::json::Expected<void> read_passes(const util::json::Value& v, std::vector<PySearch>& out);
util::json::Expected<void> read_passes(const util::json::Value& v,
                                       std::vector<estimation::Search>& out);

// A saved search pass, refused where the constructor of `owner` would refuse
// it (a stored soft boundary as Search.soft).
estimation::Search saved_search(estimation::Search s, std::string_view owner);

// The result of an engine check of saved state; a refusal is raised with its
// message alone (the texts the constructor and fit give).
template <class T>
T unwrap_saved(estimation::EstimResult<T>&& checked) {
  if (!checked) invalid(checked.error().detail());
  if constexpr (!std::is_void_v<T>) return *std::move(checked);
}

// ---- estimators of one engine model over weighted samples ------------------------------

// The record of MultipleIndicatorKriging and MultigaussianKriging: the engine
// model, its plain search passes, the fitted samples, the data's unit and the
// length unit of the variogram and search lengths, which the samples' must
// match.
template <class Model>
struct WeightedModel {
  Model model;
  std::vector<estimation::Search> search;
  std::optional<WeightedSamples> fitted;
  std::optional<std::string> unit;
  std::optional<std::string> length_unit;
  SampleFrame frame;

  // The targets of predict, checked against the samples' frame.
  void check(nb::handle targets, std::string_view name = "targets") const {
    check_targets(targets, frame, {length_unit, std::nullopt}, kModelLengths, name);
  }
};

// The engine's test of an estimator's passes, raised with the texts the
// `search` argument gives.
void check_search_passes(std::span<const estimation::Search> passes);

// Saved samples are outside input: refused where `fit` of `owner` would
// refuse them, weights included (the engine's checks of saved samples).
void check_saved_samples(const WeightedSamples& f, std::string_view owner);

template <class Model>
State weighted_model_state(std::string_view cls, const WeightedModel<Model>& m) {
  std::optional<Columns> cols;
  if (m.fitted) cols = weighted_columns(*m.fitted);
  return fitted_state(cls,
                      record_fields(m.frame, m.unit, m.length_unit, Member{"model", m.model},
                                    Member{"search", m.search}),
                      std::move(cols));
}

// The loader: "model", "search", "unit" and "length_unit", checked as the
// constructor checks them, then the weighted samples of a fitted state.
template <class Model>
WeightedModel<Model> weighted_model_from(std::string_view cls, std::string_view meta,
                                         std::optional<Columns> cols) {
  Opened o = open_state(cls, meta, std::move(cols));
  WeightedModel<Model> m;
  using Absent = util::json::RecordReader::Absent;
  util::json::RecordReader reader =
      util::json::record(o.members, std::string(cls))
          .required("model", m.model)
          .field("search", Absent::Required,
                 [&m](const util::json::Value& s) { return read_passes(s, m.search); })
          .optional("unit", m.unit)
          .defaulted("length_unit", m.length_unit);
  unwrap(read_frame(reader, m.frame).read());
  // Checked as the constructor checks its arguments.
  check_saved_length(m.length_unit);
  check_saved_frame(m.frame, m.length_unit);
  unwrap(m.model.validate());
  for (estimation::Search& s : m.search) s = saved_search(std::move(s), cls);
  check_search_passes(m.search);
  if (std::optional<Columns> restored = std::move(o).restored()) {
    WeightedSamples f = weighted_samples_from(std::move(*restored));
    check_saved_samples(f, cls);
    m.fitted = std::move(f);
  }
  return m;
}

}  // namespace gralven::py
