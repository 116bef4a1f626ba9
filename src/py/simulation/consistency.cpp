// The module function training_image_consistency: whether hard data could
// come from a training image, by their pattern frequencies along one axis.
#include "py/bind/nb.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "py/bind/args.h"
#include "py/bind/routines.h"
#include "py/core/block_model.h"
#include "py/core/containers.h"
#include "py/bind/error.h"
#include "py/bind/interrupt.h"
#include "py/bind/module.h"
#include "gralven/simulation/consistency.h"
#include "gralven/simulation/training_image.h"
#include "gralven/util/text.h"

namespace gralven::py {

namespace {

namespace sim = simulation;

// The order of the names fixes the positions used below: ti is b[0], grid b[4], categorical b[5],
// axis b[6] and seed b[10]. Inserting a parameter shifts all later ones. The default texts only
// describe the defaults; the values are repeated in training_image_consistency, so both must be
// changed together.
const Signature& consistency_sig() {
  static const Signature s = Signature("training_image_consistency")
                                 .positional("ti")
                                 .positional("column")
                                 .positional("coords")
                                 .positional("values")
                                 .keyword_only("grid", "None")
                                 .keyword_only("categorical", "True")
                                 .keyword_only("axis", "None")
                                 .keyword_only("pattern_length", "4")
                                 .keyword_only("n_classes", "4")
                                 .keyword_only("n_samples", "200")
                                 .keyword_only("seed", "0")
                                 .returns("dict");
  return s;
}

// Treats an invalid handle like None, so leaving out grid or axis and passing None have the same
// effect.
bool is_none(nb::handle h) { return !h.is_valid() || h.is_none(); }

// Turns the Python arguments into C++ values first, then runs the comparison on those alone, and
// builds the dict after it has finished. This order keeps Python objects out of the code that
// run_interruptible executes.
nb::object training_image_consistency(nb::args args, nb::kwargs kwargs) {
  Bound b = consistency_sig().bind(args, kwargs);
  const core::BlockModel* ti = block_model_of(b[0]);
  if (!ti) not_instance(b[0], "BlockModel", "ti");
  const std::string column_name = to_str(b[1], "column");
  const core::BlockModel* grid = nullptr;
  // Stays null when no grid is given, which later selects the geometry of the training image.
  if (b.given(4) && !is_none(b[4])) {
    grid = block_model_of(b[4]);
    if (!grid) not_instance(b[4], "BlockModel | None", "grid");
  }
  const bool categorical = b.given(5) ? to_bool(b[5], "categorical") : true;
  sim::consistency::ConsistencyOptions options;
  // The fallbacks here and on the next lines must match the default texts in the signature.
  options.pattern_length = b.given(7) ? to_unsigned(b[7], "pattern_length") : 4;
  options.n_classes = b.given(8) ? to_unsigned(b[8], "n_classes") : 4;
  options.n_samples = b.given(9) ? to_unsigned(b[9], "n_samples") : 200;
  options.seed = b.given(10) ? to_unsigned(b[10], "seed") : 0;

  // The third positional argument goes along because values may name one of its columns. The
  // numbers are not required to be finite: NaN marks a datum without a value.
  const std::vector<double> values = floats(column(b[2], b[3], "values"), "values");
  const std::vector<core::Point3> coords = coords_arg(b[2]);
  // Taken before the axis is chosen, because the default axis depends on the cell counts of this
  // geometry.
  const core::Geometry geometry = (grid ? grid : ti)->geometry();
  if (b.given(6) && !is_none(b[6])) {
    const std::string axis = to_str(b[6], "axis");
    // The letters become the indices 0, 1 and 2, the same order as in geometry.count. The match is
    // exact, so "Z" is refused.
    if (axis == "x") options.axis = 0;
    else if (axis == "y") options.axis = 1;
    else if (axis == "z") options.axis = 2;
    else invalid("axis must be \"x\", \"y\" or \"z\", got " + util::quoted(axis));
  } else {
    // A grid of one layer has no pattern along z: 50 x 40 x 1 cells give axis 1 (y), while 50 x 40
    // x 10 cells give axis 2 (z).
    options.axis = geometry.count[2] == 1 ? 1 : 2;
  }

  // The return type is spelled out because the two return statements have different types, an
  // unexpected error and a result, from which a lambda cannot deduce one. Locals are captured by
  // reference and must stay unchanged until the run ends.
  sim::consistency::Consistency r = unwrap(run_interruptible([&]() -> sim::SimResult<sim::consistency::Consistency> {
    // The image is built inside the interruptible run too, so preparing it can be stopped just
    // like the comparison. This flag has to agree with the one that later decides whether
    // proportions are returned.
    auto image = categorical ? sim::TrainingImage::categorical(*ti, column_name)
                             : sim::TrainingImage::continuous(*ti, column_name);
    // Hands on the error of the image, so that the unwrap outside reports a bad column the same
    // way as a failed comparison.
    if (!image) return std::unexpected(std::move(image).error());
    return sim::consistency::consistency(*image, geometry, coords, values, options);
  }));

  nb::dict out;
  out["distance"] = nb::float_(r.distance);
  out["p_value"] = nb::float_(r.p_value);
  // The vectors are moved out of r, which is not read again for the same member.
  out["reference"] = array1(std::move(r.reference));
  out["unseen"] = nb::float_(r.unseen);
  out["n_events"] = nb::int_(r.n_events);
  out["n_cells"] = nb::int_(r.n_cells);
  // Both keys are present in either case, so callers can look them up without testing first; for a
  // continuous image they hold None, as there are no codes to count.
  if (categorical) {
    out["proportions"] = array1(std::move(r.proportions));
    out["data_proportions"] = array1(std::move(r.data_proportions));
  } else {
    out["proportions"] = nb::none();
    out["data_proportions"] = nb::none();
  }
  return out;
}

}  // namespace

void bind_consistency(nb::module_& m) {
  // Static so that the characters behind c_str stay valid after this function returns.
  static const std::string text = consistency_sig().text();
  add_function(m, "training_image_consistency", &training_image_consistency,
               nb::sig(text.c_str()),
               "Whether the hard data could come from the training image: the Jensen-Shannon\n"
               "divergence between the frequencies of the patterns of `pattern_length` cells\n"
               "along `axis` in the data and in the image, with a p-value from `n_samples`\n"
               "holes of the data's lengths drilled at random through the image.\n"
               "\n"
               "Parameters\n"
               "----------\n"
               "ti : BlockModel\n"
               "    The training image.\n"
               "column : str\n"
               "    The column of `ti` holding the image: codes 0 to 254 when\n"
               "    `categorical`, else values.\n"
               "coords : (n, 2) or (n, 3) array, PointSet or BlockModel\n"
               "    Locations of the hard data, a BlockModel's blocks at their centroids.\n"
               "values : array of n floats, or str\n"
               "    Codes or values of the data, or their column of `coords`; NaN marks\n"
               "    a datum without a value.\n"
               "grid : BlockModel, default None\n"
               "    The simulation grid whose cells receive the data, one datum per cell;\n"
               "    default the geometry of `ti`.\n"
               "categorical : bool, default True\n"
               "    Compare codes; otherwise cut the values into `n_classes` classes at\n"
               "    the quantiles of the data.\n"
               "axis : str, default None\n"
               "    \"x\", \"y\" or \"z\", the axis the holes follow; default \"z\", or \"y\"\n"
               "    when the grid is one cell thick along z.\n"
               "pattern_length : int, default 4\n"
               "    Cells in a pattern, at least 2.\n"
               "n_classes : int, default 4\n"
               "    Classes of a continuous image, 2 to 254.\n"
               "n_samples : int, default 200\n"
               "    Reference holes drilled through the image, at least 1.\n"
               "seed : int, default 0\n"
               "    Seed of the reference holes; the result does not depend on the\n"
               "    number of threads.\n"
               "\n"
               "Returns\n"
               "-------\n"
               "dict\n"
               "    \"distance\" (the divergence, base-2: 0 for equal frequencies, 1 for\n"
               "    no shared pattern), \"p_value\" ((count of reference divergences at\n"
               "    least as large + 1) / (n_samples + 1)), \"reference\" (the sorted\n"
               "    reference divergences), \"unseen\" (share of the data patterns the\n"
               "    image lacks), \"n_events\", \"n_cells\" (grid cells holding data), and\n"
               "    \"proportions\" and \"data_proportions\" (share of each code in the\n"
               "    image and in the data cells; None when not `categorical`).");
}

}  // namespace gralven::py
