/*
 * Turns the soft probabilities given from Python into one optional row per target node, and reads
 * cell counts back from saved JSON. soft_rows first asks text_sequence whether the argument is a
 * list of column names; if so it gathers those columns from the targets and transposes them,
 * otherwise the 2-D reader takes the argument. Both routes meet in one shape check and one check
 * for missing entries. The read_dims overloads share no state with this and report failures as
 * values, where soft_rows raises.
 */
#include "py/simulation/mps_soft.h"

#include <cmath>
#include <string>
#include <utility>

#include "py/bind/args.h"
#include "gralven/util/result.h"
#include "py/bind/error.h"

namespace gralven::py {

namespace {

// The names of a non-str sequence whose items are all str; none for anything
// else (a single str is one name, not a list of them).
std::optional<std::vector<std::string>> text_sequence(nb::handle soft) {
  // PySequence_Check also accepts a str, so a single name is turned away before it could be read
  // letter by letter.
  if (!soft.is_valid() || PyUnicode_Check(soft.ptr()) || !PySequence_Check(soft.ptr()))
    return std::nullopt;
  const Py_ssize_t n = PySequence_Size(soft.ptr());
  if (n < 0) {
    // Only errors derived from Exception mean "not a list of names". Others, such as
    // KeyboardInterrupt, must reach the caller and not be cleared.
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw nb::python_error();
    PyErr_Clear();
    return std::nullopt;
  }
  std::vector<std::string> names;
  names.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PySequence_GetItem(soft.ptr(), i);
    if (!item) {
      if (!PyErr_ExceptionMatches(PyExc_Exception)) throw nb::python_error();
      PyErr_Clear();
      return std::nullopt;
    }
    // PySequence_GetItem returns a new reference; held releases it on every way out of the loop
    // body. The UTF-8 text belongs to the string, so it is copied into names while held is alive.
    nb::object held = nb::steal(item);
    if (!PyUnicode_Check(item)) return std::nullopt;
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(item, &size);
    if (!text) {
      // A lone surrogate has no UTF-8 form: not a usable name.
      if (!PyErr_ExceptionMatches(PyExc_Exception)) throw nb::python_error();
      PyErr_Clear();
      return std::nullopt;
    }
    names.emplace_back(text, static_cast<std::size_t>(size));
  }
  return names;
}

std::string num(std::size_t v) { return std::to_string(v); }

}  // namespace

SoftRows soft_rows(nb::handle targets, nb::handle soft, std::size_t n, std::size_t k) {
  Rows rows_read;
  if (std::optional<std::vector<std::string>> names = text_sequence(soft)) {
    if (names->size() != k)
      invalid("soft names " + num(names->size()) + " columns; give " + num(k) +
              ", one per category in code order");
    std::vector<std::vector<double>> columns;
    columns.reserve(k);
    for (const std::string& name : *names) {
      std::vector<double> values = floats(named(targets, name, "soft"), "soft");
      same_length(n, values.size(), "soft");
      columns.push_back(std::move(values));
    }
    // Columns become rows: with k = 2 and n = 3, two lists of three values turn into three rows of
    // two.
    rows_read.assign(n, std::vector<double>(k));
    for (std::size_t j = 0; j < k; ++j)
      for (std::size_t i = 0; i < n; ++i) rows_read[i][j] = columns[j][i];
  } else {
    rows_read = rows(soft, "soft");
  }
  bool shaped = rows_read.size() == n;
  for (std::size_t i = 0; shaped && i < rows_read.size(); ++i) shaped = rows_read[i].size() == k;
  if (!shaped)
    invalid("soft must have shape (" + num(n) + ", " + num(k) +
            "): one row per target, one column per category");
  SoftRows out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::size_t missing = 0;
    for (double p : rows_read[i]) missing += std::isnan(p) ? 1 : 0;
    if (missing == 0) {
      // A complete row is moved out, so rows_read[i] must not be read after this.
      out.emplace_back(std::move(rows_read[i]));
    } else if (missing == k) {
      out.emplace_back(std::nullopt);
    } else {
      invalid("soft row " + num(i) + " has some probabilities missing; give all or none");
    }
  }
  return out;
}

util::json::Expected<void> read_dims(const util::json::Value& v, std::array<std::uint64_t, 3>& out) {
  namespace json = util::json;
  std::array<std::size_t, 3> d{};
  const std::string expected = "an array of length 3";
  if (!v.is_array()) return std::unexpected(json::invalid_type(v, expected));
  if (v.size() != 3) {
    if (v.size() < 3) return std::unexpected(json::invalid_length(v.size(), v, expected));
    return std::unexpected(json::too_long(v));
  }
  for (std::size_t i = 0; i < 3; ++i) {
    json::Usize slot = json::usize(d[i]);
    GRALVEN_TRY(json::read(v[i], slot));
  }
  // Written only once all three counts have been read, so a failure leaves out unchanged.
  out = {d[0], d[1], d[2]};
  return {};
}

util::json::Expected<void> read_dims(const util::json::Value& v, std::optional<std::array<std::uint64_t, 3>>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  std::array<std::uint64_t, 3> d{};
  GRALVEN_TRY(read_dims(v, d));
  out = d;
  return {};
}

}  // namespace gralven::py
