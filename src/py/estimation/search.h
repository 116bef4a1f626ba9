// The Python Search and HighGrade classes, the search passes of every model
// that searches, target points and domain labels of the estimation
// interface, and the registration of the neighbourhood functions. The
// estimator classes build on the pass and label routines declared here.
#pragma once

#include "py/bind/nb.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "gralven/core/geometry.h"
#include "gralven/estimation/search.h"
#include "gralven/util/json.h"
#include "py/core/labels.h"

namespace gralven::py {

namespace nb = nanobind;

// Soft domain boundaries keyed by the labels the user wrote (JSON values).
using SoftLabels = estimation::Soft<util::json::Value>;

// The object behind a Python Search. The engine record never carries engine
// soft boundaries here; `resolve` fills them from `soft` against the labels
// fitted with the samples.
struct PySearch {
  estimation::Search engine;
  std::optional<SoftLabels> soft;
  std::optional<std::string> length_unit;
};

// The object behind a Python HighGrade.
struct PyHighGrade {
  estimation::HighGrade value;
};

namespace search {

// ---- pass lists --------------------------------------------------------------

// The passes of a `search` argument: one Search or a non-empty sequence of
// them, each copied ("search must be a Search or a sequence of Search",
// "search needs at least one Search").
std::vector<PySearch> searches(nb::handle obj);
// `searches`, refusing a pass with a calibration target; `name` is the
// calling class or operation as messages show it.
std::vector<PySearch> plain_searches(nb::handle obj, std::string_view name);
// The engine record of a pass for operations that take neither a calibration
// target nor soft boundaries.
estimation::Search plain(const PySearch& pass, std::string_view name);

// The engine record of a pass with its soft boundaries turned into domain
// codes: a label's code is its position among the labels fitted with the
// samples (`fitted`, absent when fitted without domains).
estimation::Search resolve(const PySearch& pass, const std::optional<std::vector<Label>>& fitted);
// The same for labels kept as JSON values (as a saved model stores them).
estimation::Search resolve(const PySearch& pass,
                           const std::optional<std::vector<util::json::Value>>& fitted);
// Every pass in order; the first failure is raised.
std::vector<estimation::Search> resolve_all(std::span<const PySearch> passes,
                                            const std::optional<std::vector<Label>>& fitted);
std::vector<estimation::Search> resolve_all(
    std::span<const PySearch> passes, const std::optional<std::vector<util::json::Value>>& fitted);

// The engine check of a record and of its length unit (a saved one may be
// any text); a refusal is raised with its display text.
PySearch checked(PySearch pass);
// A checked copy with the ellipsoid scaled by `factor`, the counts given
// replacing the pass's own, and `min_holes` replacing it in every case.
PySearch varied(const PySearch& pass, double factor, std::optional<std::uint64_t> min_samples,
                std::optional<std::uint64_t> max_samples, std::optional<std::uint64_t> min_holes);

// A new Python Search over `pass`.
nb::object wrap(PySearch pass);

// ---- JSON ----------------------------------------------------------------------

// The fields of a Search as one object (no envelope): the engine record's
// keys, then "soft" and "length_unit" when present. Found by json::write.
void write_fields(util::json::Writer& w, const PySearch& pass);
// Reads such an object (or the members left by the envelope); taken as
// stored, without the engine check.
util::json::Expected<PySearch> read_fields(const util::json::Value& object);

// ---- numbers ---------------------------------------------------------------------

// A number as Python converts it (__float__, __index__); nothing for a str,
// bytes, None or any other value. Errors other than TypeError pass unchanged.
std::optional<double> as_number(nb::handle v);

// ---- high grade ------------------------------------------------------------------

// The `high_grade` argument: a HighGrade or a (threshold, radius) pair.
estimation::HighGrade high_grade_of(nb::handle obj);

// ---- labels and targets ------------------------------------------------------------

// A label as its JSON value, and the key under which labels are the same:
// their compact JSON text.
util::json::Value label_json(const Label& l);
std::string label_key(const Label& l);
std::string label_key(const util::json::Value& l);
// A stored label as a Python object ("unexpected domain label {}" for a JSON
// value that is not a text, number or boolean).
nb::object py_label(const util::json::Value& l);

// Target locations: a PointSet's coordinates as stored (NaN included), a
// BlockModel's row centroids, else finite (n, 2) or (n, 3) coordinates.
std::vector<core::Point3> targets(nb::handle obj);

// The target rows an estimator or simulator runs on. A PointSet read from a
// table may hold rows at NaN or at infinity; no engine sees them, so the
// other rows come out as they would without them, and they read NaN in the
// results, which keep one row per target.
struct Targets {
  std::vector<core::Point3> points;  // the rows whose coordinates are all finite
  // The row of each point, when some row was left out.
  std::optional<std::vector<std::size_t>> kept;
  std::size_t rows = 0;  // every row of the argument

  bool complete() const { return !kept.has_value(); }

  // The entries of a per-row list at the kept rows.
  template <class T>
  std::vector<T> pick(std::vector<T> per_row) const {
    if (!kept) return per_row;
    std::vector<T> out;
    out.reserve(kept->size());
    for (std::size_t r : *kept) out.push_back(std::move(per_row[r]));
    return out;
  }

  // A per-point list spread over every row, `fill` at the rows left out.
  template <class T>
  std::vector<T> spread(std::vector<T> per_point, const T& fill) const {
    if (!kept) return per_point;
    std::vector<T> out(rows, fill);
    for (std::size_t i = 0; i < kept->size(); ++i) out[(*kept)[i]] = std::move(per_point[i]);
    return out;
  }
  // NaN at the rows left out.
  std::vector<double> spread(std::vector<double> per_point) const;

  // 1 at each row left out, for the readers of per-row arguments (Unused);
  // empty when no row is.
  std::vector<std::uint8_t> left_out() const;
};

// `targets`, less the rows with a coordinate that is not finite.
Targets target_rows(nb::handle obj);
// target_rows(obj).left_out() without building the points: only a PointSet
// can hold a row off the map.
std::vector<std::uint8_t> left_out(nb::handle obj);

// What the predict of a point estimator says of BlockModel targets, which
// `targets` reads as their centroids.
inline constexpr const char* kCentroidTargetsDoc =
    "A BlockModel target stands for its block centroid: the estimate is for\n"
    "that point (point support), not the mean over the block.";

}  // namespace search

// ---- length units ---------------------------------------------------------------

// The one length unit of a variogram (its `length_unit`) and its search
// passes; none when none of them has one.
std::optional<std::string> search_length_unit(const std::optional<std::string>& variogram_length,
                                              std::span<const PySearch> passes);
// The same for several variograms, given by their length units.
std::optional<std::string> search_length_unit(
    std::span<const std::optional<std::string>> variogram_lengths,
    std::span<const PySearch> passes);
// Refuses samples whose length unit differs from `lengths`, that of the
// variogram and search lengths (compared only where both are known).
void check_samples_length(const std::optional<std::string>& lengths,
                          const std::optional<std::string>& samples);
// The same for samples at `coords` (an array has no length unit).
void check_coords_length(const std::optional<std::string>& lengths, nb::handle coords);
// The loader's check of a saved length unit of the variogram and search
// lengths and of the passes' own: each a length unit as PointSet takes one
// (an empty text is refused), and all one unit.
void check_saved_length(const std::optional<std::string>& lengths,
                        std::span<const PySearch> passes = {});

// Registers, in order: hole_distance, compare, Search, HighGrade, then the
// estimator classes (bind_estimators, when linked), then neighborhood_stats.
void bind_estimation(nb::module_& m);
// The pieces, each in its own file: hole_distance and compare; HighGrade;
// neighborhood_stats.
void bind_comparisons(nb::module_& m);
void bind_high_grade(nb::module_& m);
void bind_neighborhood_stats(nb::module_& m);
// The estimator classes, in their own file; null while not linked.
void bind_estimators(nb::module_& m) __attribute__((weak));
// Hooks of this file in _gralven._testing.
void bind_testing_estimation(nb::module_& t);

}  // namespace gralven::py
