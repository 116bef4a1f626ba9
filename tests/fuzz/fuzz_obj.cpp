// OBJ meshes, as the file reader hands them over.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_common.h"
#include "gralven/io/mesh.h"
#include "gralven/io/text_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace gralven;
  const auto content = fuzz::bytes(data, size);
  // The file reader hands over valid UTF-8 only.
  if (io::invalid_utf8(content) != std::string_view::npos) return 0;
  const auto mesh = io::mesh::parse_obj(content);
  fuzz::settle(mesh);
  fuzz::round_trip(
      mesh, [&](const core::Mesh& m) { return io::mesh::obj_string(m); },
      [](std::string_view c) { return io::mesh::parse_obj(c); });
  return 0;
}
