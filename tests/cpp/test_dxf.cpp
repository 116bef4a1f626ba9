/*
 * Checks the DXF reader and writer on drawings built in memory. Helpers build lists of group codes
 * and values, drawing() wraps them in sections and turns them into text, and binary() converts
 * such text to the binary form. The read tests pass these bytes to mesh::parse_dxf, unwrap the
 * result with ok() and compare corner points and layer names, or compare the error text. The write
 * tests search the output of mesh::dxf_bytes for exact stretches of text and in several cases
 * parse it back.
 */
#include <arrow/api.h>
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "gralven/io/dxf.h"
#include "gralven/util/arrow.h"

namespace gralven::io {
namespace {

using core::Mesh;
using core::Point3;
using core::Triangle;

// A failed parse is recorded with its message and replaced by an empty mesh, so the calling test
// runs on without touching a missing value.
Mesh ok(IoResult<Mesh> r) {
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  return r ? *std::move(r) : *Mesh::create({}, {});
}

// Gives one name per triangle. The column must exist even on a mesh without triangles; if it is
// missing, the failure is recorded and the list comes back empty.
std::vector<std::string> layers(const Mesh& m) {
  auto col = util::find_column(*m.face_attributes(), "layer");
  EXPECT_TRUE(col);
  std::vector<std::string> out;
  if (!col) return out;
  // The cast in the loop below relies on this type: a column of another Arrow type must not be
  // read as a StringArray.
  EXPECT_EQ(col->type_id(), arrow::Type::STRING);
  for (std::int64_t i = 0; i < col->length(); ++i)
    out.emplace_back(static_cast<const arrow::StringArray&>(*col).GetView(i));
  return out;
}

// The corner points of every triangle, so tests do not depend on numbering.
std::vector<std::array<Point3, 3>> soup(const Mesh& m) {
  std::vector<std::array<Point3, 3>> out;
  for (std::size_t t = 0; t < m.triangles().size(); ++t) out.push_back(m.corners(t));
  return out;
}

using Pairs = std::vector<std::pair<int, std::string>>;

// Text DXF puts the group code on one line and its value on the next. Each line ends in a newline
// here, the last one too, which binary() relies on when it splits the text again.
std::string ascii(const Pairs& pairs) {
  std::string out;
  for (const auto& [c, v] : pairs) out += std::to_string(c) + "\n" + v + "\n";
  return out;
}

// A drawing whose ENTITIES section holds `entities` (and BLOCKS `blocks`).
std::string drawing(const Pairs& entities, const Pairs& blocks = {}) {
  Pairs p = {{0, "SECTION"}, {2, "HEADER"},  {9, "$ACADVER"}, {1, "AC1015"},
             {0, "ENDSEC"},  {0, "SECTION"}, {2, "BLOCKS"}};
  p.insert(p.end(), blocks.begin(), blocks.end());
  p.insert(p.end(), {{0, "ENDSEC"}, {0, "SECTION"}, {2, "ENTITIES"}});
  p.insert(p.end(), entities.begin(), entities.end());
  p.insert(p.end(), {{0, "ENDSEC"}, {0, "EOF"}});
  return ascii(p);
}

// The group code joins axis and corner: tens for the axis, units for the corner. Corner 2 has x,
// y, z in codes 12, 22, 32. A triangle is written by repeating its third corner as the fourth.
Pairs face(const std::string& layer, std::array<Point3, 4> c) {
  Pairs p = {{0, "3DFACE"}, {8, layer}};
  for (int k = 0; k < 4; ++k)
    for (int a = 0; a < 3; ++a) p.push_back({10 * (a + 1) + k, std::to_string(c[k][a])});
  return p;
}

// Takes the left side by value, so neither operand is changed. Order matters, as the reader meets
// the pairs in the order they are joined.
Pairs operator+(Pairs a, const Pairs& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

constexpr Point3 A{0, 0, 0}, B{1, 0, 0}, C{1, 1, 0}, D{0, 1, 0};

// A polyface POLYLINE over the square A, B, C, D with the given face records.
Pairs polyface_entity(int flags, const std::vector<std::array<int, 4>>& records,
                      const std::string& layer = "pf") {
  // Flag 64 in code 70 marks the polyline as a polyface mesh. Its vertices and faces both follow
  // as VERTEX entities, told apart by their own code 70: 192 for a position, 128 for a face
  // record.
  Pairs p = {{0, "POLYLINE"}, {8, layer}, {66, "1"}, {70, std::to_string(flags)}};
  for (const Point3& v : {A, B, C, D})
    p = p + Pairs{{0, "VERTEX"},
                  {8, layer},
                  {10, std::to_string(v[0])},
                  {20, std::to_string(v[1])},
                  {30, std::to_string(v[2])},
                  {70, "192"}};
  // Records count positions from 1, so 1 is A and 4 is D. A zero entry is left out altogether: {1,
  // 2, 3, 0} writes codes 71, 72 and 73 but no 74.
  for (const auto& r : records) {
    p = p + Pairs{{0, "VERTEX"}, {8, layer}, {10, "0"}, {20, "0"}, {30, "0"}, {70, "128"}};
    for (int k = 0; k < 4; ++k)
      if (r[k]) p.push_back({71 + k, std::to_string(r[k])});
  }
  p.push_back({0, "SEQEND"});
  return p;
}

// Entities without faces are skipped rather than refused. layers() also checks that the layer
// column is there although it has no rows.
TEST(DxfRead, OtherEntitiesGiveAnEmptyMeshWithLayerColumn) {
  Mesh m = ok(mesh::parse_dxf(
      drawing({{0, "LINE"}, {8, "x"}, {10, "0"}, {11, "1"}, {0, "TEXT"}, {1, "hi"}})));
  EXPECT_TRUE(m.vertices().empty());
  EXPECT_TRUE(layers(m).empty());
  EXPECT_FALSE(m.crs().has_value());
}

TEST(DxfRead, ThreeDFaces) {
  // Equal third and fourth corners make one triangle. Four distinct corners, as in the quad below,
  // are cut along the diagonal from the first to the third.
  Mesh tri = ok(mesh::parse_dxf(drawing(face("L1", {A, B, C, C}))));
  EXPECT_EQ(soup(tri), (std::vector<std::array<Point3, 3>>{{A, B, C}}));
  Mesh quad = ok(mesh::parse_dxf(drawing(face("L1", {A, B, C, D}))));
  EXPECT_EQ(soup(quad), (std::vector<std::array<Point3, 3>>{{A, B, C}, {A, C, D}}));
  EXPECT_EQ(layers(quad), (std::vector<std::string>{"L1", "L1"}));
  Mesh shared = ok(mesh::parse_dxf(drawing(face("a", {A, B, C, C}) + face("b", {A, C, D, D}))));
  // Eight corners are written, but equal points are welded across faces. Vertices are numbered by
  // first appearance, A 0, B 1, C 2 and D 3, which gives the second face 0, 2, 3.
  EXPECT_EQ(shared.vertices().size(), 4u);
  EXPECT_EQ(shared.triangles(), (std::vector<Triangle>{{0, 1, 2}, {0, 2, 3}}));
  EXPECT_EQ(layers(shared), (std::vector<std::string>{"a", "b"}));
  // No layer pair: layer "0"; no fourth corner: a triangle.
  Mesh bare = ok(mesh::parse_dxf(drawing({{0, "3DFACE"},
                                          {10, "0"},
                                          {20, "0"},
                                          {30, "0"},
                                          {11, "1"},
                                          {21, "0"},
                                          {31, "0"},
                                          {12, "1"},
                                          {22, "1"},
                                          {32, "0"}})));
  EXPECT_EQ(soup(bare), (std::vector<std::array<Point3, 3>>{{A, B, C}}));
  EXPECT_EQ(layers(bare), std::vector<std::string>{"0"});
}

TEST(DxfRead, PolyfaceRecords) {
  struct Case {
    std::array<int, 4> record;
    std::vector<std::array<Point3, 3>> triangles;
  };
  // A minus sign marks a hidden edge in DXF, so -2 still means vertex 2. Repeated corners
  // collapse, whether side by side (1, 2, 2, 3) or closing the ring (1, 2, 3, 1), and a record
  // with fewer than three corners adds no triangle.
  const std::vector<Case> cases = {
      {{1, 2, 3, 0}, {{A, B, C}}}, {{1, -2, 3, 4}, {{A, B, C}, {A, C, D}}},
      {{1, 2, 2, 3}, {{A, B, C}}}, {{1, 2, 3, 1}, {{A, B, C}}},
      {{1, 2, 0, 0}, {}},
  };
  for (const Case& c : cases) {
    Mesh m = ok(mesh::parse_dxf(drawing(polyface_entity(64, {c.record}))));
    EXPECT_EQ(soup(m), c.triangles) << c.record[0] << c.record[1] << c.record[2] << c.record[3];
    EXPECT_EQ(layers(m), std::vector<std::string>(c.triangles.size(), "pf"));
  }
  // Index 5 lies past the four positions. The whole file is refused, not just that face.
  EXPECT_EQ(mesh::parse_dxf(drawing(polyface_entity(64, {{1, 2, 5, 0}}))).error().message(),
            "invalid mesh file: polyface face index out of range");
  // A polygon mesh (flag 16) and an ordinary polyline add nothing.
  EXPECT_TRUE(
      ok(mesh::parse_dxf(drawing(polyface_entity(16, {{1, 2, 3, 0}})))).triangles().empty());
  EXPECT_TRUE(ok(mesh::parse_dxf(drawing(polyface_entity(1, {{1, 2, 3, 0}})))).triangles().empty());
}

// The list is flat: a corner count, then that many vertex numbers counted from 0. Code 93 holds
// the length of the list, not the number of faces, so the single face {4, 0, 1, 2, 3} writes 5. An
// empty layer name leaves out code 8.
Pairs mesh_pairs(const std::vector<Point3>& v, const std::vector<int>& list,
                 const std::string& layer = "m") {
  Pairs p = {{0, "MESH"}, {5, "AB"}};
  if (!layer.empty()) p.push_back({8, layer});
  p = p +
      Pairs{{100, "AcDbSubDMesh"}, {71, "2"}, {72, "0"}, {91, "0"}, {92, std::to_string(v.size())}};
  for (const Point3& q : v)
    p = p +
        Pairs{{10, std::to_string(q[0])}, {20, std::to_string(q[1])}, {30, std::to_string(q[2])}};
  p = p + Pairs{{93, std::to_string(list.size())}};
  for (int x : list) p.push_back({90, std::to_string(x)});
  p = p + Pairs{{94, "0"}, {95, "0"}};
  return p;
}

TEST(DxfRead, MeshEntities) {
  Mesh m = ok(mesh::parse_dxf(
      drawing(mesh_pairs({A, B, C, D}, {4, 0, 1, 2, 3}) + face("f", {A, B, D, D}))));
  // MESH triangles come after the 3DFACE ones.
  EXPECT_EQ(soup(m), (std::vector<std::array<Point3, 3>>{{A, B, D}, {A, B, C}, {A, C, D}}));
  EXPECT_EQ(layers(m), (std::vector<std::string>{"f", "m", "m"}));
  EXPECT_EQ(layers(ok(mesh::parse_dxf(drawing(mesh_pairs({A, B, C}, {3, 0, 1, 2}, ""))))),
            std::vector<std::string>{"0"});
  // In a block definition it is not read.
  EXPECT_TRUE(
      ok(mesh::parse_dxf(drawing({}, mesh_pairs({A, B, C}, {3, 0, 1, 2})))).triangles().empty());

  // In the first list, index 4 is past the vertices 0 to 3. In the second, a face of four corners
  // has only three entries left.
  for (const auto& list : std::vector<std::vector<int>>{{3, 0, 1, 4}, {4, 0, 1, 2}}) {
    EXPECT_EQ(mesh::parse_dxf(drawing(mesh_pairs({A, B, C, D}, list))).error().message(),
              "invalid mesh file: malformed MESH entity");
  }
  // Eight pairs come before the first vertex when the layer is given, so entries 8 and 9 are its x
  // and y. Coordinates must come in x, y, z order.
  Pairs swapped = mesh_pairs({A, B, C}, {3, 0, 1, 2});
  std::swap(swapped[8], swapped[9]);  // code 20 before code 10
  EXPECT_EQ(mesh::parse_dxf(drawing(swapped)).error().message(),
            "invalid mesh file: malformed MESH entity");
}

TEST(DxfRead, MeshEntityCountsAreCheckedAgainstThePairs) {
  using P = std::vector<std::pair<std::int32_t, std::string>>;
  // The counts are huge, not a number, or absent. A huge count has to fail against the pairs
  // really present before memory is set aside for it. The last case has its vertex but no face
  // list.
  for (const P& pairs : {P{{92, "18446744073709551615"}},
                         P{{92, "1"}, {10, "0"}, {20, "0"}, {30, "0"}, {93, "99999999999"}},
                         P{{92, "x"}}, P{}, P{{92, "1"}, {10, "0"}, {20, "0"}, {30, "0"}}}) {
    EXPECT_EQ(mesh::mesh_entity(pairs).error().message(),
              "invalid mesh file: malformed MESH entity");
  }
  // The first layer pair wins, and a plus sign is accepted in a count. The face list 0, 1, 0 reads
  // as a face with no corners followed by a face with one corner, vertex 0. This step keeps both.
  auto e = mesh::mesh_entity(P{{8, "first"},
                               {8, "second"},
                               {92, "+1"},
                               {10, "1"},
                               {20, "2"},
                               {30, "3"},
                               {93, "3"},
                               {90, "0"},
                               {90, "1"},
                               {90, "0"}});
  ASSERT_TRUE(e);
  EXPECT_EQ(e->layer, "first");
  EXPECT_EQ(e->vertices, (std::vector<Point3>{{1, 2, 3}}));
  EXPECT_EQ(e->faces, (std::vector<std::vector<std::uint32_t>>{{}, {0}}));
}

// Writes the low byte first, the byte order of binary DXF.
void put16(std::string& s, int v) {
  s.push_back(static_cast<char>(v & 0xFF));
  s.push_back(static_cast<char>((v >> 8) & 0xFF));
}

// Binary DXF of the same pairs: codes in two bytes, doubles for coordinates,
// 16-bit integers for 62-79, zero-terminated text.
std::string binary(const std::string& text) {
  // The length is given because the signature contains a zero byte, where a plain C string would
  // end: 18 characters, CR, LF, 0x1A and the zero make 22.
  std::string out("AutoCAD Binary DXF\r\n\x1A\0", 22);
  std::size_t pos = 0;
  // Returns the next line and moves pos past its newline. Two calls per round therefore give first
  // the code and then its value, and the text has to end in a newline for the loop to finish.
  auto line = [&] {
    std::size_t e = text.find('\n', pos);
    std::string l = text.substr(pos, e - pos);
    pos = e + 1;
    return l;
  };
  while (pos < text.size()) {
    const int code = std::stoi(line());
    const std::string value = line();
    put16(out, code);
    if (code >= 10 && code <= 59) {
      const double d = std::stod(value);
      char b[8];
      std::memcpy(b, &d, 8);
      out.append(b, 8);
    } else if (code >= 60 && code <= 79) {
      put16(out, std::stoi(value));
    } else if (code >= 90 && code <= 99) {
      // Codes 90 to 99 take four bytes. memcpy keeps the machine's own byte order here and for the
      // doubles above, so the result is right on a little-endian machine.
      const std::int32_t v = std::stoi(value);
      char b[4];
      std::memcpy(b, &v, 4);
      out.append(b, 4);
    } else {
      out += value;
      out.push_back('\0');
    }
  }
  return out;
}

TEST(DxfRead, BinaryFiles) {
  const std::string text = drawing(face("bin", {A, B, C, D}) + polyface_entity(64, {{1, 2, 3, 0}}) +
                                   mesh_pairs({A, B, C}, {3, 0, 1, 2}));
  // The face gives two triangles and the polyface one. The text form of the same drawing gives a
  // fourth, from its MESH entity.
  Mesh m = ok(mesh::parse_dxf(binary(text)));
  // The MESH entity of a binary file is not read.
  EXPECT_EQ(soup(m), (std::vector<std::array<Point3, 3>>{{A, B, C}, {A, C, D}, {A, B, C}}));
  EXPECT_EQ(layers(m), (std::vector<std::string>{"bin", "bin", "pf"}));
  EXPECT_EQ(ok(mesh::parse_dxf(text)).triangles().size(), 4u);
}

TEST(DxfRead, TextEncodings) {
  // Windows-1252 bytes and \U+ escapes in 3DFACE layers; UTF-8 with
  // replacement for MESH layers.
  Mesh m = ok(
      mesh::parse_dxf(drawing(face("Caf\xE9 \x80", {A, B, C, C}) + face("\\U+4E2D", {A, B, D, D}) +
                              mesh_pairs({A, B, C}, {3, 0, 1, 2}, "Caf\xE9"))));
  // Byte 0x80 is the euro sign in Windows-1252. A lone 0xE9 is not valid UTF-8, so the MESH layer
  // gets the replacement character U+FFFD in its place.
  EXPECT_EQ(layers(m), (std::vector<std::string>{"Caf\xC3\xA9 \xE2\x82\xAC", "\xE4\xB8\xAD",
                                                 "Caf\xEF\xBF\xBD"}));
  // The round trip covers plain ASCII, two characters that Windows-1252 has, one that needs an
  // escape, and one beyond U+FFFF.
  EXPECT_EQ(dxf::decode_text(dxf::encode_text("a\xC3\xA9\xE2\x82\xAC\xE4\xB8\xAD\xF0\x9F\x98\x80"),
                             false),
            "a\xC3\xA9\xE2\x82\xAC\xE4\xB8\xAD\xF0\x9F\x98\x80");
  EXPECT_EQ(dxf::encode_text("\xC3\xA9\xE4\xB8\xAD"), "\xE9\\U+4E2D");
}

TEST(DxfRead, DamagedFiles) {
  // The text cases are empty input, lines that are no DXF pairs, a coordinate that is no number, a
  // group code that is no number, and a code without a value. The binary cases hold a valid
  // signature and a first pair but no complete drawing.
  for (const std::string& bad :
       {std::string(""), std::string("hello\nworld\n"),
        std::string("0\nSECTION\n2\nENTITIES\n0\n3DFACE\n10\nabc\n"),
        std::string("0\nSECTION\nx\nENTITIES\n"), std::string("0\nSECTION\n2\n"),
        // Lengths within the literals (terminating NUL included): reading past
        // them would be reading other data.
        std::string("AutoCAD Binary DXF\r\n\x1A\0\0\0SECTION", 32),
        std::string("AutoCAD Binary DXF\r\n\x1A\0\0\0SECTION\0\x39\x30", 35)}) {
    auto r = mesh::parse_dxf(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().kind(), Error::Kind::Mesh);
    EXPECT_TRUE(r.error().message().starts_with("invalid mesh file: ")) << r.error().message();
  }
  // A drawing cut between two entities is refused, not read short.
  const std::string whole = drawing(face("x", {A, B, C, D}) + face("y", {A, B, D, D}));
  // The cut falls between whole pairs, so every pair that remains is well formed. The missing EOF
  // marker is the one sign that the second face was lost.
  EXPECT_EQ(mesh::parse_dxf(whole.substr(0, whole.find("0\n3DFACE\n8\ny"))).error().message(),
            "invalid mesh file: DXF file ends before its EOF marker");
  // Every truncation and byte change of valid files: a mesh or an error.
  const std::string text = drawing(face("x", {A, B, C, D}) + polyface_entity(64, {{1, 2, 3, 4}}) +
                                   mesh_pairs({A, B, C}, {3, 0, 1, 2}));
  for (const std::string& good : {text, binary(text)}) {
    // The results are dropped on purpose: many of these inputs may be read or refused, and the
    // point is that the parser returns without a crash or a read out of bounds.
    for (std::size_t n = 0; n < good.size(); ++n) (void)mesh::parse_dxf(good.substr(0, n));
    for (std::size_t i = 0; i < good.size(); ++i) {
      std::string bad = good;
      // XOR with a nonzero constant changes the byte whatever its value, so no round repeats the
      // valid file.
      bad[i] = static_cast<char>(bad[i] ^ 0x5A);
      (void)mesh::parse_dxf(bad);
    }
  }
}

// --- Writer -------------------------------------------------------------------------------

Mesh with_layers(Mesh m, std::vector<std::optional<std::string>> names) {
  // Needs one name per triangle. An empty optional becomes a null in the column.
  return *m.with_face_column("layer", util::make_utf8_nullable(names));
}

// The search resumes one character after each match, so overlapping matches would count too. The
// text looked for must not be empty.
std::size_t count(const std::string& s, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
  return n;
}

TEST(DxfWrite, RoundTripsBothForms) {
  std::vector<Point3> v;
  std::vector<Triangle> t;
  // Values such as 0.1 * i and 1 / (i + 1) have no short decimal form. The exact comparison at the
  // end holds only if the writer prints enough digits to restore the same double.
  for (int i = 0; i < 30; ++i) v.push_back({i * 0.1, 1.0 / (i + 1), -1e-7 * i});
  for (std::uint32_t i = 0; i + 2 < v.size(); ++i) t.push_back({i, i + 2, i + 1});
  Mesh m = *Mesh::create(v, t);
  std::vector<std::optional<std::string>> names;
  // Triangles 0, 1 and 2 get no name, "ore" and the third name, which sets the order of first
  // appearance used below. A null name is written as layer "0".
  for (std::size_t i = 0; i < t.size(); ++i)
    names.push_back(i % 5 == 0
                        ? std::nullopt
                        : std::optional<std::string>(i % 2 ? "ore" : "Fels \xC3\xA9\xE4\xB8\xAD"));
  m = with_layers(m, names);
  for (bool pf : {false, true}) {
    const std::string bytes = *mesh::dxf_bytes(m, pf);
    EXPECT_NE(bytes.find("  9\r\n$ACADVER\r\n  1\r\nAC1015\r\n"), std::string::npos);
    EXPECT_EQ(count(bytes, "\n"), count(bytes, "\r\n"));
    Mesh back = ok(mesh::parse_dxf(bytes));
    std::vector<std::string> want;
    for (const auto& n : names) want.push_back(n.value_or("0"));
    if (pf) {
      // Triangles come grouped by layer in order of first appearance.
      std::vector<std::string> grouped;
      for (const std::string l : {"0", "ore", "Fels \xC3\xA9\xE4\xB8\xAD"})
        for (const auto& w : want)
          if (w == l) grouped.push_back(w);
      want = grouped;
    }
    EXPECT_EQ(layers(back), want);
    EXPECT_EQ(back.triangles().size(), t.size());
    EXPECT_EQ(back.vertices().size(), v.size());  // welded again
    auto got = soup(back);
    auto all = soup(m);
    // The triangles are sorted because the polyface form regroups them. The corners inside a
    // triangle are not, so starting corner and winding have to survive the round trip.
    std::sort(got.begin(), got.end());
    std::sort(all.begin(), all.end());
    EXPECT_EQ(got, all);
  }
}

TEST(DxfWrite, LayersAndPolyfaceGroups) {
  Mesh m = *Mesh::create({A, B, C, D}, {{0, 1, 2}, {0, 2, 3}, {1, 2, 3}});
  const std::string plain = *mesh::dxf_bytes(m, false);
  EXPECT_EQ(count(plain, "3DFACE\r\n"), 3u);
  EXPECT_EQ(layers(ok(mesh::parse_dxf(plain))), std::vector<std::string>(3, "0"));

  // Layer b appears first and owns triangles 0 and 2, which touch all four vertices: 4 vertices
  // and 2 faces. Layer a owns triangle 1 alone: 3 vertices and 1 face. Codes 71 and 72 carry these
  // counts.
  const std::string pf = *mesh::dxf_bytes(with_layers(m, {"b", "a", "b"}), true);
  const std::size_t first = pf.find("POLYLINE\r\n");
  const std::size_t second = pf.find("POLYLINE\r\n", first + 1);
  ASSERT_NE(second, std::string::npos);
  EXPECT_EQ(count(pf, "POLYLINE\r\n"), 2u);
  EXPECT_NE(pf.find("  8\r\nb\r\n100\r\nAcDbPolyFaceMesh\r\n 66\r\n1\r\n 10\r\n0\r\n 20\r\n0\r\n "
                    "30\r\n0\r\n 70\r\n64\r\n "
                    "71\r\n4\r\n 72\r\n2\r\n"),
            std::string::npos);
  EXPECT_NE(pf.find("  8\r\na\r\n100\r\nAcDbPolyFaceMesh\r\n 66\r\n1\r\n 10\r\n0\r\n 20\r\n0\r\n "
                    "30\r\n0\r\n 70\r\n64\r\n "
                    "71\r\n3\r\n 72\r\n1\r\n"),
            std::string::npos);
  EXPECT_LT(pf.find("8\r\nb\r\n100\r\nAcDbPolyFaceMesh"),
            pf.find("8\r\na\r\n100\r\nAcDbPolyFaceMesh"));
  // The layer table holds 0, b and a; the first face record is 1, 2, 3.
  EXPECT_NE(pf.find("LAYER\r\n  5\r\n"), std::string::npos);
  EXPECT_NE(pf.find(" 70\r\n3\r\n  0\r\nLAYER\r\n"), std::string::npos);
  EXPECT_NE(pf.find("AcDbFaceRecord\r\n 10\r\n0\r\n 20\r\n0\r\n 30\r\n0\r\n 70\r\n128\r\n "
                    "71\r\n1\r\n 72\r\n2\r\n 73\r\n3\r\n"),
            std::string::npos);
  // The polyface entities come first in ENTITIES.
  EXPECT_EQ(pf.find("ENTITIES\r\n  0\r\nPOLYLINE\r\n") + 15, first);
}

TEST(DxfWrite, HandlesAreConsecutiveBelowTheSeed) {
  Mesh m = *Mesh::create({A, B, C, D}, {{0, 1, 2}, {0, 2, 3}});
  const std::string pf = *mesh::dxf_bytes(m, true);
  std::vector<std::uint64_t> handles;
  const std::size_t start = pf.find("ENTITIES\r\n");
  const std::size_t end = pf.find("ENDSEC", start);
  // Only the ENTITIES section is scanned, since other sections carry handles as well. The pattern
  // is 7 characters long, so the handle starts at offset 7, and it is read as hexadecimal.
  for (std::size_t at = pf.find("\r\n  5\r\n", start); at < end;
       at = pf.find("\r\n  5\r\n", at + 1)) {
    const std::size_t v = at + 7;
    handles.push_back(std::stoull(pf.substr(v, pf.find('\r', v) - v), nullptr, 16));
  }
  // One POLYLINE, four positions, two face records and one SEQEND make eight handles.
  ASSERT_EQ(handles.size(), 1u + 4 + 2 + 1);
  for (std::size_t i = 1; i < handles.size(); ++i) EXPECT_EQ(handles[i], handles[i - 1] + 1);
  // The header name and its code line take 16 characters. The seed is the next free handle, so it
  // must lie above the last one used.
  const std::size_t seed = pf.find("$HANDSEED\r\n  5\r\n") + 16;
  EXPECT_GT(std::stoull(pf.substr(seed, pf.find('\r', seed) - seed), nullptr, 16), handles.back());
}

TEST(DxfWrite, PiecesSplitAtTheLimits) {
  // 70000 triangles over 300 vertices: pieces of 32767, 32767 and 4466 faces.
  std::vector<Point3> v;
  for (int i = 0; i < 300; ++i) v.push_back({double(i), double(i * i % 7), 0});
  std::vector<Triangle> t;
  // The triangles repeat over the same 300 vertices, so the face limit of 32767, the largest
  // signed 16-bit number, is reached long before the vertex limit.
  for (std::uint32_t i = 0; i < 70000; ++i) t.push_back({i % 298, i % 298 + 1, i % 298 + 2});
  const std::string many = *mesh::dxf_bytes(*Mesh::create(v, t), true);
  std::vector<std::string> face_counts;
  for (std::size_t at = many.find("AcDbPolyFaceMesh\r\n"); at != std::string::npos;
       at = many.find("AcDbPolyFaceMesh\r\n", at + 1)) {
    const std::size_t f = many.find(" 72\r\n", at) + 5;
    face_counts.push_back(many.substr(f, many.find('\r', f) - f));
  }
  EXPECT_EQ(face_counts, (std::vector<std::string>{"32767", "32767", "4466"}));
  EXPECT_EQ(ok(mesh::parse_dxf(many)).triangles().size(), 70000u);

  // 40000 distinct vertices never shared: the first piece stops at 10922
  // triangles (32766 vertices).
  v.clear();
  t.clear();
  for (std::uint32_t i = 0; i < 40000; ++i) v.push_back({double(i), 0.5 * (i % 3), 0});
  // Each triangle brings three new vertices. 10922 triangles use 32766, and one more would need
  // 32769, past the same 16-bit limit, so here the vertices end the piece.
  for (std::uint32_t i = 0; i + 2 < 40000; i += 3) t.push_back({i, i + 1, i + 2});
  const std::string split = *mesh::dxf_bytes(*Mesh::create(v, t), true);
  const std::size_t at = split.find("AcDbPolyFaceMesh\r\n");
  EXPECT_NE(split.find(" 71\r\n32766\r\n 72\r\n10922\r\n", at), std::string::npos);
}

TEST(DxfWrite, EmptyMeshAndRefusals) {
  Mesh empty = *Mesh::create({}, {});
  for (bool pf : {false, true}) {
    const std::string s = *mesh::dxf_bytes(empty, pf);
    EXPECT_NE(s.find("ENTITIES\r\n  0\r\nENDSEC\r\n"), std::string::npos);
    EXPECT_TRUE(ok(mesh::parse_dxf(s)).triangles().empty());
  }
  // A line break inside a name would be read as the end of the value and shift all following
  // pairs, so both forms refuse it.
  Mesh m = with_layers(*Mesh::create({A, B, C}, {{0, 1, 2}}), {"two\nlines"});
  for (bool pf : {false, true})
    EXPECT_EQ(mesh::dxf_bytes(m, pf).error().message(),
              "invalid mesh file: DXF layer names must not contain line breaks");
}

}  // namespace
}  // namespace gralven::io
