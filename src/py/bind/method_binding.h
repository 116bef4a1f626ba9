// Registration of methods taking `(*args, **kwargs)` bound by a Signature,
// with the busy hold each kind of method takes.
#pragma once

#include <nanobind/nanobind.h>

#include "py/bind/args.h"
#include "py/bind/signature_cache.h"

namespace gralven::py {

namespace nb = nanobind;

// Binds the method `name(*args, **kwargs)`, which returns run(self, bound);
// run takes whatever hold of self.busy it needs itself.
template <class Py, class... Extra, class Run>
void def_method(nb::class_<Py, Extra...>& cls, const char* name, const Signature& sig,
                const char* doc, Run run) {
  cls.def(
      name,
      [&sig, run](Py& self, nb::args args, nb::kwargs kwargs) {
        Bound b = sig.bind(args, kwargs);
        return run(self, b);
      },
      nb::sig(sig_text(sig)), doc);
}

// Binds the method `name(*args, **kwargs)`, which runs fit(self, bound)
// holding self.busy exclusively and returns self.
template <class Py, class... Extra, class Fit>
void def_fitting(nb::class_<Py, Extra...>& cls, const char* name, const Signature& sig,
                 const char* doc, Fit fit) {
  cls.def(
      name,
      [&sig, fit](nb::handle self_obj, nb::args args, nb::kwargs kwargs) {
        Py& self = nb::cast<Py&>(self_obj);
        Bound b = sig.bind(args, kwargs);
        BusyGuard guard(self.busy);
        fit(self, b);
        return nb::borrow(self_obj);
      },
      nb::sig(sig_text(sig)), doc);
}

// Binds the method `name(*args, **kwargs)`, which runs run(self, bound) under
// a shared hold of self.busy.
template <class Py, class... Extra, class Run>
void def_reader(nb::class_<Py, Extra...>& cls, const char* name, const Signature& sig,
                const char* doc, Run run) {
  cls.def(
      name,
      [&sig, run](Py& self, nb::args args, nb::kwargs kwargs) {
        Bound b = sig.bind(args, kwargs);
        SharedGuard guard(self.busy);
        return run(self, b);
      },
      nb::sig(sig_text(sig)), doc);
}

}  // namespace gralven::py
