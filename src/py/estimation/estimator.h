// The point and block estimators of the estimation interface: the estimation
// method of an `_Estimator`, its record (method, variogram, passes, fitted
// samples), and the sample columns that every saved estimator shares.
#pragma once

#include "py/bind/nb.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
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

// What a method states about itself, once, beside its record. `Method`
// answers every question about the method from these; its constructor, its
// JSON form and its options are each alternative's own functions (method.cpp),
// looked up for every alternative of the variant, so a method added without
// its traits or one of those functions does not compile.
struct Traits {
  // Its JSON tag; a `bare` method is written as the tag alone, the others as
  // an object with the tag as its one key.
  std::string_view tag;
  // The method names of the constructor that build it (unused places empty).
  std::array<std::string_view, 3> names;
  bool bare = false;
  // Needs a variogram.
  bool kriging = false;
  // Takes search passes calibrated by target_slope or target_efficiency.
  bool calibrated = false;
  // Needs covariates at the samples and at the targets: only predict runs it.
  bool covariates = false;
  // Its weights decluster the data (weight_declustering).
  bool declusters = false;
};

struct Kriging {
  static constexpr Traits traits{.tag = "Kriging",
                                 .names = {"ordinary", "simple", "indicator"},
                                 .kriging = true,
                                 .calibrated = true,
                                 .declusters = true};
  estimation::Kind kind;
};
struct Universal {
  static constexpr Traits traits{.tag = "Universal",
                                 .names = {"universal"},
                                 .kriging = true,
                                 .calibrated = true,
                                 .declusters = true};
  std::uint64_t degree = 1;
};
struct ExternalDrift {
  static constexpr Traits traits{.tag = "ExternalDrift",
                                 .names = {"external_drift"},
                                 .kriging = true,
                                 .calibrated = true,
                                 .covariates = true};
  std::uint64_t degree = 0;
  std::vector<std::string> drift;
};
struct Factorial {
  static constexpr Traits traits{.tag = "Factorial", .names = {"factorial"}, .kriging = true};
  bool nugget = false;
  std::vector<std::uint64_t> structures;
};
struct Block {
  static constexpr Traits traits{.tag = "Block",
                                 .names = {"block"},
                                 .kriging = true,
                                 .calibrated = true,
                                 .declusters = true};
  std::array<double, 3> size{};
  estimation::Discretization disc;
};
struct Bayesian {
  static constexpr Traits traits{.tag = "Bayesian", .names = {"bayesian"}, .kriging = true};
  std::uint64_t degree = 0;
  std::vector<double> mean;
  std::vector<double> var;
};
struct InverseDistance {
  static constexpr Traits traits{
      .tag = "InverseDistance", .names = {"inverse_distance"}, .declusters = true};
  double power = 2.0;
};
struct Nearest {
  static constexpr Traits traits{
      .tag = "Nearest", .names = {"nearest"}, .bare = true, .declusters = true};
};
struct MovingAverage {
  static constexpr Traits traits{
      .tag = "MovingAverage", .names = {"moving_average"}, .bare = true, .declusters = true};
};
struct MovingMedian {
  static constexpr Traits traits{.tag = "MovingMedian", .names = {"moving_median"}, .bare = true};
};
struct LocalLeastSquares {
  static constexpr Traits traits{.tag = "LocalLeastSquares", .names = {"local_least_squares"}};
  std::uint64_t degree = 1;
};

using Variant = std::variant<Kriging, Universal, ExternalDrift, Factorial, Block, Bayesian,
                             InverseDistance, Nearest, MovingAverage, MovingMedian,
                             LocalLeastSquares>;

template <class V>
struct TraitsOf;
template <class... A>
struct TraitsOf<std::variant<A...>> {
  static constexpr std::array<Traits, sizeof...(A)> value{A::traits...};
};
// The traits of every alternative, in the variant's order.
inline constexpr auto kTraits = TraitsOf<Variant>::value;

}  // namespace method

// Which estimator runs on each target, with its fixed parameters. A value:
// never changed after construction.
struct Method {
  method::Variant v;

  template <class T>
  const T* as() const {
    return std::get_if<T>(&v);
  }
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(v);
  }
  const method::Traits& traits() const { return method::kTraits[v.index()]; }
  // The kriging methods, which need a variogram.
  bool kriging() const { return traits().kriging; }
  bool external_drift() const { return traits().covariates; }

  // Estimates one target from all the neighbours given, in order.
  estimation::EstimResult<estimation::Estimate> run(
      const estimation::Point& target, std::span<const estimation::Sample> neighbours,
      const variogram::Variogram* variogram) const;

  // Whether `run_many` solves targets that share their neighbours together:
  // the kriging methods that need no covariates.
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
// The constructor's method name and options (a dict, in the classes' order)
// that build this method again.
std::pair<std::string_view, nb::dict> method_options(const Method& m);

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
  // The `length_unit` of the variogram given to the constructor: with the
  // passes' own, the unit of every search and variogram length, which the
  // samples' length unit must match.
  std::optional<std::string> variogram_length;
};

// JSON of the record without its samples ("variogram_length_unit" after
// "units", only when the variogram had one); the reader checks shapes only.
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
// model was fitted without domains and none are given. The rows `unused`
// marks are not read and take no code.
std::optional<std::vector<std::optional<std::uint32_t>>> target_codes(
    const std::optional<std::vector<util::json::Value>>& fitted, nb::handle domains, std::size_t n,
    std::string_view name, Unused unused = {});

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
