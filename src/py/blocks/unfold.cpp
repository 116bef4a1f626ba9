// The Python Unfold: coordinates in the frame of a layer between two wall
// surfaces and back, with its saved form.
#include "py/bind/nb.h"

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "py/bind/args.h"
#include "py/bind/routines.h"
#include "py/blocks/geometry.h"
#include "py/core/containers.h"
#include "py/bind/error.h"
#include "gralven/blocks/unfold.h"
#include "gralven/util/text.h"
#include "py/bind/interrupt.h"
#include "py/core/mesh.h"
#include "py/bind/module.h"
#include "py/bind/signature_cache.h"

namespace gralven::py {

namespace {

using blocks::Reference;
using blocks::UnfoldMode;

// The C++ value inside a Python Unfold. It is filled by __init__ or from_json, and the mapping
// methods take it as const, so calls do not change it.
struct PyUnfold {
  blocks::Unfold value;
};

// One Signature per Python method, used both to bind a call's arguments and to produce the text
// shown for it, which keeps the two in step. The order of parameters fixes the indices used on
// Bound. The defaults written here are repeated in construct, which tests given() and supplies its
// own, so a changed default must be changed in both places and in kClassDoc.
struct Signatures {
  Signature init = Signature("Unfold.__init__")
                       .positional("footwall")
                       .positional("hangingwall")
                       .keyword_only("mode", "'proportional'")
                       .keyword_only("reference", "None")
                       .keyword_only("extrapolate", "False");
  Signature fit = Signature("Unfold.fit").positional("coords").returns("Unfold");
  Signature transform = Signature("Unfold.transform").positional("coords").returns("numpy.ndarray");
  Signature fit_transform =
      Signature("Unfold.fit_transform").positional("coords").returns("numpy.ndarray");
  Signature inverse = Signature("Unfold.inverse").positional("coords").returns("numpy.ndarray");
  Signature to_json = Signature("Unfold.to_json").returns("str");
  Signature from_json =
      Signature("Unfold.from_json").without_self().positional("text").returns("Unfold");
};

// Built on first use and then shared, so references taken by bind_unfold and by later calls refer
// to the same object.
const Signatures& sigs() {
  static const Signatures s;
  return s;
}

// Gives a reference to the mesh held by the Python object, not a copy, so that object must outlive
// its use. The dereference relies on not_instance raising rather than returning.
const core::Mesh& wall_arg(nb::handle value, std::string_view name) {
  const core::Mesh* m = mesh_of(value);
  if (!m) not_instance(value, "Mesh", name);
  return *m;
}

// Turns the bound arguments into an engine Unfold. All Python values are converted before the
// engine starts, and the option types are converted before the option words are compared, so a bad
// type for extrapolate is reported ahead of an unknown mode.
blocks::Unfold construct(const Bound& b) {
  const core::Mesh& footwall = wall_arg(b[0], "footwall");
  const core::Mesh& hangingwall = wall_arg(b[1], "hangingwall");
  const std::string mode = b.given(2) ? to_str(b[2], "mode") : std::string("proportional");
  std::optional<std::string> reference;
  // An explicit None counts as omitted here; mode has no such exception and passes any given value
  // to to_str.
  if (b.given(3) && !b[3].is_none()) reference = to_str(b[3], "reference");
  const bool extrapolate = b.given(4) && to_bool(b[4], "extrapolate");

  // Left unset because each branch either assigns it or raises. The comparison is exact, so
  // 'Footwall' is refused.
  UnfoldMode m;
  if (mode == "proportional") {
    m = UnfoldMode::Proportional;
  } else if (mode == "footwall") {
    m = UnfoldMode::Footwall;
  } else if (mode == "hangingwall") {
    m = UnfoldMode::Hangingwall;
  } else {
    invalid("mode must be 'proportional', 'footwall' or 'hangingwall', got " + util::quoted(mode));
  }
  // Stays empty when no reference was given, which leaves u and v as x and y. It is independent of
  // mode, although both accept the words footwall and hangingwall.
  std::optional<Reference> r;
  if (reference) {
    if (*reference == "footwall") {
      r = Reference::Footwall;
    } else if (*reference == "hangingwall") {
      r = Reference::Hangingwall;
    } else {
      invalid("reference must be 'footwall' or 'hangingwall', got " + util::quoted(*reference));
    }
  }
  // The walls are captured by reference, so the arguments behind b must stay alive until create
  // returns.
  return unwrap(run_interruptible(
      [&] { return blocks::Unfold::create(footwall, hangingwall, m, r, extrapolate); }));
}

// Two-column coordinates are read at z = 0 (w = 0 when folding back), as
// every coordinate reader does.
// The rows go straight into the returned array's buffer, left uninitialised
// for the engine's workers to fill: no serial pass over the rows after the
// input's, so that Ctrl-C is answered as promptly at the end as mid-way.
nb::object mapped(const PyUnfold& self, nb::handle coords, bool forward) {
  const std::vector<core::Point3> points = coords_or_nan(coords, "coords");
  const std::size_t n = points.size();
  auto* data = new double[3 * n];
  // The capsule takes ownership before the engine runs, so an exception or an interrupt during the
  // mapping still frees the buffer. With no points the array has length zero, which new and
  // delete[] both allow.
  nb::capsule owner(data, [](void* p) noexcept { delete[] static_cast<double*>(p); });
  // Flat view of the rows, point i at 3*i to 3*i + 2: two points need six doubles, and the second
  // fills xyz[3] to xyz[5].
  const std::span<double> xyz(data, 3 * n);
  run_interruptible([&] {
    if (forward) {
      self.value.transform_into(points, xyz);
    } else {
      self.value.inverse_into(points, xyz);
    }
  });
  const std::size_t shape[2] = {n, 3};
  // Passing owner ties the buffer's lifetime to the NumPy array, so the data is handed over
  // without a copy.
  return nb::ndarray<nb::numpy, double, nb::ndim<2>, nb::c_contig>(data, 2, shape, owner).cast();
}

const char* const kClassDoc =
    "Unfold(footwall, hangingwall, *, mode='proportional', reference=None, extrapolate=False)\n\n"
    "Coordinates in the frame of a layer between a footwall and a hanging-wall\n"
    "surface: w places a point vertically between the walls and (u, v) run\n"
    "along the layer, so that variograms and estimates follow a folded layer.\n\n"
    "Parameters\n----------\n"
    "footwall, hangingwall : Mesh\n"
    "    The bounding surfaces, such as grid surfaces; where either overlaps\n"
    "    itself in plan its highest elevation counts.\n"
    "mode : {'proportional', 'footwall', 'hangingwall'}\n"
    "    w as the relative position between the walls (0 on the footwall, 1\n"
    "    on the hanging wall), the height above the footwall, or the height\n"
    "    relative to the hanging wall (negative below it).\n"
    "reference : {'footwall', 'hangingwall'}, optional\n"
    "    The surface along which u and v are arc lengths in the x and y\n"
    "    directions, from its south-west corner and offset so that a flat\n"
    "    surface keeps x and y; by default u and v are x and y.\n"
    "extrapolate : bool, default False\n"
    "    Unfold points above or below the layer too, instead of giving NaN.\n\n"
    "Points outside either wall's footprint, or where the hanging wall is not\n"
    "above the footwall, give rows of NaN.";

}  // namespace

void bind_unfold(nb::module_& m) {
  auto cls = add_class<PyUnfold>(m, "Unfold", kClassDoc);
  static const std::string init_text = sigs().init.text();
  static const std::string fit_text = sigs().fit.text();
  static const std::string transform_text = sigs().transform.text();
  static const std::string fit_transform_text = sigs().fit_transform.text();
  static const std::string inverse_text = sigs().inverse.text();
  static const std::string to_json_text = sigs().to_json.text();

  // nanobind passes self as raw storage, hence placement new instead of assignment. If construct
  // raises, no PyUnfold has been created there and nothing needs destroying.
  cls.def(
      "__init__",
      [](PyUnfold* self, nb::args a, nb::kwargs k) {
        Bound b = sigs().init.bind(a, k);
        new (self) PyUnfold{construct(b)};
      },
      nb::sig(init_text.c_str()));
  // Takes self as a handle so that the very same Python object can be returned with a new
  // reference, which allows chained calls such as fit(x).transform(x).
  cls.def(
      "fit",
      [](nb::handle self, nb::args a, nb::kwargs k) {
        Bound b = sigs().fit.bind(a, k);
        coords_or_nan(b, 0);  // checked, then unused: nothing is learned from data
        return nb::borrow(self);
      },
      nb::sig(fit_text.c_str()), "Checks `coords` and returns this object; nothing is learned.");
  cls.def(
      "transform",
      [](const PyUnfold& self, nb::args a, nb::kwargs k) {
        // The temporary Bound lives until the end of the full expression, so the argument taken
        // from it stays valid throughout mapped.
        return mapped(self, sigs().transform.bind(a, k)[0], true);
      },
      nb::sig(transform_text.c_str()),
      "(x, y, z) to (u, v, w), shape (n, 3); NaN rows where a point cannot be\nunfolded. Two "
      "columns are read at z = 0.");
  cls.def(
      "fit_transform",
      [](const PyUnfold& self, nb::args a, nb::kwargs k) {
        // Needs no earlier fit because the walls are fixed at construction. It binds with its own
        // Signature rather than the one of transform.
        return mapped(self, sigs().fit_transform.bind(a, k)[0], true);
      },
      nb::sig(fit_transform_text.c_str()), "The same as `transform`.");
  cls.def(
      "inverse",
      [](const PyUnfold& self, nb::args a, nb::kwargs k) {
        // False selects inverse_into, so the input columns are read as u, v, w.
        return mapped(self, sigs().inverse.bind(a, k)[0], false);
      },
      nb::sig(inverse_text.c_str()),
      "(u, v, w) back to (x, y, z), shape (n, 3); NaN rows where a point cannot\n"
      "be folded back. Two columns are read at w = 0.");
  cls.def(
      "to_json",
      [](const PyUnfold& self, nb::args a, nb::kwargs k) {
        // The result is dropped on purpose: binding is done only to check the arguments of a
        // method that takes none.
        sigs().to_json.bind(a, k);
        return blocks::to_json(self.value);
      },
      nb::sig(to_json_text.c_str()), "The saved form: the walls, mode, reference and extrapolate.");
  // Static, so it has no instance to fill: the PyUnfold is returned by value and nanobind wraps it
  // in a new Python object. Neither __init__ nor construct runs, so the option checks made there
  // do not apply to this path; a failed read surfaces through unwrap.
  cls.def_static(
      "from_json",
      [](nb::args a, nb::kwargs k) {
        Bound b = sigs().from_json.bind(a, k);
        const std::string text = to_str(b[0], "text");
        return PyUnfold{unwrap(blocks::unfold_from_json(text))};
      },
      nb::sig(sig_text(sigs().from_json, true)),
      "Reads `to_json` output, rebuilding the surfaces.");
}

}  // namespace gralven::py
