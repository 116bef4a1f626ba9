/*
 * Turns a simulation error into its display text and Python class name, handing both to the
 * carried error where there is one to ask.
 */
#include "gralven/simulation/error.h"

namespace gralven::simulation {

std::string SimError::message() const {
  switch (kind_) {
    // Only the Core constructor sets this kind, and it fills core_.
    case Core: return core_->message();
    case InsufficientData: return "insufficient data: " + detail_;
    case InvalidParameters: return "invalid parameters: " + detail_;
    case Estimation: return "estimation error during simulation: " + detail_;
    case Transform: return "transform error: " + detail_;
    case File: return file_->message();
  }
  return detail_;
}

const char* SimError::python_class() const {
  return kind_ == File ? file_->python_class() : "InvalidInput";
}

}  // namespace gralven::simulation
