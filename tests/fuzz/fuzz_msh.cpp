// MSH meshes, ASCII and binary.
#include <cstddef>
#include <cstdint>

#include "fuzz_common.h"
#include "gralven/io/msh.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace gralven;
  const auto content = fuzz::bytes(data, size);
  fuzz::settle(io::msh::parse_msh(content));
  return 0;
}
