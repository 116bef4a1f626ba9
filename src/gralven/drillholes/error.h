// The error value of the drillhole engine: a kind and a message (or, for
// overlapping intervals, two positions and a table tag), displayed with the
// kind's fixed text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "gralven/util/parallel.h"
#include "gralven/util/result.h"

namespace gralven::drillholes {

class DrillholeError {
 public:
  // Unscoped so that the kinds read DrillholeError::InvalidCollar and so on.
  enum Kind : std::uint8_t {
    InvalidCollar,   // "Invalid collar data: {}"
    InvalidSurvey,   // "Invalid survey station: {}"
    DesurveyFailed,  // "Desurvey failed: {}"
    Compositing,     // "Compositing error: {}"
    MissingData,     // "Missing data: {}"
    Overlap,         // "Intervals {} and {} of table {} overlap"
  };

  static DrillholeError invalid_collar(std::string m) { return {InvalidCollar, std::move(m)}; }
  static DrillholeError invalid_survey(std::string m) { return {InvalidSurvey, std::move(m)}; }
  static DrillholeError desurvey_failed(std::string m) { return {DesurveyFailed, std::move(m)}; }
  static DrillholeError compositing(std::string m) { return {Compositing, std::move(m)}; }
  static DrillholeError missing_data(std::string m) { return {MissingData, std::move(m)}; }
  // Positions within one hole's list of the table tagged `table` ('a' left,
  // 'b' right), the earlier-starting interval first.
  static DrillholeError overlap(std::uint64_t first, std::uint64_t second, char table) {
    DrillholeError e{Overlap, {}};
    e.first_ = first;
    e.second_ = second;
    e.table_ = table;
    return e;
  }

  Kind kind() const { return kind_; }
  // The message without the kind's text; empty for Overlap.
  const std::string& detail() const { return detail_; }
  std::uint64_t first() const { return first_; }
  std::uint64_t second() const { return second_; }
  char table() const { return table_; }
  // The display text.
  std::string message() const;

  friend bool operator==(const DrillholeError&, const DrillholeError&) = default;

 private:
  DrillholeError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

  Kind kind_;
  std::string detail_;
  std::uint64_t first_ = 0;
  std::uint64_t second_ = 0;
  char table_ = 0;
};

template <class T>
using DrillholeResult = std::expected<T, DrillholeError>;

// Runs f(i) -> DrillholeResult<T> for every hole i in [0, n) on the worker
// pool and returns the results in hole order, or the error of the lowest
// failing hole; holes above a failed one are no longer started.
template <class T, class F>
DrillholeResult<std::vector<T>> collect(std::size_t n, F&& f, std::size_t grain = 1) {
  return parallel::try_collect<T, DrillholeError>(n, std::forward<F>(f), grain);
}

}  // namespace gralven::drillholes
