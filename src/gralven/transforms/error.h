// The error value of the transforms engine: a kind and a message, displayed
// as the kind's prefix followed by the message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "gralven/util/parallel.h"

namespace gralven::transforms {

class TransformError {
 public:
  // Unscoped so that the kinds read TransformError::InsufficientData and so on.
  enum Kind : std::uint8_t {
    InsufficientData,   // "insufficient data: {}"
    InvalidParameters,  // "invalid parameters: {}"
    FittingFailed,      // "fitting failed: {}"
  };

  TransformError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  static TransformError insufficient_data(std::string m) { return {InsufficientData, std::move(m)}; }
  static TransformError invalid_parameters(std::string m) {
    return {InvalidParameters, std::move(m)};
  }
  static TransformError fitting_failed(std::string m) { return {FittingFailed, std::move(m)}; }

  Kind kind() const { return kind_; }
  // The message without the kind's prefix.
  const std::string& detail() const { return detail_; }
  // The display text: the kind's prefix, then the message.
  std::string message() const;

  friend bool operator==(const TransformError&, const TransformError&) = default;

 private:
  Kind kind_;
  std::string detail_;
};

template <class T>
using TransformResult = std::expected<T, TransformError>;

// Runs f(i) -> TransformResult<T> for every i in [0, n) on the worker pool
// and returns the results in index order, or the error of the lowest failing
// index; items above a failed one are no longer started.
template <class T, class F>
TransformResult<std::vector<T>> collect(std::size_t n, F&& f, std::size_t grain = 1) {
  return parallel::try_collect<T, TransformError>(n, std::forward<F>(f), grain);
}

}  // namespace gralven::transforms
