// The multivariate transform classes (PCA, MAF, StepwiseConditional, PPMT,
// GaussianMixture, GaussianImputer) and the glue through which the simulator
// classes take one of them as a template: fitting a fresh engine transform
// from its settings, and saving and restoring it as JSON.
#pragma once

#include "py/bind/nb.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "py/bind/args.h"
#include "gralven/core/geometry.h"
#include "gralven/transforms/multivariate/decorrelation.h"
#include "gralven/transforms/multivariate/impute.h"
#include "gralven/transforms/multivariate/mixture.h"
#include "gralven/util/json.h"
#include "gralven/variogram/composite.h"
#include "py/bind/signature_cache.h"

namespace gralven::py {

namespace nb = nanobind;
namespace mv = gralven::transforms::mv;

// Fitted engine values are immutable and shared: a fit computes into locals
// and swaps the pointer in, a query takes its own reference first.
template <class Model>
struct FittedWidth {
  Model model;
  std::size_t d = 0;  // values in the first row of the fit data
};

struct PyPCA {
  bool standardize = false;
  std::shared_ptr<const FittedWidth<mv::Pca>> fitted;
  std::optional<std::string> unit;
  BusyFlag busy;
};

struct PyMAF {
  double lag = 0.0;
  std::optional<double> tolerance;
  std::shared_ptr<const FittedWidth<mv::Maf>> fitted;
  std::optional<std::string> unit;
  BusyFlag busy;
};

struct PyStepwise {
  std::uint64_t classes = 10;
  std::shared_ptr<const mv::StepwiseConditional> fitted;
  std::optional<std::string> unit;
  BusyFlag busy;
};

struct PyPPMT {
  mv::PpmtParams params;
  std::shared_ptr<const mv::Ppmt> fitted;
  std::optional<std::string> unit;
  BusyFlag busy;
};

struct MixtureFitted {
  mv::GaussianMixture mixture;
  std::vector<std::pair<std::size_t, double>> bics;  // (count, BIC), increasing count
};

struct PyGaussianMixture {
  std::optional<std::uint64_t> components;
  std::uint64_t max_components = 6;
  std::uint64_t seed = 0;
  std::shared_ptr<const MixtureFitted> fitted;
  BusyFlag busy;
};

struct PyGaussianImputer {
  std::optional<std::uint64_t> components = 1;
  std::uint64_t seed = 0;
  std::optional<variogram::Variogram> spatial;
  std::uint64_t neighbors = 16;
  std::optional<std::vector<core::Point3>> coords;
  std::shared_ptr<const mv::GaussianImputer> fitted;
  BusyFlag busy;
};

// ---- decorrelation glue (for the simulator classes) ----

// Whether obj is a PCA, MAF, StepwiseConditional or PPMT (subclasses too).
bool is_decorrelation(nb::handle obj);
// A new engine transform fitted from the template's settings (the template is
// not changed). Raises InvalidInput for another object or an engine error.
mv::Decorrelation decorrelation(nb::handle tmpl, const Rows& rows,
                                const std::optional<std::vector<double>>& weights,
                                std::span<const core::Point3> coords);
// The template's to_json text.
std::string decorrelation_json(nb::handle tmpl);
// A new template of the class named by the text's "type".
nb::object decorrelation_from_json(std::string_view text);

// ---- imputer and mixture reference ----

// An engine imputer fitted with the settings of a GaussianImputer object.
mv::GaussianImputer imputer_fit_like(nb::handle imputer, const Rows& rows,
                                     const std::optional<std::vector<double>>& weights);
// A copy of a fitted one-variable GaussianMixture, for normal-score
// references; none when obj is not a GaussianMixture.
std::optional<std::shared_ptr<const mv::GaussianMixture>> mixture_reference(nb::handle obj);

// ---- helpers shared by the multivariate interface files ----
namespace mv_detail {

// Readers of counts in saved states ("usize" in their messages); the optional
// one reads null as none.
util::json::RecordReader::FieldFn count_field(std::uint64_t& out);
util::json::RecordReader::FieldFn optional_count_field(std::optional<std::uint64_t>& out);

}  // namespace mv_detail

void bind_ppmt_class(nb::module_& m);
void bind_gaussian_imputer_class(nb::module_& m);

}  // namespace gralven::py
