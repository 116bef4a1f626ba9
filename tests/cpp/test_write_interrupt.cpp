// Every file writer stops when an interrupt is requested, leaves the file it
// would replace as it was and no temporary file beside it; the mesh readers
// stop too.
#include <arrow/api.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "gralven/core/block_model.h"
#include "gralven/core/mesh.h"
#include "gralven/core/points.h"
#include "gralven/io/csv.h"
#include "gralven/io/geojson.h"
#include "gralven/io/geotiff.h"
#include "gralven/io/gslib.h"
#include "gralven/io/jpeg.h"
#include "gralven/io/mesh.h"
#include "gralven/io/segy.h"
#include "gralven/io/shapefile.h"
#include "gralven/io/vtk.h"
#include "gralven/util/interrupt.h"

namespace gralven::io {
namespace {

namespace fs = std::filesystem;
using core::Point3;

// Runs each writer over an existing file with an interrupt pending, then again with none; the mesh
// reader gets the reverse order, a normal read first and an interrupted one after. Each case pairs
// a file name with a callable that builds its data in memory and writes it, so one test body
// serves all formats. Both suites share a fixture that gives each test an empty directory. The
// interrupt is requested inside a scope object, and calls that must succeed run outside that
// scope's lifetime.
constexpr int kSide = 50;  // cells, points and rows per side of the fixtures

// Values cycle through 0 to 199 (row 200 is 0 again), so they fit the 0 to 255 range of an 8-bit
// image when the same column fills the JPEG case.
std::shared_ptr<arrow::RecordBatch> values_batch(std::int64_t n) {
  arrow::DoubleBuilder b;
  for (std::int64_t i = 0; i < n; ++i) EXPECT_TRUE(b.Append(static_cast<double>(i % 200)).ok());
  std::shared_ptr<arrow::Array> a;
  EXPECT_TRUE(b.Finish(&a).ok());
  return arrow::RecordBatch::Make(arrow::schema({arrow::field("v", arrow::float64())}), n, {a});
}

// Builds 51 x 51 = 2601 vertices and 2 x 50 x 50 = 5000 triangles.
core::Mesh grid_mesh() {
  std::vector<Point3> v;
  std::vector<core::Triangle> t;
  for (int j = 0; j <= kSide; ++j)
    for (int i = 0; i <= kSide; ++i) v.push_back({double(i), double(j), 0.1 * i * j});
  // Rows hold kSide + 1 vertices, one more than the cells, and i runs fastest as in the loop
  // above: at(1, 2) is 2 * 51 + 1 = 103.
  const auto at = [](int i, int j) { return static_cast<std::uint32_t>(j * (kSide + 1) + i); };
  for (int j = 0; j < kSide; ++j)
    for (int i = 0; i < kSide; ++i) {
      // The two triangles of a cell share the diagonal from (i, j) to (i + 1, j + 1) and wind the
      // same way, counterclockwise seen from above.
      t.push_back({at(i, j), at(i + 1, j), at(i + 1, j + 1)});
      t.push_back({at(i, j), at(i + 1, j + 1), at(i, j + 1)});
    }
  return *core::Mesh::create(std::move(v), std::move(t));
}

core::PointSet points() {
  std::vector<Point3> c;
  for (int i = 0; i < kSide * kSide; ++i) c.push_back({double(i), 2.0 * i, -1.0 * i});
  // The batch needs one row per point, so both use kSide * kSide, 2500.
  return *core::PointSet::create(std::move(c), values_batch(kSide * kSide));
}

core::BlockModel model() {
  core::Geometry g;
  g.origin = {0, 0, -1};
  g.size = {1, 1, 1};
  // A single layer of 50 x 50 cells lets the same model go to the image writers as well as to
  // SEG-Y; the 2500 attribute rows match the cell count.
  g.count = {kSide, kSide, 1};
  return *core::BlockModel::regular(g, values_batch(kSide * kSide));
}

// A file that cannot be opened gives an empty string, so a target that was deleted also fails the
// comparison with the old contents.
std::string bytes_of(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A set makes the comparison independent of the order in which the directory is listed.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

struct Case {
  const char* file;
  std::function<IoResult<void>(const fs::path&)> write;
};

// GoogleTest accepts only letters, digits and underscores in parameter names, so "m.obj" becomes
// "m_obj". Names must also be unique within a suite, hence prefixes such as "m" and "p" for two
// DXF cases.
std::string case_name(const ::testing::TestParamInfo<Case>& info) {
  std::string name = info.param.file;
  for (char& ch : name)
    if (ch == '.') ch = '_';
  return name;
}

class WriteInterrupt : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time apart; the removal below clears
    // what an earlier process with the same id may have left.
    dir_ = fs::temp_directory_path() / ("gralven_write_interrupt_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_P(WriteInterrupt, StoppedWriteKeepsTheOldFile) {
  const Case& c = GetParam();
  const fs::path target = dir_ / c.file;
  { std::ofstream(target, std::ios::binary) << "old contents"; }
  {
    // This block must close before the second write, which has to succeed and so relies on the
    // request ending with the scope.
    util::InterruptScope scope;
    util::request_interrupt();
    const IoResult<void> r = c.write(target);
    ASSERT_FALSE(r.has_value()) << c.file << " was written despite the interrupt";
    EXPECT_NE(r.error().message().find("interrupted"), std::string::npos) << r.error().message();
  }
  EXPECT_EQ(bytes_of(target), "old contents");
  // Comparing the whole listing catches any extra file, whatever its name, including companion
  // files of formats that write several.
  EXPECT_EQ(names_in(dir_), std::set<std::string>{c.file});

  // Without the interrupt the same call writes the file.
  const IoResult<void> again = c.write(target);
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_NE(bytes_of(target), "old contents");
}

IoResult<void> mesh_to(const fs::path& p, bool ascii = false, bool polyface = false) {
  return mesh::write_mesh(p, grid_mesh(), ascii, polyface);
}

INSTANTIATE_TEST_SUITE_P(
    Writers, WriteInterrupt,
    ::testing::Values(
        Case{"t.csv", [](const fs::path& p) { return csv::write_csv(p, *values_batch(100000)); }},
        Case{"t.dat",
             [](const fs::path& p) { return gslib::write_gslib(p, *values_batch(100000), -999.0); }},
        Case{"m.obj", [](const fs::path& p) { return mesh_to(p); }},
        Case{"m.stl", [](const fs::path& p) { return mesh_to(p); }},
        Case{"m.ply", [](const fs::path& p) { return mesh_to(p, true); }},
        Case{"m.off", [](const fs::path& p) { return mesh_to(p); }},
        Case{"m.msh", [](const fs::path& p) { return mesh_to(p); }},
        Case{"m.dxf", [](const fs::path& p) { return mesh_to(p); }},
        Case{"p.dxf", [](const fs::path& p) { return mesh_to(p, false, true); }},
        Case{"p.geojson", [](const fs::path& p) { return geojson::write_geojson(p, points()); }},
        Case{"p.shp", [](const fs::path& p) { return shapefile::write_shapefile(p, points()); }},
        Case{"p.vtp", [](const fs::path& p) { return vtk::write_vtk(p, vtk::Vtk(points()), false); }},
        Case{"b.tif", [](const fs::path& p) { return geotiff::write_geotiff(p, model(), -1.0); }},
        Case{"b.jpg", [](const fs::path& p) { return jpeg::write_jpeg(p, model(), 90); }},
        Case{"b.sgy", [](const fs::path& p) { return segy::write_segy(p, model(), "v", 0.0); }}),
    case_name);

class ReadInterrupt : public WriteInterrupt {};

// The file is written and read once before the interrupt is requested, so the later refusal cannot
// come from a bad file. Requesting it earlier would stop the writer too.
TEST_P(ReadInterrupt, MeshReaderStops) {
  const fs::path path = dir_ / GetParam().file;
  ASSERT_TRUE(GetParam().write(path).has_value());
  ASSERT_TRUE(mesh::read_mesh(path).has_value());
  util::InterruptScope scope;
  util::request_interrupt();
  const auto r = mesh::read_mesh(path);
  ASSERT_FALSE(r.has_value()) << GetParam().file << " was read despite the interrupt";
  EXPECT_NE(r.error().message().find("interrupted"), std::string::npos) << r.error().message();
}

// Names starting with "a" pass the ascii flag, so STL, PLY and MSH are read in both forms.
INSTANTIATE_TEST_SUITE_P(
    MeshFiles, ReadInterrupt,
    ::testing::Values(Case{"m.obj", [](const fs::path& p) { return mesh_to(p); }},
                      Case{"m.stl", [](const fs::path& p) { return mesh_to(p); }},
                      Case{"a.stl", [](const fs::path& p) { return mesh_to(p, true); }},
                      Case{"m.ply", [](const fs::path& p) { return mesh_to(p); }},
                      Case{"a.ply", [](const fs::path& p) { return mesh_to(p, true); }},
                      Case{"m.off", [](const fs::path& p) { return mesh_to(p); }},
                      Case{"m.msh", [](const fs::path& p) { return mesh_to(p); }},
                      Case{"a.msh", [](const fs::path& p) { return mesh_to(p, true); }},
                      Case{"m.dxf", [](const fs::path& p) { return mesh_to(p); }}),
    case_name);

}  // namespace
}  // namespace gralven::io
