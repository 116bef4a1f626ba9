/*
 * Gives Python a point selector made of plan polygons and optional elevation limits. A selector is
 * built from rings, from Polylines or from JSON text, and is then only read, by contains and
 * to_json. Each method binds its Python arguments through one shared set of signatures before it
 * touches the selector.
 */
#include "py/blocks/polygon_selector.h"

#include "py/bind/nb.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "py/bind/args.h"
#include "py/bind/routines.h"
#include "py/core/containers.h"
#include "py/bind/error.h"
#include "py/bind/module.h"
#include "py/bind/signature_cache.h"
#include "py/core/polylines.h"

namespace gralven::py {

namespace {

using blocks::select::PolygonSelector;

// The parameter order in each signature fixes the indices used on the bound arguments: for init,
// rings is 0, closed 1, z_min 2 and z_max 3.
struct Signatures {
  Signature init = Signature("PolygonSelector.__init__")
                       .positional("rings")
                       .keyword_only("closed", "False")
                       .keyword_only("z_min", "None")
                       .keyword_only("z_max", "None");
  Signature contains = Signature("PolygonSelector.contains")
                           .returns("numpy.typing.NDArray[numpy.bool_]")
                           .positional("points");
  Signature to_json = Signature("PolygonSelector.to_json").returns("str");
  // Registered with def_static below, so there is no self to declare.
  Signature from_json = Signature("PolygonSelector.from_json")
                            .without_self()
                            .positional("text")
                            .returns("PolygonSelector");
};

// Built on the first call and kept for the life of the process, so the captureless lambdas can use
// it at call time.
const Signatures& sigs() {
  static const Signatures s;
  return s;
}

// Omitted and None both mean no limit; 0.0 is a real limit and is kept as one.
std::optional<double> limit(const Bound& b, std::size_t i, std::string_view name) {
  if (!b.given(i) || b[i].is_none()) return std::nullopt;
  return to_float(b[i], name);
}

// Converts the flag and limits first, so a bad one is reported before the rings are read. For
// Polylines the flag goes no further: from_polylines receives only the lines and the two limits.
PolygonSelector construct(const Bound& b) {
  const bool closed = b.given(1) && to_bool(b[1], "closed");
  const std::optional<double> z_min = limit(b, 2, "z_min");
  const std::optional<double> z_max = limit(b, 3, "z_max");
  // Tested ahead of sequence_arg so that Polylines are taken as features and not walked as a plain
  // sequence of rings.
  if (const core::Polylines* lines = polylines_of(b[0]))
    return unwrap(PolygonSelector::from_polylines(*lines, z_min, z_max));
  std::vector<std::vector<core::Point3>> rings;
  for (const nb::object& item : sequence_arg(b[0], "rings")) rings.push_back(coords_arg(item, "rings"));
  // The rings go in with a single call because they form one area together; creating a selector
  // per ring would lose the holes.
  return unwrap(PolygonSelector::create(rings, closed, z_min, z_max));
}

constexpr const char* kClassDoc =
    "PolygonSelector(rings, *, closed=False, z_min=None, z_max=None)\n\n"
    "Selects points inside plan polygons and an elevation window.\n\n"
    "rings: a sequence of rings, each ``(n, 2)`` or ``(n, 3)`` coordinates (z\n"
    "    ignored), together one area by even-odd counting so that a ring inside\n"
    "    another is a hole; or Polylines, each feature an area of its own made of\n"
    "    its closed parts.\n"
    "closed: when False each ring must end where it starts in plan; when True\n"
    "    rings close implicitly.\n"
    "z_min, z_max: inclusive elevation limits; None for no limit.";

}  // namespace

void bind_polygon_selector(nb::module_& m) {
  auto cls = add_class<PyPolygonSelector>(m, "PolygonSelector", kClassDoc);
  // These texts are static because nb::sig is given pointers into them.
  static const std::string init_text = sigs().init.text();
  static const std::string contains_text = sigs().contains.text();
  static const std::string to_json_text = sigs().to_json.text();

  cls.def(
      "__init__",
      [](PyPolygonSelector* self, nb::args a, nb::kwargs k) {
        Bound b = sigs().init.bind(a, k);
        // nanobind hands __init__ storage that holds no object yet, so the selector is created in
        // place; assigning to *self would treat raw memory as a live value. If construct throws,
        // no selector comes into being.
        new (self) PyPolygonSelector{construct(b)};
      },
      nb::sig(init_text.c_str()));

  cls.def(
      "contains",
      [](const PyPolygonSelector& self, nb::args a, nb::kwargs k) {
        Bound b = sigs().contains.bind(a, k);
        const std::vector<core::Point3> points = coords_arg(b, 0);
        std::vector<std::uint8_t> inside(points.size());
        // Elevation counts as well as plan position. Two-column points carry z = 0, so with z_min
        // = 5 none of them is selected, wherever they lie.
        for (std::size_t i = 0; i < points.size(); ++i) inside[i] = self.value.contains(points[i]);
        return bool_array(std::move(inside));
      },
      nb::sig(contains_text.c_str()),
      "Whether each point is selected.\n\n"
      "points: ``(n, 2)`` or ``(n, 3)`` coordinates (z = 0 for two columns), a\n"
      "PointSet or a BlockModel (block centroids). Returns a bool array.");

  cls.def(
      "to_json",
      [](const PyPolygonSelector& self, nb::args a, nb::kwargs k) {
        // The bound result is dropped: to_json has no parameters, and binding serves only to check
        // the call's arguments.
        sigs().to_json.bind(a, k);
        return blocks::select::to_json(self.value);
      },
      nb::sig(to_json_text.c_str()),
      "The selector as compact JSON; non-finite numbers are written as null.");

  cls.def_static(
      "from_json",
      [](nb::args a, nb::kwargs k) {
        Bound b = sigs().from_json.bind(a, k);
        const std::string text = to_str(b[0], "text");
        // unwrap comes first, so text that cannot be read gives an error and not a half-filled
        // selector.
        return PyPolygonSelector{unwrap(blocks::select::from_json(text))};
      },
      nb::sig(sig_text(sigs().from_json, true)), "Reads `to_json` output.");
}

}  // namespace gralven::py
