// The Python LocalGrid: the similarity between a local mine grid and
// projected coordinates, applied to arrays and containers.
#include "py/bind/nb.h"

#include <string>
#include <variant>
#include <vector>

#include "py/bind/args.h"
#include "py/bind/routines.h"
#include "py/core/block_model.h"
#include "py/core/containers.h"
#include "py/drillholes/database.h"
#include "py/bind/error.h"
#include "gralven/core/envelope.h"
#include "gralven/core/local_grid.h"
#include "gralven/util/result.h"
#include "gralven/util/text.h"
#include "py/core/mesh.h"
#include "py/bind/module.h"
#include "py/bind/signature_cache.h"
#include "py/core/polylines.h"

namespace gralven::py {

// Provided by the BlockModel interface; null while it is not linked.
const core::BlockModel* block_model_of(nb::handle obj) __attribute__((weak));
// moved() tests the addresses of both weak functions before it calls either, so a build that links
// just one of them skips the block model branch instead of calling a null address.
nb::object wrap_block_model(core::BlockModel model) __attribute__((weak));

namespace {

// to_json and from_json both pass this name to the envelope, so changing it would make texts saved
// earlier fail to match on load.
constexpr const char* kType = "LocalGrid";
// 65,536 points. map_points releases the interpreter lock from this length on; a shorter list is
// mapped with the lock held, which spares the release and reacquire.
constexpr std::size_t kReleaseRows = std::size_t{1} << 16;

// Holds the core grid by value. The properties bound below are read-only and the methods take a
// const self, so mapping code can read the grid while the interpreter lock is released.
struct PyLocalGrid {
  core::LocalGrid value;
};

// Turns a core Result into a plain value or a Python exception. For Result<void> the `if
// constexpr` drops the return, so a call such as check(g.check(...)) stands as a statement of its
// own.
template <class T>
T check(Result<T>&& r) {
  // raise_error does not come back, so the dereference on the next line is reached with a value
  // present.
  if (!r) raise_error(r.error());
  if constexpr (!std::is_void_v<T>) return *std::move(r);
}

// The constructor's own texts carry no "invalid geometry" prefix.
[[noreturn]] void raise_plain(const Error& e) {
  // An InvalidGeometry error is raised with its bare message; any other kind of error goes on to
  // raise_error as it is.
  if (const auto* g = std::get_if<Error::InvalidGeometry>(&e.value())) invalid(g->message);
  raise_error(e);
}

// An argument left out arrives as an invalid handle and an explicit None as a valid one; both give
// nullopt. The order matters, because is_none() should be asked of a valid handle.
std::optional<std::string> optional_text(nb::handle value, std::string_view name) {
  if (!value.is_valid() || value.is_none()) return std::nullopt;
  return to_str(value, name);
}

std::array<double, 2> shift_arg(nb::handle value) {
  // A list such as [1.0, 2.0] is refused here. The check must come first because the PyTuple_GET
  // macros below do no type checking of their own.
  if (!PyTuple_Check(value.ptr())) not_instance(value, "tuple", "shift");
  const Py_ssize_t n = PyTuple_GET_SIZE(value.ptr());
  // The length is settled before any item is read, since PyTuple_GET_ITEM has no bounds check. A
  // tuple (1.0, 2.0, 3.0) gives "expected a tuple of 2 numbers, got 3".
  if (n != 2)
    processing("shift", [&] {
      raise_type_error("expected a tuple of 2 numbers, got " + std::to_string(n));
    });
  // The items are borrowed references that the tuple keeps alive, so nothing has to be released
  // here.
  return {to_float(PyTuple_GET_ITEM(value.ptr(), 0), "shift"),
          to_float(PyTuple_GET_ITEM(value.ptr(), 1), "shift")};
}

// A grid without a CRS ends in "crs=none)", in lower case and without quotes, so the text is for
// reading and not for evaluating back into a grid.
std::string repr(const core::LocalGrid& g) {
  using util::message_number;
  return "LocalGrid(scale=" + message_number(g.scale) + ", rotation=" +
         message_number(g.rotation) + ", shift=(" + message_number(g.shift[0]) + ", " +
         message_number(g.shift[1]) + "), z_shift=" + message_number(g.z_shift) +
         ", crs=" + g.crs.value_or("none") + ")";
}

// The saved form: the envelope around the grid's own members.
std::string to_json(const core::LocalGrid& g) { return unwrap(core::persist::save(kType, g)); }

// Loads the envelope under the same type name to_json used, then runs validate() before any caller
// sees the grid. A refusal goes through raise_plain and so reads like the constructor's own
// message.
core::LocalGrid from_json(const std::string& text) {
  core::LocalGrid g = unwrap(core::persist::load<core::LocalGrid>(kType, text));
  // Saved text is outside input: a grid the constructor refuses is refused.
  if (Result<void> ok = g.validate(); !ok) raise_plain(ok.error());
  return g;
}

// Every point through the map, the lock released for long lists; a point
// the map carries beyond the largest number is refused.
void map_points(const core::LocalGrid& g, std::vector<core::Point3>& points, bool forward) {
  // The loop reports failure as a Result instead of raising, because it may run without the
  // interpreter lock, when no Python exception may be created.
  auto run = [&]() -> Result<void> {
    for (core::Point3& p : points) {
      // The image goes into q first, since check_mapped needs the point before and after the map.
      // p is overwritten only once the pair has passed.
      const core::Point3 q = g.map(p, forward);
      // A refusal ends the loop with the earlier points already mapped in place. That does no
      // harm, as check() below then raises and the caller's list is dropped.
      GRALVEN_TRY(core::LocalGrid::check_mapped(p, q));
      p = q;
    }
    return {};
  };
  // Declared outside the branch so that the outcome survives the scope in which the lock is
  // released.
  Result<void> done;
  if (points.size() >= kReleaseRows) {
    // The lock is taken back when this block ends, before check() can raise.
    nb::gil_scoped_release release;
    done = run();
  } else {
    done = run();
  }
  check(std::move(done));
}

// Shared by apply (forward true) and inverse (forward false). Each lookup gives null when the
// object is of another type, so the tests run down the list of containers, and what matches none
// of them is read as a coordinate array.
nb::object moved(const core::LocalGrid& g, nb::handle object, bool forward) {
  if (const core::PointSet* p = point_set_of(object)) return wrap_points(check(g.points(*p, forward)));
  if (const core::Polylines* l = polylines_of(object))
    return wrap_polylines(check(g.polylines(*l, forward)));
  if (block_model_of && wrap_block_model) {
    if (const core::BlockModel* b = block_model_of(object))
      return wrap_block_model(check(g.block_model(*b, forward)));
  }
  if (const core::Mesh* mesh = mesh_of(object)) return wrap_mesh(check(g.mesh(*mesh, forward)));
  // Drillholes are mapped here step by step, while the other containers hand the whole job to a
  // method of the grid.
  if (const PyDrillholes* d = drillholes_of(object)) {
    // The CRS is tested for the chosen direction before any coordinate is mapped.
    check(g.check(d->crs, forward));
    PyDrillholes out =
        map_coords(*d, [&](const core::Point3& p) { return g.map(p, forward); }, g.result_crs(forward));
    // map_coords gives no verdict on the mapped values, so the stations before and after are
    // compared once the copy is complete, and before it is wrapped.
    check(core::LocalGrid::check_mapped(stations(*d), stations(out)));
    return wrap_drillholes(std::move(out));
  }
  // The array branch has no CRS to test. Points are held as Point3, so an (n, 2) input comes back
  // with three columns.
  std::vector<core::Point3> points = coords_arg(object, "object");
  map_points(g, points, forward);
  return coords_array(points);
}

// The order of declaration is the index used on the bound arguments: for init, scale is b[0],
// rotation b[1], shift b[2], z_shift b[3] and crs b[4]. Moving an entry means changing the lambdas
// in bind_local_grid too.
struct Signatures {
  // The "..." given for shift is only the text shown to the user; the binding puts in (0.0, 0.0)
  // when b.given(2) is false.
  Signature init = Signature("LocalGrid.__new__")
                       .without_self()
                       .keyword_only("scale", "1.0")
                       .keyword_only("rotation", "0.0")
                       .keyword_only("shift", "...")
                       .keyword_only("z_shift", "0.0")
                       .keyword_only("crs", "None");
  Signature fit = Signature("LocalGrid.fit")
                      .without_self()
                      .positional("local")
                      .positional("projected")
                      .keyword_only("z", "True")
                      .keyword_only("crs", "None")
                      .returns("LocalGrid");
  Signature apply = Signature("LocalGrid.apply").positional("object");
  Signature inverse = Signature("LocalGrid.inverse").positional("object");
  Signature residuals = Signature("LocalGrid.residuals")
                            .positional("local")
                            .positional("projected")
                            .returns("numpy.ndarray");
  Signature to_json = Signature("LocalGrid.to_json").returns("str");
  Signature from_json =
      Signature("LocalGrid.from_json").without_self().positional("text").returns("LocalGrid");
};

// Built on the first call and shared afterwards; C++ makes the initialisation of a local static
// safe between threads.
const Signatures& sigs() {
  static const Signatures s;
  return s;
}

// By this definition a grid with scale 2, rotation 90 and shift (100, 200) takes local (0, 10) to
// (120, 200), because local north then points east.
const char* const kClassDoc =
    "Similarity transform from a local mine grid to projected coordinates:\n``projected = shift "
    "+ scale * R(rotation) @ local`` in xy and\n``z + z_shift``.\n\nParameters\n----------\n"
    "scale : float, default 1.0\n    Ratio of projected to local horizontal distances.\n"
    "rotation : float, default 0.0\n    Azimuth of local grid north in projected coordinates, "
    "degrees\n    clockwise.\nshift : (float, float), default (0.0, 0.0)\n    Projected xy of "
    "the local origin.\nz_shift : float, default 0.0\n    Added to local elevations.\ncrs : "
    "str, optional\n    CRS of the projected coordinates, set by `apply`.";

const char* const kFitDoc =
    "Least-squares similarity from control point pairs.\n\nParameters\n----------\nlocal, "
    "projected : array_like, shape (n, 2) or (n, 3)\n    The same control points in local and "
    "projected coordinates; at\n    least two distinct local positions.\nz : bool, default "
    "True\n    Fit `z_shift` as the mean elevation difference; otherwise 0.\ncrs : str, "
    "optional\n    CRS of the projected coordinates.\n\nReturns\n-------\nLocalGrid\n\nRaises\n"
    "------\nInvalidInput\n    With unequal lengths, fewer than two distinct points or\n    "
    "non-finite coordinates.";

const char* const kApplyDoc =
    "Local to projected coordinates.\n\nParameters\n----------\nobject : PointSet, Drillholes, "
    "Polylines, Mesh, BlockModel or array_like\n    Containers come back in the grid's `crs`; a "
    "block model's origin\n    moves, its azimuth turns by `rotation` and its horizontal block\n"
    "    sizes scale by `scale`. An (n, 2) or (n, 3) array comes back as\n    an (n, 3) array."
    "\n\nRaises\n------\nInvalidInput\n    When the container is already in the grid's `crs`, or "
    "for a\n    dipping or raked block model with a scale other than 1.";

const char* const kInverseDoc =
    "Projected to local coordinates, the exact inverse of `apply`;\ncontainers come back without "
    "a CRS.\n\nRaises\n------\nInvalidInput\n    When the container declares a CRS other than "
    "the grid's.";

}  // namespace

void bind_local_grid(nb::module_& m) {
  // Static, so that the buffer behind doc.c_str() outlives this function. The "--" line is
  // CPython's mark between a text signature and the docstring proper.
  static const std::string doc =
      std::string("LocalGrid(*, scale=1.0, rotation=0.0, shift=..., z_shift=0.0, crs=None)\n--\n\n") +
      kClassDoc;
  auto cls = add_class<PyLocalGrid>(m, "LocalGrid", nb::is_final(), doc.c_str());

  cls.def(
      "__init__",
      [](PyLocalGrid* self, nb::args a, nb::kwargs k) {
        Bound b = sigs().init.bind(a, k);
        const double scale = b.given(0) ? to_float(b[0], "scale") : 1.0;
        const double rotation = b.given(1) ? to_float(b[1], "rotation") : 0.0;
        const std::array<double, 2> shift = b.given(2) ? shift_arg(b[2]) : std::array{0.0, 0.0};
        const double z_shift = b.given(3) ? to_float(b[3], "z_shift") : 0.0;
        // Read without asking given(), because optional_text accepts both an omitted argument and
        // None.
        std::optional<std::string> crs = optional_text(b[4], "crs");
        Result<core::LocalGrid> g = core::LocalGrid::create(scale, rotation, shift, z_shift, crs);
        if (!g) raise_plain(g.error());
        // The object is placed in self only after create() has accepted the values; on a refusal
        // the raise above leaves the storage unconstructed.
        new (self) PyLocalGrid{*std::move(g)};
      },
      nb::sig("def __init__(self, *, scale=1.0, rotation=0.0, shift=..., z_shift=0.0, crs=None)"));

  cls.def_static(
      "fit",
      [](nb::args a, nb::kwargs k) {
        Bound b = sigs().fit.bind(a, k);
        const bool z = b.given(2) ? to_bool(b[2], "z") : true;
        std::optional<std::string> crs = optional_text(b[3], "crs");
        // Unlike residuals, this method does not compare the two lengths itself; the Result from
        // the core fit carries that refusal.
        std::vector<core::Point3> local = coords_arg(b, 0);
        std::vector<core::Point3> projected = coords_arg(b, 1);
        return PyLocalGrid{check(core::LocalGrid::fit(local, projected, z, std::move(crs)))};
      },
      nb::sig(sig_text(sigs().fit, true)), kFitDoc);

  cls.def(
      "apply",
      [](const PyLocalGrid& self, nb::args a, nb::kwargs k) {
        Bound b = sigs().apply.bind(a, k);
        return moved(self.value, b[0], true);
      },
      nb::sig(sigs().apply.text().c_str()), kApplyDoc);
  cls.def(
      "inverse",
      [](const PyLocalGrid& self, nb::args a, nb::kwargs k) {
        Bound b = sigs().inverse.bind(a, k);
        return moved(self.value, b[0], false);
      },
      nb::sig(sigs().inverse.text().c_str()), kInverseDoc);
  cls.def(
      "residuals",
      [](const PyLocalGrid& self, nb::args a, nb::kwargs k) {
        Bound b = sigs().residuals.bind(a, k);
        std::vector<core::Point3> local = coords_arg(b, 0);
        std::vector<core::Point3> projected = coords_arg(b, 1);
        // Rows are paired by position, so unequal lengths are refused before the core call.
        if (local.size() != projected.size())
          invalid("local and projected need the same number of points");
        return coords_array(check(self.value.residuals(local, projected)));
      },
      nb::sig(sigs().residuals.text().c_str()),
      "``projected - apply(local)`` per control point, shape (n, 3).");
  cls.def(
      "to_json",
      [](const PyLocalGrid& self, nb::args a, nb::kwargs k) {
        // Bound only to check the call: the signature declares no parameters, so there is nothing
        // to read from the result.
        sigs().to_json.bind(a, k);
        return to_json(self.value);
      },
      nb::sig(sigs().to_json.text().c_str()),
      "The JSON text of the grid: scale, rotation, shifts and CRS, as\n`from_json` reads it.");
  cls.def_static(
      "from_json",
      [](nb::args a, nb::kwargs k) {
        Bound b = sigs().from_json.bind(a, k);
        const std::string text = to_str(b[0], "text");
        return PyLocalGrid{from_json(text)};
      },
      nb::sig(sig_text(sigs().from_json, true)),
      "Reads `to_json` output.\n\n"
      "Raises InvalidInput on another class's JSON or a newer format.");

  cls.def_prop_ro("scale", [](const PyLocalGrid& s) { return s.value.scale; },
      "Ratio of projected to local horizontal distances.");
  cls.def_prop_ro("rotation", [](const PyLocalGrid& s) { return s.value.rotation; },
      "Azimuth of local grid north in projected coordinates, degrees clockwise.");
  cls.def_prop_ro("z_shift", [](const PyLocalGrid& s) { return s.value.z_shift; },
      "Added to local elevations to give projected ones.");
  // A tuple is the form shift_arg demands, so g.shift can be passed straight back to the
  // constructor.
  cls.def_prop_ro("shift", [](const PyLocalGrid& s) {
    return nb::make_tuple(s.value.shift[0], s.value.shift[1]);
  },
      "(x, y) of the local origin in projected coordinates.");
  cls.def_prop_ro("crs", [](const PyLocalGrid& s) { return s.value.crs; },
      "The coordinate reference system of the projected coordinates, or None.");
  cls.def("__repr__", [](const PyLocalGrid& s) { return repr(s.value); });
}

}  // namespace gralven::py
