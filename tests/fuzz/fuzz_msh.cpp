// MSH meshes, ASCII and binary.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_common.h"
#include "gralven/io/msh.h"

// Parses the input, settles the result and passes it on with a writer and the same parser for a
// round trip.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace gralven;
  const auto content = fuzz::bytes(data, size);
  const auto mesh = io::msh::parse_msh(content);
  fuzz::settle(mesh);
  // The input's length decides: 84 bytes pick ASCII, 85 binary.
  const bool ascii = size % 2 == 0;  // which form the writer takes
  fuzz::round_trip(
      mesh, [&](const core::Mesh& m) { return io::msh::msh_bytes(m, ascii); },
      [](std::string_view c) { return io::msh::parse_msh(c); });
  return 0;
}
