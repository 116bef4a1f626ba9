/*
 * Builds the display text from kind and detail; a value outside the enumerators falls through to
 * the bare detail.
 */
#include "gralven/transforms/error.h"

namespace gralven::transforms {

std::string TransformError::message() const {
  switch (kind_) {
    case InsufficientData: return "insufficient data: " + detail_;
    case InvalidParameters: return "invalid parameters: " + detail_;
    case FittingFailed: return "fitting failed: " + detail_;
  }
  return detail_;
}

}  // namespace gralven::transforms
