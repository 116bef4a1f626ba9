// The binding pattern of the estimator classes: the object behind a class
// (its record and busy flag), the constructor and `fit` bindings that commit
// a record only on success, the fitted samples built from the rows that
// `fit` keeps, the not-fitted refusal, the target domains of `predict`, and
// the engine runs of `predict` and `cross_validate` without the interpreter
// lock. A class file holds its record, its arguments and its results.
#pragma once

#include "py/bind/nb.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gralven/core/geometry.h"
#include "gralven/estimation/search.h"
#include "py/bind/args.h"
#include "py/bind/error.h"
#include "py/bind/interrupt.h"
#include "py/bind/method_binding.h"
#include "py/bind/persist.h"
#include "py/bind/signature_cache.h"
#include "py/core/labels.h"

namespace gralven::py {

namespace nb = nanobind;

// The object behind an estimator class.
template <class Rec>
struct Held {
  Rec rec;
  BusyFlag busy;
};

// "{cls} is not fitted; call fit first".
std::string not_fitted(std::string_view cls);

// The fitted data, or the not-fitted refusal of `cls`.
template <class T>
const T& fitted_or_refuse(const std::optional<T>& fitted, std::string_view cls) {
  if (!fitted) invalid(not_fitted(cls));
  return *fitted;
}

// The name of the variogram and search lengths in the unit messages.
inline constexpr std::string_view kModelLengths = "the variogram and search lengths";

// Refuses targets in another length unit or CRS than the fitted samples
// ("samples are in m and targets in ft; convert one with to_length_unit('m')");
// where the samples have none, than `model` (named `model_name`): fit took
// the samples to be in the model's unit. Compared only where both are known.
void check_targets(nb::handle targets, const SampleFrame& samples, const SampleFrame& model = {},
                   std::string_view model_name = kModelLengths,
                   std::string_view targets_name = "targets");
// The same for targets whose frame is known (a block model file).
void check_targets(const SampleFrame& targets, const SampleFrame& samples,
                   const SampleFrame& model = {}, std::string_view model_name = kModelLengths,
                   std::string_view targets_name = "targets");

// Binds `__init__(*args, **kwargs)`: make(bound) gives the new record.
template <class Py, class... Extra, class Make>
void def_init(nb::class_<Py, Extra...>& cls, const Signature& sig, Make make) {
  cls.def(
      "__init__",
      [&sig, make](Py* self, nb::args args, nb::kwargs kwargs) {
        Bound b = sig.bind(args, kwargs);
        new (self) Py{make(b), {}};
      },
      nb::sig(sig_text(sig)));
}

// Binds `fit`: read(record, bound) reads and checks everything into locals
// and returns the commit, which runs on the record only when all succeeded,
// so a failed fit leaves the object as it was.
template <class Py, class... Extra, class Read>
void def_fit(nb::class_<Py, Extra...>& cls, const Signature& sig, const char* doc, Read read) {
  def_fitting(cls, "fit", sig, doc, [read](Py& self, const Bound& b) {
    auto commit = read(std::as_const(self.rec), b);
    commit(self.rec);
  });
}

// The `folds` argument: None or a non-negative integer.
std::optional<std::uint64_t> folds_arg(nb::handle value);

// One sample per kept row, in kept order: its point and values[i], and the
// hole and domain codes where given.
std::vector<estimation::Sample> kept_samples(std::span<const core::Point3> points,
                                             std::span<const std::size_t> kept,
                                             std::span<const double> values,
                                             const std::optional<Holes>& holes,
                                             const std::optional<DomainCodes>& domains);

// The fitted samples' values as a float64 array.
nb::object sample_values(std::span<const estimation::Sample> samples);

// The target domains of `predict`: `domains`, or the column `domain_column`
// of `targets` (both given: "give one of domains or domain_column").
nb::object target_domains(nb::handle targets, nb::handle domains,
                          const std::optional<std::string>& domain_column);

// Runs an engine call without the interpreter lock and raises its error.
template <class Run>
auto run_engine(Run run) {
  auto r = run_interruptible(std::move(run));
  if (!r) raise_error(r.error());
  return *std::move(r);
}

// Calls the result class `name` of gralven.estimation, imported at every call.
template <class... Args>
nb::object estimation_result(const char* name, Args&&... args) {
  nb::object cls = nb::module_::import_("gralven.estimation").attr(name);
  return cls(std::forward<Args>(args)...);
}

}  // namespace gralven::py
