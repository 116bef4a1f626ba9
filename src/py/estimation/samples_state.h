// Persistence pieces shared by the estimator classes that save their fitted
// samples with optional weights: the saved columns and state pair, the
// search passes of the metadata, and the checks a loaded model passes.
#pragma once

#include <nanobind/nanobind.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "py/bind/args.h"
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

// The state pair of `cls`: the envelope of `fields` with its "fitted" member
// (true exactly when there are columns) and the columns.
State fitted_state(std::string_view cls, const std::string& fields, std::optional<Columns> columns);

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

// Saved weights, checked as `fit` checks them: one per sample, finite, >= 0
// and not all 0.
void check_saved_weights(std::size_t n_samples, const std::optional<std::vector<double>>& weights);

// Metadata fields of a model with plain search passes and the data's unit.
template <class Model>
std::string model_fields(const Model& model, std::span<const estimation::Search> search,
                         const std::optional<std::string>& unit) {
  util::json::Writer w;
  w.begin_object().key("model");
  util::json::write(w, model);
  w.key("search").begin_array();
  for (const estimation::Search& s : search) util::json::write(w, s);
  w.end_array();
  if (unit) w.field("unit", *unit);
  w.end_object();
  return w.take();
}

// ---- the persistence methods -------------------------------------------------------------

inline constexpr const char* kSamplesToParquetDoc =
    "Writes samples and weights as Parquet columns and parameters as JSON in\n"
    "the file metadata; `from_parquet` reads it back.";
inline constexpr const char* kArraysToParquetDoc =
    "Writes arrays as Parquet columns and parameters as JSON in the file\n"
    "metadata; `from_parquet` reads it back.";
inline constexpr const char* kFromParquetDoc =
    "Reads `to_parquet` output; raises InvalidInput on another class's file\n"
    "or a newer format.";

// A method's signature and its text, which must outlive the module:
// nanobind keeps signature texts by pointer.
struct SavedMethod {
  const Signature& sig;
  const std::string& text;
};

// The signatures of `_state()`, `_from_state(meta, columns)`,
// `to_parquet(path)` and `from_parquet(path)` of the class `cls`.
struct PersistenceSigs {
  explicit PersistenceSigs(const std::string& cls)
      : state(Signature(cls + "._state").returns("tuple")),
        from_state(Signature(cls + "._from_state")
                       .without_self()
                       .positional("meta")
                       .positional("columns")
                       .returns(cls)),
        to_parquet(Signature(cls + ".to_parquet").positional("path").returns("None")),
        from_parquet(
            Signature(cls + ".from_parquet").without_self().positional("path").returns(cls)) {}

  Signature state;
  Signature from_state;
  Signature to_parquet;
  Signature from_parquet;
};

// Binds `_state`, `_from_state`, `to_parquet` and `from_parquet`, in that
// order. state_of(self) gives the State; from_state(meta, columns) the new
// object. With `Guarded`, the state is taken under a shared hold of
// self.busy, which `to_parquet` releases before writing.
template <bool Guarded, class Py, class... Extra, class StateOf, class FromState>
void def_persistence(nb::class_<Py, Extra...>& cls, SavedMethod state, SavedMethod from_state,
                     SavedMethod to_parquet, SavedMethod from_parquet, const char* to_parquet_doc,
                     StateOf state_of, FromState from_state_of,
                     const char* from_parquet_doc = kFromParquetDoc) {
  auto take_state = [state_of](Py& self) {
    if constexpr (Guarded) {
      SharedGuard guard(self.busy);
      return state_of(self);
    } else {
      return state_of(self);
    }
  };
  cls.def(
      "_state",
      [state, take_state](Py& self, nb::args args, nb::kwargs kwargs) {
        state.sig.bind(args, kwargs);
        return state_object(take_state(self));
      },
      nb::sig(state.text.c_str()));
  cls.def_static(
      "_from_state",
      [from_state, from_state_of](nb::args args, nb::kwargs kwargs) {
        Bound b = from_state.sig.bind(args, kwargs);
        const std::string meta = to_str(b[0], "meta");
        std::optional<Columns> cols = columns_arg(b[1]);
        return nb::cast(from_state_of(meta, std::move(cols)), nb::rv_policy::move);
      },
      nb::sig(from_state.text.c_str()));
  cls.def(
      "to_parquet",
      [to_parquet, take_state](Py& self, nb::args args, nb::kwargs kwargs) {
        Bound b = to_parquet.sig.bind(args, kwargs);
        path_arg(b[0], "path");
        write_state(take_state(self), b[0]);
      },
      nb::sig(to_parquet.text.c_str()), to_parquet_doc);
  cls.def_static(
      "from_parquet",
      [from_parquet, from_state_of](nb::args args, nb::kwargs kwargs) {
        Bound b = from_parquet.sig.bind(args, kwargs);
        path_arg(b[0], "path");
        State s = read_state(b[0]);
        return nb::cast(from_state_of(s.first, std::move(s.second)), nb::rv_policy::move);
      },
      nb::sig(from_parquet.text.c_str()), from_parquet_doc);
}

// def_persistence with the methods of `sigs`, which must outlive the module.
template <bool Guarded, class Py, class... Extra, class StateOf, class FromState>
void def_persistence(nb::class_<Py, Extra...>& cls, const PersistenceSigs& sigs,
                     const char* to_parquet_doc, StateOf state_of, FromState from_state_of,
                     const char* from_parquet_doc = kFromParquetDoc) {
  def_persistence<Guarded>(cls, SavedMethod{sigs.state, kept_text(sigs.state)},
                           SavedMethod{sigs.from_state, kept_text(sigs.from_state)},
                           SavedMethod{sigs.to_parquet, kept_text(sigs.to_parquet)},
                           SavedMethod{sigs.from_parquet, kept_text(sigs.from_parquet)},
                           to_parquet_doc, state_of, from_state_of, from_parquet_doc);
}

}  // namespace gralven::py
