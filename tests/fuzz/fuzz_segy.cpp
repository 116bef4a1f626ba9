// SEG-Y cubes: the input is the file; an accepted cube is written back as
// SEG-Y and must read back with the same cells.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>

#include "fuzz_raster.h"
#include "gralven/core/geometry.h"
#include "gralven/io/segy.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace gralven;
  const auto content = fuzz::bytes(data, size);
  const fuzz::SmallMachine machine;
  const auto path = fuzz::scratch("in.sgy");
  fuzz::put(path, content);
  io::segy::SegyOptions options;
  if (size % 3 == 1) options.nodata = 0.0;  // a nodata value, now and then
  const auto model = io::segy::read_segy(path, options);
  fuzz::settle(model);
  std::filesystem::remove(path);
  if (!model) return 0;
  fuzz::check_model(*model);
  // NaN marks the nulls in the written file, which no valid sample is.
  const auto out = fuzz::scratch("out.sgy");
  const auto written = io::segy::write_segy(out, *model, options.column, std::nan(""));
  fuzz::settle(written);
  if (written) {
    io::segy::SegyOptions plain;
    const auto again = io::segy::read_segy(out, plain);
    fuzz::settle(again);
    // The writer fits the coordinates it stores as the reader does and
    // refuses what the reader would, or what it would read as another
    // grid: whatever it writes reads back, placed, sized and turned within
    // a fiftieth of a cell.
    if (!again) __builtin_trap();
    fuzz::same_cells(*model, *again);
    const core::Geometry& g = model->geometry();
    if (!io::segy::same_survey(g, again->geometry(), std::min(g.size[0], g.size[1]) / 50)) __builtin_trap();
  }
  std::filesystem::remove(out);
  return 0;
}
