/*
 * Builds the display text of an error by joining its kind's prefix to the detail.
 */
#include "gralven/coda/error.h"

namespace gralven::coda {

std::string CodaError::message() const {
  switch (kind_) {
    case InvalidComposition: return "invalid composition: " + detail_;
    case InvalidParameters: return "invalid parameters: " + detail_;
  }
  return detail_;
}

}  // namespace gralven::coda
