// Binding of a call's positional and keyword arguments to the parameters of
// a text signature, with the interpreter's TypeError texts, and the record of
// the calls bound on each thread, in which the argument readers (args.h) note
// what they read. Its users go through args.h, which includes this header.
#pragma once

#include "py/bind/nb.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace gralven::py {

namespace nb = nanobind;

enum class ParamKind : std::uint8_t { positional_only, positional, keyword_only };

struct Param {
  std::string name;
  ParamKind kind = ParamKind::positional;
  bool required = true;
  std::string default_text;  // shown in the text signature when not required
  std::string annotation;    // optional, shown as "name: annotation"
};

class Bound;

// The parameters of one function or method, in declaration order:
// positional-only, then positional-or-keyword, then keyword-only; a required
// positional parameter may not follow one with a default. Violations are
// programming errors and throw std::invalid_argument at registration.
class Signature {
 public:
  // "f" for a module function, "Class.method" for a method.
  explicit Signature(std::string qualified_name);

  Signature& positional_only(std::string name);
  Signature& positional_only(std::string name, std::string default_text);
  Signature& positional(std::string name);
  Signature& positional(std::string name, std::string default_text);
  Signature& keyword_only(std::string name);
  Signature& keyword_only(std::string name, std::string default_text);
  // Collects keywords that name no parameter (as "**name" in the text)
  // instead of refusing them.
  Signature& var_keyword(std::string name);
  // Annotates the parameter added last.
  Signature& annotate(std::string annotation);
  Signature& returns(std::string annotation);
  // A "Class.name" without self (a static method or class method).
  Signature& without_self();

  // "def f(values, /, *, weights=None, seed=0) -> numpy.ndarray", for nb::sig.
  // The signature is also kept in the list of recorded_signatures().
  std::string text() const;
  // "f()" or "Class.method()", as the TypeError texts write the function.
  const std::string& display() const { return display_; }
  std::size_t size() const { return params_.size(); }
  // "f" or "Class.method".
  std::string qualified_name() const { return display_.substr(0, display_.size() - 2); }
  bool has_self() const { return self_; }
  const std::string& var_keyword_name() const { return var_keyword_; }
  const Param& param(std::size_t i) const { return params_[i]; }
  // Index of a parameter by name; size() when there is none.
  std::size_t index(std::string_view name) const;

  // Binds the call's arguments to the parameters, or raises TypeError with
  // the interpreter's texts. The result borrows from `args` and `kwargs`.
  Bound bind(const nb::args& args, const nb::kwargs& kwargs) const;
  Bound bind(nb::handle args, nb::handle kwargs) const;

 private:
  Signature& add(std::string name, ParamKind kind, bool required, std::string default_text);

  std::string name_;  // the last component of the qualified name
  std::string display_;
  bool self_ = false;
  std::string returns_;
  std::string var_keyword_;
  std::vector<Param> params_;
  std::size_t n_positional_ = 0;  // positional-only and positional-or-keyword
};

// Every signature whose text was taken, in order, as it was then: what the
// bindings declare, for the test suite to compare with what the interpreter
// reports of each function and method.
std::vector<Signature> recorded_signatures();

// The arguments bound to a signature's parameters: a borrowed handle per
// parameter, null when the call left it out (the caller applies the default).
// Valid while the call's args and kwargs are.
// A Bound also marks the call it binds, on this thread, while it lives: the
// argument readers note there which objects were read as coordinates and
// which had columns looked up (see note_coordinates in args.h).
class Bound {
 public:
  Bound(Bound&& other) noexcept;
  Bound& operator=(Bound&&) = delete;
  ~Bound();

  nb::handle operator[](std::size_t i) const { return data()[i]; }
  nb::handle operator[](std::string_view name) const;
  bool given(std::size_t i) const { return data()[i] != nullptr; }
  // The argument, or `fallback` when absent.
  nb::handle get(std::size_t i, nb::handle fallback) const {
    PyObject* v = data()[i];
    return v ? nb::handle(v) : fallback;
  }
  std::size_t size() const { return sig_->size(); }
  const Signature& signature() const { return *sig_; }
  // The (name, value) keywords collected by var_keyword, in call order.
  std::span<const std::pair<nb::handle, nb::handle>> extra() const { return extra_; }

 private:
  friend class Signature;
  static constexpr std::size_t inline_slots = 12;

  explicit Bound(const Signature& sig);
  PyObject** data() { return heap_ ? heap_.get() : inline_.data(); }
  PyObject* const* data() const { return heap_ ? heap_.get() : inline_.data(); }

  const Signature* sig_;
  std::array<PyObject*, inline_slots> inline_{};
  std::unique_ptr<PyObject*[]> heap_;
  std::vector<std::pair<nb::handle, nb::handle>> extra_;

  // The call's tables read as coordinates, and the columns looked up by
  // name (container, argument name, column name); borrowed from the call's
  // arguments, which outlive it.
  friend struct CallNotes;
  struct Lookup {
    PyObject* container;
    std::string what;
    std::string column;
  };
  std::vector<PyObject*> coordinate_tables_;
  std::vector<Lookup> lookups_;
};

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'".
std::string quoted_names(std::span<const std::string> names);

// The notes of the innermost call bound on this thread, for the argument
// readers: null outside a bound call.
struct CallNotes {
  static Bound* innermost();
  static std::vector<PyObject*>& tables(Bound& b) { return b.coordinate_tables_; }
  static std::vector<Bound::Lookup>& lookups(Bound& b) { return b.lookups_; }
};

}  // namespace gralven::py
