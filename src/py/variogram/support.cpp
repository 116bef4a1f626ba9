// The change-of-support functions of the variography module: the mean
// Gaussian correlation inside a block and the discrete Gaussian coefficient
// with its block anamorphosis.
#include "py/bind/nb.h"

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "py/bind/args.h"
#include "py/bind/error.h"
#include "gralven/transforms/anamorphosis.h"
#include "gralven/transforms/dgm.h"
#include "py/bind/module.h"
#include "py/bind/signature_cache.h"
#include "py/transforms/hermite.h"
#include "py/variogram/model.h"

namespace gralven::py {

namespace tf = gralven::transforms;

namespace {

// Used when the caller gives no `discretization`: 4 x 4 x 1 = 16 points per block. With a single
// point along z, the default leaves out any variation over the height of the block.
const tf::dgm::Counts kDefaultCounts = {4, 4, 1};
// Python passes a size and no location, so both functions place the block at the origin.
const tf::dgm::Point kCentre = {0.0, 0.0, 0.0};

// Unwraps an engine result, turning its error into a Python exception. The value is moved out, so
// a result must not be read again after passing through here.
template <class T>
T engine(tf::TransformResult<T>&& r) {
  // This relies on raise_error never returning, since the dereference below is valid only when the
  // result holds a value.
  if (!r) raise_error(r.error());
  return *std::move(r);
}

// `i` is the place of `discretization` in the caller's signature: 2 for block_correlation, 3 for
// change_of_support. It has to follow any reordering of the arguments there.
tf::dgm::Counts discretization_arg(const Bound& b, std::size_t i) {
  return b.given(i) ? support_args::counts_arg(b[i], "discretization") : kDefaultCounts;
}

// variogram, size, discretization
double block_correlation(const Bound& b) {
  const PyVariogram v = variogram_arg(b[0], "variogram");
  const std::vector<double> size_values = support_args::float_sequence(b[1], "size");
  const tf::dgm::Counts counts = discretization_arg(b, 2);
  const Point size = triple(size_values, "size", 1.0);
  return engine(tf::dgm::block_average_correlation(v.model, kCentre, size, counts));
}

// anamorphosis, variogram, size, discretization
nb::object change_of_support(const Bound& b) {
  // Borrowed for the whole call: a conversion below that calls back into
  // Python cannot refit it meanwhile.
  PyHermite& anamorphosis = anamorphosis_arg(b[0], "anamorphosis");
  SharedGuard guard(anamorphosis.busy);
  const PyVariogram v = variogram_arg(b[1], "variogram");
  const std::vector<double> size_values = support_args::float_sequence(b[2], "size");
  const tf::dgm::Counts counts = discretization_arg(b, 3);
  // Asked for after the conversions, so a badly typed argument is reported before an unfitted
  // anamorphosis. The guard above outlives this reference and so covers the engine call too.
  const tf::HermiteAnamorphosis& point = anamorphosis.need_fitted();
  const Point size = triple(size_values, "size", 1.0);
  // Not const, so that the block anamorphosis can be moved into its Python object below.
  tf::dgm::ChangeOfSupport result =
      engine(tf::dgm::change_of_support(point, v.model, kCentre, size, counts));
  // Only `block` is moved from, so `result.r` stays readable whichever argument is evaluated
  // first.
  return nb::make_tuple(result.r, make_anamorphosis(std::move(result.block), std::nullopt));
}

constexpr const char* kBlockCorrelationDoc =
    "Mean Gaussian correlation between the points of one block of `size`: the\n"
    "mean point-to-point covariance of the block's discretization (default\n"
    "(4, 4, 1) points; a count of 0 counts as 1) over the total sill.";

constexpr const char* kChangeOfSupportDoc =
    "Discrete Gaussian change of support for blocks of `size`.\n"
    "\n"
    "anamorphosis: a fitted HermiteAnamorphosis. variogram: the variogram of its\n"
    "Gaussian scores (unit sill). Returns (r, block anamorphosis); the block\n"
    "anamorphosis has no unit.\n"
    "discretization: points per block along x, y and z, by default (4, 4, 1).";

}  // namespace

void bind_support_change(nb::module_& m) {
  // Static because the registered lambda uses the signature on every call, long after this
  // function has returned; being static, it also needs no capture. The order of the arguments here
  // fixes the indices b[0] to b[3] read in change_of_support.
  static const Signature cos = Signature("change_of_support")
                                   .positional("anamorphosis")
                                   .positional("variogram")
                                   .positional("size")
                                   .keyword_only("discretization", "...")
                                   .returns("tuple[float, HermiteAnamorphosis]");
  static const Signature correlation = Signature("block_correlation")
                                           .positional("variogram")
                                           .positional("size")
                                           .keyword_only("discretization", "...")
                                           .returns("float");
  add_function(
      m, "change_of_support",
      [](nb::args a, nb::kwargs k) { return change_of_support(cos.bind(a, k)); },
      nb::sig(sig_text(cos)), kChangeOfSupportDoc);
  add_function(
      m, "block_correlation",
      [](nb::args a, nb::kwargs k) { return block_correlation(correlation.bind(a, k)); },
      nb::sig(sig_text(correlation)), kBlockCorrelationDoc);
}

}  // namespace gralven::py
