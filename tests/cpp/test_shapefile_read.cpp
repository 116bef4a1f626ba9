// The shapefile reader and its dBASE decoder give way to Ctrl-C while they
// decode, and read the same set again once the request is gone.
#include <arrow/api.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "gralven/core/points.h"
#include "gralven/core/polylines.h"
#include "gralven/io/dbase.h"
#include "gralven/io/shapefile.h"
#include "gralven/util/interrupt.h"

namespace gralven::io::shapefile {
namespace {

namespace fs = std::filesystem;
using core::Point3;

// Writes a point set and a polyline set of equal record count to a scratch directory, then reads
// each back twice, through the shapefile reader and through the dBASE decoder alone. The first
// round runs with an interrupt already requested and must end in an error, not in a partial table.
// The second runs after the request has gone and must return all the rows.
constexpr std::int64_t kRecords = 60000;  // fewer than the walk's own poll period

// Odd rows hold "granite" and even rows "schist", so a text value can be checked from its row
// number alone. The checks are EXPECT because ASSERT needs a function that returns void.
std::shared_ptr<arrow::RecordBatch> table(std::int64_t n) {
  arrow::DoubleBuilder numbers;
  arrow::StringBuilder texts;
  for (std::int64_t i = 0; i < n; ++i) {
    EXPECT_TRUE(numbers.Append(0.25 * static_cast<double>(i)).ok());
    EXPECT_TRUE(texts.Append(i % 2 ? "granite" : "schist").ok());
  }
  std::shared_ptr<arrow::Array> a, b;
  EXPECT_TRUE(numbers.Finish(&a).ok());
  EXPECT_TRUE(texts.Finish(&b).ok());
  return arrow::RecordBatch::Make(
      arrow::schema({arrow::field("v", arrow::float64()), arrow::field("rock", arrow::utf8())}), n,
      {a, b});
}

// Reads in binary mode so that no byte is translated. The empty braces are the end-of-stream
// iterator, and a file that cannot be opened gives an empty string.
std::string bytes_of(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class ShapefileRead : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time apart. Clearing the directory
    // first removes what an earlier process with the same id may have left.
    dir_ = fs::temp_directory_path() / ("gralven_shapefile_read_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(ShapefileRead, StopsWhenInterrupted) {
  std::vector<Point3> coords;
  for (std::int64_t i = 0; i < kRecords; ++i) coords.push_back({double(i), -double(i), 1.0});
  const auto points = core::PointSet::create(std::move(coords), table(kRecords));
  ASSERT_TRUE(points.has_value());
  ASSERT_TRUE(write_shapefile(dir_ / "p.shp", *points).has_value());

  std::vector<Point3> vertices;
  // Both offset lists start at 0 and end up one longer than the number of records. Part f owns
  // vertices 4f up to 4f + 4, and feature f owns just part f.
  std::vector<std::uint32_t> part_offsets{0}, feature_offsets{0};
  for (std::int64_t f = 0; f < kRecords; ++f) {
    // Traces a unit square from (f, 0) through (f + 1, 0) and (f + 1, 1) to (f, 1). The first
    // vertex is not repeated at the end.
    for (int k = 0; k < 4; ++k) vertices.push_back({double(f) + (k == 1 || k == 2), double(k >= 2), 0.0});
    part_offsets.push_back(static_cast<std::uint32_t>(vertices.size()));
    feature_offsets.push_back(static_cast<std::uint32_t>(f + 1));
  }
  const auto lines = core::Polylines::create(std::move(vertices), std::move(part_offsets),
                                             std::move(feature_offsets),
                                             std::vector<std::uint8_t>(kRecords, 1), table(kRecords));
  ASSERT_TRUE(lines.has_value());
  ASSERT_TRUE(write_polylines_shapefile(dir_ / "l.shp", *lines).has_value());

  const std::vector<Nodata> nodata = default_nodata();
  for (const char* name : {"p.shp", "l.shp"}) {
    // The decoder takes the bytes of the table, not a path, so they are loaded once and used in
    // both rounds.
    const std::string dbf = bytes_of(dir_ / fs::path(name).replace_extension(".dbf"));
    {
      // One request has to stop both reads, so the first must not use it up. The block must close
      // before the reads below, which expect no request to be pending.
      util::InterruptScope scope;
      util::request_interrupt();
      const auto r = read_shapefile(dir_ / name, nodata);
      ASSERT_FALSE(r.has_value()) << name << " was read despite the interrupt";
      EXPECT_EQ(r.error().message(), "shapefile: interrupted") << r.error().message();
      const auto t = read_dbf(dbf, nodata);
      ASSERT_FALSE(t.has_value()) << "the table of " << name << " was read despite the interrupt";
      // The decoder reports the same text as the shapefile reader, prefix included, when it is
      // called directly.
      EXPECT_EQ(t.error().message(), "shapefile: interrupted") << t.error().message();
    }
    // Once the request is gone the same set reads whole.
    const auto again = read_shapefile(dir_ / name, nodata);
    ASSERT_TRUE(again.has_value()) << again.error().message();
    const auto t = read_dbf(dbf, nodata);
    ASSERT_TRUE(t.has_value()) << t.error().message();
    EXPECT_EQ((*t)->num_rows(), kRecords);
    // Row 3 is odd, so its rock, in column 1, is "granite". This shows that values survive the
    // interrupted attempt as well as the row count.
    EXPECT_EQ((*t)->column(1)->GetScalar(3).ValueOrDie()->ToString(), "granite");
  }
}

}  // namespace
}  // namespace gralven::io::shapefile
