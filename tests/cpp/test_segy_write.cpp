// The SEG-Y writer prepares blocks of traces on the worker pool while the
// previous block is written: the file must not depend on how many threads
// did the work.
#include <arrow/api.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "gralven/core/block_model.h"
#include "gralven/io/segy.h"
#include "gralven/util/parallel.h"

namespace gralven::io {
namespace {

namespace fs = std::filesystem;

// A rotated cube of several write blocks whose sides are no multiple of the
// writer's tiles, with every seventh value null.
core::BlockModel cube() {
  core::Geometry g;
  g.origin = {500000.5, 7000000.25, -2203};
  g.size = {12.5, 25, 2};
  g.count = {67, 29, 1100};
  g.rotation.azimuth = 30;
  arrow::FloatBuilder b;
  const std::uint64_t n = g.cells();
  EXPECT_TRUE(b.Reserve(static_cast<std::int64_t>(n)).ok());
  for (std::uint64_t k = 0; k < n; ++k) {
    if (k % 7 == 0) b.UnsafeAppendNull();
    else b.UnsafeAppend(static_cast<float>(static_cast<double>((k * 2654435761u) % 1000003) / 7.0 - 71428.0));
  }
  std::shared_ptr<arrow::Array> a;
  EXPECT_TRUE(b.Finish(&a).ok());
  auto batch = arrow::RecordBatch::Make(arrow::schema({arrow::field("amp", arrow::float32())}),
                                        static_cast<std::int64_t>(n), {a});
  return *core::BlockModel::regular(g, batch);
}

std::string bytes_of(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(SegyWrite, BytesIndependentOfThreadCount) {
  const fs::path dir = fs::temp_directory_path() / ("gralven_segy_write_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const core::BlockModel model = cube();
  const fs::path all = dir / "all.sgy";
  ASSERT_TRUE(segy::write_segy(all, model, "amp", -999.25).has_value());
  const std::string expected = bytes_of(all);
  ASSERT_EQ(expected.size(), 3600u + 67u * 29u * (240u + 4u * 1100u));
  for (std::size_t threads : {1u, 3u}) {
    parallel::ThreadLimit limit(threads);
    const fs::path p = dir / ("t" + std::to_string(threads) + ".sgy");
    ASSERT_TRUE(segy::write_segy(p, model, "amp", -999.25).has_value());
    EXPECT_TRUE(bytes_of(p) == expected) << threads << " threads";
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace gralven::io
