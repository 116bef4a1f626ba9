/*
 * Turns values simulated at target points into values per reporting row, where a row is a target,
 * a block, a window position or a group. summary_rows checks the options and prepares the
 * averaging supports together with the tonnages and group labels, and SummaryRows::of then applies
 * those supports to one realization at a time. Group codes and labels are built together, so the
 * label at position g names value g of the averaged result. The supports have to be built over the
 * same rows that `of` feeds them, which is why the choice of container comes early in
 * summary_rows. A small module function exposes the averaging without tonnage.
 */
#include "py/simulation/rows.h"

#include "py/bind/nb.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <tuple>
#include <utility>
#include <variant>

#include "py/bind/args.h"
#include "py/bind/routines.h"
#include "py/core/block_model.h"
#include "py/bind/error.h"
#include "py/estimation/search.h"
#include "py/core/labels.h"
#include "py/bind/module.h"
#include "py/core/units.h"
#include "gralven/core/block_model.h"

namespace gralven::py {
namespace {

namespace post = gralven::simulation;
namespace json = util::json;

// Sort key of a group label: numbers and booleans (kind 0) by value, then
// texts (kind 1) byte by byte.
struct GroupKey {
  // Compared first, so a number and a text never tie.
  int kind = 0;
  // The same for all texts, which leaves the decision to the text itself.
  double number = 0.0;
  std::string text;
};

// Maps a double to an integer whose order matches the numeric one. Negative doubles have bit
// patterns that grow with magnitude, so their lower 63 bits are flipped. As a result -0.0 becomes
// -1 and 0.0 becomes 0, making them distinct, and NaN gets a fixed place too.
std::int64_t total_order(double x) {
  std::int64_t i;
  std::memcpy(&i, &x, sizeof i);
  return i < 0 ? i ^ std::numeric_limits<std::int64_t>::max() : i;
}

// The sort and the binary search in group_codes both need a consistent strict order. Comparing the
// mapped integers gives one even with NaN, where a plain `<` on doubles would not.
bool key_less(const GroupKey& a, const GroupKey& b) {
  if (a.kind != b.kind) return a.kind < b.kind;
  const std::int64_t na = total_order(a.number), nb = total_order(b.number);
  if (na != nb) return na < nb;
  return a.text < b.text;
}

// Booleans become 1 or 0, so true and the number 1 get equal keys and share a group.
GroupKey key_of(const Label& l) {
  return std::visit(
      [](const auto& v) -> GroupKey {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>)
          return {1, 0.0, v};
        else if constexpr (std::is_same_v<T, bool>)
          return {0, v ? 1.0 : 0.0, {}};
        else
          return {0, static_cast<double>(v), {}};
      },
      l);
}

// A code is an index into `labels`; a row without a label has no code and belongs to no group.
struct Groups {
  std::vector<std::optional<std::size_t>> codes;  // per row
  std::vector<Label> labels;                      // per group
};

// Sorts the labelled rows by key, keeps one label per distinct key, then looks up each row's
// position. Labels b, none, a, b give the labels a, b and the codes 1, none, 0, 1.
Groups group_codes(const std::vector<std::optional<Label>>& labels) {
  std::vector<std::size_t> order;
  std::vector<GroupKey> keys(labels.size());
  for (std::size_t i = 0; i < labels.size(); ++i)
    if (labels[i]) {
      keys[i] = key_of(*labels[i]);
      order.push_back(i);
    }
  // Stability decides which label represents a group of equal keys: the one from the earliest row.
  // With 1 in row 0 and true in row 3, the group is reported as 1.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return key_less(keys[a], keys[b]); });
  std::vector<GroupKey> merged;
  Groups g;
  for (std::size_t i : order) {
    // The keys arrive in ascending order, so "not less" can only mean equal to the last one kept.
    if (!merged.empty() && !key_less(merged.back(), keys[i])) continue;
    merged.push_back(keys[i]);
    g.labels.push_back(*labels[i]);
  }
  g.codes.resize(labels.size());
  for (std::size_t i = 0; i < labels.size(); ++i) {
    if (!labels[i]) continue;
    // Every labelled row's key is in `merged`, so the search lands on an equal key and never on
    // the end.
    auto it = std::lower_bound(merged.begin(), merged.end(), keys[i], key_less);
    g.codes[i] = static_cast<std::size_t>(it - merged.begin());
  }
  return g;
}

std::vector<std::optional<Label>> group_labels(nb::handle container, nb::handle groups) {
  nb::object value = column(container, groups, "groups");
  // Columnar arrays are turned into plain Python objects first, so that iterating yields ordinary
  // labels.
  if (nb::hasattr(value, "to_pylist")) value = value.attr("to_pylist")();
  const char* bad = "groups must be a sequence of labels or a column name";
  // A string is itself iterable and would otherwise be split into one label per character.
  if (PyUnicode_Check(value.ptr())) invalid(bad);
  PyObject* iter = PyObject_GetIter(value.ptr());
  if (!iter) {
    // Only a TypeError means "not iterable" and gets the friendlier message; other exceptions
    // raised by the object pass through unchanged.
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
    PyErr_Clear();
    invalid(bad);
  }
  nb::object it = nb::steal(iter);
  std::vector<std::optional<Label>> out;
  while (PyObject* item = PyIter_Next(it.ptr())) {
    nb::object held = nb::steal(item);
    out.push_back(label(held));
  }
  // PyIter_Next returns null both at the end and on failure, so the error flag tells a finished
  // loop from a broken one.
  if (PyErr_Occurred()) throw nb::python_error();
  return out;
}


// Takes the value out of a result or raises its error as a Python exception. The dereference
// relies on raise_error not returning.
template <class T>
T checked(simulation::SimResult<T>&& r) {
  if (!r) raise_error(r.error());
  return *std::move(r);
}

}  // namespace

// Blocks are averaged first, so a window or groups then work on block values rather than target
// values. With no support set, the values come back unchanged.
simulation::SimResult<std::vector<double>> SummaryRows::of(std::vector<double> values) const {
  if (blocks) {
    auto averaged = blocks->mean(values);
    if (!averaged) return std::unexpected(std::move(averaged).error());
    values = std::move(*averaged);
  }
  if (window) return window->mean(values);
  if (groups) return groups->mean(values);
  return values;
}

ReportingRows summary_rows(nb::handle targets, std::optional<std::span<const core::Point3>> points,
                           std::size_t node_count, nb::handle blocks, nb::handle window,
                           nb::handle groups, std::optional<std::vector<double>> tonnage_cutoffs,
                           nb::handle density, nb::handle tonnage, nb::handle categories,
                           const search::Targets* at) {
  // 1.
  if (!absent(window) && !absent(groups)) invalid("give one of window or groups");
  // 2.
  const core::BlockModel* block_model = absent(blocks) ? nullptr : block_model_of(blocks);
  if (!absent(blocks) && !block_model) not_instance(blocks, "BlockModel", "blocks");
  // Columns, windows and groups refer to the blocks when these are given, otherwise to the
  // targets.
  const nb::handle container = block_model ? blocks : targets;
  const core::BlockModel* container_model = block_model ? block_model : block_model_of(targets);
  const std::size_t rows = block_model ? block_model->rows() : node_count;
  // Columns of `targets` hold a value for every target row, the rows
  // without a node included; the nodes take theirs.
  const bool picking = at && !block_model && !at->complete();
  // Lengths are checked against all target rows, and only then are the nodes' values picked. With
  // 5 target rows and 3 nodes, a column must have 5 values and 3 remain.
  const std::size_t read_rows = picking ? at->rows : rows;
  const auto at_nodes = [&](auto values) { return picking ? at->pick(std::move(values)) : values; };
  // Without a block model each row counts as volume 1, so a density is then used directly as the
  // tonnage.
  auto row_volumes = [&] {
    return container_model ? container_model->volumes() : std::vector<double>(rows, 1.0);
  };
  ReportingRows out;
  // 3-4.
  if (!tonnage_cutoffs) {
    // Refused rather than ignored, since these options have no effect without cutoffs.
    if (!absent(density) || !absent(tonnage) || !absent(categories))
      invalid("density, tonnage and categories go with grade_tonnage_cutoffs");
  } else {
    // Equal flags mean that both or neither were given; exactly one is required.
    if (absent(density) == absent(tonnage)) invalid("give one of density or tonnage");
    post::TonnageOptions t;
    t.cutoffs = std::move(*tonnage_cutoffs);
    if (!absent(density)) {
      std::vector<double> volume = row_volumes();
      std::vector<double> d = at_nodes(per_row(container, density, read_rows, "density"));
      t.tonnes.resize(rows);
      for (std::size_t r = 0; r < rows; ++r) t.tonnes[r] = volume[r] * d[r];
    } else {
      t.tonnes = at_nodes(per_row(container, tonnage, read_rows, "tonnage"));
    }
    if (!absent(categories)) {
      nb::object value = column(container, categories, "categories");
      std::vector<std::optional<std::string>> labels = texts(value, "categories");
      same_length(read_rows, labels.size(), "categories");
      labels = at_nodes(std::move(labels));
      // The sorted distinct names double as the code table, so a code is a position in `names`.
      // Categories b, none, a give the names a, b and the codes 1, none, 0.
      for (const auto& l : labels)
        if (l) t.names.push_back(*l);
      std::sort(t.names.begin(), t.names.end());
      t.names.erase(std::unique(t.names.begin(), t.names.end()), t.names.end());
      std::vector<std::optional<std::uint32_t>> codes(rows);
      for (std::size_t r = 0; r < rows; ++r)
        if (labels[r])
          codes[r] = static_cast<std::uint32_t>(
              std::lower_bound(t.names.begin(), t.names.end(), *labels[r]) - t.names.begin());
      t.categories = std::move(codes);
    }
    out.tonnage = std::move(t);
  }
  // 5.
  if (!absent(window)) {
    const Point size = triple(window, "window", 0.0);
    if (container_model) {
      out.rows.window = checked(post::Window::model(*container_model, size));
    } else {
      // Without a block model the window has only coordinates to work from.
      if (!points) invalid("a window over points needs the target points");
      out.rows.window = checked(post::Window::points(*points, size));
    }
  }
  // 6.
  if (!absent(groups)) {
    std::vector<std::optional<Label>> labels = group_labels(container, groups);
    same_length(read_rows, labels.size(), "groups");
    labels = at_nodes(std::move(labels));
    Groups g = group_codes(labels);
    std::optional<std::vector<double>> weights;
    // Tonnage takes precedence over volume as the weight of group means; with neither, no weights
    // are passed. The tonnes are copied here, before they are replaced by group totals below.
    if (out.tonnage)
      weights = out.tonnage->tonnes;
    else if (container_model)
      weights = container_model->volumes();
    std::optional<std::span<const double>> w;
    if (weights) w = std::span<const double>(*weights);
    // Only the codes are moved out; the labels in `g` are still needed just after.
    out.rows.groups = checked(post::BlockSupport::groups(std::move(g.codes), w));
    std::vector<json::Value> stored;
    stored.reserve(g.labels.size());
    for (const Label& l : g.labels) stored.push_back(search::label_json(l));
    out.groups = std::move(stored);
    // 7.
    if (out.tonnage) {
      if (out.tonnage->categories) invalid("categories do not go with groups");
      // The reporting rows are now groups, so the tonnage becomes one total per group to match.
      // This must follow the weighting above, which needs the tonnes per row.
      out.tonnage->tonnes = checked(out.rows.groups->total(out.tonnage->tonnes));
    }
  }
  // 8.
  if (block_model) {
    // Prepared last although `of` applies it first; the order here does not matter because each
    // support is stored separately. Target volumes serve as weights when the targets are a block
    // model.
    if (!points) invalid("blocks need the target points");
    const core::BlockModel* target_model = block_model_of(targets);
    std::optional<std::vector<double>> volumes;
    if (target_model) volumes = target_model->volumes();
    std::optional<std::span<const double>> v;
    if (volumes) v = std::span<const double>(*volumes);
    out.rows.blocks = checked(post::BlockSupport::make(*points, v, *block_model));
  }
  return out;
}

// A tonnage column brings its own unit. For a density the unit is composed from the length unit,
// so "m" and "t/m3" give "(m)^3*(t/m3)"; if either part is unknown the result is empty rather than
// partial.
std::optional<std::string> tonnes_unit(nb::handle targets, nb::handle blocks, nb::handle density,
                                       nb::handle tonnage) {
  if (!absent(tonnage)) return units::of(tonnage, targets);
  if (absent(density)) return std::nullopt;
  std::optional<std::string> length;
  if (!absent(blocks))
    length = units::length_of(blocks);
  else if (block_model_of(targets))
    length = units::length_of(targets);
  std::optional<std::string> density_unit = units::of(density, targets);
  if (!length || !density_unit) return std::nullopt;
  return "(" + *length + ")^3*(" + *density_unit + ")";
}

namespace {

const Signature& summary_rows_sig() {
  static const Signature sig = Signature("_summary_rows")
                                   .positional("targets")
                                   .positional("realizations")
                                   .keyword_only("blocks", "None")
                                   .keyword_only("window", "None")
                                   .keyword_only("groups", "None")
                                   .returns("tuple");
  return sig;
}

// Every realization is checked against the number of targets before any support is built. No
// cutoffs are passed, so groups are weighted by block volumes where a block model exists and
// otherwise get no weights.
nb::object summary_rows_function(nb::args args, nb::kwargs kwargs) {
  Bound b = summary_rows_sig().bind(args, kwargs);
  const std::vector<core::Point3> points = search::targets(b[0]);
  const Rows realizations = rows(b[1], "realizations");
  for (const auto& r : realizations)
    if (r.size() != points.size())
      invalid("realizations: expected " + std::to_string(points.size()) + " values, got " +
              std::to_string(r.size()));
  ReportingRows reporting =
      summary_rows(b[0], std::span<const core::Point3>(points), points.size(),
                   b.get(2, nb::none()), b.get(3, nb::none()), b.get(4, nb::none()),
                   std::nullopt, nb::none(), nb::none(), nb::none());
  Rows out;
  out.reserve(realizations.size());
  for (const auto& r : realizations) out.push_back(checked(reporting.rows.of(r)));
  // Stays None unless groups were given; otherwise the list follows the order of the value
  // columns.
  nb::object labels = nb::none();
  if (reporting.groups) {
    nb::list l;
    for (const json::Value& v : *reporting.groups) l.append(search::py_label(v));
    labels = l;
  }
  return nb::make_tuple(array2(out), labels);
}

}  // namespace

void bind_summary_rows(nb::module_& m) {
  add_function(m, "_summary_rows", summary_rows_function,
               nb::sig(summary_rows_sig().text().c_str()),
               "Realizations (one per row) averaged onto the summary rows of `blocks`,\n"
               "`window` or `groups`; returns (values, group labels or None).");
}

}  // namespace gralven::py
