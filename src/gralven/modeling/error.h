// The error value of the implicit-modelling engine: a kind and a message,
// displayed as the kind's prefix followed by the message. Wrapped variogram
// and estimation errors show their own text unchanged.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <utility>

namespace gralven::modeling {

class ModelError {
 public:
  enum Kind : std::uint8_t {
    InsufficientData,  // "insufficient data: {}"
    SingularSystem,    // "singular system: {}"
    InvalidParameter,  // "invalid parameter: {}"
    Variogram,         // a variogram error's own text
    Estimation,        // an estimation error's own text
  };

  ModelError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  static ModelError insufficient(std::string m) { return {InsufficientData, std::move(m)}; }
  static ModelError singular(std::string m) { return {SingularSystem, std::move(m)}; }
  static ModelError parameter(std::string m) { return {InvalidParameter, std::move(m)}; }
  // A fit stopped because the user asked.
  static ModelError interrupted() { return parameter("interrupted"); }

  // What made the system fail and the way on (an option the library tried
  // and found to fit, say); empty for none. Kept apart from the message,
  // whose text is fixed, and shown after it by `text`.
  ModelError with_note(std::string note) && {
    note_ = std::move(note);
    return std::move(*this);
  }

  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }
  const std::string& note() const { return note_; }
  std::string message() const;
  // The message followed by the note: what the user is shown.
  std::string text() const;

  friend bool operator==(const ModelError&, const ModelError&) = default;

 private:
  Kind kind_;
  std::string detail_;
  std::string note_;
};

template <class T>
using ModelResult = std::expected<T, ModelError>;

}  // namespace gralven::modeling
