// GeoJSON documents. What reads must be a sound container, and written
// again (without its CRS, so that no conversion applies) and read back it
// keeps its size.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_common.h"
#include "fuzz_containers.h"
#include "fuzz_shapes.h"
#include "gralven/io/geojson.h"
#include "gralven/io/nodata.h"

using namespace gralven;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto nodata = io::default_nodata();
  auto read = io::geojson::parse_geojson(fuzz::bytes(data, size), nodata);
  fuzz::settle(read);
  if (!read) return 0;
  fuzz::check(*read);
  // Lines without a single part write only null geometries, which read as
  // points without geometry: nothing to compare.
  if (const auto* l = std::get_if<core::Polylines>(&*read); l && l->parts() == 0) return 0;
  const auto path = fuzz::scratch("g.geojson");
  fuzz::Cleanup cleanup{{path}};
  std::visit([](auto& c) { c.set_crs(std::nullopt); }, *read);
  fuzz::require_round_trip(
      *read, [&](const core::PointSet& p) { return io::geojson::write_geojson(path, p); },
      [&](const core::Polylines& l) { return io::geojson::write_polylines_geojson(path, l); },
      [&] { return io::geojson::read_geojson(path, nodata); });
  return 0;
}
