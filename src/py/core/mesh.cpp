// The Python Mesh: construction, accessors and copies, the geometry methods
// and the per-point queries, whose engine work runs without the interpreter
// lock and stops on Ctrl-C; and the MeshReport that validation returns.
#include "py/core/mesh.h"

#include <arrow/api.h>
#include "py/bind/nb.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "py/bind/args.h"
#include "py/core/block_model.h"
#include "py/core/container_common.h"
#include "py/core/containers.h"
#include "py/bind/error.h"
#include "py/estimation/search.h"
#include "py/bind/interrupt.h"
#include "gralven/blocks/corefine.h"
#include "gralven/blocks/cut.h"
#include "gralven/blocks/subblock.h"
#include "gralven/core/polylines.h"
#include "gralven/core/section.h"
#include "gralven/util/text.h"
#include "py/bind/module.h"
#include "py/core/polylines.h"
#include "py/core/table.h"
#include "py/core/units.h"

namespace gralven::py {

// --- the tree slot ----------------------------------------------------------------

TreeSlot::Content TreeSlot::fill(const core::Mesh& mesh) {
  // The quick path without a lock. The acquire load pairs with the release store at the end, so a
  // thread that sees the flag set also sees the finished content. Once the flag is set, neither
  // fill nor adopt writes content_ again, which is why it can be copied here unlocked.
  if (filled_.load(std::memory_order_acquire)) return content_;
  // One thread builds while others wait here. The second look at the flag lets those that waited
  // take the finished content instead of building the tree again.
  std::lock_guard<std::mutex> lock(build_);
  if (filled_.load(std::memory_order_acquire)) return content_;
  blocks::BlockResult<blocks::TriangleTree> tree = blocks::TriangleTree::create(mesh);
  // Only this call gave up: the slot stays empty for the next one.
  if (!tree && tree.error().is_interrupted()) return Content{nullptr, tree.error().display()};
  // The tree is shared and const, so a copy of the mesh made by with() can use the same tree from
  // its own slot.
  if (tree) {
    content_.tree = std::make_shared<const blocks::TriangleTree>(*std::move(tree));
  } else {
    // A failure other than an interrupt is kept like a tree: later calls return the same text
    // without another attempt to build.
    content_.error = tree.error().display();
  }
  // This store must stay last. If the flag were set before content_ was written, the unlocked
  // readers in fill and peek could copy it half written.
  filled_.store(true, std::memory_order_release);
  return content_;
}

// Does not take the mutex, so it does not wait for a build in progress; until the flag is set the
// answer is nullopt.
std::optional<TreeSlot::Content> TreeSlot::peek() const {
  if (!filled_.load(std::memory_order_acquire)) return std::nullopt;
  return content_;
}

// Puts in content that another slot already holds. A slot that has been filled keeps what it has,
// because other threads may be reading it without the lock.
void TreeSlot::adopt(Content content) {
  std::lock_guard<std::mutex> lock(build_);
  if (filled_.load(std::memory_order_acquire)) return;
  content_ = std::move(content);
  filled_.store(true, std::memory_order_release);
}

namespace {

using core::Point3;

// --- arguments --------------------------------------------------------------------

std::optional<std::string> optional_text(nb::handle value, std::string_view name) {
  // An omitted argument is an invalid handle and None is a valid one; both mean that no text was
  // given.
  if (!value.is_valid() || value.is_none()) return std::nullopt;
  return to_str(value, name);
}

// The type is tested before the items are listed, so the error names the parameter and the
// expected "Sequence".
std::vector<nb::object> items_of(nb::handle value, std::string_view param) {
  if (!is_sequence(value)) not_instance(value, "Sequence", param);
  return sequence_list(value);
}

// A sequence of exactly three numbers (a plane origin or normal, a block size).
Point3 three_floats(nb::handle value, std::string_view param) {
  const std::vector<nb::object> items = items_of(value, param);
  // The count is checked before the items are indexed. (1, 2) raises a ValueError, "expected
  // sequence of length 3, but got sequence of length 2", and not a TypeError.
  if (items.size() != 3)
    processing(param, [&] {
      raise_builtin(PyExc_ValueError, "expected sequence of length 3, but got sequence of length " +
                                          std::to_string(items.size()));
    });
  // Braced initialisers are evaluated from left to right, so the first bad component is the one
  // reported.
  return {to_float(items[0], param), to_float(items[1], param), to_float(items[2], param)};
}

// Argument type Discretization: All (one count for every axis) or Axes (a
// count per axis), both non-negative.
std::array<std::uint64_t, 3> discretization_arg(nb::handle value) {
  // One message serves each bad form, and it names the type of the whole argument, not of the item
  // at fault: (4, 4, 2.5) is reported as a 'tuple' object.
  auto refuse = [&]() {
    const std::string type = Py_TYPE(value.ptr())->tp_name;
    processing("discretization", [&] {
      raise_type_error("'" + type +
                       "' object cannot be converted to 'Discretization': expected All (one "
                       "non-negative count for every axis) or Axes (three non-negative counts, "
                       "along x, y and z)");
    });
  };
  // bool is a subclass of int in Python, so True would otherwise pass as a count of 1. The index
  // test lets NumPy integers through and refuses floats, even whole ones such as 4.0.
  auto count = [](nb::handle v) -> std::optional<std::uint64_t> {
    if (PyBool_Check(v.ptr()) || !PyIndex_Check(v.ptr())) return std::nullopt;
    return unsigned_or_none(v);
  };
  // The single count is tried first: 4 becomes {4, 4, 4}.
  if (auto n = count(value)) return {*n, *n, *n};
  if (is_sequence(value)) {
    const std::vector<nb::object> items = items_of(value, "discretization");
    if (items.size() == 3) {
      std::array<std::uint64_t, 3> out{};
      bool ok = true;
      // The loop stops at the first item that is not a count, and `out` is returned only when the
      // three items have been read.
      for (std::size_t k = 0; k < 3 && ok; ++k) {
        auto n = count(items[k]);
        ok = n.has_value();
        if (ok) out[k] = *n;
      }
      if (ok) return out;
    }
  }
  // refuse() raises. It is a lambda that the compiler cannot know to be non-returning, hence the
  // empty return after it.
  refuse();
  return {};
}

// The vertex indices of `triangles`: numpy's int64 conversion, then one row
// of three indices below 2^32 per triangle.
std::vector<core::Triangle> triangles_arg(nb::handle value) {
  nb::object numpy = nb::module_::import_("numpy");
  // The array is looked at in its own dtype first, because after the conversion to int64 a
  // fraction could no longer be told from a whole number.
  nb::object array = numpy_array(value, nullptr, "triangles", "an (m, 3) integer array", "triangles");
  // int64 conversion truncates 2.7 to 2: only whole float values are indices.
  if (nb::cast<std::string>(array.attr("dtype").attr("kind")) == "f") {
    // Compares the values with their truncation: [0.0, 2.0] passes, while 2.7 differs from 2.0 and
    // is refused. NaN is refused as well, since it does not equal itself.
    nb::object whole = numpy.attr("all")(numpy.attr("equal")(array, numpy.attr("trunc")(array)));
    // PyObject_IsTrue gives -1 on an error, so comparing with 1 turns that into a refusal too.
    if (PyObject_IsTrue(whole.ptr()) != 1) invalid("triangles must be an (m, 3) integer array");
  }
  // asarray hands back the same array when it is already int64, so the usual input is not copied
  // here.
  array = numpy.attr("asarray")(array, "int64");
  // This request asks for shape, strides and format and accepts read-only memory, so slices and
  // transposed arrays can be read without first making them contiguous.
  Py_buffer view{};
  if (PyObject_GetBuffer(array.ptr(), &view, PyBUF_RECORDS_RO) != 0) {
    // The buffer error is cleared so that the exception raised by invalid() is the one the user
    // sees.
    PyErr_Clear();
    invalid("triangles must be an (m, 3) integer array");
  }
  // Gives the buffer back on each way out, including the exceptions thrown by invalid() below. It
  // may be declared only after PyObject_GetBuffer has succeeded.
  struct Release {
    Py_buffer* v;
    ~Release() { PyBuffer_Release(v); }
  } release{&view};
  // By the buffer protocol a missing format means unsigned bytes, which then fail the int64 test.
  const char* f = view.format ? view.format : "B";
  // Steps over a byte-order or alignment mark, so that "<q" and "q" compare alike.
  if (f[0] == '<' || f[0] == '=' || f[0] == '@') ++f;
  // A 64-bit integer shows up as "l" where C long has 8 bytes and as "q" elsewhere; the item size
  // rules out platforms on which "l" has 4.
  const bool int64 = view.itemsize == 8 && (std::strcmp(f, "l") == 0 || std::strcmp(f, "q") == 0);
  // The number of dimensions must be settled before shape[1] is read below, which a
  // one-dimensional array does not have.
  if (view.ndim != 2 || !int64) invalid("triangles must be an (m, 3) integer array");
  const auto rows = static_cast<std::size_t>(view.shape[0]);
  const auto width = static_cast<std::size_t>(view.shape[1]);
  std::vector<core::Triangle> out;
  out.reserve(width == 3 ? rows : 0);
  const char* base = static_cast<const char*>(view.buf);
  for (std::size_t r = 0; r < rows; ++r) {
    // The width is tested per row, so an array without rows gives an empty list whatever its
    // width, while one of shape (2, 4) is refused at its first row.
    if (width != 3) invalid("triangles must be (m, 3) non-negative indices");
    core::Triangle t{};
    for (std::size_t k = 0; k < 3; ++k) {
      std::int64_t v = 0;
      // Strides are in bytes. For a contiguous (m, 3) array they are 24 and 8, so row 2, corner 1
      // lies at 2 * 24 + 1 * 8 = 56. The arithmetic is signed because a reversed view has negative
      // strides, and memcpy copes with unaligned data.
      std::memcpy(&v, base + view.strides[0] * static_cast<Py_ssize_t>(r) +
                          view.strides[1] * static_cast<Py_ssize_t>(k),
                  sizeof v);
      // Tested before the cast, which would wrap: -1 would become 4294967295. Nothing here
      // compares an index with the number of vertices; the mesh is needed for that.
      if (v < 0 || v > 0xffffffffLL) invalid("triangles must be (m, 3) non-negative indices");
      t[k] = static_cast<std::uint32_t>(v);
    }
    out.push_back(t);
  }
  return out;
}

// --- results ----------------------------------------------------------------------

nb::object triangles_array(const std::vector<core::Triangle>& triangles) {
  // The indices are widened from 32 to 64 bits into one flat buffer, triangle i taking places 3i
  // to 3i + 2.
  auto owned = std::make_unique<std::vector<std::int64_t>>(3 * triangles.size());
  for (std::size_t i = 0; i < triangles.size(); ++i)
    for (std::size_t k = 0; k < 3; ++k) (*owned)[3 * i + k] = triangles[i][k];
  std::int64_t* data = owned->data();
  const std::size_t shape[2] = {triangles.size(), 3};
  // The capsule takes over the buffer and deletes it when the last array using it goes. The
  // unique_ptr lets go only after the capsule exists, so an exception in between does not leak;
  // without the release the buffer would be deleted twice.
  nb::capsule owner(owned.get(),
                    [](void* p) noexcept { delete static_cast<std::vector<std::int64_t>*>(p); });
  owned.release();
  // The array points at the buffer without copying it, and `owner` keeps that memory alive.
  return nb::ndarray<nb::numpy, std::int64_t, nb::ndim<2>, nb::c_contig>(data, 2, shape, owner)
      .cast();
}

// A closed box reads "Mesh(8 vertices, 12 triangles, closed)", followed by what describe() says of
// the vertex and face attributes. An open mesh gives its number of boundary edges instead.
std::string repr(const core::Mesh& m) {
  std::string s = "Mesh(" + std::to_string(m.vertices().size()) + " vertices, " +
                  std::to_string(m.triangles().size()) + " triangles, ";
  s += m.is_closed() ? std::string("closed")
                     : "open, " + std::to_string(m.boundary_edges()) + " boundary edges";
  s += ")";
  s += describe(*m.vertex_attributes());
  s += describe(*m.face_attributes());
  return s;
}

// A copy whose geometry is unchanged: the tester and the tree slot's content
// carry over (a tree another thread is still building does not; the copy
// builds its own when asked).
nb::object with(const PyMesh& self, Result<core::Mesh>&& changed) {
  // A failed change raises here, before any part of the copy is made.
  core::Mesh mesh = unwrap(std::move(changed));
  // The tester is shared by pointer, and an open mesh passes on its null pointer, which stays
  // right because the triangles are the same. The slot is new: its mutex and flag belong to one
  // mesh.
  PyMesh out{std::move(mesh), self.tester, std::make_unique<TreeSlot>()};
  // A stored build error is carried over in the same way as a tree, since the same geometry would
  // fail again.
  if (std::optional<TreeSlot::Content> content = self.tree->peek())
    out.tree->adopt(*std::move(content));
  return nb::cast(std::move(out));
}

// The view borrows the characters of `s` and must not outlive it; check_units uses it within a
// single expression.
units::OptText view_of(const std::optional<std::string>& s) {
  if (s) return std::string_view(*s);
  return std::nullopt;
}

// Compares the length unit and CRS of the mesh with those of `other`. The query methods that use
// it call it before they convert coordinates, so a mismatch is reported before that work is done.
void check_units(const core::Mesh& m, nb::handle other, std::string_view label) {
  units::check_against(view_of(m.length_unit()), view_of(m.crs()), other, {"mesh vertices", label});
}

// The tester is null when SolidTester refused the mesh in from_core, and here that becomes the
// user's error. The reference belongs to `self` and is good for as long as that object lives.
const blocks::SolidTester& solid(const PyMesh& self) {
  if (!self.tester) invalid("mesh is not closed; this needs a solid");
  return *self.tester;
}

// --- the problems table of a report -----------------------------------------------

template <class Builder, class T>
void append_optional(Builder& b, const std::optional<T>& v) {
  // An unset index becomes an Arrow null and not 0, which would be a valid index.
  arrow::Status st = v ? b.Append(static_cast<std::int64_t>(*v)) : b.AppendNull();
  if (!st.ok()) invalid(st.message());
}

nb::object problems_table(const core::MeshReport& r) {
  // Each problem adds one entry to each of the five builders. They have to stay in step, because
  // RecordBatch::Make does not check that the columns are equally long.
  arrow::StringBuilder kind;
  arrow::Int64Builder face, vertex, edge, other;
  for (const core::MeshProblem& p : r.problems) {
    const std::string_view text = core::name(p.kind);
    arrow::Status st = kind.Append(text.data(), static_cast<std::int32_t>(text.size()));
    if (!st.ok()) invalid(st.message());
    append_optional(face, p.face);
    append_optional(vertex, p.vertex);
    append_optional(edge, p.edge);
    append_optional(other, p.other);
  }
  std::vector<std::shared_ptr<arrow::Array>> columns(5);
  // The first failure makes the remaining Finish calls drop out, so a single test after them
  // reports it.
  arrow::Status st = kind.Finish(&columns[0]);
  if (st.ok()) st = face.Finish(&columns[1]);
  if (st.ok()) st = vertex.Finish(&columns[2]);
  if (st.ok()) st = edge.Finish(&columns[3]);
  if (st.ok()) st = other.Finish(&columns[4]);
  if (!st.ok()) invalid(st.message());
  // The fields must be in the same order as columns[0] to columns[4]. Only `kind` is declared
  // non-null, as each problem has one; the indices may be null.
  auto schema = arrow::schema({arrow::field("kind", arrow::utf8(), false),
                               arrow::field("face", arrow::int64()),
                               arrow::field("vertex", arrow::int64()),
                               arrow::field("edge", arrow::int64()),
                               arrow::field("other", arrow::int64())});
  const auto rows = static_cast<std::int64_t>(r.problems.size());
  return wrap_table(arrow::RecordBatch::Make(std::move(schema), rows, std::move(columns)));
}

// --- construction -----------------------------------------------------------------

core::Mesh construct(const Bound& b) {
  // The short texts are read before the arrays are converted, so a bad crs or length_unit type
  // fails before the larger work starts.
  std::optional<std::string> crs = optional_text(b[2], "crs");
  std::optional<std::string> length = optional_text(b[3], "length_unit");
  std::vector<Point3> vertices = coords_arg(b, 0);
  std::vector<core::Triangle> triangles = triangles_arg(b[1]);
  // Both lists are moved into the mesh, and a refusal by create() raises here, before the CRS and
  // unit are set.
  core::Mesh mesh = unwrap(core::Mesh::create(std::move(vertices), std::move(triangles)));
  mesh.set_crs(std::move(crs));
  mesh.set_length_unit(length_unit(std::move(length)));
  return mesh;
}

// --- point queries ----------------------------------------------------------------

nb::object contains(const PyMesh& self, const Bound& b) {
  // Units are compared first, then the points are read, and only then is a closed mesh demanded,
  // so an error in the argument is reported ahead of an open mesh.
  check_units(self.mesh, b[0], "points");
  // The points are copied into a C++ vector, so the worker below needs no Python object while it
  // runs without the interpreter lock.
  const std::vector<Point3> points = coords_arg(b, 0);
  const blocks::SolidTester& tester = solid(self);
  blocks::BlockResult<std::vector<std::uint8_t>> inside =
      run_interruptible([&] { return tester.contains(points); });
  return bool_array(unwrap(std::move(inside)));
}

// Does not call solid(), because a winding number has a meaning for an open mesh too. The worker
// is given the core mesh and the copied points only.
nb::object winding_number(const PyMesh& self, const Bound& b) {
  const std::vector<Point3> points = coords_arg(b, 0);
  const core::Mesh& mesh = self.mesh;
  blocks::BlockResult<std::vector<double>> w =
      run_interruptible([&] { return blocks::winding_numbers(mesh, points); });
  return array1(unwrap(std::move(w)));
}

nb::object distance(const PyMesh& self, const Bound& b) {
  // `signed` is false when omitted; to_bool is reached only when the argument was given.
  const bool signed_distance = b.given(1) && to_bool(b[1], "signed");
  check_units(self.mesh, b[0], "points");
  const std::vector<Point3> points = coords_arg(b, 0);
  // The tree is built on the first call; waiting for another thread's build
  // happens on the worker too, so Ctrl-C stays responsive.
  TreeSlot& slot = *self.tree;
  const core::Mesh& mesh = self.mesh;
  // The content is a copy that shares ownership of the tree, so the tree stays alive for the whole
  // query.
  const TreeSlot::Content content = run_interruptible([&] { return slot.fill(mesh); });
  // fill returns either a tree or an error text. This test is what makes the dereference of
  // content.tree below valid.
  if (content.error) invalid(*content.error);
  // An open mesh is refused only after the tree has been built, and that tree stays in the slot
  // for later unsigned calls.
  const blocks::SolidTester* tester = signed_distance ? &solid(self) : nullptr;
  const blocks::TriangleTree& tree = *content.tree;
  // A null tester selects the plain distance; otherwise the tester decides which points are inside
  // and so take a negative sign.
  blocks::BlockResult<std::vector<double>> d = run_interruptible([&] {
    return tester ? tree.signed_distance(points, *tester) : tree.distance(points);
  });
  return array1(unwrap(std::move(d)));
}

// Works on open surfaces, so no tester is asked for.
nb::object vertical_distance(const PyMesh& self, const Bound& b) {
  check_units(self.mesh, b[0], "points");
  // Reads with coords_or_nan where the other queries use coords_arg: rows with missing coordinates
  // are let in and answered with NaN, which keeps the result aligned with the input.
  const std::vector<Point3> points = coords_or_nan(b, 0);
  const core::Mesh& mesh = self.mesh;
  blocks::BlockResult<std::vector<double>> d =
      run_interruptible([&] { return blocks::vertical_distance(mesh, points); });
  return array1(unwrap(std::move(d)));
}

// Upper limit on the product of the three counts. 100 x 100 x 100 is exactly 1,000,000 and passes;
// 101 x 100 x 100 is 1,010,000 and is refused.
constexpr std::uint64_t kMaxBlockPoints = 1'000'000;

nb::object proportion(const PyMesh& self, const Bound& b) {
  // Whether a size is present picks the branch further down. An explicit None counts as not given.
  std::optional<Point3> size;
  if (b.given(1) && !b[1].is_none()) size = three_floats(b[1], "size");
  // The default is 4 points along each axis, 64 per block.
  const std::array<std::uint64_t, 3> counts =
      b.given(2) ? discretization_arg(b[2]) : std::array<std::uint64_t, 3>{4, 4, 4};
  // The per-block loop runs over the product of the counts: bound it, as
  // block discretisations are bounded elsewhere.
  std::uint64_t per_block = 1;
  // Here a zero counts as one, or it would make the product zero and hide the other counts: {0,
  // 2000000, 1} is still refused. The engine is given the counts as the user wrote them, not these
  // adjusted values.
  for (std::uint64_t c : counts) {
    const std::uint64_t n = c == 0 ? 1 : c;
    // Testing n alone first keeps the multiplication from overflowing: after it both factors are
    // at most 1,000,000, so their product is at most 10^12 and fits easily in 64 bits.
    if (n > kMaxBlockPoints || per_block * n > kMaxBlockPoints)
      invalid("discretization must give at most " + std::to_string(kMaxBlockPoints) +
              " points per block");
    per_block *= n;
  }
  check_units(self.mesh, b[0], "targets");
  // Fetched before the branch, as both ways of counting need a closed mesh.
  const blocks::SolidTester& tester = solid(self);
  if (!size) {
    // Without a size the extents must come from the targets themselves, so anything but a block
    // model is refused.
    const core::BlockModel* model = block_model_of(b[0]);
    if (!model) invalid("give size for plain centroids");
    // Points in each block's own extent of the rotated grid.
    blocks::BlockResult<std::vector<double>> p =
        run_interruptible([&] { return blocks::proportions(tester, *model, counts); });
    return array1(unwrap(std::move(p)));
  }
  // With a size, block_model_of is not consulted: the targets serve as centres only, and the one
  // axis-aligned block is used at each of them.
  const std::vector<Point3> centres = search::targets(b[0]);
  const Point3 block = *size;
  blocks::BlockResult<std::vector<double>> p =
      run_interruptible([&] { return tester.proportions(centres, block, counts); });
  return array1(unwrap(std::move(p)));
}

// --- geometry methods -------------------------------------------------------------

// The boolean of this mesh and `other`, run without the interpreter lock.
nb::object boolean_op(const PyMesh& self, const Bound& b, blocks::BooleanOp op) {
  // Fetches the whole PyMesh and not just the core mesh, because the tester kept beside it is
  // wanted as well.
  const PyMesh* other = py_mesh_of(b[0]);
  if (!other) not_instance(b[0], "Mesh", "other");
  const core::Mesh& a = self.mesh;
  const core::Mesh& o = other->mesh;
  // The testers each Mesh keeps serve the classification too.
  const blocks::SolidTester* ta = self.tester.get();
  // Either tester may be null, for a mesh that is not a closed solid. This function does not
  // refuse that case itself but passes the null on to the engine.
  const blocks::SolidTester* to = other->tester.get();
  blocks::BlockResult<core::Mesh> r =
      run_interruptible([&] { return blocks::boolean(a, o, op, ta, to); });
  // The result has new geometry, so wrap_mesh gives it a tester of its own and an empty tree slot;
  // nothing cached by the two inputs carries over.
  return wrap_mesh(unwrap(std::move(r)));
}

// The normal points away from the part that is kept: origin (0, 0, 10) with normal (0, 0, 1) keeps
// what lies below z = 10, and (0, 0, -1) keeps what lies above.
nb::object cut(const PyMesh& self, const Bound& b) {
  const Point3 origin = three_floats(b[0], "origin");
  const Point3 normal = three_floats(b[1], "normal");
  const core::Mesh& mesh = self.mesh;
  blocks::BlockResult<core::Mesh> r =
      run_interruptible([&] { return blocks::cut(mesh, origin, normal); });
  return wrap_mesh(unwrap(std::move(r)));
}

nb::object section(const PyMesh& self, const Bound& b) {
  const Point3 origin = three_floats(b[0], "origin");
  const Point3 normal = three_floats(b[1], "normal");
  // One plane through the origin unless offsets are given, and None means the same. A given list
  // replaces the 0.0 instead of adding to it, so [5, 10] cuts at two planes, neither through the
  // origin, and an empty list asks for no planes.
  std::vector<double> offsets{0.0};
  if (b.given(2) && !b[2].is_none()) {
    offsets.clear();
    for (const nb::object& item : items_of(b[2], "offsets"))
      offsets.push_back(to_float(item, "offsets"));
  }
  const core::Mesh& mesh = self.mesh;
  // Cutting and joining the lines into Polylines both run in the worker, so the second step can be
  // interrupted too. The return type is written out because the two return statements have
  // different types.
  Result<core::Polylines> lines = run_interruptible([&]() -> Result<core::Polylines> {
    Result<core::SectionLines> cut = core::section(mesh, origin, normal, offsets);
    // The error is moved into a Result of another value type, which std::unexpected makes
    // possible.
    if (!cut) return std::unexpected(std::move(cut).error());
    return core::Polylines::from_section(*std::move(cut));
  });
  return wrap_polylines(unwrap(std::move(lines)));
}

// Shared by validate and repair, whose signatures both have `tolerance` as argument 0.
double tolerance_arg(const Bound& b) { return b.given(0) ? to_float(b[0], "tolerance") : 0.0; }

// --- signatures and docstrings ----------------------------------------------------

struct Signatures {
  // The order of declaration is the index the functions above use, as in b[2] for the crs of Mesh.
  // The "..." shown for discretization is display text only; proportion() supplies the 4, 4, 4.
  Signature init = Signature("Mesh.__new__")
                       .positional("vertices")
                       .positional("triangles")
                       .keyword_only("crs", "None")
                       .keyword_only("length_unit", "None");
  Signature with_vertex_column =
      Signature("Mesh.with_vertex_column").positional("name").positional("values").returns("Mesh");
  Signature with_face_column =
      Signature("Mesh.with_face_column").positional("name").positional("values").returns("Mesh");
  Signature to_crs = Signature("Mesh.to_crs").positional("target").returns("Mesh");
  Signature to_length_unit =
      Signature("Mesh.to_length_unit").positional("unit").keyword_only("crs", "None").returns("Mesh");
  Signature merge = Signature("Mesh.merge").positional("other").returns("Mesh");
  Signature overlap = Signature("Mesh.overlap").positional("other").returns("Mesh");
  Signature subtract = Signature("Mesh.subtract").positional("other").returns("Mesh");
  Signature cut = Signature("Mesh.cut").positional("origin").positional("normal").returns("Mesh");
  Signature section = Signature("Mesh.section")
                          .positional("origin")
                          .positional("normal")
                          .keyword_only("offsets", "None")
                          .returns("Polylines");
  Signature validate =
      Signature("Mesh.validate").keyword_only("tolerance", "0.0").returns("MeshReport");
  Signature repair = Signature("Mesh.repair").keyword_only("tolerance", "0.0").returns("Mesh");
  Signature fill_holes = Signature("Mesh.fill_holes").returns("Mesh");
  Signature contains = Signature("Mesh.contains").positional("points").returns("numpy.ndarray");
  Signature winding_number =
      Signature("Mesh.winding_number").positional("points").returns("numpy.ndarray");
  Signature distance = Signature("Mesh.distance")
                           .positional("points")
                           .keyword_only("signed", "False")
                           .returns("numpy.ndarray");
  Signature vertical_distance =
      Signature("Mesh.vertical_distance").positional("points").returns("numpy.ndarray");
  Signature proportion = Signature("Mesh.proportion")
                             .positional("targets")
                             .keyword_only("size", "None")
                             .keyword_only("discretization", "...")
                             .returns("numpy.ndarray");
};

// The static lifetime matters: the callables made by method() keep references to these members and
// use them at each call, long after bind_mesh has returned.
const Signatures& sigs() {
  static const Signatures s;
  return s;
}

// The first line and the "--" after it are the form in which CPython takes a text signature from a
// docstring.
const char* const kClassDoc =
    "Mesh(vertices, triangles, *, crs=None, length_unit=None)\n--\n\n"
    "Triangulated surface or solid with per-vertex and per-face attributes.";

const char* const kMergeDoc =
    "The solid inside this mesh or `other`.\n\n"
    "Both meshes must be closed solids in one CRS and length unit. Faces of\n"
    "both that lie in one plane facing the same way are kept once, from this\n"
    "mesh; vertex and face columns of both carry over, null where a row has\n"
    "no source.\n\n"
    "Returns\n-------\nMesh";
const char* const kOverlapDoc =
    "The solid inside both this mesh and `other`.\n\n"
    "Both meshes must be closed solids in one CRS and length unit; columns\n"
    "carry over as for `merge`. Solids that do not meet give an empty mesh.\n\n"
    "Returns\n-------\nMesh";
const char* const kSubtractDoc =
    "The solid inside this mesh and outside `other`.\n\n"
    "Both meshes must be closed solids in one CRS and length unit; columns\n"
    "carry over as for `merge`. Where `other` lies wholly inside, its surface\n"
    "becomes an inward-wound cavity.\n\n"
    "Returns\n-------\nMesh";
const char* const kCutDoc =
    "The part of the mesh behind a plane.\n\n"
    "Parameters\n----------\n"
    "origin : sequence of 3 float\n    A point of the plane.\n"
    "normal : sequence of 3 float\n"
    "    Points away from the part kept; any non-zero length.\n\n"
    "Returns\n-------\nMesh\n"
    "    A closed mesh gets a cap over the cut (cavities stay open to their\n"
    "    inside), an open surface is trimmed. Cap faces and the new vertices\n"
    "    are null in every column.";

const char* const kSectionDoc =
    "Lines where one or more parallel planes cut the mesh.\n\n"
    "Parameters\n----------\n"
    "origin : sequence of 3 float\n    A point of the plane at offset 0.\n"
    "normal : sequence of 3 float\n    The planes' normal; offsets run along it.\n"
    "offsets : sequence of float, optional\n"
    "    Distances of the planes from `origin` along the unit normal; one\n"
    "    plane through `origin` by default.\n\n"
    "Returns\n-------\nPolylines\n"
    "    One feature per line, with an ``offset`` column and the columns of\n"
    "    the faces it crosses.";

const char* const kValidateDoc =
    "Everything that keeps the mesh from being a clean closed solid.\n\n"
    "Parameters\n----------\n"
    "tolerance : float, default 0.0\n"
    "    Vertices closer than this count as duplicates.\n\n"
    "Returns\n-------\nMeshReport";

const char* const kRepairDoc =
    "Weld close vertices, drop degenerate and duplicate triangles, and wind\n"
    "the triangles consistently.\n\n"
    "Closed pieces are turned outward, with their cavities inward, and unused\n"
    "vertices are dropped; attribute rows stay with their vertices and\n"
    "triangles.\n\n"
    "Parameters\n----------\n"
    "tolerance : float, default 0.0\n    Vertices within this distance are welded.";

const char* const kFillHolesDoc =
    "Closes each hole with a fan of triangles from its first vertex.\n\n"
    "The new triangles are wound like the faces around the hole and have\n"
    "null face attributes. Nothing checks the fan: over a hole that is not\n"
    "flat and convex it can fold over itself or cut through the surface.\n"
    "The open edge of a topography is such a hole: filled, it reports\n"
    "itself closed, with a volume of either sign that means nothing.\n"
    "`validate` lists the crossings as self-intersections.";

const char* const kContainsDoc =
    "Whether each point is inside, by generalized winding number.\n\n"
    "Needs a closed mesh. A point on the surface (on a face, an edge or a\n"
    "corner) takes the answer of the point moved a hair along x, then y,\n"
    "then z, whichever way the faces are wound: the solid holds the faces\n"
    "it lies beyond in those directions, as a block holds its lower faces\n"
    "and not its upper ones. Two solids that share a face never both hold\n"
    "a point of it, and points of a lattice that fall on faces count\n"
    "towards volumes without bias. Points on and near the surface are\n"
    "decided exactly, at about the cost of any other point, except on a\n"
    "mesh whose faces are not wound consistently: there a point on the\n"
    "surface is inside, and the winding number summed over all triangles\n"
    "decides the others.\n\n"
    "Parameters\n----------\n"
    "points : array_like, PointSet or BlockModel\n"
    "    ``(n, 3)`` or ``(n, 2)`` coordinates (z = 0), a point set, or block\n"
    "    centroids.\n\n"
    "Returns\n-------\nndarray of bool";

const char* const kWindingNumberDoc =
    "Generalized winding number of the mesh at each point.\n\n"
    "About 1 inside a closed mesh wound outward, -1 inside one wound inward,\n"
    "0 outside, and fractional near or inside an open surface; any mesh will\n"
    "do, a mesh without triangles giving 0.\n\n"
    "Parameters\n----------\n"
    "points : array_like, PointSet or BlockModel\n"
    "    ``(n, 3)`` or ``(n, 2)`` finite coordinates (z = 0), a point set, or\n"
    "    block centroids.\n\n"
    "Returns\n-------\nndarray of float\n    One value per point.";

const char* const kDistanceDoc =
    "Distance to the surface; `signed` makes inside points negative.\n\n"
    "`signed` needs a closed mesh. The search tree is built on the first\n"
    "call and kept with the mesh.\n\n"
    "Returns\n-------\nndarray of float";

const char* const kVerticalDistanceDoc =
    "Signed vertical distance to a surface such as topography.\n\n"
    "Positive above the surface; NaN where a coordinate is NaN or no\n"
    "triangle covers the point in plan. Where the surface overlaps itself\n"
    "the highest part counts.\n\n"
    "Returns\n-------\nndarray of float";

const char* const kProportionDoc =
    "Proportion of each block inside, from a grid of points per block\n"
    "(`discretization` points along each axis: one count for all axes or\n"
    "three counts, 4 by default). `targets` is a block model, whose rotation\n"
    "and sub-block extents count, or with `size` any points, each the centre\n"
    "of an axis-aligned block of that size.\n\n"
    "Needs a closed mesh.\n\n"
    "Returns\n-------\nndarray of float\n    Values from 0 to 1, one per block.";

// The tester is kept only when the mesh is a closed solid; its refusal of an
// open mesh is the expected case and not reported.
PyMesh from_core(core::Mesh mesh) {
  // `mesh` has been moved from after this line, so the tester has to be made from out.mesh.
  PyMesh out{std::move(mesh), nullptr, std::make_unique<TreeSlot>()};
  // On refusal the tester stays null, and solid() turns that into an error once a method needs a
  // closed mesh. The tree slot starts empty and is filled by the first distance call.
  if (blocks::BlockResult<blocks::SolidTester> t = blocks::SolidTester::create(out.mesh))
    out.tester = std::make_shared<const blocks::SolidTester>(*std::move(t));
  return out;
}

// Adapts a function of (self, bound arguments) to the args and kwargs form that nanobind calls, so
// binding the arguments is written once for the methods that use it.
template <class F>
auto method(const Signature& sig, F f) {
  // The signature is captured by reference and must outlive the bound method, which the static in
  // sigs() ensures. The function itself is captured by value.
  return [&sig, f](const PyMesh& self, nb::args a, nb::kwargs k) {
    Bound b = sig.bind(a, k);
    return f(self, b);
  };
}

}  // namespace

// Writes into a dict the caller owns, so the counts can stand beside other entries; an entry under
// one of these keys is overwritten.
void add_report_counts(nb::dict& d, const core::MeshReport& r) {
  d["degenerate_faces"] = r.degenerate_faces;
  d["duplicate_faces"] = r.duplicate_faces;
  d["duplicate_vertices"] = r.duplicate_vertices;
  d["boundary_edges"] = r.boundary_edges;
  d["non_manifold_edges"] = r.non_manifold_edges;
  d["non_manifold_vertices"] = r.non_manifold_vertices;
  d["inconsistent_edges"] = r.inconsistent_edges;
  d["shells"] = r.shells;
  d["inward_shells"] = r.inward_shells;
  d["self_intersections"] = r.self_intersections;
  d["is_closed"] = nb::bool_(r.is_closed);
}

// Goes through from_core, so the closed-solid test runs again for the mesh handed in. Use with()
// instead when only attributes have changed, as that keeps the tester and the tree.
nb::object wrap_mesh(core::Mesh mesh) { return nb::cast(from_core(std::move(mesh))); }

// The pointer is borrowed from the Python object and holds only while the caller keeps that object
// alive. Null means an empty handle or another type, and no exception is raised for either.
const PyMesh* py_mesh_of(nb::handle obj) {
  if (!obj.is_valid() || !nb::isinstance<PyMesh>(obj)) return nullptr;
  return &nb::cast<const PyMesh&>(obj);
}

// The same borrowed lifetime as py_mesh_of, for callers that need the geometry without the tester
// or tree.
const core::Mesh* mesh_of(nb::handle obj) {
  const PyMesh* m = py_mesh_of(obj);
  return m ? &m->mesh : nullptr;
}

void bind_mesh(nb::module_& m) {
  const Signatures& s = sigs();
  auto cls = add_class<PyMesh>(m, "Mesh", kClassDoc);
  keyed_by_name(cls);

  cls.def(
      "__init__",
      [](PyMesh* self, nb::args a, nb::kwargs k) {
        Bound b = sigs().init.bind(a, k);
        // construct() raises on bad arguments, and in that case no PyMesh is placed in self.
        new (self) PyMesh(from_core(construct(b)));
      },
      nb::sig("def __init__(self, vertices, triangles, *, crs=None, length_unit=None)"));

  cls.def_prop_ro(
      "coords", [](const PyMesh& p) { return coords_array(p.mesh.vertices()); },
      "``(n, 3)`` vertices.",
      nb::sig("def coords(self, /) -> numpy.typing.NDArray[numpy.float64]"));
  // A new array is filled on each access, so writing into it does not alter the mesh. Keep the
  // result in a variable when reading it in a loop.
  cls.def_prop_ro(
      "triangles", [](const PyMesh& p) { return triangles_array(p.mesh.triangles()); },
      "``(m, 3)`` vertex indices of each triangle, in corner order.",
      nb::sig("def triangles(self, /) -> numpy.typing.NDArray[numpy.int64]"));
  cls.def_prop_ro(
      "bounds", [](const PyMesh& p) { return container::bounds_tuple(p.mesh.bounds()); },
      "`(min, max)` corners of the bounding box, `None` when empty.",
      nb::sig("def bounds(self, /) -> tuple[list[float], list[float]] | None"));
  cls.def_prop_ro(
      "crs", [](const PyMesh& p) { return p.mesh.crs(); }, "The coordinate reference system, or None.");
  cls.def_prop_ro(
      "length_unit", [](const PyMesh& p) { return p.mesh.length_unit(); },
      "Unit of the coordinates, such as ``m`` or ``ft``; None when not declared.");
  cls.def_prop_ro(
      "is_closed", [](const PyMesh& p) { return p.mesh.is_closed(); },
      "Every edge shared by exactly two non-degenerate triangles.");
  cls.def_prop_ro(
      "area", [](const PyMesh& p) { return p.mesh.area(); }, "Total area of the triangles.");
  // The volume is a Result in the core, so a refusal there becomes an exception here, whereas the
  // area is returned directly.
  cls.def_prop_ro(
      "volume", [](const PyMesh& p) { return unwrap(p.mesh.volume()); },
      "Enclosed volume of a closed mesh, positive when wound outward.");
  cls.def_prop_ro(
      "vertex_attributes", [](const PyMesh& p) { return wrap_table(p.mesh.vertex_attributes()); },
      "One row per vertex.", nb::sig("def vertex_attributes(self, /) -> Table"));
  cls.def_prop_ro(
      "face_attributes", [](const PyMesh& p) { return wrap_table(p.mesh.face_attributes()); },
      "One row per triangle.", nb::sig("def face_attributes(self, /) -> Table"));

  // Counts vertices and not triangles: a box of 8 vertices and 12 triangles has length 8. Python
  // also uses this for truth, so a mesh without vertices is false.
  cls.def("__len__", [](const PyMesh& p) { return p.mesh.vertices().size(); });
  cls.def("__repr__", [](const PyMesh& p) { return repr(p.mesh); });
  cls.def(
      "__getitem__",
      [](const PyMesh& p, nb::handle key) {
        // The argument is declared with none(), so None gets as far as to_str, which words the
        // error, instead of being turned away by nanobind.
        const std::string name = to_str(key, "name");
        const arrow::RecordBatch& vertex = *p.mesh.vertex_attributes();
        const arrow::RecordBatch& face = *p.mesh.face_attributes();
        // Both tables are searched before either is used, so that a name present in both is
        // refused and not silently taken from one of them.
        const bool in_vertex = vertex.GetColumnByName(name) != nullptr;
        const bool in_face = face.GetColumnByName(name) != nullptr;
        if (in_vertex && in_face)
          invalid(util::quoted(name) +
                  " is both a vertex and a face column; use vertex_attributes or face_attributes");
        // A name found in neither table goes on with the vertex table and is left to column_array.
        return column_array(in_face ? face : vertex, name);
      },
      nb::arg("name").none());

  cls.def(
      "with_vertex_column",
      method(s.with_vertex_column,
             [](const PyMesh& self, const Bound& b) {
               const std::string name = to_str(b[0], "name");
               // The number of vertices is passed along as the row count the values are meant for;
               // with_face_column passes the number of triangles.
               auto column = attribute(b[1], self.mesh.vertices().size());
               // Only a column changes, so with() can keep the tester and any finished tree.
               return with(self, self.mesh.with_vertex_column(name, std::move(column)));
             }),
      nb::sig(s.with_vertex_column.text().c_str()),
      "New mesh with the per-vertex attribute `name` added or replaced.");
  cls.def(
      "with_face_column",
      method(s.with_face_column,
             [](const PyMesh& self, const Bound& b) {
               const std::string name = to_str(b[0], "name");
               auto column = attribute(b[1], self.mesh.triangles().size());
               // As for vertex columns, the geometry is untouched and with() keeps what has been
               // computed.
               return with(self, self.mesh.with_face_column(name, std::move(column)));
             }),
      nb::sig(s.with_face_column.text().c_str()),
      "New mesh with the per-triangle attribute `name` added or replaced.");
  cls.def(
      "to_crs",
      method(s.to_crs,
             [](const PyMesh& self, const Bound& b) {
               const std::string target = to_str(b[0], "target");
               // Conversion moves the vertices, so the tester and tree of this mesh would be wrong
               // for the copy. wrap_mesh starts both afresh.
               return wrap_mesh(unwrap(self.mesh.to_crs(target)));
             }),
      nb::sig(s.to_crs.text().c_str()),
      "A copy with the vertices converted to the CRS `target`, such as\n``EPSG:4326``.");
  cls.def(
      "to_length_unit",
      method(s.to_length_unit,
             [](const PyMesh& self, const Bound& b) {
               const std::string unit = to_str(b[0], "unit");
               std::optional<std::string> crs = optional_text(b[1], "crs");
               std::optional<std::string_view> crs_view;
               // The view borrows from `crs`, which lives until the lambda returns. It stays unset
               // when no CRS was given, which is not the same as an empty text.
               if (crs) crs_view = *crs;
               return wrap_mesh(unwrap(self.mesh.to_length_unit(unit, crs_view)));
             }),
      nb::sig(s.to_length_unit.text().c_str()),
      "A copy with every coordinate converted to `unit`, the new length unit;\n"
      "`crs` names the CRS of the converted coordinates when the mesh has one.");

  cls.def(
      "merge",
      method(s.merge,
             [](const PyMesh& self, const Bound& b) {
               return boolean_op(self, b, blocks::BooleanOp::Merge);
             }),
      nb::sig(s.merge.text().c_str()), kMergeDoc);
  cls.def(
      "overlap",
      method(s.overlap,
             [](const PyMesh& self, const Bound& b) {
               return boolean_op(self, b, blocks::BooleanOp::Overlap);
             }),
      nb::sig(s.overlap.text().c_str()), kOverlapDoc);
  // The order of the operands counts here: the result is this mesh less `other`, so a.subtract(b)
  // and b.subtract(a) differ.
  cls.def(
      "subtract",
      method(s.subtract,
             [](const PyMesh& self, const Bound& b) {
               return boolean_op(self, b, blocks::BooleanOp::Subtract);
             }),
      nb::sig(s.subtract.text().c_str()), kSubtractDoc);
  cls.def("cut", method(s.cut, cut), nb::sig(s.cut.text().c_str()), kCutDoc);
  cls.def("section", method(s.section, section), nb::sig(s.section.text().c_str()), kSectionDoc);
  cls.def(
      "validate",
      method(s.validate,
             [](const PyMesh& self, const Bound& b) {
               const double tolerance = tolerance_arg(b);
               const core::Mesh& mesh = self.mesh;
               // The check runs in the worker on the core mesh, and its Result is unwrapped only
               // afterwards, back where a Python exception can be raised.
               Result<core::MeshReport> r =
                   run_interruptible([&] { return mesh.validate(tolerance); });
               return nb::cast(PyMeshReport{unwrap(std::move(r))});
             }),
      nb::sig(s.validate.text().c_str()), kValidateDoc);
  cls.def(
      "repair",
      method(s.repair,
             [](const PyMesh& self, const Bound& b) {
               const double tolerance = tolerance_arg(b);
               const core::Mesh& mesh = self.mesh;
               Result<core::Mesh> r = run_interruptible([&] { return mesh.repair(tolerance); });
               // wrap_mesh and not with(): a repair can change vertices and triangles, and a mesh
               // that was open before may now qualify for a tester.
               return wrap_mesh(unwrap(std::move(r)));
             }),
      nb::sig(s.repair.text().c_str()), kRepairDoc);
  cls.def(
      "fill_holes",
      method(s.fill_holes,
             [](const PyMesh& self, const Bound&) {
               const core::Mesh& mesh = self.mesh;
               Result<core::Mesh> r = run_interruptible([&] { return mesh.fill_holes(); });
               // Filling can close an open mesh, so from_core tests it again; a mesh that had no
               // tester may come back with one.
               return wrap_mesh(unwrap(std::move(r)));
             }),
      nb::sig(s.fill_holes.text().c_str()), kFillHolesDoc);

  cls.def("contains", method(s.contains, contains), nb::sig(s.contains.text().c_str()),
          kContainsDoc);
  cls.def("winding_number", method(s.winding_number, winding_number),
          nb::sig(s.winding_number.text().c_str()), kWindingNumberDoc);
  cls.def("distance", method(s.distance, distance), nb::sig(s.distance.text().c_str()),
          kDistanceDoc);
  cls.def("vertical_distance", method(s.vertical_distance, vertical_distance),
          nb::sig(s.vertical_distance.text().c_str()), kVerticalDistanceDoc);
  cls.def("proportion", method(s.proportion, proportion), nb::sig(s.proportion.text().c_str()),
          kProportionDoc);

  auto report = add_class<PyMeshReport>(
      m, "MeshReport",
      "Everything that keeps a mesh from being a clean closed solid, as counts\n"
      "and as one row per problem; made by `Mesh.validate`.");
  // The dict is built anew on each access, so a change made to it does not reach the report.
  report.def_prop_ro(
      "summary", [](const PyMeshReport& r) {
        nb::dict d;
        add_report_counts(d, r.report);
        return d;
      },
      "The counts of every kind of problem and ``is_closed``, as a new dict.");
  // The table is built from the list of problems on each access; hold on to it when reading
  // several columns of a long report.
  report.def_prop_ro(
      "problems", [](const PyMeshReport& r) { return problems_table(r.report); },
      "One row per problem: ``kind``, then the ``face``, ``vertex``, local\n"
      "``edge`` and ``other`` index, null where one does not apply.",
      nb::sig("def problems(self, /) -> Table"));
  // An open mesh in one piece with three problems reads "MeshReport(3 problems, 1 shells, open)";
  // the plural does not adapt to the count.
  report.def("__repr__", [](const PyMeshReport& r) {
    return "MeshReport(" + std::to_string(r.report.problems.size()) + " problems, " +
           std::to_string(r.report.shells) + " shells, " + (r.report.is_closed ? "closed" : "open") +
           ")";
  });
}

}  // namespace gralven::py
