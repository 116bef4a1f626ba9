/*
 * Checks reading and writing of triangle meshes as OBJ, STL, PLY and OFF. Most tests work in
 * memory: a text or byte string is parsed into a mesh, or a mesh is written and the exact output
 * compared, often followed by a read back. Tables of malformed input pin the error messages,
 * separating faults of the file format from faults the mesh constructor finds afterwards. The last
 * group goes through real files in a temporary directory, where the extension picks the format and
 * a failed write must leave the old file in place.
 */
#include <arrow/api.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "gralven/io/mesh.h"
#include "gralven/io/ply.h"
#include "gralven/util/arrow.h"

namespace gralven::io {
namespace {

using core::Mesh;
using core::Point3;
using core::Triangle;

// Needs valid input: the result is dereferenced without a check.
Mesh make(std::vector<Point3> v, std::vector<Triangle> t) { return *Mesh::create(std::move(v), std::move(t)); }

template <class T>
T ok(IoResult<T> r) {
  // The message is streamed so that a failing test shows why the call was refused.
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  return *std::move(r);
}

template <class T>
std::string fails(const IoResult<T>& r) {
  EXPECT_FALSE(r.has_value());
  // An unexpected success yields an empty string, so the caller's comparison with a message fails
  // as well.
  return r ? "" : r.error().message();
}

// Reads a vertex or face column that must already be stored as doubles. Nulls come back as NaN,
// which the PLY tests below rely on.
std::vector<double> floats(const Mesh& m, bool face, const std::string& name) {
  auto col = util::find_column(face ? *m.face_attributes() : *m.vertex_attributes(), name);
  EXPECT_TRUE(col) << name;
  if (!col) return {};
  EXPECT_EQ(col->type_id(), arrow::Type::DOUBLE);
  return *util::to_doubles(*col);
}

std::vector<std::string> texts(const Mesh& m, const std::string& name) {
  auto col = util::find_column(*m.face_attributes(), name);
  EXPECT_TRUE(col) << name;
  std::vector<std::string> out;
  if (!col) return out;
  const auto& s = static_cast<const arrow::StringArray&>(*col);
  // Nulls get a visible marker so that they cannot be mistaken for empty text.
  for (std::int64_t i = 0; i < s.length(); ++i) out.push_back(s.IsNull(i) ? "<null>" : std::string(s.GetView(i)));
  return out;
}

// Lets a braced list stand inside a test macro: the call's parentheses keep its commas from
// splitting the macro's arguments.
std::vector<Triangle> tris(std::initializer_list<Triangle> t) { return t; }

// --- weld and text column -----------------------------------------------------------

TEST(MeshFilesWeld, SharesBitIdenticalCornersInFirstAppearanceOrder) {
  // Seven corners make two triangles with one left over. Corners 3 and 4 repeat corners 1 and 0,
  // so the second triangle becomes (1, 0, 3).
  const std::vector<Point3> corners = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 0, 0}, {0, 0, 0}, {0, 0, 1}, {-0.0, 0, 0}};
  Mesh m = ok(mesh::weld(corners));
  EXPECT_EQ(m.vertices(), (std::vector<Point3>{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}}));
  EXPECT_EQ(m.triangles(), tris({{0, 1, 2}, {1, 0, 3}}));  // the trailing corner is ignored

  // Here -0.0 and 0.0 stay apart because the bits are compared. The vertex count has to show it,
  // since the two values compare equal.
  const std::vector<Point3> signed_zero = {{0, 0, 0}, {-0.0, 0, 0}, {1, 1, 1}};
  EXPECT_EQ(ok(mesh::weld(signed_zero)).vertices().size(), 3u);
  EXPECT_EQ(ok(mesh::weld({})).vertices().size(), 0u);
  const std::vector<Point3> bad = {{0, 0, 0}, {NAN, 0, 0}, {1, 1, 1}};
  EXPECT_EQ(fails(mesh::weld(bad)), "invalid geometry: mesh vertices must be finite");
}

TEST(MeshFilesWeld, TextColumnAbsentOrCastKeepsNulls) {
  Mesh m = make({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {{0, 1, 2}, {0, 2, 1}});
  // A missing column is a null pointer, not an error.
  EXPECT_EQ(ok(mesh::text_column(m, "group")), nullptr);
  Mesh g = *m.with_face_column("group", util::make_utf8_nullable({std::string("a"), std::nullopt}));
  auto col = ok(mesh::text_column(g, "group"));
  ASSERT_TRUE(col);
  EXPECT_EQ(col->GetString(0), "a");
  EXPECT_TRUE(col->IsNull(1));
  // Integer groups are cast, so 8 comes back as the text "8".
  Mesh n = *m.with_face_column("group", util::make_int64({7, 8}));
  EXPECT_EQ(ok(mesh::text_column(n, "group"))->GetString(1), "8");
}

// --- OBJ -------------------------------------------------------------------------------

TEST(MeshFilesObj, ReadsVerticesFansRelativeIndicesAndGroups) {
  // Covers what the reader must accept or skip: extra numbers after a vertex, a CRLF line end,
  // slash forms, a normal line, and unknown keywords such as V and f1. With four vertices defined,
  // -4 -2 -1 means 0, 2, 3.
  const std::string text =
      "# comment\n\nv 0 0 0\nv 1 0 0 0.5 0.5 0.5\r\nv 1 1 0\nv 0 1 0\nvn 0 0 1\n"
      "f 1/1/1 2//3 3\nf -4 -2 -1\ng  walls   north \nf 1 2 3 4\ng\nf 4 3 2\nV 9 9 9\nf1 1 1\n";
  Mesh m = ok(mesh::parse_obj(text));
  EXPECT_EQ(m.vertices().size(), 4u);
  // Each quad becomes a fan around its first corner: 1 2 3 4 gives (0, 1, 2) and (0, 2, 3).
  EXPECT_EQ(m.triangles(), tris({{0, 1, 2}, {0, 2, 3}, {0, 1, 2}, {0, 2, 3}, {3, 2, 1}}));
  // Faces ahead of the first g line, and those after a bare g, belong to "default". Runs of spaces
  // inside a name shrink to one.
  EXPECT_EQ(texts(m, "group"),
            (std::vector<std::string>{"default", "default", "walls north", "walls north", "default"}));
  EXPECT_EQ(m.face_attributes()->num_columns(), 1);

  // With five vertices, -3 is 5 - 3 = index 2. Without a g line no group column is added.
  Mesh plain = ok(mesh::parse_obj("v 0 0 0\nv 1 0 0\nv 0 1 0\nv 0 0 1\nv 1 1 1\nf -3 -2 -1\n"));
  EXPECT_EQ(plain.triangles(), tris({{2, 3, 4}}));
  EXPECT_EQ(plain.face_attributes()->num_columns(), 0);
  EXPECT_EQ(ok(mesh::parse_obj("# only\n\n")).vertices().size(), 0u);
  // A face may name a vertex defined later.
  EXPECT_EQ(ok(mesh::parse_obj("f 1 2 3\nv 0 0 0\nv 1 0 0\nv 0 1 0\n")).triangles().size(), 1u);
}

TEST(MeshFilesObj, BadLinesCarryTheirLineNumber) {
  const std::string head = "v 0 0 0\n\n# c\nv 1 0 0\nv 0 1 0\n";
  struct Case {
    std::string line;
    std::string message;
  };
  // Index 0 is refused because counting starts at 1, and -4 because three vertices exist.
  // 4294967297 is 2^32 + 1 and would turn into 1 if cut to 32 bits. The last two rows are
  // well-formed lines, so the mesh constructor refuses them and no line number appears.
  const std::vector<Case> cases = {
      {"f 1 2", "line 6: face needs three or more vertex indices"},
      {"f 0 1 2", "line 6: face needs three or more vertex indices"},
      {"f 1 2 x", "line 6: face needs three or more vertex indices"},
      {"f /1 2 3", "line 6: face needs three or more vertex indices"},
      {"f 1 2 3 #", "line 6: face needs three or more vertex indices"},
      {"f -4 1 2", "line 6: face needs three or more vertex indices"},
      {"f 1 2 4294967297", "line 6: face needs three or more vertex indices"},
      {"v 1 2", "line 6: vertex needs three numbers"},
      {"v 1 2 z", "line 6: vertex needs three numbers"},
      {"f 1 2 9", "invalid geometry: triangle index outside the vertices"},
      {"v inf 0 0", "invalid geometry: mesh vertices must be finite"},
  };
  for (const auto& c : cases) {
    auto r = mesh::parse_obj(head + c.line + "\n");
    EXPECT_EQ(fails(r), c.message) << c.line;
  }
}

TEST(MeshFilesObj, WritesVerticesGroupsAndFaces) {
  Mesh m = make({{1, 0.5, -0.0}, {0, 0, 0}, {0, 1, 0}}, {{0, 1, 2}, {0, 2, 1}, {1, 2, 0}, {2, 1, 0}});
  // Without a group column no g line is written, and the sign of -0.0 survives.
  EXPECT_EQ(ok(mesh::obj_string(m)), "v 1 0.5 -0\nv 0 0 0\nv 0 1 0\nf 1 2 3\nf 1 3 2\nf 2 3 1\nf 3 2 1\n");
  Mesh g = *m.with_face_column("group", util::make_utf8_nullable({std::string("a"), std::string("a"),
                                                                  std::string("b"), std::nullopt}));
  const std::string text = ok(mesh::obj_string(g));
  // A g line appears when the name changes, so the two faces of "a" share one. A null is written
  // as "default", which is why it reads back as that text and not as a null.
  EXPECT_EQ(text.substr(text.find("g ")),
            "g a\nf 1 2 3\nf 1 3 2\ng b\nf 2 3 1\ng default\nf 3 2 1\n");
  Mesh back = ok(mesh::parse_obj(text));
  EXPECT_EQ(back.vertices(), m.vertices());
  EXPECT_EQ(back.triangles(), m.triangles());
  EXPECT_EQ(texts(back, "group"), (std::vector<std::string>{"a", "a", "b", "default"}));

  // The third name holds U+2028, the Unicode line separator. Its literal is split because "b" is a
  // hex digit and would be taken into the escape before it.
  for (const char* name : {"a\nf 1 1 1", "a\rb", "a\xE2\x80\xA8" "b"}) {
    Mesh bad = *m.with_face_column("group", util::make_utf8({"x", name, "x", "x"}));
    EXPECT_EQ(fails(mesh::obj_string(bad)), "invalid mesh file: OBJ group names must not contain line breaks");
  }
}

// --- STL -------------------------------------------------------------------------------

std::string binary_stl(const std::vector<std::array<float, 12>>& records, std::string_view header = "") {
  // An 80-byte header, a 4-byte count, then 50 bytes a triangle: twelve floats (48) and two
  // attribute bytes. The zero fill supplies the rest of the header, which must fit in 80 bytes.
  std::string out(84 + 50 * records.size(), '\0');
  std::memcpy(out.data(), header.data(), header.size());
  const auto n = static_cast<std::uint32_t>(records.size());
  // Copied in the host's byte order, so the helper needs a little-endian host, the order STL uses.
  std::memcpy(out.data() + 80, &n, 4);
  for (std::size_t t = 0; t < records.size(); ++t) {
    std::memcpy(out.data() + 84 + 50 * t, records[t].data(), 48);
    out[84 + 50 * t + 48] = 7;  // attribute bytes are ignored
  }
  return out;
}

TEST(MeshFilesStl, BinaryByLengthTest) {
  // The header begins with "solid" like a text file, but the length of 84 + 2 * 50 = 184 bytes
  // matches the count, and that decides. The stored normals 9 9 9 and 5 5 5 must not reach the
  // mesh.
  const std::string two = binary_stl({{9, 9, 9, 0, 0, 0, 1, 0, 0, 0, 1, 0}, {5, 5, 5, 1, 0, 0, 1, 1, 0, 0, 1, 0}},
                                     "solid looks like text");
  Mesh m = ok(mesh::parse_stl(two));
  EXPECT_EQ(m.vertices(), (std::vector<Point3>{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}}));
  EXPECT_EQ(m.triangles(), tris({{0, 1, 2}, {1, 3, 2}}));

  EXPECT_EQ(ok(mesh::parse_stl(binary_stl({}))).triangles().size(), 0u);
  std::string counted = binary_stl({});
  counted[80] = 1;  // 84 bytes claiming one triangle: not binary, not text
  EXPECT_EQ(fails(mesh::parse_stl(counted)), "invalid mesh file: not a binary or ASCII STL file");
  // One byte too many breaks the match between count and length, and the bytes do not read as text
  // either.
  EXPECT_EQ(fails(mesh::parse_stl(two + "x")), "invalid mesh file: not a binary or ASCII STL file");
  // A huge count in a short file is never trusted.
  std::string huge = binary_stl({{0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0}});
  // Sets the count to 4294967295, which would need more than 200 GB of records, a size that does
  // not fit in 32 bits.
  std::memset(huge.data() + 80, 0xFF, 4);
  EXPECT_FALSE(mesh::parse_stl(huge).has_value());
}

TEST(MeshFilesStl, AsciiReadsSinglePrecision) {
  const std::string text =
      "\n  solid name\nfacet normal 0 0 1\n outer loop\n  vertex 0.1 0 0\n  vertex 1 0 0\n"
      "  vertex 0 1 0\n endloop\nendfacet\nendsolid name\n";
  Mesh m = ok(mesh::parse_stl(text));
  // 0.1 is rounded to the nearest float and then widened, so a text file gives the same
  // coordinates as a binary one.
  EXPECT_EQ(m.vertices()[0][0], 0.100000001490116119384765625);
  EXPECT_EQ(m.triangles().size(), 1u);
  // Two vertices do not complete a triangle. The other bad inputs are an upper-case keyword, a
  // vertex line that is too short, a word in place of a number, and a byte that is not UTF-8.
  const std::string two = "solid\nvertex 0 0 0\nvertex 1 0 0\nendsolid\n";
  for (const std::string& bad : {two, std::string("SOLID x\n"), std::string("solid\nvertex 1 2\n"),
                                 std::string("solid\nvertex 1 2 x 4\n"), std::string("solid \xFF")}) {
    EXPECT_EQ(fails(mesh::parse_stl(bad)), "invalid mesh file: not a binary or ASCII STL file") << bad;
  }
  // 1e39 is above the largest float, about 3.4e38, so it becomes infinity and the mesh constructor
  // refuses it.
  EXPECT_EQ(fails(mesh::parse_stl("solid\nvertex 1e39 0 0\nvertex 0 0 0\nvertex 1 1 1\n")),
            "invalid geometry: mesh vertices must be finite");
}

TEST(MeshFilesStl, WritesNormalsAndSinglePrecisionText) {
  // The last triangle uses one vertex three times, so it has no direction and its normal is
  // written as 0 0 0. Its y of 1e-50 is below the smallest float and is written as 0.
  Mesh m = make({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0.1, 1e-50, 0}}, {{0, 1, 2}, {0, 2, 1}, {3, 3, 3}});
  const std::string text = ok(mesh::stl_bytes(m, true));
  EXPECT_EQ(text,
            "solid gralven\n"
            "facet normal 0 0 1\nouter loop\nvertex 0 0 0\nvertex 1 0 0\nvertex 0 1 0\nendloop\nendfacet\n"
            "facet normal 0 0 -1\nouter loop\nvertex 0 0 0\nvertex 0 1 0\nvertex 1 0 0\nendloop\nendfacet\n"
            "facet normal 0 0 0\nouter loop\nvertex 0.1 0 0\nvertex 0.1 0 0\nvertex 0.1 0 0\nendloop\nendfacet\n"
            "endsolid gralven\n");
  EXPECT_EQ(ok(mesh::stl_bytes(make({}, {}), true)), "solid gralven\nendsolid gralven\n");
  const std::string empty = ok(mesh::stl_bytes(make({}, {}), false));
  EXPECT_EQ(empty.size(), 84u);
  // The explicit length of 8 keeps the zero byte after the name; without it the literal would end
  // there.
  EXPECT_EQ(empty.substr(0, 8), std::string("gralven\0", 8));

  const std::string bin = ok(mesh::stl_bytes(m, false));
  ASSERT_EQ(bin.size(), 84u + 150u);
  float normal[3];
  // Offset 84 + 50 is the start of the second record, the reversed triangle, whose normal points
  // to -z.
  std::memcpy(normal, bin.data() + 84 + 50, 12);
  EXPECT_EQ(normal[2], -1.0f);
  Mesh back = ok(mesh::parse_stl(bin));
  // The nine stored corners weld back to four, because the last triangle repeats a single point.
  EXPECT_EQ(back.vertices().size(), 4u);
  EXPECT_EQ(back.vertices()[3][0], static_cast<double>(0.1f));

  // Writing does not refuse a coordinate too large for a float: it becomes inf in the text, and
  // the binary form fails on reading.
  Mesh big = make({{0, 0, 0}, {1e39, 0, 0}, {0, 1, 0}}, {{0, 1, 2}});
  EXPECT_NE(ok(mesh::stl_bytes(big, true)).find("vertex inf 0 0"), std::string::npos);
  EXPECT_EQ(fails(mesh::parse_stl(ok(mesh::stl_bytes(big, false)))),
            "invalid geometry: mesh vertices must be finite");
}

// --- PLY -------------------------------------------------------------------------------

TEST(MeshFilesPly, AsciiFansFacesAndKeepsExtraProperties) {
  // The row "7" belongs to the edge element and has to be consumed before the faces begin. The
  // list count 3.7 is cut to 3, which leaves 0.5 for q.
  const std::string text =
      "  ply \r\nformat ascii 1.0\ncomment made by hand\nelement vertex 4\nproperty float x\n"
      "property float y\nproperty float z\nproperty uchar red\nelement edge 1\nproperty int a\n"
      "element face 3\nproperty list uchar int vertex_index\nproperty float q\nend_header\n"
      "0 0 0 1\n1 0 0 nan\n1 1 0 3\n0 1 0 4\n"
      "7\n"
      "4 0 1 2 3 5.5\n2 0 1 6\n3.7 3 2 1 0.5\n";
  Mesh m = ok(ply::parse_ply(text));
  // The two-corner face gives no triangle, and its q of 6 goes with it. The quad gives two
  // triangles, so its 5.5 appears twice below.
  EXPECT_EQ(m.triangles(), tris({{0, 1, 2}, {0, 2, 3}, {3, 2, 1}}));
  const auto red = floats(m, false, "red");
  EXPECT_EQ(red[0], 1);
  EXPECT_TRUE(std::isnan(red[1]));
  // A nan in the data is stored as a null rather than as a number.
  EXPECT_EQ(m.vertex_attributes()->column(0)->null_count(), 1);
  EXPECT_EQ(floats(m, true, "q"), (std::vector<double>{5.5, 5.5, 0.5}));
}

TEST(MeshFilesPly, HeaderAndBodyErrors) {
  // Declares x and y and leaves out z, so a case can complete the header itself or test what a
  // missing coordinate does.
  const std::string head = "ply\nformat ascii 1.0\nelement vertex 3\nproperty double x\nproperty double y\n";
  struct Case {
    std::string text;
    std::string message;
  };
  // The int64 row also has no element before its property, so it shows that the type is checked
  // first. The binary row with one double needs 8 bytes and has 7.
  const std::vector<Case> cases = {
      {"ply\nend_heade", "no PLY header"},
      {"PLY\nformat ascii 1.0\nend_header\n", "not a PLY file"},
      {"end_header\n", "not a PLY file"},
      {"ply\nformat ascii 1.0\nelement vertex -1\nend_header\n", "bad PLY element count"},
      {"ply\nformat ascii 1.0\nproperty float x\nend_header\n", "PLY property before any element"},
      {"ply\nformat ascii 1.0\nproperty int64 x\nend_header\n", "unknown PLY type `int64`"},
      {"ply\nformat ascii 1.0\nelement face 1\nproperty list uchar int32x f\nend_header\n",
       "unknown PLY type `int32x`"},
      {"ply\nformat text 1.0\nend_header\n", "unknown PLY format `text`"},
      {"ply\nend_header\n", "unknown PLY format ``"},
      {"ply\nformat ascii 1.0\nend_header\n\xFF", "ASCII PLY data is not text"},
      {head + "property double z\nend_header\n0 0 0\n1 0 0\n", "PLY data ends early or holds a non-number"},
      {head + "property double z\nend_header\n0 0 0\n1 0 0\n0 1 x\n", "PLY data ends early or holds a non-number"},
      {"ply\nformat binary_little_endian 1.0\nelement vertex 1\nproperty double x\nend_header\n1234567",
       "PLY data ends early"},
      // A count far beyond the data fails as data, not as an allocation.
      {"ply\nformat binary_little_endian 1.0\nelement vertex 18446744073709551615\nproperty float x\n"
       "end_header\n1234",
       "PLY data ends early"},
      {"ply\nformat ascii 1.0\nelement face 1\nproperty list uint int vertex_indices\nend_header\n"
       "4294967295 1 2 3\n",
       "PLY data ends early or holds a non-number"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fails(ply::parse_ply(c.text)), "invalid mesh file: " + c.message) << c.text;
  }
  // No z: NaN coordinates fail the mesh.
  EXPECT_EQ(fails(ply::parse_ply(head + "end_header\n0 0\n1 0\n0 1\n")),
            "invalid geometry: mesh vertices must be finite");
  // Rows without properties are not looped over.
  EXPECT_EQ(fails(ply::parse_ply("ply\nformat ascii 1.0\nelement vertex 18446744073709551615\nend_header\n")),
            "invalid geometry: mesh vertices must be finite");
  // The same count on an element the mesh does not use adds no vertices, so the result is an empty
  // mesh instead of an error.
  EXPECT_EQ(ok(ply::parse_ply("ply\nformat ascii 1.0\nelement other 18446744073709551615\nend_header\n"))
                .vertices()
                .size(),
            0u);
  // A comment holding end_header ends the header there.
  Mesh early = ok(ply::parse_ply(
      "ply\nformat ascii 1.0\nelement vertex 1\nproperty double x\nproperty double y\n"
      "property double z\ncomment end_header\n1 2 3\nelement face 5\n"));
  EXPECT_EQ(early.vertices(), (std::vector<Point3>{{1, 2, 3}}));
  // The element line after the early end is left over in the body and declares nothing, so there
  // are no faces.
  EXPECT_EQ(early.triangles().size(), 0u);
}

TEST(MeshFilesPly, BigEndianBinary) {
  std::string text =
      "ply\nformat binary_big_endian 1.0\nelement vertex 3\nproperty float x\nproperty float y\n"
      "property float z\nelement face 1\nproperty list uchar uint vertex_indices\nproperty short s\n"
      "end_header\n";
  const float coords[9] = {0, 0, 0, 1, 0, 0, 0, 1, 0};
  for (float f : coords) {
    const auto b = std::bit_cast<std::uint32_t>(f);
    // Highest byte first: 1.0f is 0x3F800000 and goes out as 3F 80 00 00.
    for (int k = 3; k >= 0; --k) text.push_back(static_cast<char>((b >> (8 * k)) & 0xFF));
  }
  text.push_back(3);
  for (std::uint32_t i : {0u, 1u, 2u}) text += std::string({0, 0, 0, static_cast<char>(i)});
  // FF FE is 65534 as an unsigned number, and -2 in the signed 16 bits of a short.
  text += std::string({'\xFF', '\xFE'});  // -2
  Mesh m = ok(ply::parse_ply(text));
  EXPECT_EQ(m.vertices()[1], (Point3{1, 0, 0}));
  EXPECT_EQ(floats(m, true, "s"), (std::vector<double>{-2}));
}

TEST(MeshFilesPly, WritesTypedPropertiesAndReadsThemBack) {
  Mesh m = make({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {{0, 1, 2}});
  EXPECT_EQ(ok(ply::ply_bytes(m, true)),
            "ply\nformat ascii 1.0\ncomment gralven\nelement vertex 3\nproperty double x\n"
            "property double y\nproperty double z\nelement face 1\n"
            "property list uchar int vertex_indices\nend_header\n0 0 0\n1 0 0\n0 1 0\n3 0 1 2\n");

  arrow::Int32Builder ib;
  (void)ib.AppendValues({1, 2, 3});
  std::shared_ptr<arrow::Array> ints;
  (void)ib.Finish(&ints);
  // Written as a double property even though the column holds integers: an integer has no NaN to
  // stand for the null.
  arrow::Int32Builder nb;
  (void)nb.AppendValues({1, 2});
  (void)nb.AppendNull();
  std::shared_ptr<arrow::Array> nulled;
  (void)nb.Finish(&nulled);
  arrow::FloatBuilder fb;
  (void)fb.AppendValues({0.1f, 0.2f, 0.3f});
  std::shared_ptr<arrow::Array> f32;
  (void)fb.Finish(&f32);
  Mesh a = *m.with_vertex_column("count", ints);
  a = *a.with_vertex_column("maybe", nulled);
  a = *a.with_vertex_column("f", f32);
  a = *a.with_vertex_column("x", ints);  // reserved: not written
  // A boolean column is left out of the file, as the property list expected below shows.
  a = *a.with_vertex_column("flag", util::make_bool({true, false, true}));
  // The outer spaces are dropped and the inner run becomes one underscore, giving rock_type; a
  // space would split the property line into further words.
  a = *a.with_vertex_column("  rock  type ", util::make_float64({1, NAN, 3}, false));
  a = *a.with_face_column("grade", util::make_float64({2.5}, false));
  const std::string text = ok(ply::ply_bytes(a, true));
  EXPECT_NE(text.find("property double z\nproperty int count\nproperty double maybe\nproperty float f\n"
                      "property double rock_type\nelement face 1\n"
                      "property list uchar int vertex_indices\nproperty double grade\nend_header\n"),
            std::string::npos)
      << text;
  // Float columns are widened before printing, so 0.1f shows its digits as a double.
  EXPECT_NE(text.find("\n0 0 0 1 1 0.10000000149011612 1\n1 0 0 2 2 0.20000000298023224 NaN\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("\n3 0 1 2 2.5\n"), std::string::npos);

  for (bool ascii : {true, false}) {
    Mesh back = ok(ply::parse_ply(ok(ply::ply_bytes(a, ascii))));
    EXPECT_EQ(back.vertices(), a.vertices());
    EXPECT_EQ(back.triangles(), a.triangles());
    EXPECT_EQ(floats(back, false, "count"), (std::vector<double>{1, 2, 3}));
    const auto maybe = floats(back, false, "maybe");
    EXPECT_TRUE(std::isnan(maybe[2]));
    EXPECT_EQ(floats(back, false, "f")[0], static_cast<double>(0.1f));
    // The four are count, maybe, f and rock_type; the columns x and flag were not written.
    EXPECT_EQ(back.vertex_attributes()->num_columns(), 4);
    EXPECT_EQ(floats(back, true, "grade"), (std::vector<double>{2.5}));
  }

  // A name of spaces is empty once trimmed, and that is refused.
  Mesh nameless = *m.with_vertex_column(" ", ints);
  EXPECT_EQ(fails(ply::ply_bytes(nameless, true)), "invalid mesh file: PLY property names must not be empty");
}

// --- OFF -------------------------------------------------------------------------------

TEST(MeshFilesOff, ReadsCommentsCountsAndPolygons) {
  // Extra numbers after a vertex and after a face's indices are colours and are ignored. The
  // second face has two corners and gives no triangle.
  const std::string text =
      "# made by hand\n\nCOFF # colours follow\n4 2 0\n0 0 0 0 0 1\n1 0 0\n1 1 0\n0 1 0\n"
      "4 0 1 2 3 255 0 0\n2 0 1\n";
  Mesh m = ok(ply::parse_off(text));
  EXPECT_EQ(m.triangles(), tris({{0, 1, 2}, {0, 2, 3}}));
  // The counts may follow the keyword on the same line.
  EXPECT_EQ(ok(ply::parse_off("OFF 3 1 0\n0 0 0\n1 0 0\n0 1 0\n3 0 1 2\n")).triangles().size(), 1u);

  struct Case {
    std::string text;
    std::string message;
  };
  // The keyword is case-sensitive. The later rows announce more than they hold: a face of three
  // with two indices, two faces with one present, a vertex with two numbers, and a vertex count of
  // 2^64 - 1 that must not be used to reserve memory.
  const std::vector<Case> cases = {
      {"", "malformed OFF file"},
      {"off\n3 1 0\n", "not an OFF file"},
      {"FF 1 0\n", "not an OFF file"},
      {"OFF\n", "malformed OFF file"},
      {"OFF 3\n", "malformed OFF file"},
      {"OFF 3 1\n0 0 0\n1 0 0\n", "malformed OFF file"},
      {"OFF 3 1\n0 0 0\n1 0 0\n0 1 0\n3 0 -1 2\n", "malformed OFF file"},
      {"OFF 3 1\n0 0 0\n1 0 0\n0 1 0\n3 0 1\n", "malformed OFF file"},
      {"OFF 3 2\n0 0 0\n1 0 0\n0 1 0\n3 0 1 2\n", "malformed OFF file"},
      {"OFF 3 1\n0 0 0\n1 0\n0 1 0\n3 0 1 2\n", "malformed OFF file"},
      {"OFF 18446744073709551615 0\n0 0 0\n", "malformed OFF file"},
  };
  for (const auto& c : cases) EXPECT_EQ(fails(ply::parse_off(c.text)), "invalid mesh file: " + c.message) << c.text;
  // Index 5 is a well-formed number, so the mesh constructor refuses it, while the -1 above fails
  // as a format error.
  EXPECT_EQ(fails(ply::parse_off("OFF 3 1\n0 0 0\n1 0 0\n0 1 0\n3 0 1 5\n")),
            "invalid geometry: triangle index outside the vertices");
}

TEST(MeshFilesOff, WritesAndReadsBack) {
  Mesh m = make({{0, 0, 0}, {1.5, 0, 0}, {0, 1, -2}}, {{0, 1, 2}});
  const std::string text = ply::off_string(m);
  // The third count, for edges, is written as 0 although the triangle has three.
  EXPECT_EQ(text, "OFF\n3 1 0\n0 0 0\n1.5 0 0\n0 1 -2\n3 0 1 2\n");
  Mesh back = ok(ply::parse_off(text));
  EXPECT_EQ(back.vertices(), m.vertices());
  EXPECT_EQ(back.triangles(), m.triangles());
}

// --- Dispatch --------------------------------------------------------------------------

class MeshFilesDispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs that run at the same time out of each other's directory.
    dir_ = std::filesystem::temp_directory_path() / ("gralven_mesh_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  // Each test starts from an empty directory because the one before it removed its own.
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(MeshFilesDispatch, ExtensionRule) {
  // None of these files exists: the check looks at the name alone, ignores case and takes the part
  // after the last dot.
  for (const char* good : {"MODEL.OBJ", "model.Obj", "shell.StL", "a.b.ply", "x.off", "y.MSH", "z.dxf"}) {
    EXPECT_TRUE(mesh::extension(dir_ / good).has_value()) << good;
  }
  EXPECT_EQ(ok(mesh::extension("dir/SHELL.StL")), "stl");
  Mesh m = make({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {{0, 1, 2}});
  // ".obj" is a file name without an extension under the rules of std::filesystem, and
  // "mesh.obj.gz" ends in gz.
  for (const char* bad : {"mesh.obj.gz", "mesh", ".obj", "mesh.", "mesh.objx"}) {
    const auto path = dir_ / bad;
    // The files are missing too, so this message shows that the extension is checked before the
    // file is opened.
    EXPECT_EQ(fails(mesh::read_mesh(path)),
              "invalid mesh file: " + path.string() + ": mesh files must be .obj, .stl, .dxf, .ply, .off or .msh");
    EXPECT_FALSE(mesh::write_mesh(path, m, false, false).has_value());
    EXPECT_FALSE(std::filesystem::exists(path)) << bad;
  }
  // The byte FF is not valid UTF-8, and the message carries U+FFFD in its place.
  EXPECT_EQ(fails(mesh::extension("m\xFF.x")),
            "invalid mesh file: m\xEF\xBF\xBD.x: mesh files must be .obj, .stl, .dxf, .ply, .off or .msh");
}

TEST_F(MeshFilesDispatch, ReadWriteErrorsAndAtomicReplace) {
  auto missing = mesh::read_mesh(dir_ / "missing.stl");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), Error::Kind::Io);

  const auto obj = dir_ / "bad.obj";
  // The temporary stream closes at the end of the statement, so the data is on disk before the
  // read.
  std::ofstream(obj) << "v 0 0 0\xFF\n";
  auto bad = mesh::read_mesh(obj);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), Error::Kind::Io);
  EXPECT_EQ(bad.error().message(), "stream did not contain valid UTF-8");

  // A builder error leaves the existing file as it was.
  Mesh m = make({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {{0, 1, 2}});
  std::ofstream(dir_ / "keep.obj") << "old";
  // A line break in a group name makes the OBJ text fail, so there is nothing to put in place of
  // the old content.
  Mesh broken = *m.with_face_column("group", util::make_utf8({"a\nb"}));
  EXPECT_FALSE(mesh::write_mesh(dir_ / "keep.obj", broken, false, false).has_value());
  std::ifstream in(dir_ / "keep.obj");
  // The extra parentheses keep this from being parsed as a function declaration.
  std::string kept((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(kept, "old");

  // Each name is written twice, so the second pass replaces an existing file. Coordinates of 0 and
  // 1 are exact in single precision, and welding keeps the order of first appearance; that is why
  // STL can be compared exactly as well.
  for (const char* name : {"m.obj", "m.stl", "m.ply", "m.off"}) {
    for (bool ascii : {false, true}) {
      ASSERT_TRUE(mesh::write_mesh(dir_ / name, m, ascii, true).has_value()) << name;
      Mesh back = ok(mesh::read_mesh(dir_ / name));
      EXPECT_EQ(back.vertices(), m.vertices()) << name;
      EXPECT_EQ(back.triangles(), m.triangles()) << name;
    }
  }
}

}  // namespace
}  // namespace gralven::io
