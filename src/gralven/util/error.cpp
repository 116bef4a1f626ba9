/*
 * Turns a failure into display text: an Arrow status is reduced to its text and an out-of-memory
 * flag on construction, and message() builds the wording from whichever alternative is held.
 */
#include "gralven/util/error.h"

#include <arrow/status.h>

namespace gralven {

// Text and flag are taken here because out_of_memory() later reads the flag, not the wording.
Error::Error(const arrow::Status& status)
    : value_(Arrow{status.ToString(), status.IsOutOfMemory()}) {}

std::string Error::message() const {
  // With no catch-all overload, a new alternative in Variant fails to compile until it gets one
  // here.
  struct Visitor {
    std::string operator()(const RowCount& e) const {
      // row_count(3, 5) reads "expected 3 rows, found 5".
      return "expected " + std::to_string(e.expected) + " rows, found " + std::to_string(e.found);
    }
    std::string operator()(const ColumnNotFound& e) const { return "column `" + e.name + "` not found"; }
    std::string operator()(const CoordinateColumn& e) const {
      return "coordinate column `" + e.name + "` must be numeric without nulls";
    }
    std::string operator()(const InvalidGeometry& e) const { return "invalid geometry: " + e.message; }
    std::string operator()(const InvalidCategories& e) const {
      return "invalid categories: " + e.message;
    }
    std::string operator()(const UnlistedLabels& e) const { return e.message; }
    std::string operator()(const Units& e) const { return e.message; }
    std::string operator()(const Crs& e) const { return e.message; }
    std::string operator()(const Arrow& e) const { return e.message; }
  };
  return std::visit(Visitor{}, value_);
}

}  // namespace gralven
