// The Python HighGrade class: the high-grade restriction of a search, its
// construction from a threshold and a radius or ranges, and its JSON.
#include "py/bind/nb.h"

#include <array>
#include <cmath>
#include <optional>
#include <string>
#include <utility>

#include "py/bind/args.h"
#include "py/bind/error.h"
#include "py/bind/module.h"
#include "py/bind/signature_cache.h"
#include "py/estimation/search.h"
#include "gralven/core/envelope.h"
#include "gralven/util/text.h"
#include "gralven/variogram/aniso.h"
#include "py/variogram/model.h"

namespace gralven::py {

namespace persist = core::persist;
using estimation::HighGrade;
using estimation::HighGradeMode;
using search::as_number;

namespace {

std::string join_triple(const std::array<double, 3>& v) {
  return "(" + util::repr_number(v[0]) + ", " + util::repr_number(v[1]) + ", " +
         util::repr_number(v[2]) + ")";
}

// Shared by both paths of new_high_grade: a number as radius may be zero, while ranges must be
// strictly positive because they become ratios.
constexpr std::string_view kHighGradeRule =
    "high_grade needs a threshold, a radius >= 0 and ranges > 0";
constexpr std::string_view kHighGradeRadius = "radius must be a distance or (major, semi, minor)";

// Two kinds of restriction come out of here. A number without rotation is a distance in the search
// ellipsoid and leaves anisotropy empty; a triple, or a number with a rotation, builds an
// ellipsoid of its own. The mode is checked first, so a wrong mode is reported before a wrong
// radius.
HighGrade new_high_grade(nb::handle radius, const std::optional<std::array<double, 3>>& rotation,
                         std::string_view mode_text, double threshold) {
  HighGradeMode mode;
  if (mode_text == "drop") {
    mode = HighGradeMode::Drop;
  } else if (mode_text == "clamp") {
    mode = HighGradeMode::Clamp;
  } else {
    // Relies on invalid() not returning: mode has no initial value and would otherwise be read
    // unset below.
    invalid("mode must be 'drop' or 'clamp', not " + util::quoted(mode_text));
  }
  std::optional<std::array<double, 3>> ranges;
  if (std::optional<double> r = as_number(radius)) {
    if (!rotation) {
      // Written as !(r >= 0) so that a NaN radius fails too; r < 0 would let it through. Zero is
      // accepted on this path since nothing is divided by it.
      if (std::isnan(threshold) || !(*r >= 0.0)) invalid(kHighGradeRule);
      return HighGrade{threshold, *r, std::nullopt, mode};
    }
    if (!(*r > 0.0)) invalid(kHighGradeRule);
    // With a rotation the number becomes a sphere of its own: 50 gives ranges (50, 50, 50), hence
    // ratios of 1. It no longer follows the search ellipsoid.
    ranges = std::array<double, 3>{*r, *r, *r};
  } else if (radius.is_valid() && PyTuple_Check(radius.ptr()) &&
             PyTuple_GET_SIZE(radius.ptr()) == 3) {
    std::array<double, 3> v{};
    for (Py_ssize_t i = 0; i < 3; ++i) {
      // The item is a borrowed reference, kept alive by the tuple for the length of the loop. A
      // single entry that is not a number refuses the whole radius.
      std::optional<double> x = as_number(PyTuple_GET_ITEM(radius.ptr(), i));
      if (!x) invalid(kHighGradeRadius);
      v[static_cast<std::size_t>(i)] = *x;
    }
    ranges = v;
  } else {
    invalid(kHighGradeRadius);
  }
  // ranges is set on each path that gets here; the others have returned or raised.
  const auto [major, semi, minor] = *ranges;
  if (!(major > 0.0) || !(semi > 0.0) || !(minor > 0.0) || std::isnan(threshold))
    invalid(kHighGradeRule);
  // A triple without rotation still gets its own ellipsoid, with all three angles at zero.
  const std::array<double, 3> angles = rotation.value_or(std::array<double, 3>{0.0, 0.0, 0.0});
  variogram::Angles a;
  a.azimuth = angles[0];
  a.dip = angles[1];
  a.rake = angles[2];
  // The ellipsoid holds shape alone and the size goes into radius: ranges (100, 50, 25) give
  // ratios 1, 0.5 and 0.25 with radius 100. Code that reads the ranges back has to multiply by
  // radius.
  a.major = 1.0;
  a.semi = semi / major;
  a.minor = minor / major;
  variogram::Anisotropy ellipsoid = unwrap(variogram::Anisotropy::make(a));
  return HighGrade{threshold, major, std::move(ellipsoid), mode};
}

std::string high_grade_repr(const HighGrade& h) {
  std::string out = "HighGrade(" + util::message_number(h.threshold) + ", ";
  if (h.anisotropy) {
    const variogram::Angles& a = h.anisotropy->angles();
    // Undoes the division by major made at construction, so a range may differ from the one
    // entered by a rounding in its last digit. A sphere given as one number prints as a triple.
    out += join_triple({h.radius, h.radius * a.semi, h.radius * a.minor});
    out += ", rotation=" + join_triple({a.azimuth, a.dip, a.rake});
  } else {
    out += util::message_number(h.radius);
  }
  out += ", mode=";
  out += h.mode == HighGradeMode::Clamp ? "\"clamp\"" : "\"drop\"";
  out += ")";
  return out;
}

// ---- signatures and registration ------------------------------------------------------

struct Sigs {
  // The declaration order fixes the indexes used on the bound arguments: threshold 0, radius 1,
  // rotation 2, mode 3. The defaults here are signature text; __init__ applies the real ones, so
  // the two must agree.
  Signature hg_init = Signature("HighGrade.__init__")
                          .positional("threshold")
                          .positional("radius")
                          .keyword_only("rotation", "None")
                          .keyword_only("mode", "\"drop\"");
  Signature hg_to_json = Signature("HighGrade.to_json").returns("str");
  Signature hg_from_json =
      Signature("HighGrade.from_json").without_self().positional("text").returns("HighGrade");
};

const Sigs& sigs() {
  // Built on first use and shared afterwards, so argument binding and the published signature text
  // come from the same objects.
  static const Sigs s;
  return s;
}

constexpr const char* kHighGradeDoc =
    "HighGrade(threshold, radius, *, rotation=None, mode=\"drop\")\n"
    "\n"
    "High-grade restriction of a search: values above threshold farther than radius\n"
    "from the target are left out (mode \"drop\") or capped at threshold (\"clamp\").\n"
    "\n"
    "radius: a distance in the search ellipsoid, or (major, semi, minor) ranges of an\n"
    "    ellipsoid of its own turned by rotation (azimuth, dip, rake in degrees).";

}  // namespace

namespace search {

// The pair is shorthand for the plainest restriction: (2.5, 30) gives threshold 2.5, radius 30,
// mode "drop" and no ellipsoid of its own. A pair whose second item is a triple is refused; that
// form needs a HighGrade.
HighGrade high_grade_of(nb::handle obj) {
  if (nb::isinstance<PyHighGrade>(obj)) return nb::cast<const PyHighGrade&>(obj).value;
  if (obj.is_valid() && PyTuple_Check(obj.ptr()) && PyTuple_GET_SIZE(obj.ptr()) == 2) {
    nb::handle radius = PyTuple_GET_ITEM(obj.ptr(), 1);
    std::optional<double> threshold = as_number(PyTuple_GET_ITEM(obj.ptr(), 0));
    if (threshold && as_number(radius))
      return new_high_grade(radius, std::nullopt, "drop", *threshold);
  }
  invalid("high_grade must be a HighGrade or (threshold, radius)");
}

}  // namespace search

void bind_high_grade(nb::module_& m) {
  auto cls = add_class<PyHighGrade>(m, "HighGrade", kHighGradeDoc);
  cls.def(
      "__init__",
      [](PyHighGrade* self, nb::args args, nb::kwargs kwargs) {
        Bound b = sigs().hg_init.bind(args, kwargs);
        const double threshold = to_float(b[0], "threshold");
        std::optional<std::array<double, 3>> rotation;
        // Empty and (0, 0, 0) are not the same: with a number as radius, the first uses the search
        // ellipsoid and the second makes a separate sphere.
        if (!absent(b[2])) rotation = vario::rotation_arg(b[2], "rotation");
        const std::string mode = b.given(3) ? to_str(b[3], "mode") : std::string("drop");
        // nanobind hands __init__ raw storage, so the object is built in place. The checks run
        // while the value is being computed, before anything is constructed there.
        new (self) PyHighGrade{new_high_grade(b[1], rotation, mode, threshold)};
      },
      nb::sig(sig_text(sigs().hg_init)));
  cls.def_prop_ro("threshold", [](const PyHighGrade& h) { return h.value.threshold; },
      "Values above it are restricted.");
  cls.def_prop_ro("radius", [](const PyHighGrade& h) { return h.value.radius; },
      "Distance within which high values are kept as they are; the major range\n"
      "when the restriction has an ellipsoid of its own.");
  cls.def_prop_ro(
      "ranges",
      [](const PyHighGrade& h) -> nb::object {
        if (!h.value.anisotropy) return nb::none();
        const variogram::Angles& a = h.value.anisotropy->angles();
        const double r = h.value.radius;
        return nb::make_tuple(r, r * a.semi, r * a.minor);
      },
      nb::sig("def ranges(self, /) -> tuple[float, float, float] | None"),
      "(major, semi, minor) ranges of the restriction's own ellipsoid, or None\n"
      "when it uses the search ellipsoid.");
  cls.def_prop_ro(
      "rotation",
      [](const PyHighGrade& h) -> nb::object {
        if (!h.value.anisotropy) return nb::none();
        const variogram::Angles& a = h.value.anisotropy->angles();
        return nb::make_tuple(a.azimuth, a.dip, a.rake);
      },
      nb::sig("def rotation(self, /) -> tuple[float, float, float] | None"),
      "(azimuth, dip, rake) in degrees of the restriction's own ellipsoid, or\n"
      "None when it uses the search ellipsoid.");
  cls.def_prop_ro("mode", [](const PyHighGrade& h) {
    return std::string(h.value.mode == HighGradeMode::Clamp ? "clamp" : "drop");
  },
      "\"drop\": high values beyond `radius` are left out; \"clamp\": they are\n"
      "capped at `threshold`.");
  cls.def("__repr__", [](const PyHighGrade& h) { return high_grade_repr(h.value); });
  cls.def(
      "__eq__",
      [](const PyHighGrade& self, nb::handle other) {
        // Another type compares unequal instead of raising, and none() on the argument lets None
        // reach this test.
        if (!nb::isinstance<PyHighGrade>(other)) return false;
        return self.value == nb::cast<const PyHighGrade&>(other).value;
      },
      nb::arg("other").none());
  cls.def(
      "__ne__",
      [](nb::handle self, nb::handle other) {
        // Going through == keeps the two operators exact opposites. The call returns -1 with a
        // Python error set when the comparison fails, which must be rethrown, not read as true.
        const int equal = PyObject_RichCompareBool(self.ptr(), other.ptr(), Py_EQ);
        if (equal < 0) throw nb::python_error();
        return equal == 0;
      },
      nb::arg("other").none());
  // Equality goes by value, and adding __eq__ to a finished type does not remove the inherited
  // identity hash, so hashing is switched off explicitly.
  cls.attr("__hash__") = nb::none();
  cls.def(
      "to_json",
      [](const PyHighGrade& self, nb::args args, nb::kwargs kwargs) {
        // The result is unused: binding is done to refuse unexpected arguments.
        sigs().hg_to_json.bind(args, kwargs);
        return unwrap(persist::save("HighGrade", self.value));
      },
      nb::sig(sig_text(sigs().hg_to_json)), "The JSON text of the restriction.");
  cls.def_static(
      "from_json",
      [](nb::args args, nb::kwargs kwargs) {
        Bound b = sigs().hg_from_json.bind(args, kwargs);
        const std::string text = to_str(b[0], "text");
        // The name must be the one given to persist::save in to_json, as it identifies the class
        // in the JSON.
        return PyHighGrade{unwrap(persist::load<HighGrade>("HighGrade", text))};
      },
      nb::sig(sig_text(sigs().hg_from_json, true)),
      "Reads `to_json` output.\n\nRaises InvalidInput on another class's JSON or a newer format.");
}

}  // namespace gralven::py
