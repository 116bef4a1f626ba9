// Inputs the readers' fuzzing found at fault, kept as regression tests.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "gralven/core/mesh.h"
#include "gralven/io/dxf.h"
#include "gralven/io/geotiff.h"
#include "gralven/util/memory.h"

namespace gralven::io {
namespace {

using core::Mesh;
using core::Point3;
using core::Triangle;

std::vector<std::array<Point3, 3>> sorted_soup(const Mesh& m) {
  std::vector<std::array<Point3, 3>> out;
  for (std::size_t t = 0; t < m.triangles().size(); ++t) out.push_back(m.corners(t));
  std::sort(out.begin(), out.end());
  return out;
}

// A triangle repeating a vertex went into a polyface face record with a
// repeated number, which reading drops: the triangle, its layer and any
// vertex only it used were lost. Both forms now bring every triangle back.
TEST(FuzzFindings, DxfTrianglesRepeatingAVertexSurviveWritingAndReading) {
  // The reproducer: a 3DFACE with its third corner repeated, then a damaged
  // MESH entity.
  const std::string found =
      "0\nSECTION\n2\nENTITIES\n0\n3DFACE\n8\ntop\n10\n0\n20\n0\n30\n0\n11\n1\n21\n0\n31\n0\n12\n1\n5\n"
      "AB\n8\nm\n100\n\xFF\xFF"
      "DbSubDMesh\n71\n2\n72\n0\n91\n0\n92\n3\n10\n0\n20\n0\n30\n1\n00\n1\n20\n0\n30\n1\n10\n0\n20\n1\n"
      "30\n1\n93\n4\n90\n3\n90\n0\n90\n1\n90\n2\n94\n0\n95\n0\n0\nENDSEC\n0\nEOF\n";
  const Point3 a{0, 0, 0}, b{1, 0, 0}, c{0, 1, 0};
  const std::vector<Mesh> meshes = {
      *mesh::parse_dxf(found),
      *Mesh::create({a, b, c}, {{0, 1, 2}, {0, 0, 1}, {1, 0, 1}, {2, 1, 1}, {2, 2, 2}}),
  };
  ASSERT_EQ(meshes[0].triangles().size(), 1u);
  for (const Mesh& m : meshes) {
    for (const bool polyface : {false, true}) {
      SCOPED_TRACE(polyface ? "polyface" : "3DFACE");
      const auto bytes = mesh::dxf_bytes(m, polyface);
      ASSERT_TRUE(bytes.has_value()) << bytes.error().message();
      const auto back = mesh::parse_dxf(*bytes);
      ASSERT_TRUE(back.has_value()) << back.error().message();
      EXPECT_EQ(back->vertices().size(), m.vertices().size());
      EXPECT_EQ(sorted_soup(*back), sorted_soup(m));
    }
  }
}

// The file an input in hexadecimal makes, removed with the object.
struct HexFile {
  std::filesystem::path path;
  HexFile(std::string_view hex, std::string_view name)
      : path(std::filesystem::temp_directory_path() /
             ("gralven_finding_" + std::to_string(::getpid()) + "_" + std::string(name))) {
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
      bytes.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    std::ofstream(path, std::ios::binary) << bytes;
  }
  ~HexFile() { std::filesystem::remove(path); }
};

// Two GeoTIFF inputs, kept in tests/fuzz/corpus/geotiff as well. A
// PhotometricInterpretation tag declaring 2^30 values was read before its
// values were held to the file, growing the reader by 2 GB; a raster of
// 1.1e308-tall pixels read as a model of infinite extent, which the writer
// wrote and the reader then refused. Both are now refused at once, saying why.
TEST(FuzzFindings, GeoTiffTagCountAndExtentBeyondTheLargestNumber) {
  struct Case {
    const char* name;
    const char* hex;
    const char* message;
  };
  const Case cases[] = {
      {"photometric_count.tif",
      "49492a00080000000b00000104000100000004000000010104000100000003000000020103000100000020000000060103000000004092000000110104000100"
      "0000e00000001501030001000000010000001601040001000000030000001701040001000000300000005301030001000000030000000e830c00030000009800"
      "000082840c0006000000b00000000000000001000100010000000000000024400000000000002440000000000000000000000000000000000000000000000000"
      "00000000000000000000000080841e410000000080844e4100000000000000000000000000000000000000000000000000000000000000000000000000000000"
      "00000000000000000000000000000000",
       "GeoTIFF: the PhotometricInterpretation tag's values lie past the end of the file; the file is "
       "truncated or damaged"},
      {"huge_pixels.tif",
      "49492a00080000000b0000010400010000001400000001010400010000000a000000020103000100000020000000030103000100000008000000110104000100"
      "0000da00000015010300010000000100000016010400010000000a0000001701040001000000100000005301030001000000030000000e830c00030000009200"
      "000082840c0006000000aa000000000000002797f03f00000000e38fb679a594e3ff000000000000000000000000000000000000000000000000000000000000"
      "000000000000000000000000000000000000000000000000000078da63601805a36014e0020003200001",
       "invalid geometry: the extent along y (cell size times count) is beyond the largest number; use "
       "fewer or smaller cells"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HexFile file(c.hex, c.name);
    const auto model = geotiff::read_geotiff(file.path, std::nullopt);
    ASSERT_FALSE(model.has_value());
    EXPECT_EQ(model.error().message(), c.message);
  }
}

// A 452-byte GeoTIFF of 3 x 2 pixels whose tiles are 16 x 16,777,232: the
// buffer of one tile, 512 MiB, was allocated whatever memory was left. It is
// now held to the memory the process can take (here a machine of 32 MiB).
TEST(FuzzFindings, GeoTiffTileBeyondTheMemoryLeft) {
  const HexFile file(
      "49492a00080000000d00000104000100000003000000010104000100000002000000020103000200000010001000030103000100000008000000150103000100"
      "0000020000001c01030001000000020000004201010001000000100000004301040001000000100000014401040002000000aa0000004501040002000000b200"
      "0000530103000200000001000100d8850c0010000000ba00000080a40200530000003a010000000000008e010000a80100001a0000001a000000000000000000"
      "f03f0000000000000000000000000000000000000000000014401d00000000000000000000000000f0bf00000000000000000000000000002240000000000000"
      "00000000000000000000000000000000f03f00000000000000000000000000000000000000000000000000000000000000000000000000000000f03f3c474441"
      "4c4d657461646174613e3c4974656d206e616d653d224445534352495054494f4e222073616d706c653d2231223e46652026616d703b20533c2f4974656d3e3c"
      "2f4744414c4d657461646174613e0000789c636060626061c00dd8183818b8f0c88f82a10d003ab4001f789c636460666065c00dd8193819b8f1c88f82a10d00"
      "46480025",
      "tall_tile.tif");
  const auto root = std::filesystem::temp_directory_path() / ("gralven-memory-" + std::to_string(::getpid()));
  std::filesystem::create_directories(root / "proc");
  std::ofstream(root / "proc" / "meminfo") << "MemAvailable: 32768 kB\n";
  const auto previous = util::set_memory_root(root);
  const auto model = geotiff::read_geotiff(file.path, std::nullopt);
  util::set_memory_root(previous);
  std::filesystem::remove_all(root);
  ASSERT_FALSE(model.has_value());
  EXPECT_EQ(model.error().message(), "GeoTIFF: a strip or tile of 536871424 bytes does not fit in memory");
}

}  // namespace
}  // namespace gralven::io
