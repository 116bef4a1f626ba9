// Test hooks into the number texts, the JSON reader and writer and the
// non-finite float form, so the suite checks their texts from Python.
#include "py/bind/nb.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "py/bind/error.h"
#include "gralven/core/nonfinite.h"
#include "gralven/util/json.h"
#include "gralven/util/text.h"

namespace gralven::py {

namespace nb = nanobind;

namespace {

namespace json = util::json;
namespace nf = core::nonfinite;

// Takes any iterable; an item that does not convert to a float raises and the partial vector is
// dropped.
std::vector<double> floats_of(nb::handle seq) {
  std::vector<double> out;
  for (nb::handle item : seq) out.push_back(nb::cast<double>(item));
  return out;
}

nf::Pair pair_of(nb::handle seq) {
  const auto xs = floats_of(seq);
  // The count is checked after conversion, so a bad item is reported before a wrong length.
  if (xs.size() != 2) invalid("a pair needs exactly two floats");
  return {xs[0], xs[1]};
}

nb::object py_pair(const nf::Pair& p) { return nb::make_tuple(p.first, p.second); }

nb::list py_list(const std::vector<double>& xs) {
  nb::list out;
  for (const double x : xs) out.append(x);
  return out;
}

// Declared noreturn so that read_floats can end in this call without returning a value.
[[noreturn]] void unknown_shape(const std::string& shape) {
  invalid("unknown shape " + util::quoted(shape) +
          "; use float, pair, optional_pair, list, pairs or lists");
}

// The shape name picks the C++ type the value is converted to, and that type picks the serialize
// overload. A value that does not fit the shape raises during conversion, before its text is taken
// from the writer.
std::string write_floats(const std::string& shape, nb::handle value) {
  json::Writer w;
  if (shape == "float") {
    nf::serialize(nb::cast<double>(value), w);
  } else if (shape == "pair") {
    nf::serialize(pair_of(value), w);
  } else if (shape == "optional_pair") {
    // None stands for the empty optional; anything else must be a full pair.
    nf::serialize(value.is_none() ? nf::OptionalPair{} : nf::OptionalPair{pair_of(value)}, w);
  } else if (shape == "list") {
    const auto xs = floats_of(value);
    // The list goes in as a span, whereas pairs and lists go in as their own container types.
    nf::serialize(std::span<const double>(xs), w);
  } else if (shape == "pairs") {
    nf::Pairs ps;
    for (nb::handle item : value) ps.push_back(pair_of(item));
    nf::serialize(ps, w);
  } else if (shape == "lists") {
    nf::Lists ls;
    for (nb::handle item : value) ls.push_back(floats_of(item));
    nf::serialize(ls, w);
  } else {
    unknown_shape(shape);
  }
  return w.take();
}

// T must be named by the caller, since the JSON value does not tell which shape is expected. A
// mismatch is raised as the reader's error, otherwise the value is moved out of the result.
template <class T>
T read_shape(const json::Value& v) {
  auto r = nf::deserialize<T>(v);
  if (!r) raise_error(r.error());
  return *std::move(r);
}

nb::object read_floats(const std::string& shape, const std::string& text) {
  // Parsing comes before the shape is looked at, so malformed text is reported even when the shape
  // is unknown too.
  auto parsed = json::parse(text);
  if (!parsed) raise_error(parsed.error());
  const json::Value& v = *parsed;
  if (shape == "float") return nb::cast(read_shape<double>(v));
  if (shape == "pair") return py_pair(read_shape<nf::Pair>(v));
  if (shape == "optional_pair") {
    const auto p = read_shape<nf::OptionalPair>(v);
    // An empty optional comes back as None, which write_floats accepts for the same shape.
    return p ? py_pair(*p) : nb::none();
  }
  if (shape == "list") return py_list(read_shape<nf::List>(v));
  if (shape == "pairs") {
    nb::list out;
    // The loop runs over the returned temporary itself, which the range-for keeps alive until the
    // last pair is appended.
    for (const auto& p : read_shape<nf::Pairs>(v)) out.append(py_pair(p));
    return out;
  }
  if (shape == "lists") {
    nb::list out;
    for (const auto& l : read_shape<nf::Lists>(v)) out.append(py_list(l));
    return out;
  }
  unknown_shape(shape);
}

std::string number_text(double x, const std::string& form) {
  if (form == "message") return util::message_number(x);
  if (form == "repr") return util::repr_number(x);
  if (form == "json") return util::json_number(x);
  invalid("unknown form " + util::quoted(form) + "; use message, repr or json");
}

}  // namespace

void bind_testing_json(nb::module_& t) {
  // None has to be let through here because it is a valid optional_pair.
  t.def("json_write_floats", &write_floats, nb::arg("shape"), nb::arg("value").none(),
        "JSON text of a value of a non-finite float shape (float, pair, optional_pair, list, "
        "pairs, lists).");
  t.def("json_read_floats", &read_floats, nb::arg("shape"), nb::arg("text"),
        "Reads a non-finite float shape from JSON text; errors raise InvalidInput.");
  t.def(
      "json_floats_roundtrip",
      [](const std::string& shape, const std::string& text) {
        // The value passes through Python objects on the way, so this covers both conversions as
        // well as the JSON reader and writer.
        return write_floats(shape, read_floats(shape, text));
      },
      nb::arg("shape"), nb::arg("text"), "Reads a shape from JSON text and writes it again.");
  t.def(
      "json_compact",
      [](const std::string& text) {
        auto v = json::parse(text);
        if (!v) raise_error(v.error());
        return v->compact();
      },
      nb::arg("text"), "Parses JSON text (duplicate keys refused) and writes it compactly.");
  t.def("number_text", &number_text, nb::arg("x"), nb::arg("form"),
        "A float in the message, repr or json number form.");
  t.def(
      "quoted", [](const std::string& s) { return util::quoted(s); }, nb::arg("text"),
      "The quoted literal form of a text.");
}

}  // namespace gralven::py
