// Classification of the pieces of a corefined surface against the other
// solid, and assembly of kept triangles into one mesh with the attribute rows
// of their sources.
#include <arrow/api.h>
#include <arrow/compute/api.h>

#include <algorithm>


#include "gralven/blocks/corefine.h"
#include "gralven/blocks/inside.h"
#include "gralven/core/polled_loop.h"
#include "gralven/core/predicates.h"
#include "gralven/util/arrow.h"
#include "gralven/util/parallel.h"
#include "gralven/util/result.h"

namespace gralven::blocks {

namespace {

Point3 sub(const Point3& a, const Point3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
// For two edges of a triangle this is its normal, twice the area in length, with its direction set
// by the corner order.
Point3 cross(const Point3& a, const Point3& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
double dot(const Point3& a, const Point3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

BlockModelError arrow_error(const arrow::Status& s) {
  return BlockModelError(Error::geometry(s.ToString()));
}

// One batch with a row per origin: every column of the sources gathered by
// origin, null where the origin is another source or none.
BlockResult<std::shared_ptr<arrow::RecordBatch>> combine(
    const std::vector<std::shared_ptr<arrow::RecordBatch>>& batches, const std::vector<Origin>& origins) {
  util::ensure_compute_initialized();
  const auto n = static_cast<std::int64_t>(origins.size());
  std::vector<std::string> names;
  // Column names are collected in first-seen order, so the first source's columns lead. A source
  // without a batch is skipped but keeps its position, because an Origin names its source by that
  // position.
  for (const auto& b : batches) {
    if (!b) continue;
    for (const auto& f : b->schema()->fields())
      if (std::find(names.begin(), names.end(), f->name()) == names.end()) names.push_back(f->name());
  }
  std::vector<std::shared_ptr<arrow::Field>> fields;
  std::vector<std::shared_ptr<arrow::Array>> columns;
  for (const std::string& name : names) {
    std::shared_ptr<arrow::Field> field;
    std::shared_ptr<arrow::Array> column;
    for (std::size_t j = 0; j < batches.size(); ++j) {
      if (!batches[j]) continue;
      const auto idx = util::field_index(*batches[j]->schema(), name);
      if (!idx) continue;
      const auto source = batches[j]->column(*idx);
      // A null index makes take produce a null row. For origins (0, 5), (1, 2), none, source 0
      // gets indices 5, null, null and source 1 gets null, 2, null; merged, the column holds row 5
      // of source 0, row 2 of source 1 and a null.
      arrow::UInt32Builder ib;
      arrow::BooleanBuilder mb;
      // The unchecked appends below rely on this: both builders receive exactly one entry per
      // origin, which is n.
      if (auto s = ib.Reserve(n); !s.ok()) return std::unexpected(arrow_error(s));
      if (auto s = mb.Reserve(n); !s.ok()) return std::unexpected(arrow_error(s));
      for (const Origin& o : origins) {
        const bool mine = o && o->first == j;
        if (mine) ib.UnsafeAppend(o->second); else ib.UnsafeAppendNull();
        // The mask holds false, not null, for foreign rows. IfElse yields null for a null
        // condition, which would erase what earlier sources contributed.
        mb.UnsafeAppend(mine);
      }
      std::shared_ptr<arrow::Array> indices, mask;
      if (auto s = ib.Finish(&indices); !s.ok()) return std::unexpected(arrow_error(s));
      if (auto s = mb.Finish(&mask); !s.ok()) return std::unexpected(arrow_error(s));
      auto taken = util::take(source, *indices);
      if (!taken.ok()) return std::unexpected(arrow_error(taken.status()));
      std::shared_ptr<arrow::Array> gathered = *std::move(taken);
      // The first source that has the column fixes its type. The field becomes nullable even if
      // the source's was not, as rows from elsewhere have no value.
      if (!field) {
        field = batches[j]->schema()->field(*idx)->WithNullable(true);
        column = gathered;
        continue;
      }
      // Types must match exactly; nothing is cast, so int32 in one source and int64 in the other
      // is an error.
      if (!source->type()->Equals(*field->type()))
        return std::unexpected(BlockModelError::invalid_mesh(
            "column `" + name + "` is " + util::type_name(*field->type()) +
            " in one mesh and " + util::type_name(*source->type()) + " in the other"));
      auto chosen = arrow::compute::IfElse(mask, gathered, column);
      if (!chosen.ok()) return std::unexpected(arrow_error(chosen.status()));
      column = chosen->make_array();
    }
    fields.push_back(field);
    columns.push_back(column);
  }
  return arrow::RecordBatch::Make(arrow::schema(fields), n, columns);
}

}  // namespace

// Places each piece by its centroid alone, which is valid only if the pieces have already been
// split where the other surface crosses them. Coplanar triangles, recorded by find_contacts, are
// tried before the solid test, because a centroid lying on the other surface has no clear inside
// or outside.
BlockResult<std::vector<Place>> places(const std::vector<Piece>& pieces, const Pool& pool,
                                       const Side& side, const Side& other,
                                       const SolidTester& tester) {
  std::vector<Place> out(pieces.size());
  const bool whole = core::for_each_polled(
      pieces.size(),
      [&](std::size_t k) {
        const Piece& pc = pieces[k];
        const Point3& P0 = pool.vertices[pc.corners[0]];
        const Point3& P1 = pool.vertices[pc.corners[1]];
        const Point3& P2 = pool.vertices[pc.corners[2]];
        const Point3 G{(P0[0] + P1[0] + P2[0]) / 3, (P0[1] + P1[1] + P2[1]) / 3,
                       (P0[2] + P1[2] + P2[2]) / 3};
        // The normal comes from the source triangle rather than the piece, which may be a thin
        // sliver. find_contacts records no coplanar pair with a zero normal, so the sign of the
        // dot product below has a direction to rest on.
        const auto F = side.corners(pool, pc.t);
        const Point3 nf = cross(sub(F[1], F[0]), sub(F[2], F[0]));
        for (std::uint32_t o : side.coplanar[pc.t]) {
          const auto Q = other.corners(pool, o);
          const Point3 no = cross(sub(Q[1], Q[0]), sub(Q[2], Q[0]));
          const double ax = std::abs(no[0]), ay = std::abs(no[1]), az = std::abs(no[2]);
          // Dropping the axis with the largest normal component keeps the projected triangle from
          // collapsing to a line. A normal of (0, 0, 5) drops z and leaves x and y.
          const int drop = (az >= ax && az >= ay) ? 2 : (ay >= ax ? 1 : 0);
          const int i0 = (drop + 1) % 3, i1 = (drop + 2) % 3;
          auto pr = [&](const Point3& x) { return std::array<double, 2>{x[i0], x[i1]}; };
          const auto p = pr(Q[0]), q = pr(Q[1]), r = pr(Q[2]), g = pr(G);
          // The projection may turn the triangle clockwise; multiplying by this sign lets one test
          // serve both orientations.
          const double s = core::orient2d(p, q, r) < 0 ? -1.0 : 1.0;
          // Strict comparisons leave out a centroid exactly on an edge, which then goes on to the
          // next coplanar triangle or to the solid test.
          if (core::orient2d(p, q, g) * s > 0 && core::orient2d(q, r, g) * s > 0 &&
              core::orient2d(r, p, g) * s > 0) {
            // Same means both surfaces face the same way here. corefine never keeps a coplanar
            // piece of the second mesh, so a shared face enters the result at most once.
            out[k] = dot(nf, no) > 0 ? Place::Same : Place::Opposite;
            return true;
          }
        }
        const std::optional<bool> inside = tester.contains_polled(G);
        // An empty answer means the test was interrupted; returning false ends the loop, and the
        // partly filled result is discarded below.
        if (!inside) return false;
        out[k] = *inside ? Place::Inside : Place::Outside;
        return true;
      },
      256);
  if (!whole) return std::unexpected(BlockModelError::interrupted());
  return out;
}

// Keeps only the vertices the triangles use and renumbers them without gaps. The position of a
// mesh in sources must equal the source number in the origins, and face_origin needs one entry per
// triangle.
BlockResult<core::Mesh> assemble(const std::vector<Point3>& vertices,
                                 const std::vector<std::array<std::uint32_t, 3>>& triangles,
                                 const std::vector<const core::Mesh*>& sources,
                                 const std::vector<Origin>& vertex_origin,
                                 const std::vector<Origin>& face_origin) {
  // The used ids in increasing order, by marking rather than sorting.
  std::vector<std::uint8_t> marked(vertices.size(), 0);
  for (const auto& t : triangles)
    for (std::uint32_t v : t) marked[v] = 1;
  std::vector<std::uint32_t> used;
  for (std::size_t v = 0; v < marked.size(); ++v)
    if (marked[v]) used.push_back(static_cast<std::uint32_t>(v));
  // Maps old ids to new ones. If the triangles use vertices 1, 3 and 4, these become 0, 1 and 2,
  // and triangle (4, 1, 3) becomes (2, 0, 1). Unused vertices keep a 0 that is never read.
  std::vector<std::uint32_t> dense(vertices.size(), 0);
  std::vector<Point3> points;
  std::vector<Origin> origins;
  points.reserve(used.size());
  origins.reserve(used.size());
  for (std::size_t j = 0; j < used.size(); ++j) {
    dense[used[j]] = static_cast<std::uint32_t>(j);
    points.push_back(vertices[used[j]]);
    // corefine sizes vertex_origin before it looks for contacts, so points added to the pool later
    // have ids past its end. They get no origin and therefore null attributes.
    origins.push_back(used[j] < vertex_origin.size() ? vertex_origin[used[j]] : Origin{});
  }
  std::vector<core::Triangle> tris;
  tris.reserve(triangles.size());
  for (const auto& t : triangles) tris.push_back({dense[t[0]], dense[t[1]], dense[t[2]]});
  auto mesh = core::Mesh::create(std::move(points), std::move(tris));
  if (!mesh) return std::unexpected(BlockModelError(std::move(mesh).error()));
  std::vector<std::shared_ptr<arrow::RecordBatch>> vb, fb;
  for (const core::Mesh* s : sources) {
    vb.push_back(s->vertex_attributes());
    fb.push_back(s->face_attributes());
  }
  GRALVEN_ASSIGN_OR_RETURN(auto vertex, combine(vb, origins));
  // The triangles were neither dropped nor reordered above, so face_origin still lines up with
  // them, while the vertex origins had to be rebuilt.
  GRALVEN_ASSIGN_OR_RETURN(auto face, combine(fb, face_origin));
  auto out = mesh->with_attributes(std::move(vertex), std::move(face));
  if (!out) return std::unexpected(BlockModelError(std::move(out).error()));
  return *std::move(out);
}

}  // namespace gralven::blocks
