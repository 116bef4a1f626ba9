/*
 * Checks the MSH reader and writer against in-memory strings: msh::parse_msh turns bytes into a
 * Mesh or an error, and msh::msh_bytes turns a Mesh back into bytes. The read tests build small
 * files by hand and compare triangles, attribute columns and error messages. The write tests pin
 * exact output text, then feed written bytes back to the reader. Attribute columns are compared as
 * text, so a null or a missing column shows up as a distinct string. The tests share nothing but
 * constants and helper functions, so they can run in any order.
 */
#include <arrow/api.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "gralven/io/msh.h"
#include "gralven/util/arrow.h"

namespace gralven::io {
namespace {

using core::Mesh;
using core::Point3;
using core::Triangle;

// Unwraps a result without ending the test: on an error it records a failure with the message and
// hands back an empty mesh, so the caller never dereferences a result that holds no value. The
// result is taken by value so that the mesh can be moved out.
Mesh ok(IoResult<Mesh> r) {
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  return r ? *std::move(r) : *Mesh::create({}, {});
}

// Returns the complete message, prefix "invalid mesh file: " included, so callers compare whole
// strings. If the read succeeded, the empty return makes that comparison fail as well.
std::string fails(const IoResult<Mesh>& r) {
  EXPECT_FALSE(r.has_value());
  return r ? "" : r.error().message();
}

// Texts of a column, "<null>" for nulls; floats in their shortest form.
std::vector<std::string> cells(const Mesh& m, bool face, const std::string& name) {
  // A missing column gives the one cell "<absent>", which differs from the empty list that a
  // column with no rows gives.
  auto col = util::find_column(face ? *m.face_attributes() : *m.vertex_attributes(), name);
  std::vector<std::string> out;
  if (!col) return {"<absent>"};
  for (std::int64_t i = 0; i < col->length(); ++i) {
    // The null test has to come first, because Arrow leaves the value stored under a null slot
    // unspecified.
    if (col->IsNull(i)) {
      out.push_back("<null>");
    } else if (col->type_id() == arrow::Type::STRING) {
      out.emplace_back(static_cast<const arrow::StringArray&>(*col).GetView(i));
    } else {
      // The cast is unchecked and takes any column that is not text as float64. Calling this on an
      // int64 or bool column would reinterpret its buffer, so the round-trip test looks at "iv"
      // only after it has been read back.
      const double v = static_cast<const arrow::DoubleArray&>(*col).Value(i);
      char buf[32];
      // %g keeps at most six significant digits and drops trailing zeros, so 4.0 becomes "4".
      // Doubles that differ only further on look equal here; tests that need exact values compare
      // bits.
      std::snprintf(buf, sizeof buf, "%g", v);
      out.emplace_back(buf);
    }
  }
  return out;
}

// Keeps schema order, so a comparison checks the order of the columns as well as which ones exist.
std::vector<std::string> names(const arrow::RecordBatch& b) {
  std::vector<std::string> out;
  for (const auto& f : b.schema()->fields()) out.push_back(f->name());
  return out;
}

// Version 4.1, 0 for ASCII, 8-byte sizes. As this is a plain pointer, joining it to a literal with
// + needs a std::string around it first.
constexpr const char* kFormat = "$MeshFormat\n4.1 0 8\n$EndMeshFormat\n";

// Four nodes on surface 1 (physical 5), two triangles.
std::string square(bool with_names) {
  std::string s = kFormat;
  // Dimension 2, tag 5, then the name. The same 5 appears as the physical tag on the surface line
  // below, and that pair links the triangles to "top".
  if (with_names) s += "$PhysicalNames\n1\n2 5 \"top\"\n$EndPhysicalNames\n";
  // The triangles reach their group indirectly: the element block names surface 1, and the entity
  // line of surface 1 carries one physical tag, 5. In the node block the four tags come first and
  // the coordinates follow in the same order.
  s += "$Entities\n0 0 1 0\n1 0 0 0 1 1 0 1 5 0\n$EndEntities\n"
       "$Nodes\n1 4 1 4\n2 1 0 4\n1\n2\n3\n4\n0 0 0\n1 0 0\n1 1 0\n0 1 0\n$EndNodes\n"
       "$Elements\n1 2 1 2\n2 1 2 2\n1 1 2 3\n2 1 3 4\n$EndElements\n";
  return s;
}

TEST(MshRead, PhysicalGroupsByNameOrTag) {
  Mesh named = ok(msh::parse_msh(square(true)));
  // Node tags count from 1 in the file and vertex indices from 0 in the mesh, so element "1 1 2 3"
  // becomes {0, 1, 2}.
  EXPECT_EQ(named.triangles(), (std::vector<Triangle>{{0, 1, 2}, {0, 2, 3}}));
  EXPECT_EQ(cells(named, true, "physical"), (std::vector<std::string>{"top", "top"}));
  // Without a names section the tag itself, written in decimal, serves as the group's text.
  Mesh tagged = ok(msh::parse_msh(square(false)));
  EXPECT_EQ(cells(tagged, true, "physical"), (std::vector<std::string>{"5", "5"}));
  EXPECT_FALSE(tagged.crs().has_value());
}

TEST(MshRead, CrLfReadsLikeLf) {
  // Puts a carriage return before each newline, then expects the same vertices, triangles and
  // group text as from the plain file.
  std::string crlf;
  for (char c : square(true)) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  Mesh a = ok(msh::parse_msh(square(true)));
  Mesh b = ok(msh::parse_msh(crlf));
  EXPECT_EQ(a.vertices(), b.vertices());
  EXPECT_EQ(a.triangles(), b.triangles());
  EXPECT_EQ(cells(b, true, "physical"), cells(a, true, "physical"));
}

TEST(MshRead, ElementTypesAndElementData) {
  // Quad (a, b, c, d), a second-order triangle whose mid-side nodes are
  // looked up, a line and a tetrahedron (dropped); data on the quad and the line.
  std::string s = std::string(kFormat) +
                  "$Nodes\n1 6 1 6\n2 1 0 6\n1\n2\n3\n4\n5\n6\n"
                  "0 0 0\n1 0 0\n1 1 0\n0 1 0\n2 0 0\n2 1 0\n$EndNodes\n"
                  "$Elements\n4 4 1 4\n2 1 3 1\n7 1 2 3 4\n2 1 9 1\n8 2 5 6 1 2 3\n"
                  "1 1 1 1\n9 1 2\n3 1 4 1\n10 1 2 3 4\n$EndElements\n"
                  "$ElementData\n1\n\"w\"\n1\n0\n3\n0\n1\n2\n7 2.5\n9 4\n$EndElementData\n";
  Mesh m = ok(msh::parse_msh(s));
  // Quad 7 is split along its diagonal from node 1 to node 3, giving two faces. Element 8 keeps
  // its corners 2, 5, 6 and drops the mid-side nodes.
  EXPECT_EQ(m.triangles(), (std::vector<Triangle>{{0, 1, 2}, {0, 2, 3}, {1, 4, 5}}));
  // The quad's 2.5 is repeated on both of its triangles. Element 8 has no entry and stays null,
  // and the line's 4 has no face to go to.
  EXPECT_EQ(cells(m, true, "w"), (std::vector<std::string>{"2.5", "2.5", "<null>"}));
  EXPECT_EQ(names(*m.face_attributes()), (std::vector<std::string>{"w"}));  // no physical column

  // Corners 2, 5 and 6 would be enough to build the face, yet an unknown mid-side node must still
  // be reported.
  std::string missing_mid = s;
  missing_mid.replace(missing_mid.find("8 2 5 6 1 2 3"), 13, "8 2 5 6 1 2 9");
  EXPECT_EQ(fails(msh::parse_msh(missing_mid)),
            "invalid mesh file: MSH: element 8 has unknown node 9");
}

TEST(MshRead, NodeDataComponentsAndReplacement) {
  std::string nodes = std::string(kFormat) +
                      "$Nodes\n1 3 1 3\n2 1 0 3\n1\n2\n3\n0 0 0\n1 0 0\n0 1 0\n$EndNodes\n"
                      "$Elements\n1 1 1 1\n2 1 2 1\n1 1 2 3\n$EndElements\n";
  // The three integers after the real tag 0.5 are time step 0, 3 components and 1 entry. Several
  // components become one column each, with _0, _1, _2 added to the name.
  Mesh three = ok(
      msh::parse_msh(nodes + "$NodeData\n1\n\"v\"\n1\n0.5\n3\n0\n3\n1\n2 1 2 3\n$EndNodeData\n"));
  EXPECT_EQ(names(*three.vertex_attributes()), (std::vector<std::string>{"v_0", "v_1", "v_2"}));
  EXPECT_EQ(cells(three, false, "v_1"), (std::vector<std::string>{"<null>", "2", "<null>"}));
  // Two sections with one name do not merge: the second replaces the whole column, so the 7 at
  // node 1 turns into null.
  Mesh twice = ok(msh::parse_msh(nodes + "$NodeData\n1\n\"d\"\n0\n3\n0\n1\n1\n1 7\n$EndNodeData\n" +
                                 "$NodeData\n1\n\"d\"\n0\n3\n0\n1\n1\n3 9\n$EndNodeData\n"));
  EXPECT_EQ(cells(twice, false, "d"), (std::vector<std::string>{"<null>", "<null>", "9"}));
  // An element data section named physical replaces the text column in place.
  Mesh grouped = ok(msh::parse_msh(
      square(true) + "$ElementData\n1\n\"physical\"\n0\n3\n0\n1\n1\n1 3\n$EndElementData\n"));
  // The second triangle was "top" before and has no data entry, so it ends up null instead of
  // keeping its old text.
  EXPECT_EQ(cells(grouped, true, "physical"), (std::vector<std::string>{"3", "<null>"}));
}

TEST(MshRead, Version2) {
  // Version 2 puts tag and coordinates on one line and the group on the element itself: "1 2 2 4 1
  // 10 20 30" is element 1, type 2, two tags (physical 4, elementary 1), then the nodes. Tags 10,
  // 20, 30 map to indices 0, 1, 2 by position.
  const std::string v2 =
      "$MeshFormat\n2.2 0 8\n$EndMeshFormat\n$PhysicalNames\n1\n2 4 \"side\"\n$EndPhysicalNames\n"
      "$Nodes\n3\n10 0 0 0\n20 1 0 0\n30 0 1 0\n$EndNodes\n"
      "$Elements\n2\n1 2 2 4 1 10 20 30\n2 2 2 0 1 30 20 10\n$EndElements\n";
  Mesh m = ok(msh::parse_msh(v2));
  EXPECT_EQ(m.triangles(), (std::vector<Triangle>{{0, 1, 2}, {2, 1, 0}}));
  // Physical tag 0 means no group, hence the null beside "side".
  EXPECT_EQ(cells(m, true, "physical"), (std::vector<std::string>{"side", "<null>"}));
  std::string untagged = v2;
  // With both elements at tag 0, no physical column is made at all, rather than one full of nulls.
  untagged.replace(untagged.find("1 2 2 4 1"), 9, "1 2 2 0 1");
  EXPECT_EQ(names(*ok(msh::parse_msh(untagged)).face_attributes()), std::vector<std::string>{});
}

TEST(MshRead, FormatsAndMessages) {
  struct Case {
    std::string file;
    std::string error;  // empty: reads
  };
  // One node with tag 1, so that the element and data cases have a valid node to sit beside the
  // bad reference.
  const std::string nodes = "$Nodes\n1 1 1 1\n2 1 0 1\n1\n0 0 0\n$EndNodes\n";
  // Each case either reads or must give a message containing its text. Node tags are unsigned
  // 64-bit, so "-1" is reported as 18446744073709551615, which is 2^64 − 1.
  const std::vector<Case> cases = {
      {"", "MSH: no $MeshFormat"},
      {"\n  \n", "MSH: no $MeshFormat"},
      {kFormat, ""},
      {"$MeshFormat\n4.0 0 8\n$EndMeshFormat\n", "MSH: version 4.0 ASCII is not read"},
      {"$MeshFormat\n2.2 1 8\n$EndMeshFormat\n", "MSH: version 2.2 binary is not read"},
      {"$MeshFormat\n2.0 0 8\n$EndMeshFormat\n", ""},
      {"$MeshFormat\n2.2 0 8\n$EndMeshFormat\n", ""},
      {"$MeshFormat\n4.1 0 8\n$EndMeshFormat\nhello\n", "MSH: expected a $section"},
      {"$Comments\nanything\n$EndComments\n" + std::string(kFormat), ""},
      {std::string(kFormat) + "$Comments\nanything\n", "MSH: no $EndComments"},
      {"$MeshFormat\n4.1 0 8\n", "MSH: no $EndMeshFormat"},
      {"$MeshFormat\nx 0 8\n$EndMeshFormat\n", "MSH: version x ASCII is not read"},
      {"$MeshFormat\n4.1 x 8\n$EndMeshFormat\n", "MSH: bad or missing number"},
      {"$MeshFormat\n4.1 0\n$EndMeshFormat\n", "MSH: bad or missing number"},
      {std::string(kFormat) + "$Nodes\n1 1 1 1\n2 1 0 1\n1\n0 0 zero\n$EndNodes\n",
       "MSH: bad or missing number"},
      {std::string(kFormat) + "$Nodes\n1 1 1 1\n2 1 0 1\n1\n0 0\n", "MSH: bad or missing number"},
      {std::string(kFormat) + nodes + "$Elements\n1 1 1 1\n2 1 99 1\n1 1\n$EndElements\n",
       "MSH: unsupported element type 99"},
      {std::string(kFormat) + nodes + "$Elements\n1 1 1 1\n2 1 2 1\n4 1 1 7\n$EndElements\n",
       "MSH: element 4 has unknown node 7"},
      {std::string(kFormat) + nodes + "$NodeData\n0\n0\n3\n0\n1\n1\n-1 5\n$EndNodeData\n",
       "MSH: data for unknown node 18446744073709551615"},
      {std::string(kFormat) + "$PhysicalNames\n1\n2 1 \"\xFF\"\n$EndPhysicalNames\n",
       "MSH: text line is not UTF-8"},
      {std::string(kFormat) + "$PhysicalNames\n1\n2 1\n", "MSH: file ends early"},
      // Huge counts end where the data ends instead of allocating.
      {std::string(kFormat) +
           "$Nodes\n1 18446744073709551615 1 1\n2 1 0 18446744073709551615\n1\n$EndNodes\n",
       "MSH: bad or missing number"},
      {std::string(kFormat) + nodes + "$NodeData\n0\n0\n3\n0\n4000000000\n0\n$EndNodeData\n",
       "MSH: data has more components than the file can hold"},
      // Data read before its nodes has the wrong length.
      {std::string(kFormat) + "$NodeData\n0\n0\n3\n0\n1\n0\n$EndNodeData\n" + nodes,
       " rows, found "},
  };
  for (const Case& c : cases) {
    auto r = msh::parse_msh(c.file);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << c.file << (r ? "" : r.error().message());
    } else {
      // Has to be an ASSERT: the next lines call r.error(), which is not allowed on a result that
      // holds a mesh.
      ASSERT_FALSE(r.has_value()) << c.file;
      EXPECT_NE(r.error().message().find(c.error), std::string::npos)
          << c.file << " -> " << r.error().message();
      // A text starting with "MSH: " is the full message after the prefix and is compared exactly.
      // The row-count case gives just a fragment, so the search above is its whole check.
      if (c.error.starts_with("MSH: ")) {
        EXPECT_EQ(r.error().message(), "invalid mesh file: " + c.error);
      }
    }
  }
}

TEST(MshRead, BinaryCheckInteger) {
  std::string big = "$MeshFormat\n4.1 1 8\n";
  // The explicit length matters: built from the bare literal, the string would end at its first
  // zero byte. These four bytes are the integer 1 in big-endian order, where the reader expects 01
  // 00 00 00.
  big += std::string("\x00\x00\x00\x01", 4);
  big += "\n$EndMeshFormat\n";
  EXPECT_EQ(fails(msh::parse_msh(big)),
            "invalid mesh file: MSH: only little-endian binary with 8-byte sizes is read");
  EXPECT_EQ(fails(msh::parse_msh("$MeshFormat\n4.1 1 4\n\x01\x00\x00\x00\n$EndMeshFormat\n")),
            "invalid mesh file: MSH: only little-endian binary with 8-byte sizes is read");
  // One of the integer's four bytes is present, so the reader must stop at the end of the data
  // instead of reading past it.
  EXPECT_EQ(fails(msh::parse_msh("$MeshFormat\n4.1 1 8\n\x01")),
            "invalid mesh file: MSH: file ends early");
}

// --- Writer -----------------------------------------------------------------------------

Mesh triangle() { return *Mesh::create({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {{0, 1, 2}}); }

TEST(MshWrite, AsciiLayout) {
  Mesh m = *triangle().with_face_column("physical", util::make_utf8({"top"}));
  // Groups take surface and physical tags from 1 upwards, here 1 for "top". One more surface, 2,
  // has no physical tag and carries the node block.
  EXPECT_EQ(*msh::msh_bytes(m, true),
            "$MeshFormat\n4.1 0 8\n$EndMeshFormat\n"
            "$PhysicalNames\n1\n2 1 \"top\"\n$EndPhysicalNames\n"
            "$Entities\n0 0 2 0\n1 0 0 0 1 1 0 1 1 0\n2 0 0 0 1 1 0 0 0\n$EndEntities\n"
            "$Nodes\n1 3 1 3\n2 2 0 3\n1\n2\n3\n0 0 0\n1 0 0\n0 1 0\n$EndNodes\n"
            "$Elements\n1 1 1 1\n2 1 2 1\n1 1 2 3\n$EndElements\n");
  // Without a physical column there is no names section, and the single untagged surface 1 holds
  // both nodes and triangles.
  EXPECT_EQ(*msh::msh_bytes(triangle(), true),
            "$MeshFormat\n4.1 0 8\n$EndMeshFormat\n"
            "$Entities\n0 0 1 0\n1 0 0 0 1 1 0 0 0\n$EndEntities\n"
            "$Nodes\n1 3 1 3\n2 1 0 3\n1\n2\n3\n0 0 0\n1 0 0\n0 1 0\n$EndNodes\n"
            "$Elements\n1 1 1 1\n2 1 2 1\n1 1 2 3\n$EndElements\n");
  EXPECT_EQ(names(*ok(msh::parse_msh(*msh::msh_bytes(triangle(), true))).face_attributes()),
            std::vector<std::string>{});
}

TEST(MshWrite, BinaryStart) {
  const std::string b = *msh::msh_bytes(triangle(), false);
  // 40 bytes are 12 for the first line, 8 for the version line, 4 for the check integer, 1 newline
  // and 15 for the end line. The length is passed because the integer contains zero bytes.
  EXPECT_EQ(b.substr(0, 40),
            std::string("$MeshFormat\n4.1 1 8\n\x01\x00\x00\x00\n$EndMeshFormat\n", 40));
  EXPECT_EQ(msh::msh_bytes(triangle(), true)->substr(0, 35),
            "$MeshFormat\n4.1 0 8\n$EndMeshFormat\n");
}

TEST(MshWrite, RunsDataSectionsAndQuotes) {
  Mesh m = *Mesh::create({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {{0, 1, 2}, {0, 2, 1}, {1, 0, 2}});
  // A, B"q, A makes three element blocks, not two: a block covers a run of equal neighbours, and
  // the third goes back to surface 1. Merging both A runs would change the triangle order.
  m = *m.with_face_column("physical", util::make_utf8({"A", "B\"q", "A"}));
  m = *m.with_vertex_column("say \"x\"", util::make_float64_nullable({2.5, std::nullopt, 4.0}));
  m = *m.with_face_column("label", util::make_utf8({"x", "y", "z"}));
  m = *m.with_vertex_column("flag", util::make_bool({true, false, true}));
  const std::string s = *msh::msh_bytes(m, true);
  // A double quote would end the quoted name early, so it is written as a single quote. Reading
  // back therefore gives B'q and not the original text.
  EXPECT_NE(s.find("$PhysicalNames\n2\n2 1 \"A\"\n2 2 \"B'q\"\n"), std::string::npos);
  EXPECT_NE(s.find("$Elements\n3 3 1 3\n2 1 2 1\n1 1 2 3\n2 2 2 1\n2 1 3 2\n2 1 2 1\n3 2 1 3\n"),
            std::string::npos);
  // The null at node 2 is left out, so the section counts 2 entries, for nodes 1 and 3. On
  // reading, the missing entry becomes null again.
  EXPECT_NE(s.find("$NodeData\n1\n\"say 'x'\"\n1\n0\n3\n0\n1\n2\n1 2.5\n3 4\n$EndNodeData\n"),
            std::string::npos);
  // Text and bool columns get no data section; the physical column is the one text column that is
  // written, as groups.
  EXPECT_EQ(s.find("label"), std::string::npos);
  EXPECT_EQ(s.find("flag"), std::string::npos);

  Mesh back = ok(msh::parse_msh(s));
  EXPECT_EQ(cells(back, true, "physical"), (std::vector<std::string>{"A", "B'q", "A"}));
  EXPECT_EQ(cells(back, false, "say 'x'"), (std::vector<std::string>{"2.5", "<null>", "4"}));
}

TEST(MshWrite, RoundTripsBothEncodings) {
  std::vector<Point3> v;
  std::vector<Triangle> t;
  // Values without a short decimal form, followed by negative zero, a large number and the
  // smallest subnormal double. An ASCII writer that rounds or prints too few digits fails on
  // these.
  for (int i = 0; i < 50; ++i) v.push_back({i * 0.1, std::sqrt(i + 0.5), -1e-300 * i});
  v.push_back({-0.0, 1e21, 5e-324});
  for (std::uint32_t i = 0; i + 2 < v.size(); ++i) t.push_back({i, i + 1, i + 2});
  Mesh m = *Mesh::create(v, t);
  std::vector<std::optional<double>> fv(t.size());
  std::vector<std::optional<std::string>> groups(t.size());
  for (std::size_t i = 0; i < t.size(); ++i) {
    // Rows with i divisible by 3 stay null and the others hold NaN, so the test shows that the two
    // are kept apart ("<null>" against "nan").
    if (i % 3) fv[i] = std::nan("");
    if (i % 4) groups[i] = i % 2 ? "odd" : "even";
  }
  m = *m.with_face_column("fv", util::make_float64_nullable(fv));
  m = *m.with_face_column("physical", util::make_utf8_nullable(groups));
  m = *m.with_vertex_column("iv", util::make_int64(std::vector<std::int64_t>(v.size(), -7)));
  for (bool ascii : {false, true}) {
    Mesh back = ok(msh::parse_msh(*msh::msh_bytes(m, ascii)));
    ASSERT_EQ(back.vertices().size(), v.size());
    // Compares bit patterns because == treats -0.0 and 0.0 as equal and would miss a lost sign.
    for (std::size_t i = 0; i < v.size(); ++i)
      for (int a = 0; a < 3; ++a)
        EXPECT_EQ(std::bit_cast<std::uint64_t>(back.vertices()[i][a]),
                  std::bit_cast<std::uint64_t>(v[i][a]));
    EXPECT_EQ(back.triangles(), t);
    EXPECT_EQ(cells(back, true, "physical"), cells(m, true, "physical"));
    EXPECT_EQ(cells(back, true, "fv"), cells(m, true, "fv"));
    EXPECT_EQ(cells(back, false, "iv"), std::vector<std::string>(v.size(), "-7"));
  }
}

TEST(MshWrite, EmptyMesh) {
  Mesh empty = *Mesh::create({}, {});
  const std::string s = *msh::msh_bytes(empty, true);
  // The node block is written even with no nodes, while the element section has no block. The
  // bounding box must be zeros, not the leftovers of a minimum and maximum taken over nothing.
  EXPECT_NE(s.find("$Nodes\n1 0 1 0\n2 1 0 0\n$EndNodes\n"), std::string::npos);
  EXPECT_NE(s.find("1 0 0 0 0 0 0 0 0\n"), std::string::npos);
  EXPECT_NE(s.find("$Elements\n0 0 1 0\n$EndElements\n"), std::string::npos);
  for (bool ascii : {false, true}) {
    Mesh back = ok(msh::parse_msh(*msh::msh_bytes(empty, ascii)));
    EXPECT_TRUE(back.vertices().empty());
    EXPECT_TRUE(back.triangles().empty());
  }
}

TEST(MshWrite, RefusesLineBreaksInNames) {
  // Unlike a quote, a line break in a name is refused, not replaced. The two cases cover \n in a
  // group name with ASCII output and \r in a column name with binary output.
  Mesh a = *triangle().with_face_column("physical", util::make_utf8({"two\nlines"}));
  EXPECT_EQ(msh::msh_bytes(a, true).error().message(),
            "invalid mesh file: MSH: physical names must not contain line breaks");
  Mesh b = *triangle().with_vertex_column("a\rb", util::make_float64({1, 2, 3}, false));
  EXPECT_EQ(msh::msh_bytes(b, false).error().message(),
            "invalid mesh file: MSH: data names must not contain line breaks");
}

// Every truncation and many single-byte changes of a valid file give a mesh
// or an error, never a crash.
TEST(MshRead, DamagedFilesNeverCrash) {
  Mesh m = *Mesh::create({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 1}}, {{0, 1, 2}, {1, 3, 2}});
  m = *m.with_face_column("physical", util::make_utf8({"a", "b"}));
  m = *m.with_vertex_column("d", util::make_float64({1, 2, 3, 4}, false));
  for (bool ascii : {false, true}) {
    const std::string good = *msh::msh_bytes(m, ascii);
    // Results are thrown away on purpose: a damaged file may still be valid, so the test passes as
    // long as each call returns.
    for (std::size_t n = 0; n < good.size(); ++n) (void)msh::parse_msh(good.substr(0, n));
    for (std::size_t i = 0; i < good.size(); ++i) {
      // Each position is overwritten with six values, among them a newline, which splits a line, a
      // $, which starts sections, and the digit 9, which inflates counts. The work grows with the
      // square of the file size, so the mesh should stay small.
      for (unsigned char b : {0x00, 0xFF, 0x7F, 0x0A, 0x24, 0x39}) {
        std::string bad = good;
        bad[i] = static_cast<char>(b);
        (void)msh::parse_msh(bad);
      }
    }
  }
}

}  // namespace
}  // namespace gralven::io
