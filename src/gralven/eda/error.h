// The error value of the EDA engine: an invalid-input message, or a failure
// of a transforms routine that an EDA routine called, shown with its own text.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <utility>

#include "gralven/transforms/error.h"

namespace gralven::eda {

class EdaError {
 public:
  // Unscoped so that the kinds read EdaError::InvalidInput and so on.
  enum Kind : std::uint8_t {
    InvalidInput,  // "invalid input: {}"
    Transform,     // the transforms error's own text
  };

  static EdaError invalid(std::string m) { return EdaError(std::move(m)); }
  // NOLINTNEXTLINE: implicit, so GRALVEN_TRY passes transforms failures on.
  EdaError(transforms::TransformError e) : kind_(Transform), detail_(e.detail()), transform_kind_(e.kind()) {}

  Kind kind() const { return kind_; }
  // The message without the prefix (for a wrapped error, its own message
  // without its kind's prefix).
  const std::string& detail() const { return detail_; }
  // The display text.
  std::string message() const;

  friend bool operator==(const EdaError&, const EdaError&) = default;

 private:
  explicit EdaError(std::string m) : kind_(InvalidInput), detail_(std::move(m)) {}

  Kind kind_;
  std::string detail_;
  transforms::TransformError::Kind transform_kind_ = transforms::TransformError::InvalidParameters;
};

template <class T>
using EdaResult = std::expected<T, EdaError>;

}  // namespace gralven::eda
