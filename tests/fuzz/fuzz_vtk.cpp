// VTK XML documents of every kind and encoding. The first byte picks the
// kind and whether the point data is read; what reads must be a sound
// container, and written again and read back it keeps its size (blocks of
// one grid written as hexahedra, their grid).
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "fuzz_common.h"
#include "fuzz_containers.h"
#include "gralven/core/block_model.h"
#include "gralven/io/nodata.h"
#include "gralven/io/vtk.h"
#include "gralven/io/vtk_internal.h"

namespace {

using namespace gralven;

std::size_t size_of(const io::vtk::Vtk& v) {
  if (const auto* p = std::get_if<core::PointSet>(&v)) return p->size();
  if (const auto* l = std::get_if<core::Polylines>(&v)) return l->parts();
  if (const auto* m = std::get_if<core::Mesh>(&v)) return m->triangles().size();
  return static_cast<std::size_t>(std::get<core::BlockModel>(v).rows());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto content = fuzz::bytes(data, size);
  if (content.empty()) return 0;
  static constexpr const char* kKinds[] = {"vtp", "vtu", "vti", "vtr", "vts"};
  const auto pick = static_cast<unsigned char>(content.front());
  content.remove_prefix(1);
  static const auto nodata = io::default_nodata();
  const auto read = io::vtk::read_document(content, kKinds[pick % 5], "f", (pick / 5) % 2 == 1, nodata);
  fuzz::settle(read);
  if (!read) return 0;
  fuzz::check(*read);
  // Blocks go to image data when regular or masked, else to hexahedra.
  const bool blocks = std::holds_alternative<core::BlockModel>(*read);
  const bool ascii = (pick / 10) % 2 == 1;
  const bool image = blocks && pick % 3 != 0;
  // A few bytes of extent may name a lattice of millions of cells: written
  // item by item (hexahedra, points) it takes the writer's time for each,
  // which measures its speed, not its soundness. An image is written whole.
  if (!image && size_of(*read) > (std::size_t{1} << 16)) return 0;
  const auto path = fuzz::scratch(image ? "b.vti" : blocks ? "b.vtu" : (pick % 2 ? "c.vtu" : "c.vtp"));
  fuzz::Cleanup cleanup{{path}};
  const auto written = io::vtk::write_vtk(path, *read, ascii);
  fuzz::settle(written);
  if (!written) return 0;
  const auto again = io::vtk::read_vtk(path, false, nodata);
  fuzz::require(again.has_value());
  fuzz::check(*again);
  // A container without items may come back as another kind (a mesh without
  // triangles as its points); anything else keeps its count.
  fuzz::require(size_of(*again) == size_of(*read) || size_of(*read) == 0);
  // Blocks of one grid written as hexahedra come back as that grid: the
  // writer refuses cells whose corners would read back as another.
  if (blocks && !image && size_of(*read) > 0) {
    const auto& model = std::get<core::BlockModel>(*read);
    if (!std::holds_alternative<core::Subblocked>(model.layout())) {
      const auto* back = std::get_if<core::BlockModel>(&*again);
      fuzz::require(back != nullptr);
      for (int v = 0; v < 3; ++v)
        fuzz::require(std::abs(back->geometry().size[v] - model.geometry().size[v]) <=
                      1e-6 * model.geometry().size[v]);
    }
  }
  return 0;
}
