// GeoJSON documents. The direct reading and the reading through a value
// tree must agree: the same container or the same message. What reads must
// be a sound container, and written again (without its CRS, so that no
// conversion applies) and read back it keeps its size.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>
#include <string>

#include "fuzz_common.h"
#include "fuzz_containers.h"
#include "fuzz_shapes.h"
#include "gralven/io/geojson.h"
#include "gralven/io/nodata.h"

using namespace gralven;

namespace {

bool same(const io::shapefile::Shapes& a, const io::shapefile::Shapes& b) {
  if (a.index() != b.index()) return false;
  const auto bits = [](const std::vector<core::Point3>& x, const std::vector<core::Point3>& y) {
    return x.size() == y.size() &&
           (x.empty() || std::memcmp(x.data(), y.data(), x.size() * sizeof(core::Point3)) == 0);
  };
  if (const auto* p = std::get_if<core::PointSet>(&a)) {
    const auto& q = std::get<core::PointSet>(b);
    return bits(p->coords(), q.coords()) && p->crs() == q.crs() && p->attributes()->Equals(*q.attributes());
  }
  const auto& l = std::get<core::Polylines>(a);
  const auto& m = std::get<core::Polylines>(b);
  return bits(l.vertices(), m.vertices()) && l.part_offsets() == m.part_offsets() &&
         l.feature_offsets() == m.feature_offsets() && l.closed() == m.closed() && l.crs() == m.crs() &&
         l.attributes()->Equals(*m.attributes());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto nodata = io::default_nodata();
  auto read = io::geojson::parse_geojson(fuzz::bytes(data, size), nodata);
  fuzz::settle(read);
  const auto tree = io::geojson::parse_geojson_tree(fuzz::bytes(data, size), nodata);
  fuzz::require(read.has_value() == tree.has_value());
  if (!read) {
    fuzz::require(read.error().message() == tree.error().message());
    return 0;
  }
  fuzz::require(same(*read, *tree));
  fuzz::check(*read, io::PointRule::Finite);
  // Lines without a single part write only null geometries, which read as
  // points without geometry: nothing to compare.
  if (const auto* l = std::get_if<core::Polylines>(&*read); l && l->parts() == 0) return 0;
  const auto path = fuzz::scratch("g.geojson");
  fuzz::Cleanup cleanup{{path}};
  std::visit([](auto& c) { c.set_crs(std::nullopt); }, *read);
  fuzz::require_round_trip(
      *read, io::PointRule::Finite,
      [&](const core::PointSet& p) { return io::geojson::write_geojson(path, p); },
      [&](const core::Polylines& l) { return io::geojson::write_polylines_geojson(path, l); },
      [&] { return io::geojson::read_geojson(path, nodata); });
  return 0;
}
