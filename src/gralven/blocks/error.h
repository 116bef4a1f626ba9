// The error of every mesh, surface, selection and block-model operation.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <utility>

#include "gralven/util/error.h"

namespace gralven::blocks {

class BlockModelError {
 public:
  enum class Kind {
    InvalidGrid,             // "Invalid grid parameters: {}"
    InvalidMesh,             // "Invalid mesh: {}"
    PointInSolidFailed,      // "Point-in-solid test failed: {}"
    DomainAssignmentFailed,  // "Domain assignment failed: {}"
    Message,                 // the text alone
    Core,                    // an engine error, shown as the engine shows it
  };

  static BlockModelError invalid_grid(std::string text) { return {Kind::InvalidGrid, std::move(text)}; }
  static BlockModelError invalid_mesh(std::string text) { return {Kind::InvalidMesh, std::move(text)}; }
  static BlockModelError point_in_solid_failed(std::string text) {
    return {Kind::PointInSolidFailed, std::move(text)};
  }
  static BlockModelError domain_assignment_failed(std::string text) {
    return {Kind::DomainAssignmentFailed, std::move(text)};
  }
  static BlockModelError message(std::string text) { return {Kind::Message, std::move(text)}; }
  // A long operation that gave up because the user asked to stop.
  static BlockModelError interrupted() { return message("interrupted"); }

  // An engine failure passed on from inside a block operation.
  BlockModelError(Error core) : kind_(Kind::Core), core_(std::move(core)) {}  // NOLINT: implicit

  Kind kind() const { return kind_; }
  // The payload text; empty for Core.
  const std::string& text() const { return text_; }
  // The engine error of a Core error, else null.
  const Error* core() const { return core_ ? &*core_ : nullptr; }

  // Made by interrupted().
  bool is_interrupted() const { return kind_ == Kind::Message && text_ == "interrupted"; }

  // The display text.
  std::string display() const;
  // The display text, under the name the Python error mapping looks for.
  std::string message() const { return display(); }

  friend bool operator==(const BlockModelError& a, const BlockModelError& b) {
    return a.kind_ == b.kind_ && a.display() == b.display();
  }

 private:
  BlockModelError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
  std::optional<Error> core_;
};

template <class T>
using BlockResult = std::expected<T, BlockModelError>;

}  // namespace gralven::blocks
