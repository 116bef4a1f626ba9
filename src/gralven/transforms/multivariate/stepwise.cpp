/*
 * Builds and applies a chain of normal-score tables in which each variable's table depends on the
 * scores of the variables before it. The fit goes through the variables in order: the scores so
 * far are turned into a path of class numbers, samples with the same path form a cell, and a large
 * enough cell gets its own table beside the marginal one. forward and back rebuild that path
 * through table(), so variable k can be served only once the scores of variables 0 to k − 1 are
 * known. The JSON readers fill a local model first and hand it over after its checks.
 */
#include "gralven/transforms/multivariate/stepwise.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <string>

#include "gralven/transforms/normal.h"

namespace gralven::transforms::mv {

namespace json = util::json;

namespace {

constexpr std::uint64_t kMaxClasses = 65535;
constexpr std::size_t kMinCell = 10;

using Key = std::vector<std::uint16_t>;

}  // namespace

// Scales the cumulative probability by the class count and cuts off the fraction. With 10 classes,
// y = 0 gives 0.5 · 10 = 5 and so class 5, while a very large y gives 10, which the final minimum
// brings down to 9.
std::uint16_t StepwiseConditional::class_of(double y) const {
  const double product = static_cast<double>(classes) * phi(y);
  std::uint64_t k = 0;
  // The bound is 2^64, the first double that no longer fits the integer; converting such a value
  // would be undefined behaviour, so it saturates instead.
  if (product >= 18446744073709551616.0)
    k = std::numeric_limits<std::uint64_t>::max();
  else if (product > 0.0)  // NaN and negative products stay 0
    k = static_cast<std::uint64_t>(product);
  // Without the test for zero, classes − 1 would wrap around to the largest integer.
  const std::uint64_t last = classes == 0 ? 0 : classes - 1;
  return static_cast<std::uint16_t>(std::min(k, last));
}

TransformResult<StepwiseConditional> StepwiseConditional::fit(const Rows& rows, Weights weights,
                                                              std::uint64_t classes) {
  auto checked = check_rows(rows, weights);
  if (!checked) return std::unexpected(std::move(checked).error());
  if (classes < 1 || classes > kMaxClasses)
    return std::unexpected(TransformError::invalid_parameters("classes must be in 1..=" +
                                                              std::to_string(kMaxClasses)));
  const std::size_t d = *checked;
  const std::size_t n = rows.size();
  StepwiseConditional out;
  out.classes = classes;
  std::vector<std::vector<double>> scores(n);
  std::vector<double> column(n);
  for (std::size_t j = 0; j < d; ++j) {
    for (std::size_t i = 0; i < n; ++i) column[i] = rows[i][j];
    auto marginal = transform(column, weights);
    if (!marginal) return std::unexpected(std::move(marginal).error());
    StepwiseVariable var;
    var.marginal = std::move(marginal->table);
    std::map<Key, std::vector<std::size_t>> cells;
    // At this point scores[i] holds exactly j entries, since each pass over a variable appends one
    // score per sample. For j = 0 the key is empty and all samples share a single cell.
    for (std::size_t i = 0; i < n; ++i) {
      Key key(j);
      for (std::size_t k = 0; k < j; ++k) key[k] = out.class_of(scores[i][k]);
      cells[std::move(key)].push_back(i);
    }
    // The map yields its keys in ascending order, which leaves var.conditional sorted as the
    // binary search in table() requires.
    for (auto& [key, members] : cells) {
      bool own = j >= 1 && members.size() >= kMinCell;
      // transform refuses weights without a positive sum, which would fail the whole fit; a cell
      // of zero total weight falls back to the marginal table instead.
      if (own && weights) {
        double total = 0.0;
        for (std::size_t i : members) total += (*weights)[i];
        own = total > 0.0;
      }
      if (!own) {
        for (std::size_t i : members) scores[i].push_back(var.marginal.forward(rows[i][j]));
        continue;
      }
      std::vector<double> values, cell_weights;
      values.reserve(members.size());
      for (std::size_t i : members) {
        values.push_back(rows[i][j]);
        if (weights) cell_weights.push_back((*weights)[i]);
      }
      auto cell = transform(values, weights ? Weights(std::span<const double>(cell_weights))
                                            : Weights(std::nullopt));
      if (!cell) return std::unexpected(std::move(cell).error());
      // Scores come from the table's forward, not from the ranks in cell->scores, so tied values
      // share one averaged score and later calls of forward reach the same class path for the same
      // row.
      for (std::size_t i : members) scores[i].push_back(cell->table.forward(rows[i][j]));
      var.conditional.emplace_back(key, std::move(cell->table));
    }
    out.variables.push_back(std::move(var));
  }
  return out;
}

const NormalScoreTable& StepwiseConditional::table(std::size_t j,
                                                   std::span<const double> previous) const {
  const StepwiseVariable& var = variables[j];
  if (var.conditional.empty()) return var.marginal;
  Key key(previous.size());
  for (std::size_t k = 0; k < previous.size(); ++k) key[k] = class_of(previous[k]);
  // A path that got no table of its own in the fit, or never occurred there, is not found and
  // leads to the marginal table.
  const auto it = std::lower_bound(
      var.conditional.begin(), var.conditional.end(), key,
      [](const auto& entry, const Key& k) { return entry.first < k; });
  if (it != var.conditional.end() && it->first == key) return it->second;
  return var.marginal;
}

Rows StepwiseConditional::forward(const Rows& rows) const {
  Rows out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    std::vector<double> y;
    y.reserve(variables.size());
    for (std::size_t k = 0; k < variables.size(); ++k)
      y.push_back(forward_one(k, std::span<const double>(y.data(), k), row[k]));
    out.push_back(std::move(y));
  }
  return out;
}

Rows StepwiseConditional::back(const Rows& scores) const {
  Rows out;
  out.reserve(scores.size());
  for (const auto& y : scores) {
    std::vector<double> x(variables.size());
    // The path is taken from the given scores, not from the values recovered so far, so it is the
    // same path that forward followed.
    for (std::size_t k = 0; k < variables.size(); ++k)
      x[k] = back_one(k, std::span<const double>(y.data(), k), y[k]);
    out.push_back(std::move(x));
  }
  return out;
}

void write_json(json::Writer& w, const StepwiseVariable& v) {
  w.begin_object().field("marginal", v.marginal).key("conditional").begin_array();
  for (const auto& [key, table] : v.conditional) {
    w.begin_array();
    json::write(w, key);
    json::write(w, table);
    w.end_array();
  }
  w.end_array().end_object();
}

json::Expected<void> read_json(const json::Value& v, StepwiseVariable& out) {
  return json::record(v, "Variable")
      .required("marginal", out.marginal)
      .required("conditional", out.conditional)
      .read();
}

void write_json(json::Writer& w, const StepwiseConditional& s) {
  w.begin_object().field("classes", s.classes).field("variables", s.variables).end_object();
}

json::Expected<void> read_json(const json::Value& v, StepwiseConditional& out) {
  StepwiseConditional read;
  auto r = json::record(v, "StepwiseConditional")
               .required("classes", read.classes)
               .required("variables", read.variables)
               .read();
  // A failed read returns before the assignment at the end, so `out` keeps its former content.
  if (!r) return r;
  // Class numbers are u16: a larger count could not have been fitted.
  if (read.classes < 1 || read.classes > kMaxClasses)
    return std::unexpected(json::custom("classes must be in 1..=" + std::to_string(kMaxClasses), v));
  if (read.variables.empty()) return std::unexpected(json::custom("the saved model has no variables", v));
  out = std::move(read);
  return {};
}

}  // namespace gralven::transforms::mv
