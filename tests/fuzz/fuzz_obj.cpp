// OBJ meshes, as the file reader hands them over.
#include <cstddef>
#include <cstdint>

#include "fuzz_common.h"
#include "gralven/io/mesh.h"
#include "gralven/io/text_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace gralven;
  const auto content = fuzz::bytes(data, size);
  // The file reader hands over valid UTF-8 only.
  if (io::invalid_utf8(content) != std::string_view::npos) return 0;
  fuzz::settle(io::mesh::parse_obj(content));
  return 0;
}
