// Hooks into the argument layer for the test suite, in _gralven._testing.
#include "py/bind/nb.h"

#include <chrono>
#include <stdexcept>
#include <thread>

#include "py/bind/args.h"
#include "py/bind/routines.h"
#include "py/bind/builtin.h"
#include "gralven/util/text.h"

namespace gralven::py {

namespace {

// None stands for "no container".
nb::handle container_arg(nb::handle h) { return h.is_none() ? nb::handle() : h; }

// A bound call as a dict of the arguments given, by parameter name.
nb::dict echo(const Bound& b) {
  // The result holds only what the caller passed, in declaration order, so a test can tell an
  // omitted argument from one given its default. For echo_signature, echo(1, d=4) gives {"a": 1,
  // "d": 4}: b, c and e are missing because binding leaves defaults to the caller. Keywords caught
  // by a var-keyword parameter are not in here; configure reads them from b.extra().
  nb::dict out;
  for (std::size_t i = 0; i < b.size(); ++i)
    if (b.given(i)) out[b.signature().param(i).name.c_str()] = b[i];
  return out;
}

// An object with a mutating and a reading method that both release the
// interpreter lock while they sleep, so that calls from two threads overlap.
struct Busy {
  // Copying a Busy copies count, while the flag's copy constructor starts the new object free. A
  // copy taken during a sleeping mutate is therefore usable at once.
  BusyFlag flag;
  // A plain int is enough: mutate changes it only after taking the interpreter lock back and while
  // still holding the flag exclusively.
  int count = 0;
};

// Covers the three parameter kinds, with a required keyword-only parameter (d) after optional
// positional ones. It is a function-local static because both the registration and every later
// call use the same object.
const Signature& echo_signature() {
  static const Signature sig = Signature("echo")
                                   .positional_only("a")
                                   .positional_only("b", "None")
                                   .positional("c", "1")
                                   .keyword_only("d")
                                   .keyword_only("e", "2")
                                   .returns("dict");
  return sig;
}

// The "_Echo." prefix makes this a method signature, whose text starts with self. The binding of
// _Echo.method and the method_text hook both read it, so the two cannot drift apart.
const Signature& method_signature() {
  static const Signature sig =
      Signature("_Echo.method").positional_only("x").annotate("float").keyword_only("y");
  return sig;
}

// The one signature here with a var-keyword parameter: keywords other than b are collected instead
// of refused.
const Signature& options_signature() {
  static const Signature sig =
      Signature("configure").positional_only("a").keyword_only("b", "0").var_keyword("options");
  return sig;
}

// Fourteen optional positional parameters, p0 to p13. The loop needs statements, so a lambda
// builds the signature and the static is initialised once from its result.
const Signature& many_signature() {
  static const Signature sig = [] {
    Signature s("many");
    for (int i = 0; i < 14; ++i) s.positional("p" + std::to_string(i), "None");
    return s;
  }();
  return sig;
}

// Must keep the same parameters as plain3 below, or the two timings no longer compare the same
// call.
const Signature& small_signature() {
  static const Signature sig =
      Signature("bound3").positional_only("values").keyword_only("weights", "None").keyword_only(
          "seed", "0");
  return sig;
}

}  // namespace

void bind_testing_args(nb::module_& t) {
  // nb::handle parameters refuse None unless the argument allows it.
  t.def(
      "echo", [](nb::args a, nb::kwargs k) { return echo(echo_signature().bind(a, k)); },
      nb::sig(echo_signature().text().c_str()));
  t.def(
      "many", [](nb::args a, nb::kwargs k) { return echo(many_signature().bind(a, k)); },
      nb::sig(many_signature().text().c_str()));
  // Binds (args, kwargs) to a signature built from (name, kind, has_default)
  // triples, kind being "positional_only", "positional" or "keyword_only".
  t.def("bind_with", [](const std::string& function,
                        const std::vector<std::tuple<std::string, std::string, bool>>& params,
                        nb::tuple args, nb::dict kwargs) {
    // Built anew for each call and local to it, unlike the static signatures above. That is enough
    // because the bound call is used up by echo before the return, and the returned tuple owns its
    // dict and text.
    Signature sig(function);
    for (const auto& [name, kind, has_default] : params) {
      // The flag decides only whether the parameter may be omitted; the default text "None" shows
      // up in sig.text() and not in the echoed dict. A kind other than the two tested here is
      // taken as keyword-only.
      if (kind == "positional_only") {
        has_default ? sig.positional_only(name, "None") : sig.positional_only(name);
      } else if (kind == "positional") {
        has_default ? sig.positional(name, "None") : sig.positional(name);
      } else {
        has_default ? sig.keyword_only(name, "None") : sig.keyword_only(name);
      }
    }
    return nb::make_tuple(echo(sig.bind(args, kwargs)), sig.text());
  });
  t.def(
      "configure",
      [](nb::args a, nb::kwargs k) {
        // For example, configure(1, b=2, x=3) returns ({"a": 1, "b": 2}, {"x": 3}).
        Bound b = options_signature().bind(a, k);
        nb::dict options;
        for (const auto& [key, value] : b.extra()) options[key] = value;
        return nb::make_tuple(echo(b), options);
      },
      nb::sig(options_signature().text().c_str()));
  t.def("echo_text", [] { return echo_signature().text(); });
  t.def("method_text", [] { return method_signature().text(); });

  // What the bindings declare: qualified name -> list of (has self, params,
  // var-keyword name), each param (name, kind, required, default text), one
  // entry per distinct signature given under that name.
  t.def("declared_signatures", [] {
    nb::dict out;
    for (const Signature& s : recorded_signatures()) {
      nb::list params;
      for (std::size_t i = 0; i < s.size(); ++i) {
        const Param& p = s.param(i);
        const char* kind = p.kind == ParamKind::positional_only ? "positional_only"
                           : p.kind == ParamKind::positional   ? "positional"
                                                               : "keyword_only";
        params.append(nb::make_tuple(p.name, kind, p.required, p.default_text));
      }
      nb::str key(s.qualified_name().c_str());
      if (!out.contains(key)) out[key] = nb::list();
      nb::list(out[key]).append(nb::make_tuple(s.has_self(), params, s.var_keyword_name()));
    }
    return out;
  });
  // The built-in function made of a nanobind function of this submodule.
  t.def("builtin_of", [t](nb::handle f) { return builtin_function(f, t); });
  // The return annotation of each built-in function and method, by qualified name.
  t.def("return_annotations", [] {
    nb::dict out;
    for (const auto& [name, annotation] : return_annotations()) out[name.c_str()] = annotation;
    return out;
  });

  // Holds no state: it exists so that a method with packed arguments can be called with self
  // passed ahead of them.
  struct EchoObject {};
  nb::class_<EchoObject>(t, "_Echo")
      .def(nb::init<>())
      .def(
          "method",
          [](EchoObject&, nb::args a, nb::kwargs k) { return echo(method_signature().bind(a, k)); },
          nb::sig(method_signature().text().c_str()));

  // Binding cost: the same three-parameter call through the argument layer
  // and through nanobind's own keyword handling.
  t.def(
      "bound3",
      [](nb::args a, nb::kwargs k) {
        Bound b = small_signature().bind(a, k);
        // Index 2 is seed, counted in declaration order. The fallback 0 has to agree with the
        // default text "0" in small_signature, since binding does not supply it. Only seed is
        // converted; values and weights are bound and left alone, so the timing is mostly that of
        // binding.
        return b.given(2) ? to_int(b[2], "seed") : 0;
      },
      nb::sig(small_signature().text().c_str()));
  // The baseline for bound3: the cost of packing the arguments alone, with no binding.
  t.def("packed3", [](nb::args, nb::kwargs) { return 0; });
  // Here nanobind matches the keywords and converts seed itself, without Signature or to_int.
  t.def(
      "plain3", [](nb::handle, nb::handle, std::int64_t seed) { return seed; }, nb::arg("values"),
      nb::kw_only(), nb::arg("weights") = nb::none(), nb::arg("seed") = 0);

  t.def("add_note", [](nb::handle exc, const std::string& param) {
    // The error must be set first: the default constructor of nb::python_error takes over the
    // interpreter's current error and needs one to be there. Throwing it then hands the same
    // exception back to Python, now with its note.
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
    nb::python_error e;
    add_note(e, param);
    throw e;
  });
  // value is marked none() so that None reaches not_instance, which has a separate message for it;
  // otherwise nanobind would refuse the call first. The conversion hooks below mark theirs for the
  // same reason.
  t.def("not_instance", [](nb::handle value, const std::string& expected,
                           const std::string& param) { not_instance(value, expected, param); },
        nb::arg("value").none(), nb::arg("expected"), nb::arg("param"));
  t.def("to_float", [](nb::handle v, const std::string& p) { return to_float(v, p); },
        nb::arg("value").none(), nb::arg("param"));
  // Uses the default bounds, the full signed 64-bit range, so 2^63 is the first positive value
  // refused.
  t.def("to_int", [](nb::handle v, const std::string& p) { return to_int(v, p); },
        nb::arg("value").none(), nb::arg("param"));
  // With the default upper bound, 2^64 - 1 is accepted, and -1 and 2^64 raise OverflowError.
  t.def("to_unsigned", [](nb::handle v, const std::string& p) { return to_unsigned(v, p); },
        nb::arg("value").none(), nb::arg("param"));
  t.def("to_bool", [](nb::handle v, const std::string& p) { return to_bool(v, p); },
        nb::arg("value").none(), nb::arg("param"));
  t.def("to_str", [](nb::handle v, const std::string& p) { return to_str(v, p); },
        nb::arg("value").none(), nb::arg("param"));

  nb::class_<Busy>(t, "_Busy")
      .def(nb::init<>())
      .def_ro("count", &Busy::count)
      .def(
          "mutate",
          [](Busy& self, double seconds) {
            // Taken before the interpreter lock is released, so a second call arriving during the
            // sleep finds the object held and raises instead of waiting.
            BusyGuard hold(self.flag);
            {
              // The inner block ends the release before count is touched: its closing brace takes
              // the interpreter lock back, while hold lives on to the end of the call.
              nb::gil_scoped_release release;
              std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
            }
            ++self.count;
          },
          nb::arg("seconds"))
      .def(
          "read",
          [](Busy& self, double seconds) {
            // Two overlapping reads bring the flag to 2, and each takes off one as it ends; a
            // mutate is refused until it is back at 0.
            SharedGuard hold(self.flag);
            {
              nb::gil_scoped_release release;
              std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
            }
            // Mutating calls are refused while the shared hold lasts, so this is the same count as
            // when the call began.
            return self.count;
          },
          nb::arg("seconds"))
      .def("__copy__", [](const Busy& self) { return Busy(self); });

  t.def("floats", [](nb::handle obj, const std::string& name) {
    return array1(floats(obj, name));
  },
        nb::arg("obj").none(), nb::arg("name"));
  t.def("finite", [](nb::handle obj, const std::string& name) {
    return array1(finite(obj, name));
  },
        nb::arg("obj").none(), nb::arg("name"));
  // A missing result comes back as None and not as an empty array, so a test can tell the two
  // apart.
  t.def("optional_finite", [](nb::handle obj, const std::string& name) -> nb::object {
    std::optional<std::vector<double>> v = optional_finite(obj, name);
    if (!v) return nb::none();
    return array1(std::move(*v));
  },
        nb::arg("obj").none(), nb::arg("name"));
  // Returned through nanobind's own conversion as a Python list, not a NumPy array; the rows hook
  // likewise gives a list of lists.
  t.def("bools", [](nb::handle obj, const std::string& name) { return bools(obj, name); },
        nb::arg("obj").none(), nb::arg("name"));
  t.def("rows", [](nb::handle obj, const std::string& name) { return rows(obj, name); },
        nb::arg("obj").none(), nb::arg("name"));
  t.def("triple", [](nb::handle values, const std::string& name, double third) {
    Point p = triple(values, name, third);
    return nb::make_tuple(p[0], p[1], p[2]);
  },
        nb::arg("values").none(), nb::arg("name"), nb::arg("third"));
  t.def("column", [](nb::handle container, nb::handle value, const std::string& name) {
    return column(container_arg(container), value, name);
  },
        nb::arg("container").none(), nb::arg("value").none(), nb::arg("name"));
  t.def("named", [](nb::handle container, const std::string& column_name,
                    const std::string& what) {
    return named(container_arg(container), column_name, what);
  },
        nb::arg("container").none(), nb::arg("column_name"), nb::arg("what"));
  t.def("column_names", [](nb::handle obj) { return column_names(obj); },
        nb::arg("obj").none());
  t.def("pair", [](nb::handle first, nb::handle second, nb::handle value,
                   const std::string& name) {
    // Each container is mapped on its own, so a test can pass None for one and a real container
    // for the other.
    auto [a, b] = pair(container_arg(first), container_arg(second), value, name);
    return nb::make_tuple(a, b);
  },
        nb::arg("first").none(), nb::arg("second").none(), nb::arg("value").none(), nb::arg("name"));
  t.def("per_row", [](nb::handle container, nb::handle value, std::size_t n,
                      const std::string& name) {
    return array1(per_row(container_arg(container), value, n, name));
  },
        nb::arg("container").none(), nb::arg("value").none(), nb::arg("n"), nb::arg("name"));
  // Returns None when the lengths agree; a mismatch surfaces as the exception.
  t.def("same_length", [](std::size_t expected, std::size_t actual, const std::string& name) {
    same_length(expected, actual, name);
  });
  t.def("missing", [](const std::string& name, const std::vector<std::string>& names) {
    // missing only builds the exception, so the hook has to throw it for Python to see it.
    throw missing(name, names);
  });
  t.def("quoted", [](const std::string& text) { return util::quoted(text); });
  t.def("edits", [](const std::string& a, const std::string& b) { return edits(a, b); });
  // Taken by value because array1 takes over the vector's storage: what is moved away is this
  // call's own copy, never the caller's list.
  t.def("array1", [](std::vector<double> values) { return array1(std::move(values)); });
  t.def("array2", [](const Rows& r) { return array2(r); });
  t.def("points_array", [](const std::vector<std::vector<double>>& pts) {
    std::vector<Point> points;
    // at() turns a point with fewer than three coordinates into an IndexError in Python.
    // Coordinates after the third are ignored: [1, 2, 3, 4] becomes (1, 2, 3).
    for (const auto& p : pts) points.push_back({p.at(0), p.at(1), p.at(2)});
    return points_array(points);
  });
  // pick trusts its indices; the hooks check them so a test cannot crash.
  t.def("pick", [](const std::vector<double>& values, const std::vector<std::size_t>& indices) {
    // All indices are checked before any is used. With three values, index 2 passes and 3 is
    // refused. Repeats are allowed and order is kept: pick([10, 20, 30], [2, 0, 2]) gives [30, 10,
    // 30].
    for (std::size_t i : indices)
      if (i >= values.size()) throw std::out_of_range("index out of range");
    return pick(values, indices);
  });
  // Runs the same template with text values and 32-bit indices, so it is exercised for a second
  // pair of types.
  t.def("pick_texts", [](const std::vector<std::string>& values,
                         const std::vector<std::uint32_t>& indices) {
    for (std::uint32_t i : indices)
      if (i >= values.size()) throw std::out_of_range("index out of range");
    return pick(values, indices);
  });
}

}  // namespace gralven::py
