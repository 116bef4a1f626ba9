// The error value of the compositional-data engine: a kind and a message,
// displayed as the kind's prefix followed by the message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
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

  // Where in the data a fault of values lies, so that a caller can point at
  // it; errors about shapes and options have no place. The part is none when
  // the row as a whole is at fault; the row is set by whoever loops over
  // rows, and stays none for a part of a result drawn from all rows. The
  // operand says which of two paired arguments holds the fault: the first,
  // the second, or both at once (a result of their parts together).
  enum class Operand : std::uint8_t { First, Second, Both };
  struct Place {
    std::optional<std::size_t> row;
    std::optional<std::size_t> part;
    Operand operand = Operand::First;
    bool whole = false;  // the set of rows as a whole: no row to name
    friend bool operator==(const Place&, const Place&) = default;
  };
  const std::optional<Place>& place() const { return place_; }
  // Marks the error as one of part `part` of the row, or of the whole row.
  CodaError at_part(std::size_t part) && {
    place_ = Place{};
    place_->part = part;
    return std::move(*this);
  }
  CodaError of_row() && {
    place_ = Place{};
    return std::move(*this);
  }
  // Marks the error as one of the set of rows as a whole (no row of it to
  // name).
  CodaError of_argument() && {
    place_ = Place{};
    place_->whole = true;
    return std::move(*this);
  }
  // Sets the row of a placed error that has none yet.
  CodaError in_row(std::size_t row) && {
    if (place_ && !place_->whole && !place_->row) place_->row = row;
    return std::move(*this);
  }
  // Marks a placed error as one of the second of two paired rows, or of both.
  CodaError in(Operand operand) && {
    if (place_) place_->operand = operand;
    return std::move(*this);
  }

  friend bool operator==(const CodaError&, const CodaError&) = default;

 private:
  Kind kind_;
  std::string detail_;
  std::optional<Place> place_;
};

template <class T>
using CodaResult = std::expected<T, CodaError>;

}  // namespace gralven::coda
