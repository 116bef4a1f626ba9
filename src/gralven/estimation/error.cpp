/*
 * Builds an error's display text by joining its kind's prefix to the stored detail.
 */
#include "gralven/estimation/error.h"

namespace gralven::estimation {

std::string EstimError::message() const {
  switch (kind_) {
    case Singular: return "singular kriging system: " + detail_;
    case InsufficientData: return "insufficient data: " + detail_;
    case InvalidParameters: return "invalid parameters: " + detail_;
    case SearchFailed: return "search failed: " + detail_;
  }
  // A kind value outside the enumerators ends here.
  return detail_;
}

}  // namespace gralven::estimation
