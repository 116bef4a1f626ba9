// The error value of the estimation engine: a kind and a message, displayed
// as the kind's prefix followed by the message.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <utility>

namespace gralven::estimation {

class EstimError {
 public:
  // Unscoped so that the kinds read EstimError::Singular and so on.
  enum Kind : std::uint8_t {
    Singular,           // "singular kriging system: {}"
    InsufficientData,   // "insufficient data: {}"
    InvalidParameters,  // "invalid parameters: {}"
    SearchFailed,       // "search failed: {}"
  };

  EstimError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  static EstimError singular(std::string m) { return {Singular, std::move(m)}; }
  static EstimError insufficient_data(std::string m) { return {InsufficientData, std::move(m)}; }
  static EstimError invalid_parameters(std::string m) { return {InvalidParameters, std::move(m)}; }
  static EstimError search_failed(std::string m) { return {SearchFailed, std::move(m)}; }

  Kind kind() const { return kind_; }
  // The message without the kind's prefix.
  const std::string& detail() const { return detail_; }
  // The display text: the kind's prefix, then the message.
  std::string message() const;

  friend bool operator==(const EstimError&, const EstimError&) = default;

 private:
  Kind kind_;
  std::string detail_;
};

template <class T>
using EstimResult = std::expected<T, EstimError>;

}  // namespace gralven::estimation
