/*
 * Builds the text shown for an error; message() and equality in the header go through it, so a
 * changed prefix reaches both.
 */
#include "gralven/blocks/error.h"

namespace gralven::blocks {

std::string BlockModelError::display() const {
  switch (kind_) {
    case Kind::InvalidGrid: return "Invalid grid parameters: " + text_;
    case Kind::InvalidMesh: return "Invalid mesh: " + text_;
    case Kind::PointInSolidFailed: return "Point-in-solid test failed: " + text_;
    case Kind::DomainAssignmentFailed: return "Domain assignment failed: " + text_;
    case Kind::Message: return text_;
    // Kind::Core comes only from the constructor that fills core_.
    case Kind::Core: return core_->message();
  }
  return text_;
}

}  // namespace gralven::blocks
