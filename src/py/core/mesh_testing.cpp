// Test hooks for the triangle-mesh engine, in the submodule _gralven._testing:
// plain NumPy vertices (n, 3) and triangles (m, 3) in, engine results out, so
// that tests and benchmarks can reach validation, repair, sections and the
// point queries before the Python Mesh class wraps them. `threads` (0: the
// whole pool) limits the worker pool for the call.
#include <arrow/api.h>
#include "py/bind/nb.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "py/bind/routines.h"
#include "py/bind/error.h"
#include "gralven/blocks/distance.h"
#include "gralven/blocks/inside.h"
#include "gralven/core/mesh.h"
#include "gralven/core/section.h"
#include "gralven/modeling/grid.h"
#include "gralven/modeling/isosurface.h"
#include "gralven/util/parallel.h"
#include "py/core/mesh.h"

namespace gralven::py {
namespace {

using core::Point3;
using core::Triangle;

using Coords = nb::ndarray<const double, nb::shape<-1, 3>, nb::c_contig, nb::device::cpu>;
using Indices = nb::ndarray<const std::int64_t, nb::shape<-1, 3>, nb::c_contig, nb::device::cpu>;

// Hands the vector's storage to NumPy without copying: the vector moves to the heap and a capsule
// owns it. The product of `shape` must equal the element count, which is not checked here: 6
// doubles go with {2, 3}.
template <class T>
nb::ndarray<nb::numpy, T> to_numpy(std::vector<T>&& values, std::initializer_list<std::size_t> shape) {
  auto* owned = new std::vector<T>(std::move(values));
  // The array holds a reference to this capsule, so the vector lives as long as an array still
  // uses its memory. The deleter must cast back to exactly the type allocated above.
  nb::capsule owner(owned, [](void* p) noexcept { delete static_cast<std::vector<T>*>(p); });
  return nb::ndarray<nb::numpy, T>(owned->data(), shape.size(), shape.begin(), owner);
}

template <class T>
nb::ndarray<nb::numpy, T> to_numpy(std::vector<T>&& values) {
  const std::size_t n = values.size();
  return to_numpy(std::move(values), {n});
}

// Flags travel as bytes because std::vector<bool> packs its bits and has no data() to share. The
// cast relies on bool being one byte wide and on each flag being 0 or 1.
nb::ndarray<nb::numpy, bool> to_numpy_bool(std::vector<std::uint8_t>&& flags) {
  auto* owned = new std::vector<std::uint8_t>(std::move(flags));
  nb::capsule owner(owned, [](void* p) noexcept { delete static_cast<std::vector<std::uint8_t>*>(p); });
  // The length comes from `owned`, since `flags` has already been moved from.
  const std::size_t shape[1] = {owned->size()};
  return nb::ndarray<nb::numpy, bool>(reinterpret_cast<bool*>(owned->data()), 1, shape, owner);
}

// The Coords type admits only C-contiguous rows of three doubles, so row i starts at 3 * i.
// Copying them out means the engine does not touch Python's memory once the interpreter lock is
// released.
std::vector<Point3> points_of(const Coords& a) {
  const std::size_t n = a.shape(0);
  std::vector<Point3> out(n);
  const double* d = a.data();
  for (std::size_t i = 0; i < n; ++i) out[i] = {d[3 * i], d[3 * i + 1], d[3 * i + 2]};
  return out;
}

// Narrows 64-bit indices to 32 bits. It checks the range of the type only, not whether an index
// names an existing vertex.
std::vector<Triangle> triangles_of(const Indices& a) {
  const std::size_t n = a.shape(0);
  std::vector<Triangle> out(n);
  const std::int64_t* d = a.data();
  for (std::size_t i = 0; i < 3 * n; ++i) {
    // Tested before the cast, which would wrap silently: 2**32 would become 0 and -1 would become
    // 4294967295. The largest value accepted is 4294967295.
    if (d[i] < 0 || d[i] > 0xffffffffLL) invalid("triangle indices must be in 0 .. 2**32 - 1");
    // The flat position gives row and corner: i = 7 lands in out[2][1].
    out[i / 3][i % 3] = static_cast<std::uint32_t>(d[i]);
  }
  return out;
}

// Reads the arrays while the interpreter lock is held, then builds the mesh without it. The result
// leaves the lambda before it is unwrapped, so the lock is held again when an error turns into a
// Python exception.
core::Mesh mesh_of(const Coords& vertices, const Indices& triangles) {
  auto v = points_of(vertices);
  auto t = triangles_of(triangles);
  Result<core::Mesh> m = [&] {
    nb::gil_scoped_release release;
    return core::Mesh::create(std::move(v), std::move(t));
  }();
  return unwrap(std::move(m));
}

// The pool limited to `threads` while alive; 0 leaves it whole.
struct Threads {
  // Empty when `threads` is 0, so no limit object exists at all; otherwise its destructor ends the
  // limit together with the scope.
  std::optional<parallel::ThreadLimit> limit;
  explicit Threads(std::size_t threads) {
    if (threads > 0) limit.emplace(threads);
  }
};

// Tests whether a value is present, not whether it is nonzero: index 0 comes out as 0, and only a
// missing index becomes None.
nb::object opt(const std::optional<std::uint32_t>& v) {
  return v ? nb::object(nb::int_(*v)) : nb::none();
}

// Needs the interpreter lock, as it builds Python objects throughout. The problems keep the
// report's order, each as (kind, face, vertex, edge, other) with None where a part does not apply.
nb::dict report_dict(const core::MeshReport& r) {
  nb::list problems;
  for (const core::MeshProblem& p : r.problems) {
    problems.append(nb::make_tuple(std::string(core::name(p.kind)), opt(p.face), opt(p.vertex),
                                   p.edge ? nb::object(nb::int_(*p.edge)) : nb::none(),
                                   opt(p.other)));
  }
  nb::dict d;
  d["problems"] = problems;
  // The counts and "is_closed" sit beside "problems" in the same dict, written by the helper
  // shared with the Mesh bindings.
  add_report_counts(d, r);
  return d;
}

// A steady clock never runs backwards, so the difference cannot be negative; 250 ms gives 0.25.
double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

// Apart from mesh_facts and mesh_volume, which query the mesh with the interpreter lock held, the
// hooks share one pattern: copy the inputs with the lock, compute without it, then raise errors
// and build the results with it again.
void bind_testing_mesh(nb::module_& t) {
  t.def(
      "mesh_facts",
      [](Coords vertices, Indices triangles) {
        const core::Mesh m = mesh_of(vertices, triangles);
        nb::dict d;
        d["is_closed"] = m.is_closed();
        d["boundary_edges"] = m.boundary_edges();
        d["area"] = m.area();
        // A mesh without a volume reports None here, so its other facts can still be read;
        // mesh_volume raises the error instead.
        const auto volume = m.volume();
        d["volume"] = volume ? nb::object(nb::float_(*volume)) : nb::none();
        return d;
      },
      nb::arg("vertices"), nb::arg("triangles"));

  t.def(
      "mesh_volume",
      [](Coords vertices, Indices triangles) {
        return unwrap(mesh_of(vertices, triangles).volume());
      },
      nb::arg("vertices"), nb::arg("triangles"));

  t.def(
      "mesh_validate",
      [](Coords vertices, Indices triangles, double tolerance, std::size_t threads) {
        const core::Mesh m = mesh_of(vertices, triangles);
        Result<core::MeshReport> r = [&] {
          nb::gil_scoped_release release;
          // Declared after the lock release, so it is destroyed first: the pool limit ends before
          // the thread waits for the interpreter lock. The mesh is already built by then, so the
          // limit covers validation alone.
          const Threads scope(threads);
          return m.validate(tolerance);
        }();
        return report_dict(unwrap(std::move(r)));
      },
      nb::arg("vertices"), nb::arg("triangles"), nb::kw_only(), nb::arg("tolerance") = 0.0,
      nb::arg("threads") = 0);

  t.def(
      "mesh_repair",
      [](Coords vertices, Indices triangles, double tolerance) {
        const core::Mesh m = mesh_of(vertices, triangles);
        Result<core::Mesh> r = [&] {
          nb::gil_scoped_release release;
          return m.repair(tolerance);
        }();
        const core::Mesh out = unwrap(std::move(r));
        // Flattens the vertices row by row, as to_numpy expects: the y of vertex 2 goes to v[7].
        // The triangles below follow the same layout and come out as 32-bit unsigned indices.
        std::vector<double> v(3 * out.vertices().size());
        for (std::size_t i = 0; i < out.vertices().size(); ++i)
          for (int k = 0; k < 3; ++k) v[3 * i + k] = out.vertices()[i][k];
        std::vector<std::uint32_t> tr(3 * out.triangles().size());
        for (std::size_t i = 0; i < out.triangles().size(); ++i)
          for (int k = 0; k < 3; ++k) tr[3 * i + k] = out.triangles()[i][k];
        const std::size_t nv = out.vertices().size(), nt = out.triangles().size();
        return nb::make_tuple(to_numpy(std::move(v), {nv, 3}),
                              to_numpy(std::move(tr), {nt, 3}));
      },
      nb::arg("vertices"), nb::arg("triangles"), nb::kw_only(), nb::arg("tolerance") = 0.0);

  // The level set of a field on the lattice of nodes (i, j, k), values x
  // fastest, as (vertices, triangles) in lattice units: a binary field at
  // 0.5 gives the surface of its blocks of 1s cut halfway along each edge.
  t.def(
      "marching_tetrahedra",
      [](std::vector<double> values, std::array<std::uint64_t, 3> counts, double isovalue) {
        // With x fastest and counts (4, 3, 2), the 24 values place node (1, 2, 1) at 1 + 4 * (2 +
        // 3 * 1) = 21. A grid that cannot be made raises here, while the interpreter lock is still
        // held.
        const modeling::ScalarGrid grid =
            unwrap(modeling::ScalarGrid::make({0, 0, 0}, {1, 1, 1}, counts, std::move(values)));
        modeling::TriMesh tri = [&] {
          nb::gil_scoped_release release;
          return modeling::marching_tetrahedra(grid, isovalue);
        }();
        // Both vectors are flat, three numbers to a row, so 12 coordinates are 4 vertices. A field
        // with no surface gives arrays of shape (0, 3).
        const std::size_t nv = tri.vertices.size() / 3, nt = tri.triangles.size() / 3;
        return nb::make_tuple(to_numpy(std::move(tri.vertices), {nv, 3}),
                              to_numpy(std::move(tri.triangles), {nt, 3}));
      },
      nb::arg("values"), nb::arg("counts"), nb::arg("isovalue"));

  t.def(
      "mesh_contains",
      [](Coords vertices, Indices triangles, Coords points, std::size_t threads) {
        const core::Mesh m = mesh_of(vertices, triangles);
        const auto pts = points_of(points);
        // Carries a failure out of the unlocked block, so that raise_error runs only once the
        // interpreter lock is back.
        std::optional<blocks::BlockModelError> error;
        std::vector<std::uint8_t> inside;
        {
          nb::gil_scoped_release release;
          const Threads scope(threads);
          auto tester = blocks::SolidTester::create(m);
          // Both branches must have one type, so a tester that could not be built is rewrapped as
          // a failed query, and a single check below handles either error.
          auto got = tester ? tester->contains(pts)
                            : blocks::BlockResult<std::vector<std::uint8_t>>(
                                  std::unexpected(std::move(tester).error()));
          if (got) inside = *std::move(got);
          else error = std::move(got).error();
        }
        if (error) raise_error(*error);
        return to_numpy_bool(std::move(inside));
      },
      nb::arg("vertices"), nb::arg("triangles"), nb::arg("points"), nb::kw_only(),
      nb::arg("threads") = 0);

  t.def(
      "mesh_winding_number",
      [](Coords vertices, Indices triangles, Coords points, std::size_t threads) {
        const core::Mesh m = mesh_of(vertices, triangles);
        const auto pts = points_of(points);
        // Works from the mesh directly, without the SolidTester that mesh_contains builds first.
        blocks::BlockResult<std::vector<double>> out = [&] {
          nb::gil_scoped_release release;
          const Threads scope(threads);
          return blocks::winding_numbers(m, pts);
        }();
        return to_numpy(unwrap(std::move(out)));
      },
      nb::arg("vertices"), nb::arg("triangles"), nb::arg("points"), nb::kw_only(),
      nb::arg("threads") = 0);

  // The flag is `is_signed` in C++ because `signed` is a keyword there; Python callers still write
  // signed=True.
  t.def(
      "mesh_distance",
      [](Coords vertices, Indices triangles, Coords points, bool is_signed, std::size_t threads) {
        const core::Mesh m = mesh_of(vertices, triangles);
        const auto pts = points_of(points);
        std::optional<blocks::BlockModelError> error;
        std::vector<double> out;
        {
          nb::gil_scoped_release release;
          const Threads scope(threads);
          auto got = [&]() -> blocks::BlockResult<std::vector<double>> {
            auto tree = blocks::TriangleTree::create(m);
            if (!tree) return std::unexpected(std::move(tree).error());
            // Returns before any tester is built, so unsigned distances do not depend on the mesh
            // being a closed solid. Signed ones need both the tree and the tester.
            if (!is_signed) return tree->distance(pts);
            auto tester = blocks::SolidTester::create(m);
            if (!tester) return std::unexpected(std::move(tester).error());
            return tree->signed_distance(pts, *tester);
          }();
          if (got) out = *std::move(got);
          else error = std::move(got).error();
        }
        if (error) raise_error(*error);
        return to_numpy(std::move(out));
      },
      nb::arg("vertices"), nb::arg("triangles"), nb::arg("points"), nb::kw_only(),
      nb::arg("signed") = false, nb::arg("threads") = 0);

  t.def(
      "mesh_vertical_distance",
      [](Coords vertices, Indices triangles, Coords points) {
        const core::Mesh m = mesh_of(vertices, triangles);
        const auto pts = points_of(points);
        blocks::BlockResult<std::vector<double>> out = [&] {
          nb::gil_scoped_release release;
          return blocks::vertical_distance(m, pts);
        }();
        return to_numpy(unwrap(std::move(out)));
      },
      nb::arg("vertices"), nb::arg("triangles"), nb::arg("points"));

  // One (points (k, 3), closed, offset) per line.
  t.def(
      "mesh_section",
      [](Coords vertices, Indices triangles, std::array<double, 3> origin,
         std::array<double, 3> normal, std::vector<double> offsets) {
        const core::Mesh m = mesh_of(vertices, triangles);
        Result<core::SectionLines> r = [&] {
          nb::gil_scoped_release release;
          return core::section(m, origin, normal, offsets);
        }();
        const core::SectionLines s = unwrap(std::move(r));
        // The cast is unchecked: it relies on the section's "offset" column holding doubles, with
        // row k belonging to line k.
        auto column = std::static_pointer_cast<arrow::DoubleArray>(
            s.attributes->GetColumnByName("offset"));
        nb::list lines;
        for (std::size_t k = 0; k < s.lines(); ++k) {
          const std::size_t b = s.part_offsets[k], e = s.part_offsets[k + 1];
          std::vector<double> pts;
          pts.reserve(3 * (e - b));
          for (std::size_t i = b; i < e; ++i) pts.insert(pts.end(), s.vertices[i].begin(), s.vertices[i].end());
          lines.append(nb::make_tuple(
              to_numpy(std::move(pts), {e - b, 3}),
              s.closed[k] != 0, column->Value(static_cast<std::int64_t>(k))));
        }
        return lines;
      },
      nb::arg("vertices"), nb::arg("triangles"), nb::arg("origin"), nb::arg("normal"),
      nb::arg("offsets"));

  // Seconds spent in each engine step on one mesh and one set of points, for
  // the benchmarks: construction, validation, the point-in-solid tester and
  // its queries, the distance tree and its queries.
  t.def(
      "mesh_profile",
      [](Coords vertices, Indices triangles, Coords points, std::size_t threads) {
        // Converted before the first clock reading, so copying the NumPy input is not part of any
        // timing.
        auto v = points_of(vertices);
        auto tr = triangles_of(triangles);
        const auto pts = points_of(points);
        std::vector<std::pair<const char*, double>> times;
        std::optional<blocks::BlockModelError> error;
        {
          nb::gil_scoped_release release;
          // Unlike in the other hooks with `threads`, the mesh is built inside this scope, so the
          // limit applies to its construction too.
          const Threads scope(threads);
          auto t0 = std::chrono::steady_clock::now();
          auto m = core::Mesh::create(std::move(v), std::move(tr));
          times.emplace_back("create", seconds_since(t0));
          if (!m) {
            // Only a failed construction ends the profile. The error is converted to the type
            // raise_error takes, and the time already recorded is dropped when it is raised.
            error = blocks::BlockModelError(m.error());
          } else {
            t0 = std::chrono::steady_clock::now();
            const auto report = m->validate(0.0);
            times.emplace_back("validate", seconds_since(t0));
            t0 = std::chrono::steady_clock::now();
            auto tester = blocks::SolidTester::create(*m);
            times.emplace_back("tester", seconds_since(t0));
            // A tester that fails still leaves its "tester" time, but the "contains" key is then
            // absent and the remaining steps run. The tree and "distance" below behave the same
            // way.
            if (tester) {
              t0 = std::chrono::steady_clock::now();
              const auto inside = tester->contains(pts);
              times.emplace_back("contains", seconds_since(t0));
            }
            t0 = std::chrono::steady_clock::now();
            auto tree = blocks::TriangleTree::create(*m);
            times.emplace_back("tree", seconds_since(t0));
            if (tree) {
              t0 = std::chrono::steady_clock::now();
              const auto d = tree->distance(pts);
              times.emplace_back("distance", seconds_since(t0));
            }
            t0 = std::chrono::steady_clock::now();
            const auto surface = blocks::Surface::create(*m);
            times.emplace_back("surface", seconds_since(t0));
          }
        }
        if (error) raise_error(*error);
        nb::dict d;
        // A Python dict keeps insertion order, so the keys appear in the order the steps ran, from
        // "create" to "surface".
        for (const auto& [name, s] : times) d[name] = s;
        return d;
      },
      nb::arg("vertices"), nb::arg("triangles"), nb::arg("points"), nb::kw_only(),
      nb::arg("threads") = 0);
}

}  // namespace gralven::py
