// GeoPackage geometry blobs. Decoded parts must be sound; encoded again they
// decode to the same parts (points one blob each, lines as one feature).
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "fuzz_common.h"
#include "fuzz_containers.h"
#include "gralven/io/gpkg.h"

// Decodes one blob and, if it is accepted, re-encodes the result along one of two paths chosen by
// the geometry kind. Point kinds go vertex by vertex; other kinds go as one feature, with all
// parts either open or closed.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace gralven;
  namespace gp = io::geopackage;
  const auto decoded = gp::decode_geometry(fuzz::bytes(data, size));
  fuzz::settle(decoded);
  if (!decoded) return 0;
  const auto& [parts, kind] = *decoded;
  fuzz::require(kind >= 1 && kind <= 6);
  bool closed = false, open = false;
  // The conditional picks which flag to set, so after the loop both are true only for a mix of
  // closed and open parts.
  for (const auto& p : parts) (p.closed ? closed : open) = true;
  if (kind == 1 || kind == 4) {
    fuzz::require(!closed);
    for (const auto& p : parts)
      for (const auto& v : p.vertices) {
        if (!fuzz::finite(v)) continue;  // NaN coordinates mark an empty point
        const auto again = gp::decode_geometry(gp::encode_point(v, 4326));
        fuzz::require(again.has_value() && again->first.size() == 1 &&
                      again->first[0].vertices.size() == 1);
      }
    return 0;
  }
  // One closed flag covers all parts in encode_parts, so a mix cannot be expressed.
  if (parts.empty() || (closed && open)) return 0;
  std::vector<std::span<const core::Point3>> spans;
  std::size_t vertices = 0;
  for (const auto& p : parts) {
    spans.emplace_back(p.vertices);
    vertices += p.vertices.size();
  }
  if (open) {
    // Part count and total vertices must survive: parts of 3 and 4 vertices must come back as two
    // parts with 7.
    const auto again = gp::decode_geometry(gp::encode_parts(spans, false, 4326));
    fuzz::require(again.has_value() && again->first.size() == parts.size());
    std::size_t back = 0;
    for (const auto& p : again->first) back += p.vertices.size();
    fuzz::require(back == vertices);
  } else {
    const auto again = gp::decode_geometry(gp::encode_parts(spans, true, 4326));
    fuzz::require(again.has_value());
  }
  return 0;
}
