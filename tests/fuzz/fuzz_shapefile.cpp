// Shapefile sets: the main file and the dBASE table from one input (a
// little-endian u32 giving the main file's length comes first). What reads
// must be a sound container, and written again and read back it keeps its
// size.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_common.h"
#include "fuzz_containers.h"
#include "fuzz_shapes.h"
#include "gralven/io/nodata.h"
#include "gralven/io/shapefile.h"

using namespace gralven;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto content = fuzz::bytes(data, size);
  const fuzz::SmallMachine machine;
  if (content.size() < 4) return 0;
  std::uint32_t n = 0;
  std::memcpy(&n, content.data(), 4);
  content.remove_prefix(4);
  const std::size_t cut = std::min<std::size_t>(n, content.size());
  const std::string_view shp = content.substr(0, cut);
  const std::string dbf(content.substr(cut));
  static const auto nodata = io::default_nodata();
  const auto read = io::shapefile::read_shapes(
      shp, [&]() -> io::IoResult<std::string> { return dbf; },
      []() -> io::IoResult<std::optional<std::string>> { return std::nullopt; }, nodata);
  fuzz::settle(read);
  if (!read) return 0;
  fuzz::check(*read, io::PointRule::NanZ);
  const auto base = fuzz::scratch("s");
  fuzz::Cleanup cleanup;
  for (const char* ext : {".shp", ".shx", ".dbf", ".cpg", ".prj"}) {
    auto p = base;
    p.replace_extension(ext);
    cleanup.paths.push_back(p);
  }
  fuzz::require_round_trip(
      *read, io::PointRule::NanZ,
      [&](const core::PointSet& p) { return io::shapefile::write_shapefile(base, p); },
      [&](const core::Polylines& l) { return io::shapefile::write_polylines_shapefile(base, l); },
      [&] { return io::shapefile::read_shapefile(base, nodata); });
  return 0;
}
