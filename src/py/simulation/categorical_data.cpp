// Categorical conditioning data and local proportions of the categorical
// simulators: reading them from Python, their stored columns and reading
// those back.
#include <Python.h>
#include "py/bind/nb.h"

#include <cmath>
#include <string>
#include <utility>

#include "py/core/block_model.h"
#include "py/simulation/colocated.h"
#include "py/core/containers.h"
#include "py/bind/error.h"
#include "py/core/labels.h"
#include "py/bind/simulator.h"
#include "py/simulation/common.h"
#include "py/simulation/categorical_common.h"
#include "gralven/core/block_model.h"
#include "gralven/util/result.h"
#include "gralven/util/text.h"

namespace gralven::py {

namespace {

}  // namespace

// The range test is written as a negation so that NaN, which fails every comparison, is refused
// too. It must come before the cast, because converting a double outside the target range is
// undefined. For example, 3.0 gives 3, while 2.5, -1.0 and 4294967295.0 are refused.
std::size_t stored_code(double v) {
  if (!(v >= 0.0 && v < 4294967295.0) || v != std::floor(v))
    invalid(util::message_number(v) + " is not an index");
  return static_cast<std::size_t>(v);
}

// The input is checked twice: the original array for texts and fractional values, which the int64
// conversion would hide or report in its own words, then the converted list for shape and sign.
// Codes keep their input order, and no upper limit is set by the number of categories here.
std::vector<std::uint64_t> categories(nb::handle coords, nb::handle values) {
  constexpr std::string_view kMessage = "categories must be non-negative integers";
  nb::object resolved = column(coords, values, "categories");
  nb::object numpy = nb::module_::import_("numpy");
  nb::object raw = numpy.attr("asarray")(resolved);
  // NumPy's int64 cast would truncate a fractional code (1.7 to 1) into
  // another category and fail on texts with its own error: only whole
  // numbers are codes.
  const std::string kind = nb::cast<std::string>(raw.attr("dtype").attr("kind"));
  if (kind == "U" || kind == "S" || kind == "c") invalid(kMessage);
  // An object array can mix types, so each element is looked at on its own. Flattening first lets
  // the scan reach the numbers of a nested input; integers pass on to the later checks.
  if (kind == "f" || kind == "O") {
    for (nb::handle item : raw.attr("ravel")().attr("tolist")()) {
      if (PyUnicode_Check(item.ptr()) || PyBytes_Check(item.ptr())) invalid(kMessage);
      if (!PyFloat_Check(item.ptr())) continue;
      const double v = PyFloat_AsDouble(item.ptr());
      if (!std::isfinite(v) || std::floor(v) != v) invalid(kMessage);
    }
  }
  nb::object list = numpy.attr("asarray")(raw, "int64").attr("tolist")();
  // A scalar input turns into a plain number rather than a list and stops here. A two-dimensional
  // one yields inner lists, which fail the integer test in the loop below.
  if (!PyList_Check(list.ptr())) invalid(kMessage);
  std::vector<std::uint64_t> out;
  out.reserve(nb::len(list));
  for (nb::handle item : list) {
    if (!PyLong_Check(item.ptr()) || PyBool_Check(item.ptr())) invalid(kMessage);
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(item.ptr(), &overflow);
    if (overflow != 0 || v < 0) invalid(kMessage);
    out.push_back(static_cast<std::uint64_t>(v));
  }
  return out;
}

// Items go straight into `out`, so when a later one fails, those read before it are still there.
util::json::Expected<void> read_variograms(const util::json::Value& v,
                                           std::vector<variogram::Variogram>& out) {
  if (!v.is_array()) return std::unexpected(util::json::invalid_type(v, "a sequence"));
  for (const util::json::Value& item : v.items()) {
    variogram::Variogram one;
    GRALVEN_TRY(variogram::read_json(item, one));
    out.push_back(std::move(one));
  }
  return {};
}

Rows proportion_rows(nb::handle value, std::size_t n, std::size_t k, Unused unused) {
  Rows out = rows(value, "proportions");
  if (out.size() != n)
    invalid("proportions: expected " + std::to_string(n) + " values, got " +
            std::to_string(out.size()));
  // The mask counts only when it has one mark per row; with the empty default every row is checked
  // in full.
  const bool masked = unused.size() == n;
  for (std::size_t r = 0; r < n; ++r) {
    const auto& row = out[r];
    if (row.size() != k) invalid("proportions must have shape (n, " + std::to_string(k) + ")");
    // The skip follows the length check, so even an unused row has k entries and can be indexed
    // like the others.
    if (masked && unused[r]) continue;
    double sum = -0.0;
    for (double v : row) {
      if (!std::isfinite(v) || v < 0.0) invalid("proportions must be finite and non-negative");
      sum += v;
    }
    // The sum only has to be positive, not 1: a row of 2, 1, 1 is accepted and returned without
    // scaling.
    if (!(sum > 0.0)) invalid("proportions must not all be zero");
  }
  return out;
}

// The codes are stored as doubles, the form that `stored_code` turns back into indices when
// `categories_from` reads them. Both vectors are indexed by the number of points, so they must
// have equal length.
std::optional<Columns> category_columns(const std::optional<CategoricalData>& fitted) {
  if (!fitted) return std::nullopt;
  const CategoricalData& data = *fitted;
  const std::size_t n = data.points.size();
  Columns out;
  for (std::size_t a = 0; a < 3; ++a) {
    std::vector<std::optional<double>> c(n);
    for (std::size_t i = 0; i < n; ++i) c[i] = data.points[i][a];
    out.emplace_back(std::string(1, "xyz"[a]), std::move(c));
  }
  std::vector<std::optional<double>> codes(n);
  for (std::size_t i = 0; i < n; ++i) codes[i] = static_cast<double>(data.codes[i]);
  out.emplace_back("category", std::move(codes));
  return out;
}

// Each value passes the null test before it is dereferenced, then the whole-number test, and only
// then are the count and the limit k checked. With k = 3, the codes 0 to 2 are accepted.
CategoricalData categories_from(const Found& found, std::size_t k) {
  CategoricalData d;
  d.points = found.points();
  for (const core::Point3& p : d.points)
    if (!std::isfinite(p[0]) || !std::isfinite(p[1]) || !std::isfinite(p[2]))
      invalid("coordinates must be finite");
  const auto& stored = found.optional("category");
  d.codes.reserve(stored.size());
  for (const auto& v : stored) {
    if (!v) invalid("null in column category");
    d.codes.push_back(stored_code(*v));
  }
  if (d.points.size() != d.codes.size())
    invalid("category: expected " + std::to_string(d.points.size()) + " values, got " +
            std::to_string(d.codes.size()));
  for (std::size_t c : d.codes)
    if (c >= k) invalid("category out of range");
  return d;
}

// Points and hole codes are both picked through `kept`, so entry i of each describes input sample
// `kept[i]`. The counts are compared first, since those indices are later used on the caller's own
// per-sample values.
Located located(nb::handle coords, std::size_t n, std::string_view name, nb::handle holes_obj) {
  std::vector<core::Point3> points = coords_arg(coords);
  if (points.size() != n)
    invalid(std::string(name) + ": expected " + std::to_string(points.size()) + " values, got " +
            std::to_string(n));
  std::optional<Holes> ids;
  if (!absent(holes_obj)) ids = holes(holes_obj, n);
  std::optional<std::span<const std::string>> texts;
  // This is a view of strings owned by `ids`, which therefore has to stay alive and unchanged
  // until the duplicates have been found.
  if (ids) texts = std::span<const std::string>(ids->texts);
  Located out;
  out.kept = distinct_in(points, texts, std::nullopt);
  out.points = pick(points, out.kept);
  if (ids) out.holes = pick(ids->codes, out.kept);
  return out;
}

// `codes` must be the full input list, not one already reduced, because `kept` holds input
// indices: codes 4, 4, 1 with kept 0, 2 give 4, 1. The points are moved out of `at`, so read them
// from the result afterwards; `kept` and `holes` are left as they were.
CategoricalData kept_categories(Located& at, std::span<const std::uint64_t> codes) {
  CategoricalData data;
  data.points = std::move(at.points);
  for (std::size_t i : at.kept) data.codes.push_back(static_cast<std::size_t>(codes[i]));
  return data;
}

std::optional<simulation::BlockSupport> block_support(nb::handle targets, nb::handle blocks,
                                                      std::span<const core::Point3> nodes) {
  if (absent(blocks)) return std::nullopt;
  const core::BlockModel* target_model = block_model_of(targets);
  // The volumes are held here because the span passed below only refers to them. They stay unset
  // when the targets are not a BlockModel.
  std::optional<std::vector<double>> volumes;
  if (target_model) volumes = target_model->volumes();
  std::optional<std::span<const double>> v;
  if (volumes) v = std::span<const double>(*volumes);
  return unwrap(simulation::BlockSupport::make(nodes, v, *block_model_of(blocks)));
}

}  // namespace gralven::py
