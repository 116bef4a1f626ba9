// The error value of the compositional-data engine: a kind and a message,
// displayed as the kind's prefix followed by the message.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <utility>

namespace gralven::coda {

class CodaError {
 public:
  // Unscoped so that the kinds read CodaError::InvalidComposition.
  enum Kind : std::uint8_t {
    InvalidComposition,  // "invalid composition: {}"
    InvalidParameters,   // "invalid parameters: {}"
  };

  CodaError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  static CodaError composition(std::string m) { return {InvalidComposition, std::move(m)}; }
  static CodaError parameters(std::string m) { return {InvalidParameters, std::move(m)}; }

  Kind kind() const { return kind_; }
  // The message without the kind's prefix.
  const std::string& detail() const { return detail_; }
  // The display text: the kind's prefix, then the message.
  std::string message() const;

  friend bool operator==(const CodaError&, const CodaError&) = default;

 private:
  Kind kind_;
  std::string detail_;
};

template <class T>
using CodaResult = std::expected<T, CodaError>;

}  // namespace gralven::coda
