// The error value of the simulation engine: a kind and its text, or a core or
// file error carried whole and shown unchanged.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>

#include "gralven/estimation/error.h"
#include "gralven/io/error.h"
#include "gralven/transforms/error.h"
#include "gralven/util/error.h"

namespace gralven::simulation {

class SimError {
 public:
  // Unscoped so that the kinds read SimError::Estimation and so on.
  enum Kind : std::uint8_t {
    Core,               // the core error's own text
    InsufficientData,   // "insufficient data: {}"
    InvalidParameters,  // "invalid parameters: {}"
    Estimation,         // "estimation error during simulation: {}"
    Transform,          // "transform error: {}"
    File,               // the file error's own text
  };

  static SimError insufficient_data(std::string m) { return {InsufficientData, std::move(m)}; }
  static SimError invalid_parameters(std::string m) { return {InvalidParameters, std::move(m)}; }
  static SimError estimation(std::string m) { return {Estimation, std::move(m)}; }
  static SimError transform(std::string m) { return {Transform, std::move(m)}; }
  // A kriging failure, holding the kriging error's display text.
  static SimError from(const estimation::EstimError& e) { return estimation(e.message()); }
  // A transform fit failure, holding the transform error's display text.
  static SimError from(const transforms::TransformError& e) { return transform(e.message()); }

  SimError(gralven::Error core) : kind_(Core), core_(std::move(core)) {}  // NOLINT: implicit
  SimError(io::Error file) : kind_(File), file_(std::move(file)) {}       // NOLINT: implicit

  Kind kind() const { return kind_; }
  // The text without the kind's prefix; empty for Core and File.
  const std::string& detail() const { return detail_; }
  const gralven::Error* core() const { return core_ ? &*core_ : nullptr; }
  const io::Error* file() const { return file_ ? &*file_ : nullptr; }

  // The display text.
  std::string message() const;
  // An allocation failed within a core or file error: MemoryError rather
  // than a fault of the input.
  bool out_of_memory() const {
    return (core_ && core_->out_of_memory()) || (file_ && file_->out_of_memory());
  }
  // The gralven.errors class raised for it: an operating-system failure is a
  // FileError, everything else InvalidInput.
  const char* python_class() const;

  friend bool operator==(const SimError& a, const SimError& b) {
    return a.kind_ == b.kind_ && a.message() == b.message();
  }

 private:
  SimError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

  Kind kind_;
  std::string detail_;
  std::optional<gralven::Error> core_;
  std::optional<io::Error> file_;
};

template <class T>
using SimResult = std::expected<T, SimError>;

}  // namespace gralven::simulation
