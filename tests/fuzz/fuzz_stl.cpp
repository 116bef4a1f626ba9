// STL meshes, binary and ASCII.
#include <cstddef>
#include <cstdint>

#include "fuzz_common.h"
#include "gralven/io/mesh.h"

// Parses the input once and settles the result, with no mesh written back or read again.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace gralven;
  const auto content = fuzz::bytes(data, size);
  fuzz::settle(io::mesh::parse_stl(content));
  return 0;
}
