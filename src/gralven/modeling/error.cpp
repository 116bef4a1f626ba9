/*
 * Builds the text of a modelling error: the kind selects a prefix for the detail, and a note, when
 * present, follows after a semicolon.
 */
#include "gralven/modeling/error.h"

namespace gralven::modeling {

std::string ModelError::message() const {
  switch (kind_) {
    case InsufficientData: return "insufficient data: " + detail_;
    case SingularSystem: return "singular system: " + detail_;
    case InvalidParameter: return "invalid parameter: " + detail_;
    case Variogram:
    case Estimation: return detail_;
  }
  // Reached only when kind_ holds none of the enumerators.
  return detail_;
}

std::string ModelError::text() const {
  if (note_.empty()) return message();
  return message() + "; " + note_;
}

}  // namespace gralven::modeling
