#include "gralven/eda/error.h"

namespace gralven::eda {

std::string EdaError::message() const {
  if (kind_ == InvalidInput) return "invalid input: " + detail_;
  // The transforms error's display text, formed here so that this library
  // needs nothing of the transforms library at link time.
  switch (transform_kind_) {
    case transforms::TransformError::InsufficientData: return "insufficient data: " + detail_;
    case transforms::TransformError::InvalidParameters: return "invalid parameters: " + detail_;
    case transforms::TransformError::FittingFailed: return "fitting failed: " + detail_;
  }
  return detail_;
}

}  // namespace gralven::eda
