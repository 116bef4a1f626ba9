/*
 * Turns parameter lists declared at registration into text signatures, and binds a call's
 * arguments to them with the interpreter's error texts. Parameters are added by chained calls that
 * go through add, whose ordering rules text and bind then rely on. bind fills one borrowed slot
 * per parameter in a Bound, positional arguments first and keywords second, and looks for surplus
 * and missing arguments last. While it lives, a Bound stands in a list of its thread, so argument
 * readers can find the innermost call. Taking a text also stores a copy of the signature in a
 * process-wide record behind a mutex.
 */
#include "py/bind/signature.h"

#include "py/bind/nb.h"

#include <algorithm>
#include <cstddef>
#include <deque>
#include <iterator>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "py/bind/args.h"
#include "py/bind/error.h"

namespace gralven::py {

// The last dot decides both the name and whether there is a self: "Class.fit" gives name_ "fit",
// self_ true and display_ "Class.fit()". The full name is moved from last, after the lines above
// have read it.
Signature::Signature(std::string qualified_name) {
  std::size_t dot = qualified_name.rfind('.');
  self_ = dot != std::string::npos;
  name_ = self_ ? qualified_name.substr(dot + 1) : qualified_name;
  display_ = std::move(qualified_name) + "()";
}

Signature& Signature::add(std::string name, ParamKind kind, bool required,
                          std::string default_text) {
  // Compares the enumerators by value, so ParamKind must keep its declaration order; equal kinds
  // may follow one another.
  if (!params_.empty() && params_.back().kind > kind)
    throw std::invalid_argument("parameter " + name + " of " + display_ + " is out of order");
  // Looking at the previous parameter is enough, because the earlier ones passed the same test.
  // Keyword-only parameters are exempt, as a call names them and their order does not matter.
  if (kind != ParamKind::keyword_only && required && !params_.empty() &&
      params_.back().kind != ParamKind::keyword_only && !params_.back().required)
    throw std::invalid_argument("required parameter " + name + " of " + display_ +
                                " follows one with a default");
  if (index(name) != params_.size())
    throw std::invalid_argument("parameter " + name + " of " + display_ + " is repeated");
  params_.push_back(Param{std::move(name), kind, required, std::move(default_text), {}});
  // With the order enforced above, this is also the index of the first keyword-only parameter;
  // bind uses it as the number of slots that positional arguments may fill.
  if (kind != ParamKind::keyword_only) ++n_positional_;
  return *this;
}

Signature& Signature::positional_only(std::string name) {
  return add(std::move(name), ParamKind::positional_only, true, {});
}
// The default is text for the signature alone: bind leaves the slot of an omitted argument null.
Signature& Signature::positional_only(std::string name, std::string default_text) {
  return add(std::move(name), ParamKind::positional_only, false, std::move(default_text));
}
Signature& Signature::positional(std::string name) {
  return add(std::move(name), ParamKind::positional, true, {});
}
Signature& Signature::positional(std::string name, std::string default_text) {
  return add(std::move(name), ParamKind::positional, false, std::move(default_text));
}
Signature& Signature::keyword_only(std::string name) {
  return add(std::move(name), ParamKind::keyword_only, true, {});
}
Signature& Signature::keyword_only(std::string name, std::string default_text) {
  return add(std::move(name), ParamKind::keyword_only, false, std::move(default_text));
}
Signature& Signature::var_keyword(std::string name) {
  var_keyword_ = std::move(name);
  return *this;
}
Signature& Signature::annotate(std::string annotation) {
  if (params_.empty()) throw std::invalid_argument("no parameter to annotate in " + display_);
  params_.back().annotation = std::move(annotation);
  return *this;
}
Signature& Signature::returns(std::string annotation) {
  returns_ = std::move(annotation);
  return *this;
}
Signature& Signature::without_self() {
  self_ = false;
  return *this;
}

std::size_t Signature::index(std::string_view name) const {
  for (std::size_t i = 0; i < params_.size(); ++i)
    if (params_[i].name == name) return i;
  return params_.size();
}

namespace {
std::mutex recorded_mutex;
std::deque<Signature>& recorded() {
  static std::deque<Signature> signatures;
  return signatures;
}
// Each distinct (qualified name, text) once.
std::set<std::pair<std::string, std::string>>& recorded_texts() {
  // The qualified name is part of the key because the text holds its last component alone: two
  // classes whose fit takes the same parameters would otherwise share one entry.
  static std::set<std::pair<std::string, std::string>> texts;
  return texts;
}
}  // namespace

std::vector<Signature> recorded_signatures() {
  std::lock_guard<std::mutex> lock(recorded_mutex);
  return {recorded().begin(), recorded().end()};
}

// Builds the parts first and joins them afterwards, so the markers get their commas like
// parameters. "C.f" with a positional-only values and a keyword-only weights of default None gives
// "def f(self, values, /, *, weights=None)".
std::string Signature::text() const {
  std::vector<std::string> parts;
  if (self_) parts.emplace_back("self");
  bool star = false;
  for (std::size_t i = 0; i < params_.size(); ++i) {
    const Param& p = params_[i];
    if (p.kind == ParamKind::keyword_only && !star) {
      parts.emplace_back("*");
      star = true;
    }
    std::string s = p.name;
    if (!p.annotation.empty()) s += ": " + p.annotation;
    if (!p.required) s += (p.annotation.empty() ? "=" : " = ") + p.default_text;
    parts.push_back(std::move(s));
    // The slash belongs after the last positional-only parameter, which shows by looking one
    // parameter ahead.
    if (p.kind == ParamKind::positional_only &&
        (i + 1 == params_.size() || params_[i + 1].kind != ParamKind::positional_only))
      parts.emplace_back("/");
  }
  if (!var_keyword_.empty()) parts.push_back("**" + var_keyword_);
  std::string out = "def " + name_ + "(";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += ", ";
    out += parts[i];
  }
  out += ")";
  if (!returns_.empty()) out += " -> " + returns_;
  std::lock_guard<std::mutex> lock(recorded_mutex);
  // Copies the signature as it stands now; a later change to it reaches the record when text is
  // called again and gives a different text.
  if (recorded_texts().emplace(display_, out).second) recorded().push_back(*this);
  return out;
}

std::string quoted_names(std::span<const std::string> names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) {
      if (names.size() == 2) out += " and ";
      else out += i + 1 == names.size() ? ", and " : ", ";
    }
    out += '\'';
    out += names[i];
    out += '\'';
  }
  return out;
}

// --- the calls bound on this thread ---------------------------------------------

namespace {

// The live Bounds of this thread, innermost last: a call that calls back into
// Python, which calls the module again, has one per level.
thread_local std::vector<Bound*> live_calls;

}  // namespace

Bound* CallNotes::innermost() { return live_calls.empty() ? nullptr : live_calls.back(); }

Bound::Bound(const Signature& sig) : sig_(&sig) {
  // Both stores start out null, which is how bind tells that a parameter has no argument yet. The
  // heap serves signatures of 13 parameters or more.
  if (sig.size() > inline_slots) heap_ = std::make_unique<PyObject*[]>(sig.size());
  live_calls.push_back(this);
}

// The list holds addresses, so a move has to replace the old one. The moved-from Bound is then no
// longer listed, and its destructor removes nothing.
Bound::Bound(Bound&& other) noexcept
    : sig_(other.sig_),
      inline_(other.inline_),
      heap_(std::move(other.heap_)),
      extra_(std::move(other.extra_)),
      coordinate_tables_(std::move(other.coordinate_tables_)),
      lookups_(std::move(other.lookups_)) {
  // The moved-to Bound takes the other's place among the live calls.
  for (Bound*& b : live_calls)
    if (b == &other) b = this;
}

Bound::~Bound() {
  for (auto it = live_calls.rbegin(); it != live_calls.rend(); ++it) {
    if (*it == this) {
      // A reverse iterator's base lies one element past the one it refers to; stepping on first
      // gives the forward iterator of this very element.
      live_calls.erase(std::next(it).base());
      return;
    }
  }
}

nb::handle Bound::operator[](std::string_view name) const {
  std::size_t i = sig_->index(name);
  // An unknown name is an error in the binding code, unlike a known parameter left out, which
  // gives a null handle.
  if (i == sig_->size()) throw std::out_of_range("no parameter " + std::string(name));
  return data()[i];
}

Bound Signature::bind(const nb::args& args, const nb::kwargs& kwargs) const {
  return bind(nb::handle(args), nb::handle(kwargs));
}

Bound Signature::bind(nb::handle args, nb::handle kwargs) const {
  Bound bound(*this);
  PyObject** slot = bound.data();
  // The size macro does no type check: a valid args must be a tuple. An invalid handle counts as
  // no arguments.
  const std::size_t n_args =
      args.is_valid() ? static_cast<std::size_t>(PyTuple_GET_SIZE(args.ptr())) : 0;
  // Surplus arguments are left unstored here and reported after the keywords, so a wrong keyword
  // is the error raised first.
  for (std::size_t i = 0; i < std::min(n_args, n_positional_); ++i)
    slot[i] = PyTuple_GET_ITEM(args.ptr(), static_cast<Py_ssize_t>(i));

  if (kwargs.is_valid() && PyDict_GET_SIZE(kwargs.ptr()) > 0) {
    Py_ssize_t pos = 0;
    PyObject *key = nullptr, *value = nullptr;
    while (PyDict_Next(kwargs.ptr(), &pos, &key, &value)) {
      if (!PyUnicode_Check(key)) raise_type_error("keywords must be strings");
      std::string_view k = utf8_view(key);
      std::size_t j = 0;
      // Positional-only names are passed over, so with var_keyword a keyword of the same name
      // lands in extra_ instead of the parameter's slot.
      while (j < params_.size() &&
             (params_[j].kind == ParamKind::positional_only || params_[j].name != k))
        ++j;
      if (j == params_.size() && !var_keyword_.empty()) {
        bound.extra_.emplace_back(key, value);
        continue;
      }
      if (j == params_.size()) {
        // Gathers the positional-only names among all the keywords, so one error lists them
        // together. Stopping at the first other kind works because positional-only parameters come
        // first.
        std::vector<std::string> misplaced;
        for (const Param& p : params_) {
          if (p.kind != ParamKind::positional_only) break;
          if (PyDict_GetItemString(kwargs.ptr(), p.name.c_str())) misplaced.push_back(p.name);
        }
        if (!misplaced.empty())
          raise_type_error(display_ +
                           " got some positional-only arguments passed as keyword arguments: " +
                           quoted_names(misplaced));
        raise_type_error(display_ + " got an unexpected keyword argument '" + std::string(k) +
                         "'");
      }
      // A filled slot here means that a positional argument already took the parameter.
      if (slot[j]) raise_type_error(display_ + " got multiple values for argument '" +
                                    params_[j].name + "'");
      slot[j] = value;
    }
  }

  // With one required and one defaulted positional parameter, three arguments give "takes from 1
  // to 2 positional arguments but 3 were given".
  if (n_args > n_positional_) {
    std::size_t n_required = 0;
    for (std::size_t i = 0; i < n_positional_; ++i) n_required += params_[i].required;
    std::string m = display_ + " takes ";
    if (n_required == n_positional_) m += std::to_string(n_positional_);
    else m += "from " + std::to_string(n_required) + " to " + std::to_string(n_positional_);
    m += " positional arguments but " + std::to_string(n_args) + (n_args == 1 ? " was" : " were") +
         " given";
    raise_type_error(m);
  }

  // The first pass looks at positional parameters, the second at keyword-only ones. A call that
  // lacks both kinds hears of the positional ones alone.
  for (int pass = 0; pass < 2; ++pass) {
    std::vector<std::string> lacking;
    for (std::size_t i = 0; i < params_.size(); ++i) {
      bool keyword = params_[i].kind == ParamKind::keyword_only;
      if (keyword == (pass == 1) && params_[i].required && !slot[i])
        lacking.push_back(params_[i].name);
    }
    if (!lacking.empty())
      raise_type_error(display_ + " missing " + std::to_string(lacking.size()) + " required " +
                       (pass == 0 ? "positional" : "keyword") +
                       (lacking.size() == 1 ? " argument: " : " arguments: ") +
                       quoted_names(lacking));
  }
  return bound;
}

}  // namespace gralven::py
