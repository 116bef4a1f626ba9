// Registration of methods taking `(*args, **kwargs)` bound by a Signature,
// with the busy hold each kind of method takes.
#pragma once

#include "py/bind/nb.h"

#include <optional>
#include <utility>

#include "py/bind/args.h"
#include "py/bind/signature_cache.h"

namespace gralven::py {

namespace nb = nanobind;

// Objects whose methods can change them carry a BusyFlag `busy`.
template <class Py>
concept Borrowed = requires(Py& p) {
  { p.busy } -> std::same_as<BusyFlag&>;
};

// A shared hold of self.busy for a method that reads the object, or no hold
// for objects that never change. Taken after the arguments are bound and
// before the object is read: while a fit holds the object (it may release
// the interpreter lock, or call back into Python while reading its data) a
// read would otherwise answer from the model being replaced.
class ReadHold {
 public:
  template <class Py>
  explicit ReadHold(const Py& self) {
    if constexpr (Borrowed<Py>) guard_.emplace(const_cast<Py&>(self).busy);
  }

 private:
  std::optional<SharedGuard> guard_;
};

// The exclusive hold of self.busy for a method that changes the object, or
// no hold for objects that never change. Taken before the data are read.
class WriteHold {
 public:
  template <class Py>
  explicit WriteHold(Py& self) {
    if constexpr (Borrowed<Py>) guard_.emplace(self.busy);
  }

 private:
  std::optional<BusyGuard> guard_;
};

// Binds the method `name(*args, **kwargs)`, which returns run(self, bound)
// under a shared hold of self.busy; run may take further shared holds.
template <class Py, class... Extra, class Run>
void def_method(nb::class_<Py, Extra...>& cls, const char* name, const Signature& sig,
                const char* doc, Run run) {
  cls.def(
      name,
      [&sig, run](Py& self, nb::args args, nb::kwargs kwargs) {
        Bound b = sig.bind(args, kwargs);
        ReadHold hold(self);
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

// The methods that only read the object: the same binding as def_method, under
// a shared hold of self.busy.
template <class Py, class... Extra, class Run>
void def_reader(nb::class_<Py, Extra...>& cls, const char* name, const Signature& sig,
                const char* doc, Run run) {
  def_method(cls, name, sig, doc, std::move(run));
}

}  // namespace gralven::py
