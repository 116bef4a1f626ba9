// DXF meshes (3DFACE, MESH and polyface POLYLINE entities), written back
// as 3DFACE or polyface entities.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_common.h"
#include "gralven/io/dxf.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace gralven;
  const auto content = fuzz::bytes(data, size);
  const auto mesh = io::mesh::parse_dxf(content);
  fuzz::settle(mesh);
  const bool polyface = size % 2 == 0;  // which entities the writer takes
  fuzz::round_trip(
      mesh, [&](const core::Mesh& m) { return io::mesh::dxf_bytes(m, polyface); },
      [](std::string_view c) { return io::mesh::parse_dxf(c); });
  return 0;
}
