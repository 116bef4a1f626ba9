// GeoJSON documents. What reads must be a sound container, and written
// again (without its CRS, so that no conversion applies) and read back it
// keeps its size.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_common.h"
#include "fuzz_containers.h"
#include "gralven/io/geojson.h"
#include "gralven/io/nodata.h"

namespace {

using namespace gralven;

std::size_t size_of(const io::shapefile::Shapes& s) {
  if (const auto* p = std::get_if<core::PointSet>(&s)) return p->size();
  return std::get<core::Polylines>(s).features();
}

}  // namespace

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
  const auto written = std::visit(
      [&](auto& c) -> io::IoResult<void> {
        c.set_crs(std::nullopt);
        if constexpr (std::is_same_v<std::decay_t<decltype(c)>, core::PointSet>)
          return io::geojson::write_geojson(path, c);
        else
          return io::geojson::write_polylines_geojson(path, c);
      },
      *read);
  fuzz::settle(written);
  if (!written) return 0;
  const auto again = io::geojson::read_geojson(path, nodata);
  fuzz::require(again.has_value());
  fuzz::check(*again);
  fuzz::require(size_of(*again) == size_of(*read));
  return 0;
}
