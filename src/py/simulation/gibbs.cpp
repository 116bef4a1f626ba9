// The module function gibbs: one draw of a correlated Gaussian vector at a
// set of points with every value inside its own bounds.
#include "py/bind/nb.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "py/bind/args.h"
#include "py/bind/routines.h"
#include "py/core/containers.h"
#include "py/estimation/search.h"
#include "py/bind/error.h"
#include "py/bind/interrupt.h"
#include "py/bind/memory_budget.h"
#include "py/bind/module.h"
#include "py/variogram/model.h"
#include "gralven/simulation/gibbs.h"

namespace gralven::py {

namespace {

// Built on the first call and shared afterwards. The order of the parameters is what gibbs_call
// relies on when it reads b[0] to b[5].
const Signature& gibbs_sig() {
  static const Signature s = Signature("gibbs")
                                 .positional("coords")
                                 .positional("bounds")
                                 .positional("variogram")
                                 .keyword_only("iterations", "200")
                                 .keyword_only("burn_in", "50")
                                 .keyword_only("seed", "0")
                                 .returns("numpy.ndarray");
  return s;
}

// Turns the Python arguments into points, bounds and a model, checks units, shapes, counts and
// memory in that order, and then runs the sampler once. All refusals made here come before the
// costly work starts.
nb::object gibbs_call(nb::args args, nb::kwargs kwargs) {
  Bound b = gibbs_sig().bind(args, kwargs);
  const auto variogram = variogram_arg(b[2], "variogram");
  // A reference into the local variogram, which must therefore stay alive until the sampler has
  // returned.
  const variogram::Variogram& model = variogram.model;
  simulation::gibbs::GibbsParams params;
  // The defaults 200, 50 and 0 are written twice, as text in the signature and as numbers here. A
  // change to one needs the other, or the help would show a default that is not used.
  params.iterations = b.given(3) ? to_unsigned(b[3], "iterations") : 200;
  params.burn_in = b.given(4) ? to_unsigned(b[4], "burn_in") : 50;
  // With no seed given the run starts from 0, not from a random value, so repeated calls with the
  // same input start from the same seed.
  params.seed = b.given(5) ? to_unsigned(b[5], "seed") : 0;
  // Ranges in another length unit than the points would correlate the wrong pairs.
  check_coords_length(variogram.units.length_unit, b[0]);
  const std::vector<core::Point3> points = coords_arg(b[0]);
  const Rows rows_read = rows(b[1], "bounds");
  std::vector<std::pair<double, double>> bounds;
  bounds.reserve(rows_read.size());
  for (const auto& row : rows_read) {
    // Checked row by row, because the two reads below index the row directly: an empty row or one
    // of a single value would be read past its end.
    if (row.size() != 2) invalid("bounds must have shape (n, 2)");
    bounds.emplace_back(row[0], row[1]);
  }
  // Bounds and points are paired by position, so their numbers must match; 5 points with 4 rows
  // are refused with "expected 5 values, got 4".
  if (bounds.size() != points.size())
    invalid("bounds: expected " + std::to_string(points.size()) + " values, got " +
            std::to_string(bounds.size()));
  // The precision matrix and its factor, before anything is built.
  check_memory(2.0 * simulation::gibbs::precision_bytes(points.size()),
               "gibbs of " + std::to_string(points.size()) + " points", "sample fewer points at a time");
  // The sampler is O(n^3) in the points: it runs without the interpreter lock.
  auto drawn = run_interruptible(
      [&] { return simulation::gibbs::gibbs(points, bounds, model, params); });
  // A failure comes back as a value from the part run without the interpreter lock and is turned
  // into a Python exception here, after that part has ended.
  if (!drawn) raise_error(drawn.error());
  return array1(std::move(*drawn));
}

}  // namespace

void bind_gibbs(nb::module_& m) {
  // Static, so that the characters behind c_str() outlive this function.
  static const std::string text = gibbs_sig().text();
  add_function(m, "gibbs", &gibbs_call, nb::sig(text.c_str()),
               "One draw of a standard Gaussian vector at the points, correlated as the\n"
               "variogram says (covariance over total sill), with every value within its\n"
               "(lower, upper) bounds: the state after max(iterations, 1) + burn_in sweeps.\n"
               "\n"
               "Parameters\n"
               "----------\n"
               "coords : (n, 2) or (n, 3) array, PointSet or BlockModel\n"
               "    The points, in the variogram's length unit; another is refused.\n"
               "bounds : (n, 2) array or Table\n"
               "    The (lower, upper) interval of each point's value, in standard\n"
               "    Gaussian units.\n"
               "variogram : Variogram\n"
               "    The correlation of the values: its covariance over its total sill.\n"
               "iterations : int, default 200\n"
               "    Sweeps kept after the burn-in; 0 counts as 1.\n"
               "burn_in : int, default 50\n"
               "    Sweeps run first and discarded; max(iterations, 1) + burn_in must\n"
               "    be below 2^64.\n"
               "seed : int, default 0\n"
               "    Seed of the draw, an unsigned 64-bit integer.\n"
               "\n"
               "Returns\n"
               "-------\n"
               "numpy.ndarray\n"
               "    float64, one value per point, within its bounds.");
}

}  // namespace gralven::py
