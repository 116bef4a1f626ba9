// The one binding pattern of the transform classes: fit, fit_transform,
// transform and inverse_transform from a description of their parameters,
// and to_json with the static from_json. A class file supplies only what is
// its own: how it fits, how it maps, how it writes and reads its state.
#pragma once

#include "py/bind/nb.h"

#include <deque>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "py/bind/args.h"
#include "py/bind/method_binding.h"
#include "py/bind/signature_cache.h"
#include "py/core/units.h"
#include "py/transforms/common.h"

namespace gralven::py::transform_binding {

namespace nb = nanobind;

// The bound methods keep their signatures by reference: each lives until the
// process ends, at a fixed address.
inline const Signature& keep(Signature s) {
  static std::deque<Signature> kept;
  return kept.emplace_back(std::move(s));
}

// The argument bound to the parameter `name`, or None when the call left it
// out or the signature has no such parameter (a fit_transform hands its own
// arguments to the mapping, which reads what it knows by name).
inline nb::handle arg(const Bound& b, std::string_view name) {
  const std::size_t i = b.signature().index(name);
  if (i == b.size()) return nb::none();
  return b.get(i, nb::none());
}

// A parameter after the first: positional without a default, else
// keyword-only with its default's text.
struct Param {
  const char* name;
  const char* default_text = nullptr;
};

// The methods of a transform class and their texts. A null doc leaves the
// method without one.
struct Methods {
  std::string cls;
  const char* first = "values";          // the data argument of every method
  const char* inverse_first = nullptr;   // of inverse_transform, when it differs
  std::vector<Param> fit;                // fit and fit_transform
  std::vector<Param> map;                // transform and inverse_transform
  bool inverse = true;
  const char* fit_doc = nullptr;
  const char* fit_transform_doc = nullptr;
  const char* transform_doc = nullptr;
  const char* inverse_doc = nullptr;
};

namespace detail {

inline const Signature& signature(const Methods& m, const char* method, const char* first,
                                  const std::vector<Param>& params, const std::string& returns) {
  Signature s(m.cls + "." + method);
  s.positional(first);
  for (const Param& p : params) {
    if (p.default_text)
      s.keyword_only(p.name, p.default_text);
    else
      s.positional(p.name);
  }
  s.returns(returns);
  return keep(std::move(s));
}

template <class Cls, class F>
void def(Cls& cls, const char* name, const Signature& sig, const char* doc, F f) {
  if (doc)
    cls.def(name, std::move(f), nb::sig(sig_text(sig)), doc);
  else
    cls.def(name, std::move(f), nb::sig(sig_text(sig)));
}

}  // namespace detail

// Binds __init__ with the signature `sig`: make(bound) gives the new object.
template <class Py, class... Extra, class Make>
void def_init(nb::class_<Py, Extra...>& cls, const Signature& sig, Make make) {
  cls.def(
      "__init__",
      [&sig, make](Py* self, nb::args a, nb::kwargs k) {
        Bound b = sig.bind(a, k);
        new (self) Py(make(b));
      },
      nb::sig(sig_text(sig)));
}

// Binds fit (returning self), fit_transform, transform and, unless
// `m.inverse` is false, inverse_transform:
//   fit(self, b)                 fits, committing only on success;
//   map(self, b, back)           maps the data of b forward or back;
//   fit_transform(self, b)       optional: the result of fit_transform when it
//                                is not fit followed by map of the same data.
// fit and fit_transform hold self.busy exclusively, the readers shared, so
// that no read answers from a model a fit is replacing.
// An inverse result carries the unit of the fitted data (`self.unit`); a
// class without a unit has no inverse.
template <class Py, class... Extra, class Fit, class Map>
void def_mapping(nb::class_<Py, Extra...>& cls, const Methods& m, Fit fit, Map map) {
  def_mapping(cls, m, fit, map, [fit, map](Py& self, const Bound& b) {
    fit(self, b);
    return map(self, b, false);
  });
}

template <class Py, class... Extra, class Fit, class Map, class FitTransform>
void def_mapping(nb::class_<Py, Extra...>& cls, const Methods& m, Fit fit, Map map,
                 FitTransform fit_transform) {
  const Signature& fit_sig = detail::signature(m, "fit", m.first, m.fit, m.cls);
  const Signature& fit_transform_sig =
      detail::signature(m, "fit_transform", m.first, m.fit, "numpy.ndarray");
  const Signature& transform_sig =
      detail::signature(m, "transform", m.first, m.map, "numpy.ndarray");
  detail::def(cls, "fit", fit_sig, m.fit_doc,
              [&fit_sig, fit](Py& self, nb::args a, nb::kwargs k) {
                Bound b = fit_sig.bind(a, k);
                // Held before the data are read, so no read meets a half fit.
                WriteHold hold(self);
                fit(self, b);
                return nb::find(&self);
              });
  detail::def(cls, "fit_transform", fit_transform_sig, m.fit_transform_doc,
              [&fit_transform_sig, fit_transform](Py& self, nb::args a, nb::kwargs k) {
                Bound b = fit_transform_sig.bind(a, k);
                // One hold over the fit and the mapping of its own data.
                WriteHold hold(self);
                return nb::object(fit_transform(self, b));
              });
  detail::def(cls, "transform", transform_sig, m.transform_doc,
              [&transform_sig, map](Py& self, nb::args a, nb::kwargs k) {
                Bound b = transform_sig.bind(a, k);
                // A read waits for no fit: during one it gets the borrow error.
                ReadHold hold(self);
                return nb::object(map(self, b, false));
              });
  if constexpr (requires(Py& p) { p.unit; }) {
    if (!m.inverse) return;
    const Signature& inverse_sig =
        detail::signature(m, "inverse_transform", m.inverse_first ? m.inverse_first : m.first,
                          m.map, "numpy.ndarray");
    detail::def(cls, "inverse_transform", inverse_sig, m.inverse_doc,
                [&inverse_sig, map](Py& self, nb::args a, nb::kwargs k) {
                  Bound b = inverse_sig.bind(a, k);
                  ReadHold hold(self);
                  // Read before the mapping takes its model and may release
                  // the interpreter lock, so unit and model are of one fit.
                  const transform_common::OptUnit unit = self.unit;
                  nb::object out = map(self, b, true);
                  return units::tag(std::move(out), transform_common::view(unit));
                });
  }
}

// The type of the properties that hold a float64 array, for `returns` below.
inline constexpr const char* kFloatArray = "numpy.typing.NDArray[numpy.float64]";

// Binds the read-only property `name`, get(self) under a shared hold of
// self.busy: during a fit it gets the borrow error, not the old model.
// `returns` names the value's type for the stubs.
template <class Py, class... Extra, class Get>
void def_fitted(nb::class_<Py, Extra...>& cls, const char* name, Get get, const char* doc = nullptr,
                const char* returns = nullptr) {
  const auto held = [get](const Py& self) {
    ReadHold hold(self);
    return get(self);
  };
  if (returns && doc)
    cls.def_prop_ro(name, held, doc, nb::sig(property_sig(name, returns)));
  else if (returns)
    cls.def_prop_ro(name, held, nb::sig(property_sig(name, returns)));
  else if (doc)
    cls.def_prop_ro(name, held, doc);
  else
    cls.def_prop_ro(name, held);
}

// Binds to_json (write(self) gives the text) and the static from_json (read
// gives the new object from the text).
template <class Py, class... Extra, class Write, class Read>
void def_json(nb::class_<Py, Extra...>& cls, const std::string& name, const char* to_json_doc,
              const char* from_json_doc, Write write, Read read) {
  const Signature& to_sig = keep(Signature(name + ".to_json").returns("str"));
  const Signature& from_sig =
      keep(Signature(name + ".from_json").without_self().positional("text").returns(name));
  cls.def(
      "to_json",
      [&to_sig, write](Py& self, nb::args a, nb::kwargs k) {
        to_sig.bind(a, k);
        ReadHold hold(self);
        return std::string(write(self));
      },
      nb::sig(sig_text(to_sig)), to_json_doc);
  cls.def_static(
      "from_json",
      [&from_sig, read](nb::args a, nb::kwargs k) {
        Bound b = from_sig.bind(a, k);
        return read(to_str(b[0], "text"));
      },
      nb::sig(sig_text(from_sig, true)), from_json_doc);
}

// The texts most transform classes give to_json and from_json.
inline constexpr const char* kStateToJsonDoc = "The JSON text of the settings and the fit.";
inline constexpr const char* kStateFromJsonDoc =
    "Reads `to_json` output.\n\nRaises InvalidInput on another class's JSON or a newer format.";
inline constexpr const char* kModelToJsonDoc =
    "JSON of the parameters and, once fitted, the fitted state.";
inline constexpr const char* kModelFromJsonDoc =
    "Reads `to_json` output; raises InvalidInput on another class's JSON\nor a newer format.";

}  // namespace gralven::py::transform_binding
