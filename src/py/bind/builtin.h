// The module's functions and methods as the interpreter's own callables.
//
// The interface files bind with nanobind (`m.def`, `cls.def`, `def_static`,
// each with its `nb::sig` text). Once every routine has run, `make_builtins`
// replaces each of those nanobind functions by a built-in function (module
// functions and static methods) or a method descriptor (methods), created from
// a PyMethodDef (METH_FASTCALL | METH_KEYWORDS) whose docstring opens with the
// text signature derived from the `nb::sig` text: "name($self, a, *, b=1)",
// a line "--" and an empty line, then the binding's docstring. The interpreter
// reads `__text_signature__` from that layout, so `inspect.signature` works.
// A call goes straight on to the nanobind function it replaced, which keeps
// converting self, binding the arguments and translating C++ exceptions, so
// behaviour and messages stay exactly those of the binding.
#pragma once

#include "py/bind/nb.h"

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace gralven::py {

namespace nb = nanobind;

// Replaces the nanobind functions named in the module's __all__ and the
// nanobind methods and static methods of its classes (each class once in the
// process). Properties and the internal submodules are left as they are.
void make_builtins(nb::module_& m);

// The built-in function that `make_builtins` makes of the nanobind function
// `f` (a module function), owned by `owner`.
nb::object builtin_function(nb::handle f, nb::handle owner);

// "name(params)" in the interpreter's text-signature form, from a nanobind
// signature text such as "@staticmethod\ndef f(a: int, *, b=1) -> int":
// decorator lines and the return annotation dropped, parameter annotations
// removed, and for a method the first parameter written "$self" (added when
// the text has none). Nothing when the text is not a "def" line.
std::optional<std::string> text_signature(std::string_view nb_signature, bool method);

// Records the return annotation of a function registered as a built-in
// function from the start (not converted from nanobind), for the stubs.
void declare_returns(const std::string& qualified, std::string annotation);

// The return annotation of each converted function and method ("f" or
// "Class.method"), from its nanobind signature text; the type stubs use them.
const std::map<std::string, std::string>& return_annotations();

}  // namespace gralven::py
