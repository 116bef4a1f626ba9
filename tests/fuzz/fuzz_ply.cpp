// PLY meshes, ASCII and binary.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_common.h"
#include "gralven/io/ply.h"

// Runs one parser over the raw input and again over what the writer makes of the parsed mesh.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace gralven;
  const auto content = fuzz::bytes(data, size);
  const auto mesh = io::ply::parse_ply(content);
  fuzz::settle(mesh);
  const bool ascii = size % 2 == 0;  // which form the writer takes
  // There is no early return for a refused input, so a failed parse reaches this call too.
  fuzz::round_trip(
      mesh, [&](const core::Mesh& m) { return io::ply::ply_bytes(m, ascii); },
      [](std::string_view c) { return io::ply::parse_ply(c); });
  return 0;
}
