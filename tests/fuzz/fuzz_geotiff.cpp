// GeoTIFF rasters: the input is the file; an accepted raster is written back
// as GeoTIFF and must read back with the same cells and band names.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>

#include "fuzz_raster.h"
#include "gralven/io/geotiff.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace gralven;
  const auto content = fuzz::bytes(data, size);
  // The empty chunks of a sparse file hold no bytes: only memory bounds the
  // image a few bytes can declare.
  const fuzz::SmallMachine machine;
  const auto path = fuzz::scratch("in.tif");
  fuzz::put(path, content);
  std::optional<double> nodata;
  if (size % 3 == 1) nodata = 0.0;  // the caller's nodata, now and then
  const auto model = io::geotiff::read_geotiff(path, nodata);
  fuzz::settle(model);
  std::filesystem::remove(path);
  if (!model) return 0;
  fuzz::check_model(*model);
  const auto out = fuzz::scratch("out.tif");
  const auto written = io::geotiff::write_geotiff(out, *model, std::nan(""));
  fuzz::settle(written);
  if (written) {
    // Every raster the reader builds is one the writer stores losslessly.
    const auto again = io::geotiff::read_geotiff(out, std::nullopt);
    fuzz::settle(again);
    if (!again) __builtin_trap();
    fuzz::same_cells(*model, *again);
  }
  std::filesystem::remove(out);
  return 0;
}
