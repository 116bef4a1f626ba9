// The point and block estimators of the estimation interface: the estimation
// method of an `_Estimator`, its record (method, variogram, passes, fitted
// samples), and the sample columns that every saved estimator shares.
#pragma once

#include <nanobind/nanobind.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "py/bind/args.h"
#include "py/bind/estimator.h"
#include "py/bind/persist.h"
#include "py/bind/signature_cache.h"
#include "py/estimation/search.h"
#include "gralven/estimation/batch.h"
#include "gralven/estimation/block.h"
#include "gralven/estimation/calibrate.h"
#include "gralven/estimation/kriging_algebra.h"
#include "gralven/estimation/search.h"
#include "gralven/util/json.h"
#include "gralven/variogram/composite.h"

namespace gralven::py {

namespace nb = nanobind;

// ---- the estimation method -----------------------------------------------------------

namespace method {

struct Kriging {
  estimation::Kind kind;
};
struct Universal {
  std::uint64_t degree = 1;
};
struct ExternalDrift {
  std::uint64_t degree = 0;
  std::vector<std::string> drift;
};
struct Factorial {
  bool nugget = false;
  std::vector<std::uint64_t> structures;
};
struct Block {
  std::array<double, 3> size{};
  estimation::Discretization disc;
};
struct Bayesian {
  std::uint64_t degree = 0;
  std::vector<double> mean;
  std::vector<double> var;
};
struct InverseDistance {
  double power = 2.0;
};
struct Nearest {};
struct MovingAverage {};
struct MovingMedian {};
struct LocalLeastSquares {
  std::uint64_t degree = 1;
};

}  // namespace method

// Which estimator runs on each target, with its fixed parameters. A value:
// never changed after construction.
struct Method {
  std::variant<method::Kriging, method::Universal, method::ExternalDrift, method::Factorial,
               method::Block, method::Bayesian, method::InverseDistance, method::Nearest,
               method::MovingAverage, method::MovingMedian, method::LocalLeastSquares>
      v;

  template <class T>
  const T* as() const {
    return std::get_if<T>(&v);
  }
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(v);
  }
  // The six kriging variants, which need a variogram.
  bool kriging() const { return v.index() <= 5; }
  bool external_drift() const { return is<method::ExternalDrift>(); }

  // Estimates one target from all the neighbours given, in order.
  estimation::EstimResult<estimation::Estimate> run(
      const estimation::Point& target, std::span<const estimation::Sample> neighbours,
      const variogram::Variogram* variogram) const;

  // Whether `run_many` solves targets that share their neighbours together:
  // the kriging methods other than external drift.
  bool solves_together() const { return kriging() && !external_drift(); }
  // What `run` gives each target, up to round-off, from the same neighbours;
  // with `solves_together`, one factorised system solved for them together.
  std::vector<estimation::EstimResult<estimation::Estimate>> run_many(
      std::span<const estimation::Point> targets, std::span<const estimation::Sample> neighbours,
      const variogram::Variogram* variogram) const;

  // How many of the leading neighbours to use under the pass's calibration
  // target, and whether it was met (absent: no calibration applies).
  struct Count {
    std::size_t k = 0;
    std::optional<bool> met;
  };
  Count calibrated(const estimation::Search& search, const estimation::Point& target,
                   std::span<const estimation::Sample> neighbours,
                   const variogram::Variogram* variogram,
                   std::optional<std::pair<estimation::Rows, std::span<const double>>> covariates =
                       std::nullopt) const;

  // Refuses passes whose calibration target the method cannot take.
  void calibrates(std::span<const PySearch> passes) const;
};

void write_json(util::json::Writer& w, const Method& m);
util::json::Expected<void> read_json(const util::json::Value& v, Method& m);

// The method named `name` with its options (the keywords of the constructor,
// a dict; absent keys take the defaults).
Method method_from(std::string_view name, nb::handle options);

// ---- the estimator record -------------------------------------------------------------

struct EstimatorUnits {
  std::optional<std::string> unit;
  std::optional<std::string> coords;
  std::optional<std::string> length;
};

struct Estimator {
  Method method;
  std::optional<variogram::Variogram> variogram;
  std::vector<PySearch> search;
  // The distinct labels fitted with the samples, as JSON values.
  std::optional<std::vector<util::json::Value>> domains;
  std::vector<std::vector<double>> drift_data;
  EstimatorUnits units;
  std::optional<std::vector<estimation::Sample>> samples;
};

// JSON of the record without its samples; the reader checks shapes only.
void write_json(util::json::Writer& w, const Estimator& e);
util::json::Expected<void> read_json(const util::json::Value& v, Estimator& e);

// The object behind a Python _Estimator.
using PyEstimator = Held<Estimator>;

// ---- columns of saved estimators ------------------------------------------------------

// x, y, z, value, hole, error_variance, domain.
Columns sample_columns(std::span<const estimation::Sample> samples);

// The samples of the loaded columns, checked as fit checks its samples.
std::vector<estimation::Sample> samples_from(const Found& found);

// The codes of target labels against the fitted labels; absent when the
// model was fitted without domains and none are given.
std::optional<std::vector<std::optional<std::uint32_t>>> target_codes(
    const std::optional<std::vector<util::json::Value>>& fitted, nb::handle domains, std::size_t n,
    std::string_view name);

void bind_dual_kriging(nb::module_& m);

// ---- the _Estimator routines shared by its files ----------------------------------------

namespace estimator {

inline constexpr std::string_view kNotFitted = "estimator is not fitted; call fit first";

// The record's variogram, or null for the interpolators.
const variogram::Variogram* vario_of(const Estimator& e);
// The orientation of a pass's index when the search has no ellipsoid.
std::optional<variogram::Anisotropy> fallback_of(const Estimator& e);
// Refuses a record (loaded from a file, or built in memory) that the engine
// could not run safely, before any target reaches it.
void check_runnable(const Estimator& e);

// _Estimator.predict and _Estimator.cross_validate on their bound arguments.
nb::object predict(PyEstimator& self, const Bound& b);
nb::object cross_validate(PyEstimator& self, const Bound& b);

}  // namespace estimator

}  // namespace gralven::py
