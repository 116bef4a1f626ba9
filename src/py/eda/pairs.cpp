// pairs and paired_bias: twin samples of two sets within a distance, and the
// relative bias of their values per band of distance. Both hold the
// interpreter lock throughout; the pair search runs on the worker pool.
#include "py/bind/nb.h"

#include <arrow/api.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "py/bind/args.h"
#include "py/core/containers.h"
#include "py/eda/common.h"
#include "py/bind/error.h"
#include "gralven/eda/pairs.h"
#include "gralven/util/arrow.h"
#include "py/bind/interrupt.h"
#include "py/core/labels.h"
#include "py/bind/module.h"
#include "py/core/table.h"

namespace gralven::py {

namespace {

using namespace eda_frame;

// Row numbers are what ties the steps together: the engine returns positions in `a` and `bs`, and
// these same positions index the value vectors and appear in the table. Neither set may be
// filtered or reordered before the search.
nb::object pairs(const Bound& b) {
  nb::handle a_arg = b[0], b_arg = b[1];
  const double max_distance = to_float(b[2], "max_distance");
  nb::handle values_arg = b.get(3, nb::none());
  const bool unique = b.given(4) ? to_bool(b[4], "unique") : true;
  nb::handle holes_arg = b.get(5, nb::none());

  const std::vector<core::Point3> a = coords_arg(a_arg);
  const std::vector<core::Point3> bs = coords_arg(b_arg);

  std::optional<std::pair<std::vector<double>, std::vector<double>>> values;
  if (!absent(values_arg)) {
    // A single argument is resolved into one source per set, so the two sides may hold their
    // values under different names.
    auto [va, vb] = pair(a_arg, b_arg, values_arg, "values");
    std::vector<double> fa = floats(va, "values");
    values.emplace(std::move(fa), floats(vb, "values"));
  }
  // Ids of both sets coded through one table, so equal texts share a code.
  std::optional<std::pair<std::vector<std::uint32_t>, std::vector<std::uint32_t>>> holes;
  if (!absent(holes_arg)) {
    auto [ha, hb] = pair(a_arg, b_arg, holes_arg, "holes");
    // The function needs its `py::` prefix here because the local variable `holes` hides it. The
    // sizes passed are those of the two point sets, one id per sample.
    const std::optional<Holes> ta = py::holes(ha, a.size());
    const std::optional<Holes> tb = py::holes(hb, bs.size());
    std::unordered_map<std::string, std::uint32_t> table;
    auto code = [&](const std::optional<Holes>& h) {
      std::vector<std::uint32_t> out;
      // With no ids on a side, its code list stays empty, and the engine receives that empty list.
      if (!h) return out;
      out.reserve(h->texts.size());
      // A new text gets the current table size as its code, and a known one keeps its old code.
      // Ids [X, Y, X] in the first set become 0, 1, 0; [Y, Z] in the second then become 1, 2, so Y
      // is recognised as the same hole.
      for (const std::string& t : h->texts)
        out.push_back(table.try_emplace(t, static_cast<std::uint32_t>(table.size())).first->second);
      return out;
    };
    std::vector<std::uint32_t> ca = code(ta);
    holes.emplace(std::move(ca), code(tb));
  }

  // Both optionals hold views of the vectors above, so an absent argument stays distinct from an
  // empty list.
  std::optional<std::pair<eda::Values, eda::Values>> value_view;
  if (values) value_view.emplace(values->first, values->second);
  std::optional<std::pair<eda::HoleCodes, eda::HoleCodes>> hole_view;
  if (holes) hole_view.emplace(holes->first, holes->second);
  const std::vector<eda::Pair> found = unwrap(run_interruptible_locked(
      [&] { return eda::pairs(a, bs, max_distance, value_view, hole_view, unique); }));

  const std::size_t rows = found.size();
  std::vector<std::uint64_t> ra, rb;
  std::vector<double> d, value_a, value_b;
  ra.reserve(rows);
  rb.reserve(rows);
  d.reserve(rows);
  for (const eda::Pair& p : found) {
    ra.push_back(p.a);
    rb.push_back(p.b);
    d.push_back(p.distance);
    // Without values the two vectors stay empty and their columns are left out below.
    if (values) {
      value_a.push_back(values->first[p.a]);
      value_b.push_back(values->second[p.b]);
    }
  }
  Columns columns;
  columns.emplace_back("a", util::make_uint64(std::move(ra)));
  columns.emplace_back("b", util::make_uint64(std::move(rb)));
  columns.emplace_back("distance", util::make_float64(std::move(d), false));
  if (values) {
    columns.emplace_back("value_a", nullable(value_a));
    columns.emplace_back("value_b", nullable(value_b));
  }
  return wrap_table(batch(columns, rows));
}

// The column `name` of `pairs` as floats; any failure to index it means the
// table does not carry what paired_bias needs.
std::vector<double> pair_column(nb::handle pairs, const char* name) {
  PyObject* col = PyObject_GetItem(pairs.ptr(), nb::str(name).ptr());
  if (!col) {
    // KeyboardInterrupt and SystemExit do not derive from Exception, so they pass through here and
    // are not turned into a message about a missing column.
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw nb::python_error();
    PyErr_Clear();
    invalid("pairs need a '" + std::string(name) + "' column; give pairs values");
  }
  nb::object owned = nb::steal(col);
  return floats(owned, name);
}

// `bins` as a count of equal bins: a non-negative integer (bool excluded,
// arrays excluded); none for anything else.
std::optional<std::uint64_t> bin_count(nb::handle bins) {
  // bool is a subclass of int and would pass the index test, so True would count as one bin unless
  // it is ruled out first.
  if (PyBool_Check(bins.ptr()) || !PyIndex_Check(bins.ptr())) return std::nullopt;
  // NumPy arrays can pass the index check by type alone. The dimension tells them apart from NumPy
  // integer scalars, whose `ndim` is 0 and which still count as a number of bins; a plain int has
  // no such attribute.
  if (PyObject_HasAttrString(bins.ptr(), "ndim")) {
    nb::object ndim = nb::steal(PyObject_GetAttrString(bins.ptr(), "ndim"));
    if (!ndim.is_valid()) {
      PyErr_Clear();
    } else if (!(PyLong_Check(ndim.ptr()) && PyLong_AsLong(ndim.ptr()) == 0)) {
      return std::nullopt;
    }
  }
  nb::object index = nb::steal(PyNumber_Index(bins.ptr()));
  // A failed conversion is not an error yet: the Python exception is cleared and the caller goes
  // on to read the object as a list of edges.
  if (!index.is_valid()) {
    PyErr_Clear();
    return std::nullopt;
  }
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
  // An integer too large for 64 bits is still a count, so the maximum is returned and the caller's
  // upper limit refuses it. Returning none would send it to the edge reader instead.
  if (overflow > 0) return std::numeric_limits<std::uint64_t>::max();
  if (overflow < 0 || v < 0) return std::nullopt;
  return static_cast<std::uint64_t>(v);
}

// `bins` has two meanings, settled by bin_count: a number is spread into equal edges over the
// distances found, and anything else is read as the edges themselves. The engine sees only edges.
nb::object paired_bias(const Bound& b) {
  nb::handle pairs_arg = b[0], bins_arg = b[1];
  const std::vector<double> distance = pair_column(pairs_arg, "distance");
  std::vector<double> edges;
  if (const std::optional<std::uint64_t> m = bin_count(bins_arg)) {
    if (*m == 0) invalid("bins must be positive");
    // Each edge costs memory: refuse counts no table could be built from.
    if (*m > (std::uint64_t{1} << 28)) invalid("bins must be at most 268435456");
    double top = 0;
    for (double d : distance)
      if (d > top) top = d;  // NaN never wins
    // With no pairs, or when all distances are 0 or NaN, the maximum stays 0 and every edge would
    // fall on 0. A top of 1 keeps the bins from having zero width.
    if (!(top > 0)) top = 1;
    const auto count = static_cast<double>(*m);
    // m bins need m + 1 edges. At the permitted maximum that is about 2 GiB of doubles, reserved
    // once to avoid repeated growth.
    edges.reserve(*m + 1);
    // Four bins up to a largest distance of 10 give the edges 0, 2.5, 5, 7.5 and 10. Each edge is
    // computed from its index and not by adding a step, so rounding errors do not pile up.
    for (std::uint64_t i = 0; i <= *m; ++i) edges.push_back(static_cast<double>(i) * top / count);
  } else {
    edges = floats(bins_arg, "bins");
  }
  // The value columns are read only after the bins were accepted, so a wrong bin count is reported
  // before a missing column.
  const std::vector<double> value_a = pair_column(pairs_arg, "value_a");
  const std::vector<double> value_b = pair_column(pairs_arg, "value_b");
  const std::vector<eda::Bias> rows = unwrap(eda::paired_bias(distance, value_a, value_b, edges));

  std::vector<double> from, to, mean_a, mean_b, bias;
  std::vector<std::uint64_t> n;
  for (const eda::Bias& r : rows) {
    from.push_back(r.from);
    to.push_back(r.to);
    n.push_back(r.n);
    mean_a.push_back(r.mean_a);
    mean_b.push_back(r.mean_b);
    bias.push_back(r.bias);
  }
  Columns columns;
  columns.emplace_back("from", nullable(from));
  columns.emplace_back("to", nullable(to));
  columns.emplace_back("n", util::make_uint64(std::move(n)));
  columns.emplace_back("mean_a", nullable(mean_a));
  columns.emplace_back("mean_b", nullable(mean_b));
  columns.emplace_back("bias", nullable(bias));
  return wrap_table(batch(columns, rows.size()));
}

}  // namespace

void bind_pairs(nb::module_& m) {
  // pairs reads these by position: values is 3, unique 4 and holes 5. The default texts only
  // describe the signature; the True for `unique` is applied again in the function when the
  // argument is not given.
  static const Signature sig = Signature("pairs")
                                   .positional("a")
                                   .positional("b")
                                   .positional("max_distance")
                                   .keyword_only("values", "None")
                                   .keyword_only("unique", "True")
                                   .keyword_only("holes", "None")
                                   .returns("Table");
  static const std::string text = sig.text();
  add_function(
      m, "pairs", [](nb::args a, nb::kwargs k) { return pairs(sig.bind(a, k)); },
      nb::sig(text.c_str()),
      "Pairs samples of `a` with samples of `b` within `max_distance` (twin holes):\n"
      "one-to-one closest pairs first, or with unique=False the nearest of `b` for\n"
      "every sample of `a`; optionally only samples with values, and of different holes.");
}

void bind_paired_bias(nb::module_& m) {
  // Both arguments are required. The first is usually the table returned by pairs called with
  // values, since value_a and value_b are absent otherwise.
  static const Signature sig = Signature("paired_bias")
                                   .positional("pairs")
                                   .positional("bins")
                                   .returns("Table");
  static const std::string text = sig.text();
  add_function(
      m, "paired_bias", [](nb::args a, nb::kwargs k) { return paired_bias(sig.bind(a, k)); },
      nb::sig(text.c_str()),
      "Number of pairs, mean of each side and relative bias mean_b / mean_a - 1 per bin\n"
      "of pairing distance: `bins` equal bins from 0 to the largest distance, or edges.");
}

}  // namespace gralven::py
