// h_scatter: the values at both ends of every pair of samples about one lag
// apart, and their correlation. Holds the interpreter lock throughout; the
// pair search runs on the worker pool.
#include "py/bind/nb.h"

#include <array>
#include <optional>
#include <utility>
#include <vector>

#include "py/bind/args.h"
#include "py/core/containers.h"
#include "py/eda/common.h"
#include "py/bind/error.h"
#include "gralven/eda/hscatter.h"
#include "py/bind/interrupt.h"
#include "py/bind/module.h"

namespace gralven::py {

namespace {

// Every input is first copied or converted into a local, then handed to the engine by reference or
// as a view. The lambda captures those locals by reference too, so they must stay in scope and
// unchanged until the search has returned.
nb::object h_scatter(const Bound& b) {
  nb::handle coords_arg_h = b[0], values_arg = b[1];
  const double lag = to_float(b[2], "lag");
  const double tolerance = to_float(b[3], "tolerance");
  nb::handle azimuth_arg = b.get(4, nb::none());
  std::optional<double> azimuth;
  if (!absent(azimuth_arg)) azimuth = to_float(azimuth_arg, "azimuth");
  // The angles reach the search only through `direction`, which is built only when an azimuth is
  // given. Without one they are read here but have no effect, and pairs are taken in every
  // direction.
  const double dip = b.given(5) ? to_float(b[5], "dip") : 0.0;
  const double angle_tolerance = b.given(6) ? to_float(b[6], "angle_tolerance") : 22.5;
  nb::handle other_arg = b.get(7, nb::none());

  std::optional<std::vector<double>> other;
  if (!absent(other_arg)) other = floats(column(coords_arg_h, other_arg, "other"), "other");
  const std::vector<core::Point3> points = coords_arg(coords_arg_h);
  const std::vector<double> values = floats(column(coords_arg_h, values_arg, "values"), "values");

  std::optional<eda::HScatterDirection> direction;
  if (azimuth) direction = eda::HScatterDirection{*azimuth, dip, angle_tolerance};
  // This is a view onto the vector inside `other`, not a second copy, so `other` must not be
  // reassigned or moved from before the call ends.
  eda::OptValues other_view;
  if (other) other_view.emplace(*other);
  eda::HScatter found = unwrap(run_interruptible_locked(
      [&] { return eda::h_scatter(points, values, other_view, lag, tolerance, direction); }));

  // The two vectors are moved out of `found`; `found.r` is a separate member, so reading it
  // afterwards is fine.
  nb::object head = array1(std::move(found.heads));
  nb::object tail = array1(std::move(found.tails));
  return nb::make_tuple(head, tail, nb::float_(found.r));
}

}  // namespace

void bind_h_scatter(nb::module_& m) {
  // The order of these declarations fixes the positions h_scatter reads: coords is 0, azimuth 4,
  // other 7. Adding or moving one means changing the indices there. The signature is static
  // because the registered lambda uses it without a capture, long after this function has
  // returned.
  static const Signature sig = Signature("h_scatter")
                                   .positional("coords")
                                   .positional("values")
                                   .positional("lag")
                                   .positional("tolerance")
                                   .keyword_only("azimuth", "None")
                                   .keyword_only("dip", "0.0")
                                   .keyword_only("angle_tolerance", "22.5")
                                   .keyword_only("other", "None")
                                   .returns("tuple[numpy.ndarray, numpy.ndarray, float]");
  static const std::string text = sig.text();
  add_function(
      m, "h_scatter", [](nb::args a, nb::kwargs k) { return h_scatter(sig.bind(a, k)); },
      nb::sig(text.c_str()),
      "Head and tail values of every pair of samples within lag +- tolerance (optionally\n"
      "along one direction, azimuth and dip in degrees), and their correlation; the\n"
      "tails come from `other` when given.");
}

}  // namespace gralven::py
