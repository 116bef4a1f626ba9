// The VTK document scanner and array decoding, below what the Python tests
// reach through whole files.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "gralven/io/vtk_internal.h"
#include "gralven/util/interrupt.h"

namespace gralven::io::vtk {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

template <class T>
std::string fails(const IoResult<T>& r) {
  EXPECT_FALSE(r.has_value());
  return r ? "" : r.error().message();
}

TEST(VtkAttributes, PairsAsTheyStand) {
  struct Case {
    std::string tag;
    Pairs want;
  };
  const std::vector<Case> cases = {
      {R"(DataArray type="Float64" Name='v' format = "ascii")",
       {{"type", "Float64"}, {"Name", "v"}, {"format", "ascii"}}},
      // Entities, with &amp; replaced last; numeric references stay.
      {R"(a="x &amp; y" b='&amp;lt;' c="&lt;&gt;&quot;&apos;&#65;")",
       {{"a", "x & y"}, {"b", "&lt;"}, {"c", "<>\"'&#65;"}}},
      // Unquoted values, stray text and a trailing slash are skipped.
      {R"(Piece x=1 y="2"/)", {{"y", "2"}}},
      // Names of Unicode word characters, colons, dots and hyphens.
      {"xml:lang=\"en\" d\xC3\xA9j\xC3\xA0.v-1=\"\xE2\x82\xAC\"", {{"xml:lang", "en"}, {"d\xC3\xA9j\xC3\xA0.v-1", "\xE2\x82\xAC"}}},
      // Unicode white space around the equals sign; duplicates kept.
      {"a\xC2\xA0=\xE3\x80\x80\"1\" a=\"2\"", {{"a", "1"}, {"a", "2"}}},
      // A quote inside the other kind of quotes; an unclosed value matches nothing.
      {R"(a='say "hi"' b="unclosed)", {{"a", "say \"hi\""}}},
      {R"(ab c="1")", {{"c", "1"}}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(attributes(c.tag), c.want) << c.tag;
}

TEST(VtkElements, FoundByNameAtAnyDepth) {
  const std::string text =
      "<DataArrays><DataArray Name=\"a\">1 2</DataArray></DataArrays>"
      "<DataArray\nName=\"c\"/><DataArrayX><DataArray>x</DataArray></DataArrayX><DataArray";
  auto found = elements(text, "DataArray");
  ASSERT_TRUE(found) << found.error().message();
  ASSERT_EQ(found->size(), 3u);
  EXPECT_EQ((*found)[0].attr("Name"), "a");
  EXPECT_EQ((*found)[0].content, "1 2");
  EXPECT_EQ((*found)[1].attr("Name"), "c");
  EXPECT_TRUE((*found)[1].content.empty());
  // Inside an element of a longer name; a start pattern ending the text is none.
  EXPECT_EQ((*found)[2].content, "x");

  EXPECT_EQ(fails(elements("<Piece NumberOfPoints=\"1\"", "Piece")), "VTK: unterminated <Piece>");
  EXPECT_EQ(fails(elements("<Piece>", "Piece")), "VTK: no </Piece>");
}

TEST(VtkElements, QuotedValuesAndCommentsAreNoMarkup) {
  struct Case {
    std::string text;
    // Name and content of every DataArray found.
    std::vector<std::pair<std::string, std::string>> want;
  };
  const std::vector<Case> cases = {
      // Names as writers put them, "<" and ">" unescaped or escaped.
      {"<DataArray Name=\"Cu_<DL\" type=\"Float64\">1</DataArray>", {{"Cu_<DL", "1"}}},
      {"<DataArray Name='As (ppm) <5'/><DataArray Name=\"Au_g/t>0.5\"/>",
       {{"As (ppm) <5", ""}, {"Au_g/t>0.5", ""}}},
      {"<DataArray Name=\"&lt;DL &gt; 2\">3</DataArray>", {{"<DL > 2", "3"}}},
      // A "/>" inside a value does not close the element.
      {"<DataArray Name=\"a/>\">x</DataArray>", {{"a/>", "x"}}},
      // Values are what the attribute pairs read, white space around "=" and
      // all: a quote after no name and "=", or one never closed, opens none.
      {"<DataArray Name = 'p>q' x=\xC2\xA0\"r>s\">t</DataArray>", {{"p>q", "t"}}},
      {"<DataArray Name\xE3\x80\x80='p>q' d\xC3\xA9j\xC3\xA0=\"r>s\">t</DataArray>", {{"p>q", "t"}}},
      {"<DataArray ='a>b' Name=\"c\">x</DataArray>", {{"?", "b' Name=\"c\">x"}}},
      {"<DataArray x \"a>b\">t</DataArray>", {{"?", "b\">t"}}},
      {"<DataArray Name=\"a\" =\"b>c\">t</DataArray>", {{"a", "c\">t"}}},
      {"<DataArray Name=\"a>b</DataArray>", {{"?", "b"}}},
      // Tags inside another element's values are text.
      {"<Field Name=\"<DataArray Name='no'/>\"/><DataArray Name=\"yes\"/>", {{"yes", ""}}},
      {"<DataArray Name=\"a\"><Info Name=\"</DataArray>\"/>1</DataArray>",
       {{"a", "<Info Name=\"</DataArray>\"/>1"}}},
      // Comments, whatever they hold, are skipped; one may stand inside the content.
      {"<!-- <DataArray Name=\"b\"/> --><DataArray Name=\"c\"/>", {{"c", ""}}},
      {"<DataArray Name=\"d\">1<!-- </DataArray> -- > --></DataArray><!---->",
       {{"d", "1<!-- </DataArray> -- > -->"}}},
  };
  for (const Case& c : cases) {
    auto found = elements(c.text, "DataArray");
    ASSERT_TRUE(found) << c.text << ": " << found.error().message();
    std::vector<std::pair<std::string, std::string>> got;
    for (const Element& e : *found)
      got.emplace_back(std::string(e.attr("Name").value_or("?")), std::string(e.content));
    EXPECT_EQ(got, c.want) << c.text;
  }
  // A Piece in a comment is neither a piece nor nested in one.
  auto pieces = elements("<Piece a=\"1\"><!-- <Piece a=\"2\"></Piece> --><CellData/></Piece>", "Piece");
  ASSERT_TRUE(pieces) << pieces.error().message();
  ASSERT_EQ(pieces->size(), 1u);
  EXPECT_EQ(pieces->front().attr("a"), "1");
}

TEST(VtkElements, RefusesWhatTheScanWouldMisread) {
  struct Case {
    std::string text, name, message;
  };
  const std::vector<Case> cases = {
      // A tag begun within a start tag, or right after its name, would be
      // read as its attributes.
      {"<Piece<Piece></Piece> Extent=\"0 1 0 1 0 1\"></Piece>", "Piece", "malformed <Piece> start tag"},
      {"<Piece Extent=\"0 1 0 1 0 1\" <Piece></Piece>></Piece>", "Piece", "malformed <Piece> start tag"},
      {"<DataArray Name=\"a\"<b>1</DataArray>", "DataArray", "malformed <DataArray> start tag"},
      {"<DataArray Name=\"a<b\" c <d>1</DataArray>", "DataArray", "malformed <DataArray> start tag"},
      {"<DataArray\"x\">1</DataArray>", "DataArray", "malformed <DataArray> start tag"},
      // A comment without its end hides the rest of the text.
      {"<Piece><!-- <CellData/></Piece>", "Piece", "unterminated comment"},
      {"<Piece></Piece><!--", "Piece", "unterminated comment"},
      // The first end tag would end the outer element.
      {"<DataArray>x<DataArray Name=\"d\">y</DataArray>z</DataArray>", "DataArray",
       "<DataArray> inside another <DataArray>"},
      {"<Piece><Piece/><CellData></CellData></Piece>", "Piece", "<Piece> inside another <Piece>"},
      {"<Piece>x<Piece</Piece>", "Piece", "<Piece> inside another <Piece>"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fails(elements(c.text, c.name)), "VTK: " + c.message) << c.text;
    // Read from a file, the message names it.
    EXPECT_EQ(fails(elements(c.text, c.name, "m.vti")), "VTK: m.vti: " + c.message) << c.text;
    Element parent;
    parent.content = c.text;
    parent.shown = "m.vti";
    EXPECT_EQ(fails(parent.all(c.name)), "VTK: m.vti: " + c.message) << c.text;
  }
  // The root and the appended section's start tags alike.
  EXPECT_EQ(fails(File::parse("<VTKFile type=\"ImageData\"<ImageData>", "m.vti")),
            "VTK: m.vti: malformed <VTKFile> start tag");
  EXPECT_EQ(fails(File::parse("<VTKFile><AppendedData encoding=\"raw\"<x>_", "m.vti")),
            "VTK: m.vti: malformed <AppendedData> start tag");
  // Names that only begin with the one sought are other elements.
  auto longer = elements("<PieceX><Piece a=\"1\"><Pieces/></Piece></PieceX>", "Piece");
  ASSERT_TRUE(longer) << longer.error().message();
  ASSERT_EQ(longer->size(), 1u);
  EXPECT_EQ(longer->front().content, "<Pieces/>");
}

TEST(VtkElements, Counts) {
  Element e;
  e.attributes = {{"a", " 12 "}, {"b", "+12"}, {"c", ""}, {"d", "-1"}, {"e", "1.5"}, {"f", "12ab"},
                  {"g", "\xE2\x80\x83" "7\xC2\xA0"}, {"h", "18446744073709551616"}};
  for (const char* name : {"a", "b"}) EXPECT_EQ(*e.count(name), 12u);
  EXPECT_EQ(*e.count("g"), 7u);
  EXPECT_EQ(*e.count("missing"), 0u);
  for (const char* name : {"c", "d", "e", "f", "h"})
    EXPECT_EQ(fails(e.count(name)), std::string("VTK: `") + name + "` must be a count");
}

TEST(VtkFile, RootSettings) {
  auto f = File::parse(R"(<VTKFile type="PolyData" byte_order="bigendian" header_type="UInt64" compressor="">)");
  ASSERT_TRUE(f);
  EXPECT_FALSE(f->big_endian);
  EXPECT_FALSE(f->compressed);
  EXPECT_EQ(f->header_width, 8u);
  EXPECT_TRUE(f->appended.empty() && f->offsets.empty());
  // Raw appended bytes need not be UTF-8; the end bound is the last end tag,
  // or the end of the file without one.
  const std::string raw = std::string("<VTKFile><DataArray format=\"appended\" offset=\"3\"/>") +
                          "<AppendedData encoding=\"raw\">\n  _" + std::string("\xff\xfe\x00\x01", 4);
  f = File::parse(raw);
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(f->appended.size(), 4u);
  EXPECT_FALSE(f->appended_base64);
  EXPECT_EQ(f->offsets, (std::vector<std::size_t>{3, 4}));
  const std::string closed = raw + "</AppendedData></AppendedData>\n";
  f = File::parse(closed);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->offsets, (std::vector<std::size_t>{3, 19}));
}

TEST(VtkFile, CommentsBeforeTheRootAndTheData) {
  // A root in a comment before the real one, and comments between the
  // appended start tag and its "_", holding "_" and ">" themselves.
  const std::string head =
      "<?xml version=\"1.0\"?>\n<!-- <VTKFile type=\"PolyData\"> -->\n<VTKFile type=\"ImageData\">"
      "<DataArray format=\"appended\" offset=\"0\"/><AppendedData encoding=\"raw\">";
  // The file views its text, which must outlive it.
  const std::string text = head + "\n <!-- a_b > c --><!--_-->\n _\x03<!-- _ -->";
  auto f = File::parse(text, "m.vti");
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(f->root()->attr("type"), "ImageData");
  // The raw data is bytes: a comment there is data.
  EXPECT_EQ(f->appended, "\x03<!-- _ -->");
  EXPECT_EQ(fails(File::parse(head + " <!-- _ ->_", "m.vti")), "VTK: m.vti: unterminated comment");
  EXPECT_EQ(fails(File::parse("<!-- <VTKFile type=\"ImageData\">", "m.vti")), "VTK: m.vti: unterminated comment");
  EXPECT_EQ(fails(File::parse("<!-- <VTKFile type=\"ImageData\"> -->")), "VTK: no VTKFile element");
}

TEST(VtkBase64, LenientDecoding) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"AAAA", std::string(3, '\0')}, {"AA==", std::string(1, '\0')}, {"AA==AA==", std::string(2, '\0')},
      {"AAA", ""}, {" QU\nJD\r\n", "ABC"}, {"QQ=", ""}, {"QQ==QkM=", "ABC"}};
  for (const auto& [text, want] : cases) EXPECT_EQ(*base64(text), want) << text;
  EXPECT_EQ(fails(base64("AA-A")), "VTK: invalid base64");
  EXPECT_EQ(fails(base64("AA\vA")), "VTK: invalid base64");
  for (const std::string& s : std::vector<std::string>{"", "a", "ab", "abc", "abcd", std::string("\0\xff\x10", 3)})
    EXPECT_EQ(*base64(base64_encode(s)), s);
}

std::string le64(std::uint64_t v) {
  std::string s(8, '\0');
  for (int k = 0; k < 8; ++k) s[k] = static_cast<char>(v >> (8 * k));
  return s;
}

std::string deflate(const std::string& data) {
  uLongf size = compressBound(data.size());
  std::string out(size, '\0');
  EXPECT_EQ(compress(reinterpret_cast<Bytef*>(out.data()), &size,
                     reinterpret_cast<const Bytef*>(data.data()), data.size()), Z_OK);
  out.resize(size);
  return out;
}

TEST(VtkUnpack, CompressedBlocks) {
  File f;
  f.header_width = 8;
  f.compressed = true;
  const std::string a(100, 'a'), b(30, 'b');
  const std::string za = deflate(a), zb = deflate(b);
  // Two blocks of 100 and 30 bytes; bytes after the last block are ignored.
  std::string block = le64(2) + le64(100) + le64(30) + le64(za.size()) + le64(zb.size()) + za + zb + "tail";
  EXPECT_EQ(*f.unpack(block), a + b);
  // A last-block size of 0 means a full block.
  block = le64(1) + le64(100) + le64(0) + le64(za.size()) + za;
  EXPECT_EQ(*f.unpack(block), a);
  EXPECT_EQ(*f.unpack(le64(0)), "");
  // Inflating past the declared size fails.
  block = le64(1) + le64(99) + le64(99) + le64(za.size()) + za;
  EXPECT_EQ(fails(f.unpack(block)), "VTK: data block inflates past its declared size");
  block = le64(2) + le64(50) + le64(30) + le64(za.size()) + le64(zb.size()) + za + zb;
  EXPECT_EQ(fails(f.unpack(block)), "VTK: data block inflates past its declared size");
  // A size word or a block beyond the bytes.
  EXPECT_EQ(fails(f.unpack(le64(2) + le64(100) + le64(30) + le64(za.size()))), "VTK: data block is truncated");
  EXPECT_EQ(fails(f.unpack(std::string(7, '\0'))), "VTK: data block is truncated");
  // A cut stream is an inflation error.
  block = le64(1) + le64(100) + le64(100) + le64(za.size() - 4) + za.substr(0, za.size() - 4);
  EXPECT_TRUE(fails(f.unpack(block)).starts_with("VTK: zlib: "));
  // The file's budget counts every compressed array.
  f.inflate_budget = 150;
  f.inflated = 0;
  block = le64(1) + le64(100) + le64(100) + le64(za.size()) + za;
  EXPECT_TRUE(f.unpack(block));
  EXPECT_EQ(fails(f.unpack(block)), "VTK: compressed arrays inflate to more than 150 bytes");
}

TEST(VtkValues, TypesAndByteOrder) {
  File f;
  f.header_width = 4;
  std::vector<std::unique_ptr<std::string>> texts;  // the elements' content
  const auto array = [&](std::string type, std::string format, std::string content) {
    Element e;
    e.attributes = {{"type", std::move(type)}, {"format", std::move(format)}};
    texts.push_back(std::make_unique<std::string>(std::move(content)));
    e.content = *texts.back();
    return e;
  };
  const auto binary = [&](const std::string& type, const std::string& bytes) {
    std::string block(4, '\0');
    block[0] = static_cast<char>(bytes.size());
    return array(type, "binary", base64_encode(block + bytes));
  };
  EXPECT_EQ(*f.values(binary("Int8", "\xff")), std::vector<double>{-1});
  EXPECT_EQ(*f.values(binary("UInt8", "\xff")), std::vector<double>{255});
  EXPECT_EQ(*f.values(binary("Int16", std::string("\x00\x80", 2))), std::vector<double>{-32768});
  EXPECT_EQ(*f.values(binary("UInt64", std::string(8, '\xff'))), std::vector<double>{18446744073709551616.0});
  // Bytes short of a whole value are dropped.
  EXPECT_EQ(f.values(binary("Float64", std::string(10, '\0')))->size(), 1u);
  f.big_endian = true;
  std::string be = std::string("\0\0\0\x04", 4) + "\x3f\x80" + std::string(2, '\0');
  EXPECT_EQ(*f.values(array("Float32", "binary", base64_encode(be))), std::vector<double>{1.0});

  const auto ascii = *f.values(array("Int32", "ascii", " 3.7\t-inf\nNaN\f+1e2\r.5 5. <x>9</x>"));
  ASSERT_EQ(ascii.size(), 6u);
  EXPECT_EQ(ascii[0], 3.7);
  EXPECT_EQ(ascii[1], -INFINITY);
  EXPECT_TRUE(std::isnan(ascii[2]));
  EXPECT_EQ(ascii[3], 100.0);
  EXPECT_EQ(ascii[4], 0.5);
  EXPECT_EQ(ascii[5], 5.0);
  EXPECT_EQ(fails(f.values(array("Float64", "ascii", "1,5"))), "VTK: `1,5` is not a number");
  EXPECT_EQ(fails(f.values(array("Float64", "ascii", "1\v2"))), "VTK: `1\v2` is not a number");
  EXPECT_EQ(fails(f.values(array("Float64", "ascii", "nan(1)"))), "VTK: `nan(1)` is not a number");
  EXPECT_EQ(fails(f.values(array("String", "ascii", "a"))), "VTK: array type String is not supported");
}

TEST(VtkValues, LongLoopsStopOnInterrupt) {
  File f;
  Element e;
  e.attributes = {{"type", "Float64"}};
  std::string text;
  for (int i = 0; i < 200000; ++i) text += "1 ";
  e.content = text;
  util::InterruptScope scope;
  util::request_interrupt();
  EXPECT_EQ(fails(f.values(e)), "VTK: interrupted");
}

TEST(VtkFrame, OrthogonalRightHandedAxes) {
  const core::Ijk one{1, 1, 1};
  auto g = frame({1, 2, 3}, {{{0, 2, 0}, {-3, 0, 0}, {0, 0, 4}}}, {2, 3, 4}, 3.0);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->size, (Point3{2, 3, 4}));
  // The i axis along +y and the j axis along -x: azimuth 270.
  EXPECT_NEAR(g->rotation.azimuth, 270.0, 1e-9);
  EXPECT_NEAR(g->rotation.dip, 0.0, 1e-9);
  EXPECT_NEAR(g->rotation.rake, 0.0, 1e-9);
  EXPECT_FALSE(frame({0, 0, 0}, {{{1, 0, 0}, {0, 1, 0}, {0, 0, -1}}}, one, 1.0));  // left-handed
  EXPECT_FALSE(frame({0, 0, 0}, {{{1, 0, 0}, {0.001, 1, 0}, {0, 0, 1}}}, one, 1.0));  // not orthogonal
  EXPECT_FALSE(frame({0, 0, 0}, {{{0, 0, 0}, {0, 1, 0}, {0, 0, 1}}}, one, 1.0));  // zero length
  EXPECT_FALSE(frame({NAN, 0, 0}, {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}}, one, 1.0));
}

TEST(VtkCells, ExtendCountsAcrossSections) {
  File f;
  const std::string text =
      "<Verts><DataArray type=\"Int32\" Name=\"connectivity\">4 5</DataArray>"
      "<DataArray type=\"Int32\" Name=\"offsets\">1 2</DataArray></Verts>"
      "<Polys><DataArray type=\"Int32\" Name=\"offsets\">3 3</DataArray>"
      "<DataArray type=\"Float64\" Name=\"connectivity\">0 1 2 -1.5</DataArray></Polys>";
  auto verts = elements(text, "Verts");
  auto polys = elements(text, "Polys");
  Cells cells;
  ASSERT_TRUE(cells.extend(f, verts->front(), nullptr, 2));
  ASSERT_TRUE(cells.extend(f, polys->front(), nullptr, 7));
  EXPECT_EQ(cells.types, (std::vector<std::uint8_t>{2, 2, 7, 7}));
  EXPECT_EQ(cells.offsets, (Indices{0, 1, 2, 5, 5}));
  // Entries after the last offset belong to no cell and are not read.
  EXPECT_EQ(cells.connectivity, (Indices{4, 5, 0, 1, 2}));
  const std::vector<double> types{300, -4};
  Cells typed;
  ASSERT_TRUE(typed.extend(f, polys->front(), &types, 0));
  EXPECT_EQ(typed.types, (std::vector<std::uint8_t>{255, 0}));
  const std::vector<double> one{5};
  EXPECT_EQ(fails(typed.extend(f, polys->front(), &one, 0)), "VTK: one cell type per cell expected");
}

TEST(VtkCells, IndicesMustBeWholeAndNonNegative) {
  File f;
  for (const auto& [index, shown] : std::vector<std::pair<std::string, std::string>>{
           {"-1", "-1"}, {"1.7", "1.7"}, {"nan", "NaN"}, {"1e10", ""}}) {
    const std::string text = "<Polys><DataArray type=\"Int32\" Name=\"offsets\">3</DataArray>"
                             "<DataArray type=\"Float64\" Name=\"connectivity\">0 " + index +
                             " 2</DataArray></Polys>";
    auto polys = elements(text, "Polys");
    Cells cells;
    if (shown.empty()) {
      // Whole but beyond every point: left to the point-range check.
      EXPECT_TRUE(cells.extend(f, polys->front(), nullptr, 7));
      continue;
    }
    EXPECT_EQ(fails(cells.extend(f, polys->front(), nullptr, 7)),
              "VTK: cell point index must be a non-negative whole number, got " + shown);
  }
}

}  // namespace
}  // namespace gralven::io::vtk
