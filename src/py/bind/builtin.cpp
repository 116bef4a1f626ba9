#include "py/bind/builtin.h"

#include <array>
#include <cstring>
#include <deque>
#include <map>
#include <new>
#include <stdexcept>
#include <unordered_set>
#include <utility>
#include <vector>

namespace gralven::py {

namespace {

// ---------------------------------------------------------------------------
// Dispatch. A PyMethodDef's C function receives the receiver and the call's
// arguments but nothing naming the definition, so every definition gets a
// C function of its own: one of a fixed table of trampolines, each reading its
// own slot.

struct Target {
  PyObject* callable = nullptr;  // the nanobind function, kept for the process
  vectorcallfunc call = nullptr;
  bool method = false;  // the receiver goes before the arguments
};

constexpr std::size_t kSlots = 4096;
Target targets[kSlots];
std::size_t slots_used = 0;

[[gnu::noinline]] PyObject* forward(const Target& t, PyObject* self, PyObject* const* args,
                                    Py_ssize_t nargs, PyObject* kwnames) {
  if (!t.method) return t.call(t.callable, args, static_cast<std::size_t>(nargs), kwnames);
  // Method: self first, then the positional and keyword values as given.
  const Py_ssize_t total = nargs + (kwnames ? PyTuple_GET_SIZE(kwnames) : 0);
  constexpr Py_ssize_t kInline = 8;
  PyObject* inline_buf[kInline];
  PyObject** buf = inline_buf;
  if (total + 1 > kInline) {
    buf = static_cast<PyObject**>(PyMem_Malloc(sizeof(PyObject*) * static_cast<std::size_t>(total + 1)));
    if (!buf) return PyErr_NoMemory();
  }
  buf[0] = self;
  if (total) std::memcpy(buf + 1, args, sizeof(PyObject*) * static_cast<std::size_t>(total));
  PyObject* result = t.call(t.callable, buf, static_cast<std::size_t>(nargs + 1), kwnames);
  if (buf != inline_buf) PyMem_Free(buf);
  return result;
}

template <std::size_t N>
PyObject* trampoline(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return forward(targets[N], self, args, nargs, kwnames);
}

using FastKeywords = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

template <std::size_t... I>
constexpr std::array<FastKeywords, sizeof...(I)> trampoline_table(std::index_sequence<I...>) {
  return {{&trampoline<I>...}};
}

constexpr std::array<FastKeywords, kSlots> kTrampolines =
    trampoline_table(std::make_index_sequence<kSlots>{});

// The interpreter keeps pointers to the definitions and their texts.
std::deque<PyMethodDef> definitions;
std::deque<std::string> texts;

const char* keep(std::string text) { return texts.emplace_back(std::move(text)).c_str(); }

PyMethodDef* definition(nb::handle callable, bool method, const std::string& name,
                        const std::string& doc) {
  if (slots_used == kSlots)
    throw std::runtime_error("more functions and methods than the dispatch table's " +
                             std::to_string(kSlots));
  vectorcallfunc call = PyVectorcall_Function(callable.ptr());
  if (!call) throw std::runtime_error(name + " does not support the vectorcall protocol");
  const std::size_t slot = slots_used++;
  targets[slot] = Target{callable.inc_ref().ptr(), call, method};
  PyMethodDef& def = definitions.emplace_back();
  def.ml_name = keep(name);
  def.ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(kTrampolines[slot]));
  def.ml_flags = METH_FASTCALL | METH_KEYWORDS;
  def.ml_doc = keep(doc);
  return &def;
}

// ---------------------------------------------------------------------------
// Signature texts.

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Scans `s` from `from`, skipping bracketed parts and string literals, and
// returns the position of the first character in `stops` at depth 0 (or the
// first unmatched closing bracket), or npos.
std::size_t scan(std::string_view s, std::size_t from, std::string_view stops) {
  int depth = 0;
  for (std::size_t i = from; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '\'' || c == '"') {
      for (++i; i < s.size() && s[i] != c; ++i)
        if (s[i] == '\\') ++i;
      continue;
    }
    if (depth == 0 && stops.find(c) != std::string_view::npos) return i;
    if (c == '(' || c == '[' || c == '{') ++depth;
    else if (c == ')' || c == ']' || c == '}') {
      if (depth == 0) return i;
      --depth;
    }
  }
  return std::string_view::npos;
}

struct Parts {
  std::string name;
  std::vector<std::string> params;  // annotations removed
  std::string returns;              // the return annotation, or empty
};

std::optional<Parts> split_signature(std::string_view text) {
  if (std::size_t nl = text.rfind('\n'); nl != std::string_view::npos) text = text.substr(nl + 1);
  text = trim(text);
  if (!text.starts_with("def ")) return std::nullopt;
  text.remove_prefix(4);
  const std::size_t open = text.find('(');
  if (open == std::string_view::npos) return std::nullopt;
  Parts out;
  out.name = std::string(trim(text.substr(0, open)));
  const std::size_t close = scan(text, open + 1, ")");
  if (close == std::string_view::npos || text[close] != ')') return std::nullopt;
  std::string_view params = text.substr(open + 1, close - open - 1);
  for (std::size_t pos = 0; pos < params.size();) {
    std::size_t comma = scan(params, pos, ",");
    if (comma == std::string_view::npos) comma = params.size();
    std::string_view p = trim(params.substr(pos, comma - pos));
    pos = comma + 1;
    if (p.empty()) continue;
    const std::size_t colon = scan(p, 0, ":=");
    std::string param(trim(p.substr(0, colon)));
    if (colon != std::string_view::npos) {
      const std::size_t eq = p[colon] == '=' ? colon : scan(p, colon + 1, "=");
      if (eq != std::string_view::npos) param += "=" + std::string(trim(p.substr(eq + 1)));
    }
    out.params.push_back(std::move(param));
  }
  std::string_view rest = trim(text.substr(close + 1));
  if (rest.starts_with("->")) out.returns = std::string(trim(rest.substr(2)));
  return out;
}

std::string join(const std::vector<std::string>& params) {
  std::string out;
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (i) out += ", ";
    out += params[i];
  }
  return out;
}

// The return annotations of the converted callables, by qualified name.
std::map<std::string, std::string>& return_annotations_() {
  static std::map<std::string, std::string> annotations;
  return annotations;
}

// ---------------------------------------------------------------------------
// Conversion.

enum class Kind { other, function, method };

Kind kind_of(nb::handle obj) {
  const char* name = Py_TYPE(obj.ptr())->tp_name;
  if (std::strcmp(name, "nanobind.nb_func") == 0) return Kind::function;
  if (std::strcmp(name, "nanobind.nb_method") == 0) return Kind::method;
  return Kind::other;
}

std::string utf8(nb::handle text) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
  if (!data) throw nb::python_error();
  return std::string(data, static_cast<std::size_t>(size));
}

struct Described {
  std::string signature;  // the nanobind signature text
  std::optional<std::string> doc;
};

// The signature and docstring of a nanobind function with one overload (or
// with identical overloads); nothing otherwise.
std::optional<Described> describe(nb::handle f) {
  nb::object overloads = f.attr("__nb_signature__");
  const std::size_t n = nb::len(overloads);
  if (n == 0) return std::nullopt;
  Described first;
  for (std::size_t i = 0; i < n; ++i) {
    nb::handle o = overloads[i];
    std::string sig = utf8(o[0]);
    std::optional<std::string> doc;
    if (!o[1].is_none()) doc = utf8(o[1]);
    if (i == 0) {
      first = Described{std::move(sig), std::move(doc)};
    } else if (sig != first.signature || doc != first.doc) {
      return std::nullopt;
    }
  }
  return first;
}

// The docstring "name(params)\n--\n\n" + doc, or the doc unchanged when it
// already opens with a text signature of that name.
std::string docstring(const std::string& name, const std::string& signature,
                      const std::optional<std::string>& doc) {
  if (doc && doc->starts_with(name + "(") && doc->find(")\n--\n\n") != std::string::npos)
    return *doc;
  return signature + "\n--\n\n" + doc.value_or("");
}

// A nanobind method "__init__" bound without a signature of its own shows
// only the packed arguments; the class's text signature then speaks for it.
bool packed_only(const std::string& signature) {
  std::optional<Parts> p = split_signature(signature);
  return p && p->params.size() == 3 && p->params[1] == "*args" && p->params[2] == "**kwargs";
}

// Overloads, or a signature text that is no "def" line: the packed form, and
// nanobind's own docstring, which lists every overload.
PyMethodDef* convert_generic(nb::handle f, bool method) {
  const std::string name = utf8(f.attr("__name__"));
  const std::string text = name + (method ? "($self, *args, **kwargs)" : "(*args, **kwargs)");
  nb::object doc = f.attr("__doc__");
  return definition(f, method, name,
                    docstring(name, text, doc.is_none() ? std::nullopt
                                                        : std::optional<std::string>(utf8(doc))));
}

PyMethodDef* convert(nb::handle f, bool method, const std::string& qualified,
                     nb::handle cls = nb::handle()) {
  std::optional<Described> d = describe(f);
  if (!d) return convert_generic(f, method);
  std::optional<Parts> parts = split_signature(d->signature);
  if (!parts) return convert_generic(f, method);
  std::optional<std::string> text;
  if (method && parts->name == "__init__" && packed_only(d->signature) && cls) {
    nb::object class_text = nb::getattr(cls, "__text_signature__", nb::none());
    if (!class_text.is_none()) {
      std::string inner = utf8(class_text);  // "(a, b=1)"
      inner = inner.size() > 2 ? "($self, " + inner.substr(1) : std::string("($self)");
      text = "__init__" + inner;
    }
  }
  if (!text) text = text_signature(d->signature, method);
  if (!parts->returns.empty()) return_annotations_()[qualified] = parts->returns;
  return definition(f, method, parts->name, docstring(parts->name, *text, d->doc));
}

std::unordered_set<PyObject*>& converted_classes() {
  static std::unordered_set<PyObject*> classes;
  return classes;
}

// Opens the class docstring with the constructor's text signature when it has
// none, so that the class reports the signature its constructor binds by.
void sign_class_docstring(nb::handle cls, const std::string& init_text) {
  if (!nb::getattr(cls, "__text_signature__", nb::none()).is_none()) return;
  auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
  if (!(type->tp_flags & Py_TPFLAGS_HEAPTYPE)) return;
  // "__init__($self, a, b=1)" -> "Name(a, b=1)"
  std::string params = init_text.substr(init_text.find('(') + 1);
  if (params.starts_with("$self, ")) params.erase(0, 7);
  else if (params.starts_with("$self")) params.erase(0, 5);
  const char* full = type->tp_name;
  const char* dot = std::strrchr(full, '.');
  std::string doc = std::string(dot ? dot + 1 : full) + "(" + params + "\n--\n\n";
  if (type->tp_doc) doc += type->tp_doc;
  // A heap type's docstring is the interpreter's allocation, freed with the type.
  char* copy = static_cast<char*>(PyObject_Malloc(doc.size() + 1));
  if (!copy) throw std::bad_alloc();
  std::memcpy(copy, doc.c_str(), doc.size() + 1);
  PyObject_Free(const_cast<char*>(type->tp_doc));
  type->tp_doc = copy;
}

void convert_class(nb::handle cls) {
  if (!converted_classes().insert(cls.ptr()).second) return;
  const std::string class_name = utf8(cls.attr("__name__"));
  auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
  // A snapshot: the loop below replaces entries of the same dictionary.
  std::vector<std::pair<nb::object, nb::object>> items;
  for (auto [key, value] : nb::borrow<nb::dict>(type->tp_dict))
    items.emplace_back(nb::borrow(key), nb::borrow(value));
  for (auto& [key, value] : items) {
    const Kind kind = kind_of(value);
    if (kind == Kind::other || !PyUnicode_Check(key.ptr())) continue;
    const std::string qualified = class_name + "." + utf8(key);
    PyMethodDef* def = convert(value, kind == Kind::method, qualified, cls);
    if (!def) continue;
    nb::object replacement;
    if (kind == Kind::method) {
      replacement = nb::steal(PyDescr_NewMethod(type, def));
    } else {
      nb::object function = nb::steal(PyCFunction_NewEx(def, cls.ptr(), nullptr));
      if (!function.is_valid()) throw nb::python_error();
      replacement = nb::steal(PyStaticMethod_New(function.ptr()));
    }
    if (!replacement.is_valid()) throw nb::python_error();
    if (PyObject_SetAttr(cls.ptr(), key.ptr(), replacement.ptr()) != 0) throw nb::python_error();
    if (kind == Kind::method && std::strcmp(def->ml_name, "__init__") == 0) {
      const std::string doc = def->ml_doc;
      sign_class_docstring(cls, doc.substr(0, doc.find("\n--\n\n")));
    }
  }
}

}  // namespace

std::optional<std::string> text_signature(std::string_view nb_signature, bool method) {
  std::optional<Parts> p = split_signature(nb_signature);
  if (!p) return std::nullopt;
  if (method) {
    if (!p->params.empty() && p->params.front() == "self") p->params.front() = "$self";
    else p->params.insert(p->params.begin(), "$self");
  }
  return p->name + "(" + join(p->params) + ")";
}

const std::map<std::string, std::string>& return_annotations() { return return_annotations_(); }

void declare_returns(const std::string& qualified, std::string annotation) {
  return_annotations_()[qualified] = std::move(annotation);
}

nb::object builtin_function(nb::handle f, nb::handle owner) {
  if (kind_of(f) != Kind::function) throw nb::type_error("not a nanobind function");
  PyMethodDef* def = convert(f, false, utf8(f.attr("__name__")));
  nb::object module_name = nb::str("_gralven");
  nb::object function = nb::steal(PyCFunction_NewEx(def, owner.ptr(), module_name.ptr()));
  if (!function.is_valid()) throw nb::python_error();
  return function;
}

void make_builtins(nb::module_& m) {
  nb::object module_name = nb::str("_gralven");
  nb::list all = nb::borrow<nb::list>(m.attr("__all__"));
  for (nb::handle item : all) {
    nb::object value = nb::getattr(m, item);
    if (PyType_Check(value.ptr())) {
      convert_class(value);
      continue;
    }
    PyMethodDef* def = nullptr;
    if (PyCFunction_Check(value.ptr())) {
      // Already a built-in function: given the module as its owner.
      if (PyCFunction_GET_SELF(value.ptr())) continue;
      def = reinterpret_cast<PyCFunctionObject*>(value.ptr())->m_ml;
    } else if (kind_of(value) == Kind::function) {
      def = convert(value, false, utf8(item));
    }
    if (!def) continue;
    nb::object function = nb::steal(PyCFunction_NewEx(def, m.ptr(), module_name.ptr()));
    if (!function.is_valid()) throw nb::python_error();
    if (PyObject_SetAttr(m.ptr(), item.ptr(), function.ptr()) != 0) throw nb::python_error();
  }
}

}  // namespace gralven::py
