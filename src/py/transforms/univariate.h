// The transforms module of the interface: its registration, the
// registration functions of its files, and the data readers that every
// transform shares so that they refuse the same input in the same words.
#pragma once

#include "py/bind/nb.h"

#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include "py/bind/args.h"
#include "gralven/core/geometry.h"
#include "gralven/transforms/normal_score.h"

namespace gralven::py {

namespace nb = nanobind;

void bind_transforms(nb::module_& m);
// The classes NormalScore and KernelDensity.
void bind_normal_score_class(nb::module_& m);
void bind_kernel_density_class(nb::module_& m);
// The class Declustering; cell_declustering, polygon_declustering, despike
// and spatial_bootstrap.
void bind_declustering(nb::module_& m);
void bind_sample_functions(nb::module_& m);
// The Trend class; the detrend function.
void bind_trend_class(nb::module_& m);
void bind_detrend(nb::module_& m);

// A new Declustering result (for estimators that decluster by kriging weights).
nb::object make_declustering(std::vector<double> weights, double mean, double cell_size,
                             std::vector<double> sizes, std::vector<double> means);

// The reference distribution of a fitted KernelDensity or one-variable
// GaussianMixture; null for any other object (its conversion error discarded).
std::shared_ptr<const transforms::Reference> fitted_reference(nb::handle obj);

namespace transform_args {

struct Samples {
  std::vector<core::Point3> points;
  std::vector<double> values;  // finite, one per point
};

// Points from `coords` (array, PointSet or BlockModel) and one finite value
// per point: `values` is an array or the name of a column of `coords`.
Samples samples(nb::handle coords, nb::handle values);

// Optional finite weights, one per sample: an array or a column name of
// `data`. A null or None `weights` gives none.
std::optional<std::vector<double>> weights_arg(nb::handle data, nb::handle weights, std::size_t n);

}  // namespace transform_args

}  // namespace gralven::py
