// The Python Mesh and MeshReport, and the helpers other interface files use
// to read meshes and hand new ones out.
#pragma once

#include "py/bind/nb.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "gralven/blocks/distance.h"
#include "gralven/blocks/inside.h"
#include "gralven/core/mesh.h"

namespace gralven::py {

namespace nb = nanobind;

// The distance tree of one mesh, built on first use: filled at most once,
// keeping either the tree or the text of the error that stopped it. A build
// the user interrupts leaves the slot empty, so the next call builds again.
class TreeSlot {
 public:
  struct Content {
    std::shared_ptr<const blocks::TriangleTree> tree;
    std::optional<std::string> error;
  };

  // The content, building it from `mesh` when the slot is still empty; a
  // second caller waits for the first. Call without the interpreter lock.
  // An interrupted build is reported to its caller alone.
  Content fill(const core::Mesh& mesh);
  // The content when filled; none while empty or while a build runs. Never
  // waits.
  std::optional<Content> peek() const;
  // Fills an empty slot with `content` (for copies of unchanged geometry).
  void adopt(Content content);

 private:
  std::mutex build_;  // held by the one build
  // Set once content_ is final; content_ never changes afterwards.
  std::atomic<bool> filled_{false};
  Content content_;
};

// What a Python Mesh holds. The mesh and the tester never change; the tree
// slot is filled once by the first distance query.
struct PyMesh {
  core::Mesh mesh;
  // Present exactly when the mesh is a closed solid.
  std::shared_ptr<const blocks::SolidTester> tester;
  std::unique_ptr<TreeSlot> tree = std::make_unique<TreeSlot>();
};

struct PyMeshReport {
  core::MeshReport report;
};

// A new Python Mesh over `mesh`, with its point-in-solid tester when the mesh
// is closed and an empty tree slot.
nb::object wrap_mesh(core::Mesh mesh);

// The Python object behind a Mesh instance, or null for any other object.
const PyMesh* py_mesh_of(nb::handle obj);
const core::Mesh* mesh_of(nb::handle obj);

// Adds the counts of every kind of problem and "is_closed" to `d`, in the
// order MeshReport.summary gives them.
void add_report_counts(nb::dict& d, const core::MeshReport& r);

// Adds the classes Mesh and MeshReport, in that order.
void bind_mesh(nb::module_& m);

}  // namespace gralven::py
