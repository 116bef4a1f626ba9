// Lattices to block models: image data, rectilinear and structured grids,
// and unstructured hexahedra, when their cells are equal boxes of one
// rotated regular grid.
#include <arrow/api.h>

#include <Eigen/Core>
#include <algorithm>
#include <cmath>
#include <limits>
#include <span>
#include <string>
#include <variant>

#include "gralven/core/rotation.h"
#include "gralven/core/sort.h"
#include "gralven/io/mesh_internal.h"
#include "gralven/io/text_file.h"
#include "gralven/io/vtk_internal.h"
#include "gralven/util/arrow.h"
#include "gralven/util/interrupt.h"
#include "gralven/util/parallel.h"
#include "gralven/util/result.h"
#include "gralven/util/text.h"

namespace gralven::io::vtk {

namespace {

Point3 sub(const Point3& a, const Point3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
Point3 add(const Point3& a, const Point3& b) { return {a[0] + b[0], a[1] + b[1], a[2] + b[2]}; }
Point3 scale(const Point3& a, double s) { return {a[0] * s, a[1] * s, a[2] * s}; }
double dot(const Point3& a, const Point3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
Point3 cross(const Point3& a, const Point3& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
// Without squaring: the axes of a grid of huge cells square beyond the
// largest number.
double norm(const Point3& a) { return std::hypot(a[0], a[1], a[2]); }

bool near(const Point3& a, const Point3& b, double tol) {
  return std::abs(a[0] - b[0]) <= tol && std::abs(a[1] - b[1]) <= tol && std::abs(a[2] - b[2]) <= tol;
}

// The largest absolute coordinate of the points, NaN ignored, from 0.
double largest_coordinate(std::span<const Point3> points) {
  return parallel::fold(
      points.size(), 0.0,
      [&](std::size_t lo, std::size_t hi) {
        double out = 0.0;
        for (std::size_t i = lo; i < hi; ++i)
          for (double v : points[i])
            if (!std::isnan(v)) out = std::max(out, std::abs(v));
        return out;
      },
      [](double a, double b) { return std::max(a, b); }, 1 << 14);
}

// Refuses the first of `count` points, point(r) for r in order, whose
// coordinates are not finite, as point_set would; the points are formed on
// every core and none is kept.
template <class Point>
IoResult<void> all_finite(std::size_t count, Point&& point) {
  const std::size_t first = parallel::fold(
      count, count,
      [&](std::size_t lo, std::size_t hi) {
        if (util::interrupt_requested()) return count;
        for (std::size_t r = lo; r < hi; ++r)
          if (not_finite(point(r))) return r;
        return count;
      },
      [](std::size_t a, std::size_t b) { return std::min(a, b); }, 1 << 14);
  if (util::interrupt_requested()) return std::unexpected(interrupted());
  if (first < count) return std::unexpected(*not_finite(point(first)));
  return {};
}

// How far a node may stray from its place on the lattice, in each of x, y, z.
double tolerance(double largest) { return std::max(largest, 1.0) * 1e-7; }

// A number list attribute: `fallback` when missing (empty without one).
IoResult<std::vector<double>> numbers(std::optional<std::string_view> value, std::string_view name,
                                      std::size_t expected, std::string_view fallback = {}) {
  const std::string_view text = value ? *value : fallback;
  std::vector<double> out;
  std::size_t i = 0;
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; };
  while (i < text.size()) {
    while (i < text.size() && space(text[i])) ++i;
    if (i >= text.size()) break;
    const std::size_t start = i;
    while (i < text.size() && !space(text[i])) ++i;
    double v = 0;
    if (!mesh_detail::parse_f64(text.substr(start, i - start), v))
      return std::unexpected(bad("`" + std::string(name) + "` must hold numbers"));
    out.push_back(v);
  }
  if (out.size() != expected)
    return std::unexpected(
        bad("`" + std::string(name) + "` must hold " + std::to_string(expected) + " numbers"));
  return out;
}

std::uint64_t node_count(double low, double high) {
  const double n = std::max(high - low + 1.0, 0.0);
  if (std::isnan(n)) return 0;
  if (n >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(n);
}

}  // namespace

std::optional<core::Geometry> frame(const Point3& origin, const std::array<Point3, 3>& axes,
                                    const core::Ijk& counts, double largest) {
  Point3 size{};
  std::array<Point3, 3> u{};
  for (int v = 0; v < 3; ++v) {
    size[v] = norm(axes[v]);
    // Divided, not scaled by the reciprocal, which a tiny cell overflows.
    u[v] = {axes[v][0] / size[v], axes[v][1] / size[v], axes[v][2] / size[v]};
  }
  // The axes are differences of node coordinates, each rounded to the
  // spacing of doubles at the file's largest coordinate: a small block far
  // from the origin (map coordinates) turns its unit axes by up to a few
  // such roundings over the block size, more than 1e-9 alone allows.
  const double rounding = 64.0 * std::numeric_limits<double>::epsilon() *
                          (std::isfinite(largest) ? largest : 0.0) /
                          std::min({size[0], size[1], size[2]});
  const double square = 1e-9 + (std::isfinite(rounding) ? rounding : 0.0);
  if (!(std::abs(dot(u[0], u[1])) < square) || !(std::abs(dot(u[1], u[2])) < square) ||
      !(std::abs(dot(u[0], u[2])) < square))
    return std::nullopt;
  if (!(dot(u[2], cross(u[0], u[1])) > 0)) return std::nullopt;
  const core::Rotation r = core::angles_from_axes(Eigen::Vector3d(u[1][0], u[1][1], u[1][2]),
                                                  Eigen::Vector3d(-u[0][0], -u[0][1], -u[0][2]));
  core::Geometry g;
  g.origin = origin;
  g.size = size;
  g.count = counts;
  g.rotation = {r.azimuth + 0.0, r.dip + 0.0, r.rake + 0.0};
  if (!g.validate()) return std::nullopt;
  return g;
}

IoResult<Vtk> grid(const File& file, std::string_view kind, const Element& dataset,
                   const Element& piece, bool point_data) {
  auto extent_text = piece.attr("Extent");
  if (!extent_text) extent_text = dataset.attr("WholeExtent");
  GRALVEN_ASSIGN_OR_RETURN(const std::vector<double> ext, numbers(extent_text, "Extent", 6));
  // A range that runs backwards holds no node: reading it as an empty grid
  // would hide a broken file.
  for (int v = 0; v < 3; ++v)
    if (!(ext[2 * v] <= ext[2 * v + 1]))
      return std::unexpected(bad("`Extent` ranges must run from low to high"));
  const std::array<std::uint64_t, 3> n{node_count(ext[0], ext[1]), node_count(ext[2], ext[3]),
                                       node_count(ext[4], ext[5])};
  // Overflow-safe product against the budget.
  std::uint64_t total = 1;
  for (std::uint64_t v : n) {
    if (v != 0 && total > kMaxNodes / v) return std::unexpected(bad("too many grid nodes"));
    total *= v;
  }
  const std::size_t N = static_cast<std::size_t>(total);
  const core::Ijk c{n[0] >= 2 ? n[0] - 1 : 1, n[1] >= 2 ? n[1] - 1 : 1, n[2] >= 2 ? n[2] - 1 : 1};
  const std::size_t C = N == 0 ? 0 : static_cast<std::size_t>(c[0] * c[1] * c[2]);
  Point3 thickness{1.0, 1.0, 1.0};

  // Nodes are computed where they are needed: only structured grids list them.
  std::vector<Point3> nodes;
  std::vector<double> origin, spacing, d;
  std::array<std::vector<double>, 3> axis;
  if (kind == "vti") {
    GRALVEN_ASSIGN_OR_RETURN(origin, numbers(dataset.attr("Origin"), "Origin", 3, "0 0 0"));
    GRALVEN_ASSIGN_OR_RETURN(spacing, numbers(dataset.attr("Spacing"), "Spacing", 3, "1 1 1"));
    GRALVEN_ASSIGN_OR_RETURN(d, numbers(dataset.attr("Direction"), "Direction", 9, "1 0 0 0 1 0 0 0 1"));
    for (int v = 0; v < 3; ++v) thickness[v] = spacing[v] > 0 ? spacing[v] : 1.0;
  } else if (kind == "vtr") {
    GRALVEN_ASSIGN_OR_RETURN(const auto coords, piece.first("Coordinates"));
    if (!coords) return std::unexpected(bad("no Coordinates"));
    GRALVEN_ASSIGN_OR_RETURN(const auto arrays, coords->all("DataArray"));
    if (arrays.size() != 3) return std::unexpected(bad("Coordinates must hold three arrays"));
    for (int v = 0; v < 3; ++v) {
      bool more = false;
      GRALVEN_ASSIGN_OR_RETURN(axis[v], file.values(arrays[v], static_cast<std::size_t>(n[v]), &more));
      if (more || axis[v].size() != n[v])
        return std::unexpected(bad("coordinate arrays do not match the extent"));
    }
  } else {
    GRALVEN_ASSIGN_OR_RETURN(const auto points, piece.first("Points"));
    if (!points) return std::unexpected(bad("no Points"));
    GRALVEN_ASSIGN_OR_RETURN(nodes, file.coordinates(*points, N));
  }
  // The kind as flags: the node function runs once per node.
  const bool image = kind == "vti", rectilinear = kind == "vtr";
  // An image node: the products of the direction with the j and k steps
  // are the same along a row (i varies), so a row computes them once.
  // A zero of the direction adds nothing, even times a spacing that is not
  // finite: such a spacing then spoils only the coordinates its axis moves.
  using Terms = std::array<Point3, 2>;
  const auto term = [](double direction, double u) { return direction == 0.0 ? 0.0 : direction * u; };
  const auto image_row = [&](std::uint64_t j, std::uint64_t k) -> Terms {
    const double u1 = (static_cast<double>(j) + ext[2]) * spacing[1];
    const double u2 = (static_cast<double>(k) + ext[4]) * spacing[2];
    return {Point3{term(d[1], u1), term(d[4], u1), term(d[7], u1)},
            Point3{term(d[2], u2), term(d[5], u2), term(d[8], u2)}};
  };
  const auto image_node = [&](std::uint64_t i, const Terms& t) -> Point3 {
    const double u0 = (static_cast<double>(i) + ext[0]) * spacing[0];
    return {origin[0] + (term(d[0], u0) + t[0][0] + t[1][0]), origin[1] + (term(d[3], u0) + t[0][1] + t[1][1]),
            origin[2] + (term(d[6], u0) + t[0][2] + t[1][2])};
  };
  const auto node = [&](std::uint64_t i, std::uint64_t j, std::uint64_t k) -> Point3 {
    if (image) return image_node(i, image_row(j, k));
    if (rectilinear) return {axis[0][i], axis[1][j], axis[2][k]};
    return nodes[static_cast<std::size_t>((k * n[1] + j) * n[0] + i)];
  };
  // Node r of the lattice in its order (i fastest, then j, then k).
  const auto node_at = [&](std::size_t r) {
    const std::uint64_t i = r % n[0], j = (r / n[0]) % n[1], k = r / (n[0] * n[1]);
    return node(i, j, k);
  };
  const auto all_nodes = [&]() -> IoResult<std::vector<Point3>> {
    if (kind == "vts") return std::move(nodes);
    std::vector<Point3> out(N);
    parallel::for_range(N, 1 << 14, [&](std::size_t begin, std::size_t end) {
      if (util::interrupt_requested()) return;
      for (std::size_t r = begin; r < end; ++r) out[r] = node_at(r);
    });
    if (util::interrupt_requested()) return std::unexpected(interrupted());
    return out;
  };
  // The largest absolute coordinate: over the corners of an image (its
  // coordinates are affine in the indices), over the axes of a rectilinear
  // grid and over every node of a structured grid.
  const auto largest = [&]() {
    if (kind == "vts") return largest_coordinate(nodes);
    std::vector<Point3> extremes;
    if (kind == "vti") {
      for (unsigned m = 0; m < 8; ++m)
        extremes.push_back(node(m & 1 ? n[0] - 1 : 0, m & 2 ? n[1] - 1 : 0, m & 4 ? n[2] - 1 : 0));
    } else {
      for (int v = 0; v < 3; ++v)
        for (double x : axis[v]) extremes.push_back({x, 0.0, 0.0});
    }
    return largest_coordinate(extremes);
  };

  // An image's coordinates are affine in its indices, so every node is
  // finite where its corners are. Where one is not, the first node or cell
  // centre refused is looked for before any list of them is made, which a
  // few bytes of extent make tens of millions long.
  bool corners_finite = true;
  if (image && N > 0)
    for (unsigned m = 0; m < 8; ++m)
      corners_finite = corners_finite &&
                       !not_finite(node(m & 1 ? n[0] - 1 : 0, m & 2 ? n[1] - 1 : 0, m & 4 ? n[2] - 1 : 0));

  GRALVEN_ASSIGN_OR_RETURN(const auto point_section, piece.first("PointData"));
  GRALVEN_ASSIGN_OR_RETURN(Batch point_table, file.columns(point_section ? &*point_section : nullptr, N));
  GRALVEN_ASSIGN_OR_RETURN(const auto cell_section, piece.first("CellData"));
  GRALVEN_ASSIGN_OR_RETURN(Batch cell_table, file.columns(cell_section ? &*cell_section : nullptr, C));
  if (point_data || (cell_table->num_columns() == 0 && point_table->num_columns() > 0)) {
    if (point_table->num_columns() == 0 && N > kMaxPoints) return std::unexpected(bad("too many grid nodes"));
    // A few bytes of extent list every node of the lattice.
    if (!corners_finite) GRALVEN_TRY(all_finite(N, node_at));
    if (auto shortfall = memory_shortfall("the grid nodes", 24.0 * static_cast<double>(N)))
      return std::unexpected(bad(*std::move(shortfall)));
    GRALVEN_ASSIGN_OR_RETURN(std::vector<Point3> points, all_nodes());
    GRALVEN_ASSIGN_OR_RETURN(core::PointSet out, point_set(std::move(points), std::move(point_table)));
    return out;
  }

  // Cells hidden by the ghost flag (bit 32) are dropped.
  std::vector<std::uint64_t> kept;
  bool all_kept = true;
  if (const auto ghost = util::find_column(*cell_table, "vtkGhostType")) {
    auto values = util::to_doubles(*ghost);
    if (!values) return std::unexpected(Error::arrow(values.error().message()));
    for (std::size_t i = 0; i < values->size(); ++i) {
      const double g = (*values)[i];
      const bool hidden = !std::isnan(g) && (static_cast<unsigned>(std::clamp(g, 0.0, 255.0)) & 32u);
      if (hidden) all_kept = false;
      else kept.push_back(i);
    }
    // A null ghost value is NaN here and keeps its cell.
    const std::optional<std::string> names[] = {std::string("vtkGhostType")};
    GRALVEN_ASSIGN_OR_RETURN(cell_table, core::without(*cell_table, names));
  }
  Batch attributes = cell_table;
  if (!all_kept) {
    std::vector<std::uint32_t> rows(kept.begin(), kept.end());
    GRALVEN_ASSIGN_OR_RETURN(attributes, take_rows(*cell_table, std::move(rows)));
  }

  std::optional<core::Geometry> geometry;
  if (N > 0) {
    std::array<Point3, 3> a{};
    const Point3 first = node(0, 0, 0);
    Point3 o = first;
    // An image's steps are its spacing along its directions, taken as they
    // stand: the difference of two nodes far from zero loses the low digits
    // of a step.
    for (int v = 0; v < 3; ++v)
      if (n[v] >= 2)
        a[v] = image ? Point3{term(d[v], spacing[v]), term(d[3 + v], spacing[v]), term(d[6 + v], spacing[v])}
                     : sub(node(v == 0, v == 1, v == 2), first);
    for (int v = 0; v < 3; ++v) {
      if (n[v] >= 2) continue;
      const Point3 p = a[(v + 1) % 3], q = a[(v + 2) % 3];
      const Point3 w = cross(scale(p, 1.0 / norm(p)), scale(q, 1.0 / norm(q)));
      a[v] = scale(w, thickness[v] / norm(w));
      o = sub(o, scale(a[v], 0.5));
    }
    const double m = largest();
    geometry = frame(o, a, c, m);
    // The cell size of an image axis is its spacing, not the length of the
    // spacing times a direction of unit length up to its rounding: a grid
    // written with its size reads back with the same size.
    if (geometry && image) {
      for (int v = 0; v < 3; ++v) {
        const double length = norm({d[v], d[3 + v], d[6 + v]});
        if (n[v] >= 2 && std::abs(length - 1.0) <= 4 * std::numeric_limits<double>::epsilon())
          geometry->size[v] = std::abs(spacing[v]);
      }
      if (!geometry->validate()) geometry.reset();
    }
    // An image's nodes are the lattice's by their definition: the node and
    // its place on the lattice are two evaluations of one affine function,
    // about ten roundings apart, each within the machine epsilon of the
    // largest term summed. Where that is well inside the tolerance, no node
    // need be looked at, however many a few bytes of extent name.
    const auto image_rounding_fits = [&](double tol) {
      double terms = std::max({std::abs(origin[0]), std::abs(origin[1]), std::abs(origin[2])});
      double most = 0.0;
      for (unsigned c = 0; c < 8; ++c) {
        const std::uint64_t i = c & 1 ? n[0] - 1 : 0, j = c & 2 ? n[1] - 1 : 0, k = c & 4 ? n[2] - 1 : 0;
        const Terms t = image_row(j, k);
        const double u0 = (static_cast<double>(i) + ext[0]) * spacing[0];
        for (int x = 0; x < 3; ++x)
          most = std::max(most, std::abs(term(d[3 * x], u0)) + std::abs(t[0][x]) + std::abs(t[1][x]));
      }
      terms += 2.0 * most;
      return std::isfinite(terms) && 64.0 * std::numeric_limits<double>::epsilon() * terms <= tol;
    };
    if (geometry && image && image_rounding_fits(tolerance(m))) {
      // Every node is on the lattice.
    } else if (geometry) {
      const double tol = tolerance(m);
      // Every node on the lattice, row by row (a row runs along i).
      const bool on_lattice = parallel::fold(
          static_cast<std::size_t>(n[1] * n[2]), true,
          [&](std::size_t lo, std::size_t hi) {
            if (util::interrupt_requested()) return false;
            for (std::size_t r = lo; r < hi; ++r) {
              const std::uint64_t j = r % n[1], k = r / n[1];
              const Point3 row = add(first, add(scale(a[1], static_cast<double>(j)),
                                                scale(a[2], static_cast<double>(k))));
              if (image) {
                const Terms t = image_row(j, k);
                for (std::uint64_t i = 0; i < n[0]; ++i)
                  if (!near(image_node(i, t), add(row, scale(a[0], static_cast<double>(i))), tol)) return false;
                continue;
              }
              for (std::uint64_t i = 0; i < n[0]; ++i)
                if (!near(node(i, j, k), add(row, scale(a[0], static_cast<double>(i))), tol)) return false;
            }
            return true;
          },
          [](bool x, bool y) { return x && y; }, 64);
      if (util::interrupt_requested()) return std::unexpected(interrupted());
      if (!on_lattice) geometry.reset();
    }
  }
  if (geometry) {
    if (all_kept) {
      GRALVEN_ASSIGN_OR_RETURN(core::BlockModel out, core::BlockModel::regular(*geometry, std::move(attributes)));
      return out;
    }
    GRALVEN_ASSIGN_OR_RETURN(core::BlockModel out,
                             core::BlockModel::masked(*geometry, std::move(kept), std::move(attributes)));
    return out;
  }

  // Otherwise the centres of the kept cells.
  const std::size_t count = all_kept ? C : kept.size();
  if (attributes->num_columns() == 0 && count > kMaxPoints) return std::unexpected(bad("too many grid nodes"));
  // Corners are weighted before they are summed, which far out would
  // overflow; the weight is a power of two, so the centre is the same.
  const double weight = 1.0 / ((n[0] < 2 ? 1 : 2) * (n[1] < 2 ? 1 : 2) * (n[2] < 2 ? 1 : 2));
  const auto centre = [&](std::size_t r) {
    const std::uint64_t cell = all_kept ? r : kept[r];
    const std::uint64_t i = cell % c[0], j = (cell / c[0]) % c[1], k = cell / (c[0] * c[1]);
    Point3 sum{0, 0, 0};
    for (unsigned m = 0; m < 8; ++m) {
      const std::uint64_t di = m & 1, dj = (m >> 1) & 1, dk = (m >> 2) & 1;
      if ((di && n[0] < 2) || (dj && n[1] < 2) || (dk && n[2] < 2)) continue;
      sum = add(sum, scale(node(i + di, j + dj, k + dk), weight));
    }
    return sum;
  };
  if (!corners_finite) GRALVEN_TRY(all_finite(count, centre));
  if (auto shortfall = memory_shortfall("the cell centres", 24.0 * static_cast<double>(count)))
    return std::unexpected(bad(*std::move(shortfall)));
  std::vector<Point3> centres(count);
  parallel::for_range(count, 1 << 14, [&](std::size_t begin, std::size_t end) {
    if (util::interrupt_requested()) return;
    for (std::size_t r = begin; r < end; ++r) centres[r] = centre(r);
  });
  if (util::interrupt_requested()) return std::unexpected(interrupted());
  GRALVEN_ASSIGN_OR_RETURN(core::PointSet out, point_set(std::move(centres), std::move(attributes)));
  return out;
}

IoResult<Vtk> blocks(std::span<const Point3> points, const Cells& cells, Batch cell_table) {
  const std::size_t count = cells.size();
  const auto box = [&](std::size_t cell) {
    const std::size_t* p = cells.connectivity.data() + cells.offsets[cell];
    const Point3 q = points[p[0]];
    return std::array<Point3, 4>{q, sub(points[p[1]], q),
                                 sub(points[cells.types[cell] == 12 ? p[3] : p[2]], q),
                                 sub(points[p[4]], q)};
  };
  const auto fallback = [&]() -> IoResult<Vtk> {
    std::vector<Point3> centres(count);
    for (std::size_t cell = 0; cell < count; ++cell) {
      const auto b = box(cell);
      centres[cell] = add(add(b[0], scale(b[1], 0.5)), add(scale(b[2], 0.5), scale(b[3], 0.5)));
    }
    GRALVEN_ASSIGN_OR_RETURN(core::PointSet out, point_set(std::move(centres), std::move(cell_table)));
    return out;
  };

  const double m = largest_coordinate(points);
  const double tol = tolerance(m);
  const auto first = box(0);
  const std::array<Point3, 3> e{first[1], first[2], first[3]};
  // Lattice steps are measured along unit axes: the squared length of the
  // axis of a huge cell is beyond the largest number.
  std::array<double, 3> length{};
  std::array<Point3, 3> along{};
  for (int v = 0; v < 3; ++v) {
    length[v] = norm(e[v]);
    along[v] = {e[v][0] / length[v], e[v][1] / length[v], e[v][2] / length[v]};
  }
  const auto unit = frame(first[0], e, {1, 1, 1}, m);
  if (!unit) return fallback();
  // Every cell's lattice position, checked and bounded in parallel; any
  // cell that is not the first box moved along the lattice means no grid.
  std::vector<std::array<std::int64_t, 3>> index(count);
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  struct Span {
    bool fits = true;
    std::array<std::int64_t, 3> lo{kMax, kMax, kMax}, hi{kMin, kMin, kMin};
  };
  const Span span = parallel::fold(
      count, Span{},
      [&](std::size_t begin, std::size_t end) {
        Span out;
        if (util::interrupt_requested()) {
          out.fits = false;
          return out;
        }
        for (std::size_t cell = begin; cell < end; ++cell) {
          const auto b = box(cell);
          for (int v = 0; v < 3; ++v)
            if (!near(b[v + 1], e[v], tol)) {
              out.fits = false;
              return out;
            }
          const Point3 d = sub(b[0], first[0]);
          Point3 expected = first[0];
          for (int v = 0; v < 3; ++v) {
            const double t = std::round(dot(d, along[v]) / length[v]);
            expected = add(expected, scale(e[v], t));
            std::int64_t r = 0;
            if (!std::isnan(t)) {
              r = t >= 9223372036854775807.0    ? std::numeric_limits<std::int64_t>::max()
                  : t <= -9223372036854775808.0 ? std::numeric_limits<std::int64_t>::min()
                                                : static_cast<std::int64_t>(t);
            }
            index[cell][v] = r;
          }
          if (!near(b[0], expected, tol)) {
            out.fits = false;
            return out;
          }
          for (int v = 0; v < 3; ++v) {
            out.lo[v] = std::min(out.lo[v], index[cell][v]);
            out.hi[v] = std::max(out.hi[v], index[cell][v]);
          }
        }
        return out;
      },
      [](const Span& a, const Span& b) {
        Span out;
        out.fits = a.fits && b.fits;
        for (int v = 0; v < 3; ++v) {
          out.lo[v] = std::min(a.lo[v], b.lo[v]);
          out.hi[v] = std::max(a.hi[v], b.hi[v]);
        }
        return out;
      },
      1 << 14);
  if (!span.fits) return fallback();
  const std::array<std::int64_t, 3>& lo = span.lo;
  const std::array<std::int64_t, 3>& hi = span.hi;
  core::Geometry g = *unit;
  Point3 origin = first[0];
  for (int v = 0; v < 3; ++v) {
    const unsigned __int128 extent = static_cast<unsigned __int128>(
        static_cast<__int128>(hi[v]) - static_cast<__int128>(lo[v]) + 1);
    if (extent > std::numeric_limits<std::uint64_t>::max()) return fallback();
    g.count[v] = static_cast<std::uint64_t>(extent);
    origin = add(origin, scale(e[v], static_cast<double>(lo[v])));
  }
  g.origin = origin;
  if (!g.validate()) return fallback();
  if (count > std::numeric_limits<std::uint32_t>::max()) return fallback();
  // Cells in block order: usually the file's order already, else sorted.
  std::vector<std::uint64_t> numbers(count);
  parallel::for_range(count, 1 << 14, [&](std::size_t begin, std::size_t end) {
    for (std::size_t cell = begin; cell < end; ++cell) {
      const core::Ijk ijk{static_cast<std::uint64_t>(index[cell][0] - lo[0]),
                          static_cast<std::uint64_t>(index[cell][1] - lo[1]),
                          static_cast<std::uint64_t>(index[cell][2] - lo[2])};
      numbers[cell] = g.index(ijk);
    }
  });
  index = {};
  const bool increasing = parallel::fold(
      count, true,
      [&](std::size_t begin, std::size_t end) {
        for (std::size_t k = std::max<std::size_t>(begin, 1); k < end; ++k)
          if (numbers[k] <= numbers[k - 1]) return false;
        return true;
      },
      [](bool a, bool b) { return a && b; }, 1 << 14);
  std::vector<std::uint32_t> rows(count);
  if (increasing) {
    parallel::for_range(count, 1 << 14, [&](std::size_t begin, std::size_t end) {
      for (std::size_t k = begin; k < end; ++k) rows[k] = static_cast<std::uint32_t>(k);
    });
  } else {
    std::vector<std::pair<std::uint64_t, std::size_t>> order(count);
    for (std::size_t cell = 0; cell < count; ++cell) order[cell] = {numbers[cell], cell};
    core::parallel_sort(order, [](const auto& a, const auto& b) { return a < b; });
    for (std::size_t k = 1; k < count; ++k)
      if (order[k].first == order[k - 1].first) return fallback();
    for (std::size_t k = 0; k < count; ++k) {
      rows[k] = static_cast<std::uint32_t>(order[k].second);
      numbers[k] = order[k].first;
    }
  }
  auto attributes = take_rows(*cell_table, std::move(rows));
  if (!attributes) return fallback();
  auto model = count == g.cells() ? core::BlockModel::regular(g, *attributes)
                                  : core::BlockModel::masked(g, std::move(numbers), *attributes);
  if (!model) return fallback();
  return Vtk(*std::move(model));
}

namespace {

// Whether `read` is the grid `written`, or a part of it cut at whole cells,
// to a millionth of a cell in its sizes, its axes and its origin.
bool same_lattice(const core::Geometry& written, const core::Geometry& read) {
  constexpr double kClose = 1e-6;
  const Eigen::Matrix3d a = written.frame(), b = read.frame();
  for (int v = 0; v < 3; ++v) {
    if (!(std::abs(read.size[v] - written.size[v]) <= kClose * written.size[v])) return false;
    for (int w = 0; w < 3; ++w)
      if (!(std::abs(a(w, v) - b(w, v)) <= kClose)) return false;
  }
  // The read origin in cells of the written grid: whole, and the read grid
  // inside it.
  const Point3 at = core::world_to_frame(
      a, {read.origin[0] - written.origin[0], read.origin[1] - written.origin[1], read.origin[2] - written.origin[2]});
  for (int v = 0; v < 3; ++v) {
    const double cells = at[v] / written.size[v];
    const double whole = std::round(cells);
    if (!(std::abs(cells - whole) <= kClose) || whole < 0 ||
        whole + static_cast<double>(read.count[v]) > static_cast<double>(written.count[v]))
      return false;
  }
  return true;
}

}  // namespace

IoResult<void> reads_back(const core::BlockModel& model, const CellsOf& written) {
  const std::size_t count = written.cells.size();
  if (count == 0) return {};
  GRALVEN_ASSIGN_OR_RETURN(const Vtk read, blocks(written.points(), written.cells, empty(static_cast<std::int64_t>(count))));
  // An interrupted read gives up on the lattice: not a verdict on the grid.
  if (util::interrupt_requested()) return std::unexpected(interrupted());
  const auto* back = std::get_if<core::BlockModel>(&read);
  if (back && same_lattice(model.geometry(), back->geometry())) return {};
  const Point3& size = model.geometry().size;
  return std::unexpected(bad("the cells, " + util::message_number(size[0]) + " by " + util::message_number(size[1]) +
                             " by " + util::message_number(size[2]) +
                             ", are too small beside their coordinates for a .vtu file, whose block corners would "
                             "read back as another grid; write .vti or Parquet"));
}

}  // namespace gralven::io::vtk
