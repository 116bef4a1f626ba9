// The Categories class (category schemes) and the proportion functions.
#include <arrow/api.h>
#include "py/bind/nb.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "py/bind/args.h"
#include "py/bind/routines.h"
#include "py/core/containers.h"
#include "py/bind/error.h"
#include "gralven/core/categories.h"
#include "gralven/core/envelope.h"
#include "gralven/transforms/proportions.h"
#include "gralven/util/text.h"
#include "py/core/labels.h"
#include "py/bind/module.h"
#include "py/core/table.h"
#include "py/core/units.h"

namespace gralven::py {

namespace {

using core::Categories;
using core::Code;
using core::LabelMap;
using Text = std::optional<std::string>;

// One message for each null the constructor meets: a name, a mapping key or value, or `other`. The
// mapping of from_values reports it too.
constexpr const char* kNull = "names and mapping entries must not be null";

// The view points at text owned by `str`, so it must be copied before the object is released.
std::string_view utf8(nb::handle str) { return utf8_view(str); }

std::string type_of(nb::handle obj) {
  // PyType_GetName returns a new reference. `owner` holds it while the text is copied out, and
  // drops it on return.
  PyObject* name = PyType_GetName(Py_TYPE(obj.ptr()));
  if (!name) throw nb::python_error();
  nb::object owner = nb::steal(name);
  return std::string(utf8(owner));
}

// Names of the constructor: any iterable (the interpreter's TypeError when
// not), no nulls.
std::vector<std::string> name_texts(nb::handle obj) {
  PyObject* it = PyObject_GetIter(obj.ptr());
  if (!it) throw nb::python_error();
  nb::object iterator = nb::steal(it);
  std::vector<std::string> out;
  // PyIter_Next returns null both at the end and when the iterator raised, so the loop alone
  // cannot tell the two apart. `owned` releases the item even when a null name throws.
  while (PyObject* item = PyIter_Next(it)) {
    nb::object owned = nb::steal(item);
    Text t = text(owned);
    if (!t) invalid(kNull);
    out.push_back(std::move(*t));
  }
  // Without this test an iterator that fails halfway would pass as a shorter list of names, and
  // the Python error would stay pending.
  if (PyErr_Occurred()) throw nb::python_error();
  return out;
}

// A sequence of str (not a str itself), else TypeError naming the argument.
std::vector<std::string> str_list(nb::handle obj, std::string_view name) {
  // The checks below rely on this not returning. A list with an int passed as colors gives "colors
  // must be a sequence of str, not a sequence holding int".
  const auto refuse = [&](const std::string& what) {
    raise_type_error(std::string(name) + " must be a sequence of str, not " + what);
  };
  if (!is_sequence(obj)) refuse(type_of(obj));
  // PySequence_Fast returns a list or tuple as it is and copies other sequences into a new list.
  // The items read below are borrowed from it, so `fast` must live until the loop ends.
  nb::object fast = nb::steal(PySequence_Fast(obj.ptr(), ""));
  if (!fast.is_valid()) throw nb::python_error();
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.ptr());
  std::vector<std::string> out;
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    nb::handle item = PySequence_Fast_GET_ITEM(fast.ptr(), i);
    if (!PyUnicode_Check(item.ptr())) refuse("a sequence holding " + type_of(item));
    out.emplace_back(utf8(item));
  }
  return out;
}

std::optional<std::vector<std::string>> optional_colors(nb::handle obj) {
  // None gives no value, while an empty list gives an empty vector, so the two stay distinct for
  // Categories::create.
  if (!obj.is_valid() || obj.is_none()) return std::nullopt;
  return str_list(obj, "colors");
}

// None or a dict; only the type is checked here.
nb::handle mapping_arg(nb::handle obj) {
  // An empty handle stands for no mapping, and mapping_texts turns it into an empty map. The
  // handle returned is borrowed, so the caller's Bound must outlive it.
  if (!obj.is_valid() || obj.is_none()) return nb::handle();
  if (!PyDict_Check(obj.ptr()))
    raise_type_error("mapping must be a dict, not " + type_of(obj));
  return obj;
}

// The dict's items as labels, ordered by key; of two keys with one text the
// one visited last wins.
LabelMap mapping_texts(nb::handle dict) {
  LabelMap out;
  if (!dict.is_valid()) return out;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  Py_ssize_t pos = 0;
  nb::object hold = nb::borrow(dict);
  while (PyDict_Next(dict.ptr(), &pos, &key, &value)) {
    // PyDict_Next lends its references, so the key and the value are owned here while they are
    // converted.
    nb::object k = nb::borrow(key), v = nb::borrow(value);
    Text kt = text(k);
    if (!kt) invalid(kNull);
    Text vt = text(v);
    if (!vt) invalid(kNull);
    // A plain insert would keep the first of two keys with the same text instead of the last.
    out.insert_or_assign(std::move(*kt), std::move(*vt));
  }
  return out;
}

// Floats as codes: NaN is null; integral values in [0, 2^32 - 1) are codes.
std::vector<Code> codes_of(const std::vector<double>& values) {
  std::vector<Code> out;
  out.reserve(values.size());
  for (double x : values) {
    if (std::isnan(x)) {
      // This test comes first because NaN fails each comparison below and would be refused as a
      // bad code.
      out.push_back(std::nullopt);
    } else if (x >= 0 && x < 4294967295.0 && x == std::floor(x)) {
      // The range test has to precede the cast, since converting an out-of-range double to an
      // integer is undefined. 4294967294 is the largest code accepted; 2.5 differs from its floor
      // 2 and is refused, as are -1 and infinity.
      out.push_back(static_cast<std::uint32_t>(x));
    } else {
      invalid(util::message_number(x) + " is not a code");
    }
  }
  return out;
}

// Names a and b with `other` b give Categories([a, b], other=b), each text written by
// util::quoted. Colors and mapping are left out, so schemes that differ only in those print alike.
std::string repr(const Categories& c) {
  std::string out = "Categories([";
  for (std::size_t i = 0; i < c.names().size(); ++i) {
    if (i) out += ", ";
    out += util::quoted(c.names()[i]);
  }
  out += ']';
  if (c.other()) out += ", other=" + util::quoted(*c.other());
  out += ')';
  return out;
}

// Moves the value into a new Python object, so the argument must not be used afterwards.
nb::object wrap(Categories&& c) { return nb::cast(std::move(c), nb::rv_policy::move); }

// ---- signatures --------------------------------------------------------------

const Signature& init_sig() {
  // Built on the first call and kept. The order of the parameters fixes the indexes that the
  // method reads from its Bound: names 0, colors 1, mapping 2, other 3. A parameter added in
  // between shifts those after it.
  static const Signature sig = Signature("Categories.__init__")
                                   .positional("names")
                                   .keyword_only("colors", "None")
                                   .keyword_only("mapping", "None")
                                   .keyword_only("other", "None");
  return sig;
}
const Signature& from_values_sig() {
  // The defaults here are text for the signature. The method supplies 0.0 and "other" itself when
  // an argument is left out, so a changed default must be changed in both places.
  static const Signature sig = Signature("Categories.from_values")
                                   .without_self()
                                   .positional("values")
                                   .keyword_only("weights", "None")
                                   .keyword_only("min_share", "0.0")
                                   .keyword_only("mapping", "None")
                                   .keyword_only("other", "\"other\"")
                                   .keyword_only("colors", "None")
                                   .returns("Categories");
  return sig;
}
const Signature& encode_sig() {
  static const Signature sig =
      Signature("Categories.encode").positional("values").returns("numpy.ndarray");
  return sig;
}
const Signature& decode_sig() {
  static const Signature sig =
      Signature("Categories.decode").positional("codes").returns("list[str | None]");
  return sig;
}
const Signature& lump_sig() {
  static const Signature sig = Signature("Categories.lump")
                                   .positional("names")
                                   .keyword_only("into", "\"other\"")
                                   .returns("Categories");
  return sig;
}
const Signature& shares_sig() {
  static const Signature sig = Signature("Categories.shares")
                                   .positional("codes")
                                   .keyword_only("weights", "None")
                                   .returns("numpy.ndarray");
  return sig;
}
const Signature& to_json_sig() {
  static const Signature sig = Signature("Categories.to_json").returns("str");
  return sig;
}
const Signature& from_json_sig() {
  static const Signature sig =
      Signature("Categories.from_json").without_self().positional("text").returns("Categories");
  return sig;
}

constexpr const char* kClassDoc =
    "Categories(names, *, colors=None, mapping=None, other=None)\n"
    "\n"
    "Classes of a categorical variable; the position of a name is its code.\n"
    "\n"
    "names: the category names in code order.\n"
    "colors: one matplotlib colour per name; None picks them at plot time.\n"
    "mapping: Raw label to name, many to one.\n"
    "other: catch-all name for unlisted labels, appended when not listed; it is\n"
    "    always the last code.";

// Declared here so that bind_categories can call it. The unnamed namespace further down is the
// same one, so the definition there matches this declaration.
void bind_proportions(nb::module_& m);

}  // namespace

// Registers the class on the module, then the two proportion functions. Most methods take raw args
// and kwargs and bind them with their own Signature, which also supplies the text of nb::sig for
// those other than the constructor.
void bind_categories(nb::module_& m) {
  auto cls = add_class<Categories>(m, "Categories", nb::is_final(), kClassDoc);

  cls.def(
      "__init__",
      [](Categories* self, nb::args a, nb::kwargs k) {
        Bound b = init_sig().bind(a, k);
        auto colors = optional_colors(b[1]);
        // Only the type is checked yet. A wrong type for colors or mapping is thus reported before
        // `names` is iterated, which would use up a generator.
        nb::handle dict = mapping_arg(b[2]);
        std::vector<std::string> names = name_texts(b[0]);
        std::optional<std::string> other;
        // An omitted `other` and an explicit None both mean no catch-all. Another value that
        // text() reads as null is refused.
        if (b.given(3) && !b[3].is_none()) {
          Text t = text(b[3]);
          if (!t) invalid(kNull);
          other = std::move(*t);
        }
        LabelMap mapping = mapping_texts(dict);
        // nanobind passes uninitialised storage as `self`, so the object is built in place. This
        // comes last: if a conversion or create fails, nothing has been constructed.
        new (self) Categories(unwrap(Categories::create(std::move(names), std::move(colors),
                                                        std::move(mapping), std::move(other))));
      },
      nb::sig("def __init__(self, names, *, colors=None, mapping=None, other=None) -> None"));

  cls.def_static(
      "from_values",
      [](nb::args a, nb::kwargs k) {
        Bound b = from_values_sig().bind(a, k);
        // An explicit None is not treated as left out here; it goes to to_float. The same holds
        // for `other` and to_str below.
        const double min_share = b.given(2) ? to_float(b[2], "min_share") : 0.0;
        nb::handle dict = mapping_arg(b[3]);
        const std::string other = b.given(4) ? to_str(b[4], "other") : std::string("other");
        auto colors = optional_colors(b[5]);
        std::vector<Text> labels = texts(b[0], "values");
        auto weights = optional_finite(b.get(1, nb::none()), "weights");
        LabelMap mapping = mapping_texts(dict);
        std::optional<std::span<const double>> w;
        // The span only views the vector inside `weights`, which must stay alive through
        // from_labels.
        if (weights) w = std::span<const double>(*weights);
        // The number of names is known only after lumping, so the scheme is derived without
        // colours and then created again with them. Labels a, a, a, b with min_share 0.3 lump b,
        // whose share is 0.25, which leaves the names a and other, and so two colours to give.
        Categories derived =
            unwrap(Categories::from_labels(labels, w, mapping, min_share, other));
        // Colours are checked against the final names.
        return wrap(unwrap(Categories::create(derived.names(), std::move(colors),
                                              derived.mapping(), derived.other())));
      },
      nb::sig(from_values_sig().text().c_str()),
      "Categories of observed values.\n\n"
      "Names come in byte order, or numeric order when every name is an integer;\n"
      "null values are skipped. Classes whose weighted share is below `min_share`\n"
      "are lumped into `other`, which then becomes the last name.");

  cls.def(
      "encode",
      [](const Categories& self, nb::args a, nb::kwargs k) {
        Bound b = encode_sig().bind(a, k);
        std::vector<Text> labels = texts(b[0], "values");
        std::vector<Code> codes = unwrap(self.encode(labels));
        // The result is floating point because an integer array has no NaN to mark a null. Each
        // 32-bit code is exact in a double: codes 0, null, 1 become 0.0, NaN, 1.0, which codes_of
        // turns back into the same codes.
        std::vector<double> out(codes.size());
        for (std::size_t i = 0; i < codes.size(); ++i)
          out[i] = codes[i] ? static_cast<double>(*codes[i]) : std::nan("");
        return array1(std::move(out));
      },
      nb::sig(encode_sig().text().c_str()),
      "Code of each value as float64, NaN for null.\n\n"
      "Values go through the mapping first; unlisted values take the code of\n"
      "`other`, or raise InvalidInput when there is none.");

  cls.def(
      "decode",
      [](const Categories& self, nb::args a, nb::kwargs k) {
        Bound b = decode_sig().bind(a, k);
        // Reverses the conversion made by encode, so its array can be passed straight in. A
        // fraction or a negative number is refused before decode runs.
        std::vector<Code> codes = codes_of(floats(b[0], "codes"));
        return unwrap(self.decode(codes));
      },
      nb::sig(decode_sig().text().c_str()), "Name of each code; None for NaN.");

  cls.def(
      "lump",
      [](const Categories& self, nb::args a, nb::kwargs k) {
        Bound b = lump_sig().bind(a, k);
        // A single name has to come inside a list too, because str_list refuses a bare str.
        std::vector<std::string> names = str_list(b[0], "names");
        const std::string into = b.given(1) ? to_str(b[1], "into") : std::string("other");
        // `self` is const and the result is a separate object, so codes made with the old scheme
        // still belong to the old scheme only.
        return wrap(unwrap(self.lump(names, into)));
      },
      nb::sig(lump_sig().text().c_str()),
      "New categories with `names` merged into `into`.\n\n"
      "Each merged name becomes a mapping key of `into`; a new `into` is placed\n"
      "before `other`, or becomes `other` when there is none.");

  cls.def(
      "shares",
      [](const Categories& self, nb::args a, nb::kwargs k) {
        Bound b = shares_sig().bind(a, k);
        // Weights are converted before the codes, so when both are bad the error is about the
        // weights. The vector must outlive the span `w` made from it below.
        auto weights = optional_finite(b.get(1, nb::none()), "weights");
        std::vector<Code> codes = codes_of(floats(b[0], "codes"));
        std::optional<std::span<const double>> w;
        if (weights) w = std::span<const double>(*weights);
        return array1(unwrap(self.shares(codes, w)));
      },
      nb::sig(shares_sig().text().c_str()),
      "Weighted proportion of each code, nulls skipped.\n\n"
      "One value per name, in code order.");

  cls.def(
      "to_json",
      [](const Categories& self, nb::args a, nb::kwargs k) {
        // The method has no parameters; binding is done only to refuse arguments, and its result
        // is dropped.
        to_json_sig().bind(a, k);
        return unwrap(core::persist::save("Categories", self));
      },
      nb::sig(to_json_sig().text().c_str()),
      "The JSON text of the names, colors, `other` and mapping, as `from_json`\nreads it.");

  cls.def_static(
      "from_json",
      [](nb::args a, nb::kwargs k) {
        Bound b = from_json_sig().bind(a, k);
        const std::string text = to_str(b[0], "text");
        // The class name must be the one to_json passes to save. Opening the envelope and reading
        // the members can fail separately, so each result is unwrapped.
        auto members = unwrap(core::persist::open("Categories", text));
        return wrap(unwrap(Categories::read(members)));
      },
      nb::sig(from_json_sig().text().c_str()),
      "Reads `to_json` output.\n\n"
      "Raises InvalidInput on another class's JSON or a newer format.");

  cls.def_prop_ro("names", [](const Categories& c) { return c.names(); },
      "The category names in code order (a copy).");
  cls.def_prop_ro("colors", [](const Categories& c) { return c.colors(); },
      "One colour per name, or None when they are picked at plot time.");
  cls.def_prop_ro("other", [](const Categories& c) { return c.other(); },
      "The catch-all name for unlisted labels, the last code, or None.");
  cls.def_prop_ro("mapping", [](const Categories& c) { return c.mapping(); },
      "Raw label to name, many to one (a copy).");
  cls.def("__len__", [](const Categories& c) { return c.size(); });
  cls.def("__repr__", [](const Categories& c) { return repr(c); });
  cls.def(
      "__eq__",
      [](const Categories& self, nb::handle other) -> nb::object {
        // NotImplemented makes Python try the other operand and then fall back to identity, so
        // comparing with a str gives False instead of an error. The none() on the argument lets
        // None reach this test.
        if (!nb::isinstance<Categories>(other)) return nb::borrow(Py_NotImplemented);
        return nb::bool_(self == nb::cast<const Categories&>(other));
      },
      nb::arg("other").none(), nb::sig("def __eq__(self, other) -> bool"));
  cls.def(
      "__ne__",
      [](const Categories& self, nb::handle other) -> nb::object {
        // With a foreign type Python falls back to identity here as well, which gives True. For
        // two schemes the result is the negation of ==, so the two operators cannot disagree.
        if (!nb::isinstance<Categories>(other)) return nb::borrow(Py_NotImplemented);
        return nb::bool_(!(self == nb::cast<const Categories&>(other)));
      },
      nb::arg("other").none(), nb::sig("def __ne__(self, other) -> bool"));
  // Equality without a hash, as for any mutable-looking value.
  cls.attr("__hash__") = nb::none();

  bind_proportions(m);
}

namespace {

// ---- proportions -----------------------------------------------------------

using transforms::ProportionRow;
using transforms::VerticalCurve;

const Signature& vertical_sig() {
  // The indexes read from the Bound are coords 0, categories 1, size 2, elevation 3, weights 4 and
  // scheme 5. `size` has no default and must be given by keyword.
  static const Signature sig = Signature("vertical_proportions")
                                   .positional("coords")
                                   .positional("categories")
                                   .keyword_only("size")
                                   .keyword_only("elevation", "None")
                                   .keyword_only("weights", "None")
                                   .keyword_only("scheme", "None")
                                   .returns("Table");
  return sig;
}
const Signature& combine_sig() {
  // `elevation` is at index 3 here, and that number is passed to heights; moving the parameter
  // means changing the call.
  static const Signature sig = Signature("combine_proportions")
                                   .positional("coords")
                                   .positional("vertical")
                                   .positional("areal")
                                   .keyword_only("elevation", "None")
                                   .returns("Table");
  return sig;
}

// Stricter than Bound::given: an explicit None counts as left out. It serves the arguments whose
// default is None.
bool given(const Bound& b, std::size_t i) { return b.given(i) && !b[i].is_none(); }

// A per-row argument. A quantity text such as "2 m" is expressed in the data's
// unit, or refused when the data have none: its number alone would silently
// mean something else.
std::vector<double> per_row_in(nb::handle coords, nb::handle value, std::size_t n,
                               std::string_view name, const units::OptUnit& data_unit) {
  // With data in m and n = 3, the text "2 m" becomes 2, 2, 2. A str that is not a quantity goes on
  // to per_row together with the coordinates.
  if (PyUnicode_Check(value.ptr()) && units::is_quantity(value)) {
    const units::OptText unit =
        data_unit ? units::OptText(*data_unit) : units::OptText(std::nullopt);
    return std::vector<double>(n, units::value(value, unit, name));
  }
  return per_row(coords, value, n, name);
}

// One height per row: the `elevation` argument (in the length unit of the
// coordinates), else the z of each point.
std::vector<double> heights(nb::handle coords, const Bound& b, std::size_t elevation,
                            std::size_t n) {
  // `n` is used only in this branch. The z branch returns one height per point whatever `n` is, so
  // both callers compare the size with their own row count.
  if (given(b, elevation))
    return per_row_in(coords, b[elevation], n, "elevation", units::length_of(coords));
  std::vector<core::Point3> points = coords_arg(coords, "coords");
  std::vector<double> z;
  z.reserve(points.size());
  for (const core::Point3& p : points) z.push_back(p[2]);
  return z;
}

nb::object float_table(const std::vector<std::pair<std::string, std::vector<double>>>& columns) {
  arrow::FieldVector fields;
  arrow::ArrayVector arrays;
  std::int64_t rows = 0;
  for (const auto& [name, values] : columns) {
    arrow::DoubleBuilder builder;
    arrow::Status st = builder.AppendValues(values);
    std::shared_ptr<arrow::Array> array;
    if (st.ok()) st = builder.Finish(&array);
    if (!st.ok()) invalid(st.ToString());
    // The fields are declared non-nullable. The builder is given values only, so a NaN would be
    // stored as a number and not as a null.
    fields.push_back(arrow::field(name, arrow::float64(), false));
    arrays.push_back(std::move(array));
    // Holds the length of the last column, so the columns must agree in length. Validate below
    // refuses a batch in which one differs from this count.
    rows = static_cast<std::int64_t>(values.size());
  }
  auto batch = arrow::RecordBatch::Make(arrow::schema(std::move(fields)), rows, std::move(arrays));
  if (arrow::Status st = batch->Validate(); !st.ok()) invalid(st.message());
  return wrap_table(std::move(batch));
}

// Counterpart of unwrap for curve results: an error is raised through `invalid`, and a value is
// moved out, so the result is spent after the call.
template <class T>
T curve(transforms::CurveResult<T>&& r) {
  if (!r) invalid(r.error().message());
  return *std::move(r);
}

// Encodes the labels with the given or a derived scheme, drops the rows without a code, fits the
// curve to the rest and turns its rows into table columns. Labels a, null, b at heights 1, 2, 3
// leave heights 1, 3 with codes 0, 1.
nb::object vertical_proportions(nb::args a, nb::kwargs k) {
  Bound b = vertical_sig().bind(a, k);
  const double size = to_float(b[2], "size");
  const Categories* scheme = nullptr;
  if (given(b, 5)) scheme = &instance<Categories>(b[5], "Categories", "scheme");
  nb::handle coords = b[0];

  std::vector<Text> labels = texts(column(coords, b[1], "categories"), "categories");
  // The number of labels is the row count that the heights and weights have to match.
  const std::size_t n = labels.size();
  std::vector<double> h = heights(coords, b, 3, n);
  if (h.size() != n) same_length(n, h.size(), "categories");
  std::optional<std::vector<double>> w;
  // No data unit is passed, so a quantity text such as "2 m" is refused as a weight.
  if (given(b, 4)) w = per_row_in(coords, b[4], n, "weights", std::nullopt);

  // The derived scheme ignores `weights` and has a min_share of 0. No share is below 0, so no
  // class is lumped for being rare, and each observed label keeps its own column.
  const Categories chosen =
      scheme ? *scheme
             : unwrap(Categories::from_labels(labels, std::nullopt, {}, 0.0, "other"));
  std::vector<Code> codes = unwrap(chosen.encode(labels));

  // Rows with a null label are dropped before their height or weight is read.
  std::vector<double> kept_h, kept_w;
  std::vector<std::uint32_t> kept_codes;
  // The kept vectors grow together, so position i means the same sample in each. Skipping a row in
  // only one of them would pair heights with the wrong codes.
  for (std::size_t i = 0; i < n; ++i) {
    if (!codes[i]) continue;
    kept_h.push_back(h[i]);
    kept_codes.push_back(*codes[i]);
    if (w) kept_w.push_back((*w)[i]);
  }
  std::optional<std::span<const double>> kw;
  if (w) kw = std::span<const double>(kept_w);
  // The class count comes from the scheme and not from the codes present, so a class without
  // samples still has its place in the rows read below.
  VerticalCurve fitted =
      curve(VerticalCurve::fit(kept_h, kept_codes, chosen.size(), size, kw));

  std::vector<std::pair<std::string, std::vector<double>>> columns;
  // combine_proportions finds these two columns by name and takes the others as categories, so the
  // names must match in both functions.
  columns.emplace_back("elevation", fitted.elevations);
  columns.emplace_back("weight", fitted.weights);
  // Turns rows per slice into columns per category: rows (0.25, 0.75) and (1, 0) become columns
  // (0.25, 1) and (0.75, 0).
  for (std::size_t j = 0; j < chosen.size(); ++j) {
    std::vector<double> col;
    col.reserve(fitted.rows.size());
    for (const ProportionRow& row : fitted.rows) col.push_back(row[j]);
    columns.emplace_back(chosen.names()[j], std::move(col));
  }
  return float_table(columns);
}

// Rebuilds the curve from its table, reads one row of areal proportions per target and combines
// the two at the height of each target.
nb::object combine_proportions(nb::args a, nb::kwargs k) {
  Bound b = combine_sig().bind(a, k);
  nb::handle coords = b[0];
  BatchPtr vertical = table_batch(b[1]);
  if (!vertical) vertical = to_batch(b[1]);

  // The order of the category columns in `vertical` sets the order of the curve's rows, of the
  // areal rows and of the result.
  std::vector<std::string> categories;
  for (const std::string& name : names(*vertical))
    if (name != "elevation" && name != "weight") categories.push_back(name);
  std::vector<std::vector<double>> columns;
  for (const std::string& name : categories) columns.push_back(batch_floats(*vertical, name));
  std::vector<double> elevations = batch_floats(*vertical, "elevation");
  std::vector<double> weights = batch_floats(*vertical, "weight");
  // The reverse of the step in vertical_proportions: position j of each row is the value of
  // category j in that slice.
  std::vector<ProportionRow> rows(elevations.size());
  for (std::size_t s = 0; s < rows.size(); ++s)
    for (const auto& col : columns) rows[s].push_back(col[s]);
  const VerticalCurve fitted =
      curve(VerticalCurve::create(std::move(elevations), std::move(weights), std::move(rows)));

  Rows areal;
  // A Table is matched by column name, so its own column order does not matter. An array has no
  // names and is read by position, in the order of `categories`.
  if (BatchPtr t = is_table(b[2]) ? table_batch(b[2]) : nullptr) {
    areal.assign(static_cast<std::size_t>(t->num_rows()), {});
    for (const std::string& name : categories) {
      std::vector<double> col = batch_floats(*t, name);
      for (std::size_t i = 0; i < areal.size(); ++i) areal[i].push_back(col[i]);
    }
  } else {
    areal = py::rows(b[2], "areal");
  }
  const std::size_t m = areal.size();
  std::vector<double> h = heights(coords, b, 3, m);
  if (h.size() != m) same_length(h.size(), m, "areal");

  // A target starts without a value and gets one only when its row has no NaN: (0.2, 0.8) is moved
  // in, while (0.2, NaN) stays empty and leaves that target to the curve alone. The areal rows are
  // spent after this loop.
  std::vector<std::optional<ProportionRow>> targets(m);
  for (std::size_t i = 0; i < m; ++i)
    if (std::none_of(areal[i].begin(), areal[i].end(), [](double x) { return std::isnan(x); }))
      targets[i] = std::move(areal[i]);

  // Inside the lambda only C++ vectors are used, which is what allows the interpreter lock to be
  // released. The error is checked by curve() after the lambda has returned and the lock is held
  // again.
  transforms::CurveResult<std::vector<ProportionRow>> combined = [&] {
    nb::gil_scoped_release release;
    return fitted.combine(h, targets);
  }();
  std::vector<ProportionRow> out = curve(std::move(combined));

  std::vector<std::pair<std::string, std::vector<double>>> result;
  for (std::size_t j = 0; j < categories.size(); ++j) {
    std::vector<double> col;
    col.reserve(out.size());
    for (const ProportionRow& row : out) col.push_back(row[j]);
    result.emplace_back(categories[j], std::move(col));
  }
  return float_table(result);
}

// Each function takes its displayed signature from the same Signature that binds its arguments, so
// the help and the accepted arguments stay in step.
void bind_proportions(nb::module_& m) {
  add_function(m, "vertical_proportions", vertical_proportions,
               nb::sig(vertical_sig().text().c_str()),
               "Vertical proportion curve: the weighted proportion of each category in\n"
               "horizontal slices.\n\n"
               "coords: sample locations of shape (n, 2) or (n, 3), or a container.\n"
               "categories: labels, or the column of `coords` holding them; null labels\n"
               "    are skipped.\n"
               "size: slice thickness; slices start at multiples of it.\n"
               "elevation: height of each sample, for example stratigraphic height above\n"
               "    a base surface; default the z coordinate.\n"
               "weights: declustering weights or lengths.\n"
               "scheme: Categories giving the columns; default the order of\n"
               "    Categories.from_values over the labels.\n\n"
               "Returns a Table with elevation, weight and one column per category.\n"
               "One row per slice holding data, bottom up.");
  add_function(m, "combine_proportions", combine_proportions,
               nb::sig(combine_sig().text().c_str()),
               "Category proportions in 3D from a vertical curve and areal proportions.\n\n"
               "Areal proportions equal to the global ones give back the curve. The curve\n"
               "is linear between slice centres and constant beyond the ends.\n"
               "vertical: the table of vertical_proportions.\n"
               "areal: a Table with the curve's category columns, or an (n, k) array in\n"
               "    the curve's order; a row with a NaN keeps the curve alone.\n"
               "elevation: height of each target; default the z coordinate of `coords`.\n\n"
               "Returns a Table with one column per category and one row per target.");
}

}  // namespace

}  // namespace gralven::py
