/*
 * Builds an error's display text: a fixed prefix with the detail, or for Overlap the two positions
 * and the table tag.
 */
#include "gralven/drillholes/error.h"

namespace gralven::drillholes {

std::string DrillholeError::message() const {
  switch (kind_) {
    case InvalidCollar: return "Invalid collar data: " + detail_;
    case InvalidSurvey: return "Invalid survey station: " + detail_;
    case DesurveyFailed: return "Desurvey failed: " + detail_;
    case Compositing: return "Compositing error: " + detail_;
    case MissingData: return "Missing data: " + detail_;
    case Overlap:
      return "Intervals " + std::to_string(first_) + " and " + std::to_string(second_) +
             " of table " + std::string(1, table_) + " overlap";
  }
  // Reached only when kind_ holds none of the listed enumerators.
  return detail_;
}

}  // namespace gralven::drillholes
