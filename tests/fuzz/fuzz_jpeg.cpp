// Georeferenced JPEG: the input is the world file's text, a NUL byte, then
// the image. An accepted image is written back and must read back with the
// same count and bands (JPEG is lossy: values are not compared).
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "fuzz_raster.h"
#include "gralven/io/jpeg.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace gralven;
  const auto content = fuzz::bytes(data, size);
  const fuzz::SmallMachine machine;
  const auto cut = content.find('\0');
  const std::string_view world = cut == std::string_view::npos ? content : content.substr(0, cut);
  const std::string_view image = cut == std::string_view::npos ? std::string_view() : content.substr(cut + 1);
  const auto path = fuzz::scratch("in.jpg");
  const auto world_path = fuzz::scratch("in.jgw");
  fuzz::put(path, image);
  fuzz::put(world_path, world);
  const auto model = io::jpeg::read_jpeg(path);
  fuzz::settle(model);
  std::filesystem::remove(path);
  std::filesystem::remove(world_path);
  if (!model) return 0;
  fuzz::check_model(*model);
  const auto& batch = *model->attributes();
  for (int c = 0; c < batch.num_columns(); ++c) {
    const auto& col = static_cast<const arrow::DoubleArray&>(*batch.column(c));
    for (std::int64_t r = 0; r < col.length(); ++r) {
      const double v = col.Value(r);
      if (col.IsNull(r) || !(v >= 0 && v <= 255) || v != std::trunc(v)) __builtin_trap();
    }
  }
  const auto out = fuzz::scratch("out.jpg");
  const auto written = io::jpeg::write_jpeg(out, *model, 90);
  fuzz::settle(written);
  if (written) {
    const auto again = io::jpeg::read_jpeg(out);
    fuzz::settle(again);
    if (!again || again->geometry().count != model->geometry().count ||
        again->attributes()->num_columns() != batch.num_columns())
      __builtin_trap();
  }
  std::filesystem::remove(out);
  std::filesystem::remove(fuzz::scratch("out.jgw"));
  std::filesystem::remove(fuzz::scratch("out.jpg.aux.xml"));
  return 0;
}
