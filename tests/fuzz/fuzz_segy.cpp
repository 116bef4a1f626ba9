// SEG-Y cubes: the input is the file; an accepted cube is written back as
// SEG-Y and must read back with the same cells.
#include <Eigen/Core>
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
    // grid: whatever it writes reads back, every corner of its extent (the
    // centre line along an axis of one cell) within a fiftieth of a cell.
    if (!again) __builtin_trap();
    fuzz::same_cells(*model, *again);
    const core::Geometry& a = model->geometry();
    const core::Geometry& b = again->geometry();
    const Eigen::Matrix3d fa = a.frame(), fb = b.frame();
    const double allowed = std::min(a.size[0], a.size[1]) / 50 * (1 + 1e-9);
    for (int c = 0; c < 4; ++c) {
      double t[2];
      for (int v = 0; v < 2; ++v)
        t[v] = a.count[v] < 2 ? 0.5 : (c >> v & 1 ? static_cast<double>(a.count[v]) : 0.0);
      double d[2];
      for (int x = 0; x < 2; ++x)
        d[x] = (a.origin[x] + t[0] * a.size[0] * fa(x, 0) + t[1] * a.size[1] * fa(x, 1)) -
               (b.origin[x] + t[0] * b.size[0] * fb(x, 0) + t[1] * b.size[1] * fb(x, 1));
      if (!(std::hypot(d[0], d[1]) <= allowed)) __builtin_trap();
    }
  }
  std::filesystem::remove(out);
  return 0;
}
