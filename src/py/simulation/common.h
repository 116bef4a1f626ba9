// The conditioning data of the continuous simulator classes and its stored
// columns (data.cpp).
#pragma once

#include "py/bind/nb.h"

#include <cstddef>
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
#include "gralven/simulation/post.h"
#include "gralven/util/json.h"
#include "gralven/variogram/composite.h"

namespace gralven::py {

namespace nb = nanobind;

// The conditioning data of a continuous simulator, co-located samples removed.
struct Data {
  std::vector<core::Point3> points;
  std::vector<double> values;
  std::optional<std::vector<double>> weights;
  std::optional<std::vector<std::uint32_t>> holes;
  std::optional<std::vector<double>> trend;
  std::optional<std::vector<std::uint32_t>> domains;
  std::optional<std::vector<double>> secondary;
};

// The data and the fitted domain labels (in domain-code order).
struct Fitted {
  Data data;
  std::optional<std::vector<util::json::Value>> labels;
};

template <class T>
std::optional<std::span<const T>> span_of(const std::optional<std::vector<T>>& v) {
  if (!v) return std::nullopt;
  return std::span<const T>(*v);
}

// ---- conditioning data ----------------------------------------------------------------

// Reads the data of `fit` (arrays or column names of `coords`), drops
// co-located samples and checks what a simulation needs of it. A simulator
// passes null handles for what it does not take.
Fitted read_data(nb::handle coords, nb::handle values_obj, nb::handle weights_obj,
                 nb::handle holes_obj, nb::handle trend_obj, nb::handle domains,
                 nb::handle domain_column, nb::handle secondary_obj, std::size_t classes,
                 std::span<const PySearch> passes);
// Fits and drops the transforms the simulation will fit again.
void check_data(const Data& d, std::size_t classes);
// The correlation of the primary and secondary normal scores: `given`, or
// that of the data's weighted scores.
double secondary_correlation(const Data& d, std::size_t classes, std::optional<double> given);

// Stored columns: x, y, z, value, weight, hole (nulls when absent), then
// trend, domain and secondary when present.
Columns data_columns(const Data& d);
// The data back from stored columns, checked as fit checks it.
Data data_from(const Columns& columns, std::size_t classes,
               const std::optional<std::vector<util::json::Value>>& labels);
std::optional<std::vector<std::uint32_t>> holes_from(const Columns& columns, std::size_t n);
// A stored "search" member: one Search object or a list of them.
util::json::Expected<void> one_or_more(const util::json::Value& v, std::vector<PySearch>& out);

// Opens the object of a simulator's saved fields with its "variogram" and
// its "search" passes.
util::json::Writer& open_fields(util::json::Writer& w, const variogram::Variogram& vario,
                                std::span<const PySearch> passes);

// The saved members after a simulator's own ("domains", "correlation",
// "unit", "length_unit", "coords_crs", then "coords_length_unit" when the
// samples had one), and the checks a loader runs on the
// passes, the correlation and the labels, as the constructor and fit do.
void write_saved_tail(util::json::Writer& w,
                      const std::optional<std::vector<util::json::Value>>& labels,
                      const std::optional<double>& correlation,
                      const std::optional<std::string>& unit,
                      const std::optional<std::string>& length_unit,
                      const SampleFrame& frame);
void check_saved(std::vector<PySearch>& passes, const std::optional<double>& correlation,
                 const std::optional<std::vector<util::json::Value>>& labels,
                 std::string_view owner);

}  // namespace gralven::py
