// The GeoJSON reader reads most documents directly and leaves the rest to
// the reading through a value tree: both must agree on every document, in
// the result or in the exact message, whatever the thread count.
#include <arrow/api.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "gralven/io/geojson.h"
#include "gralven/io/nodata.h"
#include "gralven/util/interrupt.h"
#include "gralven/util/parallel.h"

namespace gralven::io {
namespace {

using Shapes = shapefile::Shapes;

// The outcome as text: the error's message, or every part of the result
// (coordinates bit for bit through their shortest text, which keeps -0).
std::string outcome(const IoResult<Shapes>& r) {
  // The prefix keeps a failure from ever comparing equal to a successful reading, whose text
  // starts with "points" or "lines".
  if (!r) return "error: " + r.error().message();
  std::string out;
  const auto add_points = [&](const std::vector<core::Point3>& points) {
    for (const auto& p : points)
      for (double v : p) out += std::to_string(v) + (std::signbit(v) ? "- " : " ");
  };
  const auto add_table = [&](const arrow::RecordBatch& t) { out += "\n" + t.ToString(); };
  if (const auto* p = std::get_if<core::PointSet>(&*r)) {
    out += "points crs=" + p->crs().value_or("") + "\n";
    add_points(p->coords());
    add_table(*p->attributes());
  } else {
    const auto& l = std::get<core::Polylines>(*r);
    out += "lines crs=" + l.crs().value_or("") + "\n";
    add_points(l.vertices());
    // A semicolon ends each list of offsets, so a value that moves from the parts to the features
    // changes the text even if the digits stay in the same order.
    for (auto o : l.part_offsets()) out += std::to_string(o) + ",";
    out += ";";
    for (auto o : l.feature_offsets()) out += std::to_string(o) + ",";
    out += ";";
    for (auto c : l.closed()) out += std::to_string(c);
    add_table(*l.attributes());
    // Column types are added because printed values need not show them: two columns holding
    // nothing but nulls can print alike and still differ in type.
    for (const auto& f : l.attributes()->schema()->fields()) out += f->type()->ToString() + " ";
  }
  if (const auto* p = std::get_if<core::PointSet>(&*r))
    for (const auto& f : p->attributes()->schema()->fields()) out += f->type()->ToString() + " ";
  return out;
}

// Neither reading is taken as the correct one. A document that both refuse passes as long as the
// messages are identical, so a new case needs no expected result, just its text.
void expect_same(std::string_view doc, std::span<const Nodata> nodata) {
  const std::string direct = outcome(geojson::parse_geojson(doc, nodata));
  const std::string tree = outcome(geojson::parse_geojson_tree(doc, nodata));
  EXPECT_EQ(direct, tree) << "document: " << doc;
}

// Both arguments are pasted in as raw JSON, so a case can pass broken text: point("[1,2,]") yields
// a feature whose coordinates end in a stray comma.
std::string point(const std::string& coords, const std::string& props = "{}") {
  return R"({"type":"Feature","geometry":{"type":"Point","coordinates":)" + coords +
         R"(},"properties":)" + props + "}";
}

// Joins the features as raw text, without checking them. The result starts with a brace directly
// followed by a member, which lets the crs cases insert their own member, with its trailing comma,
// at index 1.
std::string collection(const std::vector<std::string>& features) {
  std::string out = R"({"type":"FeatureCollection","features":[)";
  for (std::size_t i = 0; i < features.size(); ++i) out += (i ? "," : "") + features[i];
  return out + "]}";
}

// Gives depth opening brackets and as many closing ones: nested(2) is [[]]. Placed in a property
// of a collected point it starts below four levels (collection, features, feature, properties), so
// nested(123) reaches level 127 and nested(124) reaches 128.
std::string nested(int depth) {
  return std::string(static_cast<std::size_t>(depth), '[') + std::string(static_cast<std::size_t>(depth), ']');
}

TEST(GeojsonReader, DirectReadingAgreesWithTheValueTree) {
  const std::vector<std::string> docs = {
      // forms of document
      collection({}), collection({point("[1,2]")}), point("[1,2,3]", R"({"a":1})"),
      R"({"type":"Point","coordinates":[5,6,7],"properties":{"a":1}})",
      R"({"coordinates":[[0,0],[1,1]],"type":"LineString"})",
      R"({"type":"Feature","features":[],"geometry":null})", R"({"type":"FeatureCollection"})",
      R"({"type":"FeatureCollection","features":{}})", R"({"type":"Feature","features":[1]})",
      R"({"type":5,"coordinates":[1,2]})", R"({"type":"FeatureCollection","features":[1]})",
      R"([1,2])", "3", "", "  ", R"({"type":"FeatureCollection","features":[]} x)",
      R"({"type":"FeatureCollection","features":[]}  )" "\n",
      R"({"type":"FeatureCollection","features":[],"type":"Feature"})",
      // geometries, with coordinates before and after their type
      collection({R"({"geometry":{"coordinates":[[[0,0],[1,0],[1,1],[0,0]]],"type":"Polygon","bbox":[0,0,1,1]}})",
                  R"({"geometry":{"type":"MultiPolygon","coordinates":[[[[0,0],[1,0],[1,1]]],[[[2,2],[3,2],[3,3],[2,2]]]]}})",
                  R"({"geometry":null,"properties":{"n":1}})",
                  R"({"geometry":{"type":"MultiLineString","coordinates":[[[0,0],[1,0]],[[1,1],[2,2,2]]]}})"}),
      collection({R"({"geometry":{"type":"MultiPoint","coordinates":[]},"properties":{"a":1}})",
                  R"({"geometry":{"type":"MultiPoint","coordinates":[[1,2],[3,4,5,{"x":[]}]]},"properties":{"b":2}})"}),
      collection({point("[1,2]"), R"({"geometry":{"type":"LineString","coordinates":[[0,0],[1,1]]}})"}),
      collection({point("[1,2]"), R"({"geometry":null})"}),
      collection({R"({"geometry":{"type":"GeometryCollection","geometries":[]}})"}),
      collection({R"({"geometry":{"type":"LineString","coordinates":[[0,0]]}})"}),
      collection({point("[1]")}), collection({point("[1,\"2\"]")}), collection({point("[1,2,\"3\"]")}),
      collection({point("[1,2,3,\"4\"]")}), collection({point("{}")}), collection({point("[]")}),
      collection({R"({"geometry":{"coordinates":[1,2]}})"}), collection({R"({"geometry":5})"}),
      collection({R"({"geometry":{"type":"Point","type":"Point","coordinates":[1,2]}})"}),
      collection({R"({"geometry":{"type":"Point","coordinates":[1,2],"coordinates":[3,4]}})"}),
      collection({R"({"geometry":{"type":"MultiPolygon","coordinates":[5]}})"}),
      collection({R"({"geometry":{"type":"Point","coordinates":[1,2]},"geometry":null})"}),
      collection({R"({"geo\u006detry":{"typ\u0065":"Po\u0069nt","coordinates":[1,2]}})"}),
      // properties: kinds, repeated names, escapes, nested values
      collection({point("[0,0]", R"({"a":1,"b":"x","a":3,"c":true,"d":null,"e":[1,{"z":1,"y":2,"z":3}]})"),
                  point("[1,1]", R"({"b":"y","b":"z","f":{"k":[1,2.50]},"c":0})")}),
      collection({point("[0,0]", R"({"prop\u0065rties":1,"properties":2,"features":"x"})")}),
      collection({point("[0,0]", R"({"m":2.50,"n":-0.0,"o":1e300,"p":-7})"),
                  point("[0,0]", R"({"m":"x","n":"y","o":false,"p":[]})")}),
      collection({point("[0,0]", R"({"\u00e9t\u00e9":"\ud83d\ude00\n\"\\\/\b\f\r\t","caf\u00e9":"é"})")}),
      collection({point("[0,0]", R"({"a":"  NA ","b":"","c":" b ","d":-999,"e":"-99.0","f":1e21,"g":"nan"})")}),
      collection({point("[0,0]", R"({"a":1,"b":2,"c":3,"d":4,"e":5,"f":6,"g":7,"h":8,"i":9,"j":10,"k":11,)"
                                 R"("l":12,"m":13,"n":14,"o":15,"p":16,"q":17,"r":18,"a":19,"q":20,"s":21})")}),
      collection({point("[0,0]", "null"), point("[0,0]", "5")}),
      collection({R"({"properties":{},"properties":{}})"}),
      collection({R"({"type":"Feature","properties":{},"properties":{}},{"properties":5})"}),
      R"({"type":"Feature","properties":null,"prop\u0065rties":{}})",
      R"({"type":"Feature","properties":5,"features":[],"features":[]})",
      // numbers
      collection({point("[-0,0.0]", R"({"a":-0,"b":-0.0,"c":18446744073709551615,"d":18446744073709551616,)"
                                    R"("e":-9223372036854775808,"f":-9223372036854775809,"g":1e-400,"h":5e-324,)"
                                    R"("i":2.2250738585072014e-308,"j":1E+2,"k":0.1e1})")}),
      collection({point("[1e400,0]")}), collection({point("[01,0]")}), collection({point("[1.,0]")}),
      collection({point("[.5,0]")}), collection({point("[+1,0]")}), collection({point("[1e,0]")}),
      collection({point("[-,0]")}), collection({point("[1,2]", R"({"a":-1e400})")}),
      // syntax
      collection({point("[1,2,]")}), collection({point("[1,2]", R"({"a":1,})")}),
      collection({point("[1,2]", R"({"a" 1})")}), collection({point("[1,2]", R"({"a":tru})")}),
      collection({point("[1,2]", R"({"a":nul})")}), collection({point("[1,2]", R"({"a":"x)" "\t" R"("})")}),
      collection({point("[1,2]", R"({"a":"\x"})")}), collection({point("[1,2]", R"({"a":"\udc00"})")}),
      collection({point("[1,2]", R"({"a":"\ud800x"})")}), collection({point("[1,2]", R"({"a":"\u12"})")}),
      collection({point("[1,2]", R"({a:1})")}), R"({"type":"FeatureCollection","features":[{},,{}]})",
      R"({"type":"FeatureCollection","features":[{} {}]})", R"({"type":"FeatureCollection","features":[{]})",
      R"({"type":"FeatureCollection","features":[{"a":"}"}]})", R"({"type":"FeatureCollection","features":[{"a":"\"}"])",
      // depth: 128 levels of nesting are refused, 127 read
      collection({point("[0,0]", R"({"a":)" + nested(123) + "}")}),
      collection({point("[0,0]", R"({"a":)" + nested(124) + "}")}),
      collection({point("[0,0]", R"({"a":)" + nested(125) + "}")}),
      // crs
      collection({point("[0,0]")}).insert(1, R"("crs":{"type":"name","properties":{"name":"urn:ogc:def:crs:EPSG::2193"}},)"),
      collection({point("[0,0]")}).insert(1, R"("crs":{"properties":{"name":"x","name":"EPSG:+0032633"}},)"),
      collection({point("[0,0]")}).insert(1, R"("crs":"EPSG:2193","crs":null,)"),
  };
  // Each document is read under each list of missing-value markers. The empty list gives both
  // readers no markers at all; the last one mixes text and number markers, which meet values such
  // as 7, -0.0 and 1E+2 in the documents above.
  const std::vector<std::vector<Nodata>> lists = {
      default_nodata(), {}, {Nodata::text("7"), Nodata::number(0.0), Nodata::text("1E2")}};
  for (const auto& nodata : lists)
    for (const std::string& doc : docs) expect_same(doc, nodata);
}

// Documents damaged at random: each must give the same outcome both ways.
TEST(GeojsonReader, DamagedDocumentsGiveTheSameOutcome) {
  const std::string seed = collection(
      {point("[1.5,-2,3]", R"({"id":7,"name":"a\"b","ok":true,"v":null,"w":[1,{"k":"\u00e9"}]})"),
       R"({"type":"Feature","geometry":{"coordinates":[[[0,0],[4,0],[4,4],[0,0]]],"type":"Polygon"},"properties":{"id":8}})",
       R"({"type":"Feature","geometry":null,"properties":{"name":"  NA "}})"});
  // Structural damage mostly gives a refused document; the quieter edits
  // (digits, signs, blanks, letters) keep many readable.
  const std::string structural = "{}[],:\"\\ -0123456789.eEtrufalsn";
  const std::string quiet = " \n\t0123456789-+.eEabc";
  // The fixed seed and the plain remainders used below give the same 4000 documents on every run,
  // so a failure can be repeated. A library distribution could draw differently from one standard
  // library to another.
  std::mt19937 rng(11);
  const std::vector<Nodata> nodata = default_nodata();
  for (int k = 0; k < 4000; ++k) {
    std::string doc = seed;
    const int edits = 1 + static_cast<int>(rng() % 3);
    for (int e = 0; e < edits; ++e) {
      // At most three bytes are ever erased from a much longer seed, so the size is never zero
      // here. The seed and both alphabets are ASCII, so an edit cannot split a multi-byte
      // character.
      const std::size_t at = rng() % doc.size();
      // Odd rounds use the quiet alphabet and even rounds the structural one, 2000 rounds each.
      const std::string& alphabet = k % 2 ? quiet : structural;
      const char c = alphabet[rng() % alphabet.size()];
      // Replaces the byte, inserts one before it, or erases it. The character is drawn even for an
      // erasure, which leaves it unused.
      switch (rng() % 3) {
        case 0: doc[at] = c; break;
        case 1: doc.insert(doc.begin() + static_cast<std::ptrdiff_t>(at), c); break;
        default: doc.erase(at, 1);
      }
    }
    expect_same(doc, nodata);
  }
}

// Random readable documents: kinds of numbers, escapes, repeated names,
// members in any order, white space anywhere.
class RandomDocument {
 public:
  explicit RandomDocument(unsigned seed) : rng_(seed) {}

  std::string collection() {
    std::string out = "{" + space() + R"("type":"FeatureCollection",)";
    if (pick(4) == 0) out += R"("crs":{"properties":{"name":"EPSG:)" + std::to_string(2000 + pick(3)) + R"("}},)";
    out += R"("features":[)";
    // Chosen once for the whole document, because points mixed with lines or polygons are refused
    // and the rest of the document would then go uncompared.
    const bool lines = pick(2) == 0;
    const int n = static_cast<int>(pick(6));
    for (int i = 0; i < n; ++i) out += (i ? "," : "") + space() + feature(lines) + space();
    return out + "]" + space() + "}";
  }

 private:
  // Gives 0 to n - 1; n must not be zero, since the remainder would be undefined.
  std::size_t pick(std::size_t n) { return rng_() % n; }
  // Two calls in nine give one or two equal blanks and the rest give nothing: the count is drawn
  // in one call of three, and that draw may itself be zero.
  std::string space() { return std::string(pick(3) == 0 ? pick(3) : 0, " \n\t"[pick(3)]); }
  template <class T>
  T one(const std::vector<T>& items) { return items[pick(items.size())]; }

  // All are valid JSON numbers, several at the edge of a type: the largest unsigned 64-bit integer
  // and the one after it, one below the smallest signed 64-bit integer, the smallest positive
  // double, and 1e-400, which is too small for a double.
  std::string number() {
    return one<std::string>({"0", "-0", "7", "-12", "2.50", "-0.0", "1e5", "-1.5E-3", "18446744073709551615",
                             "18446744073709551616", "-9223372036854775809", "5e-324", "1e-400", "-999", "1E21"});
  }
  std::string text() {
    return "\"" + one<std::string>({"a", "NA", " na ", "", "-999", "7", "\\u0041b", "\\n\\\"", "\\ud83d\\ude00",
                                   "\u00e9t\u00e9", "x y"}) + "\"";
  }
  // The depth bounds the recursion: above 2, pick(5) leaves out the array and the object. Starting
  // from 0, at most three containers lie inside one another before a plain value must follow.
  // Numbers have two cases and so come up twice as often as text.
  std::string value(int depth) {
    switch (pick(depth > 2 ? 5 : 7)) {
      case 0: return "null";
      case 1: return pick(2) ? "true" : "false";
      case 2:
      case 3: return number();
      case 4: return text();
      case 5: return "[" + value(depth + 1) + "," + space() + value(depth + 1) + "]";
      // Repeats the name k on purpose, so that duplicate names also occur inside nested values.
      default: return "{\"k\":" + value(depth + 1) + ",\"j\":1,\"k\":" + value(depth + 1) + "}";
    }
  }
  // Takes the members by value because it shuffles them. As a result, coordinates may come before
  // the type that says how to read them, and properties before the geometry.
  std::string object(std::vector<std::string> members) {
    std::shuffle(members.begin(), members.end(), rng_);
    std::string out = "{";
    for (std::size_t i = 0; i < members.size(); ++i) out += (i ? "," : "") + space() + members[i];
    return out + space() + "}";
  }
  // Two numbers, a third in half the cases and, in a quarter of those, a fourth element of any
  // kind, which may be an array or an object.
  std::string position() {
    std::string out = "[" + number() + "," + space() + number();
    if (pick(2)) {
      out += "," + number();
      if (pick(4) == 0) out += "," + value(1);  // anything past z
    }
    return out + "]";
  }
  // Draws a length from min to max, both included, and calls item anew for each element, so the
  // elements differ from one another.
  std::string list(std::size_t min, std::size_t max, const std::function<std::string()>& item) {
    std::string out = "[";
    const std::size_t n = min + pick(max - min + 1);
    for (std::size_t i = 0; i < n; ++i) out += (i ? "," : "") + item();
    return out + "]";
  }
  std::string geometry(bool lines) {
    // A null geometry comes up once in 6 among lines but once in 200 among points.
    if (pick(lines ? 6 : 200) == 0) return "null";
    std::string type, coordinates;
    const auto line = [&] { return list(2, 4, [&] { return position(); }); };
    // Three positions, with the first one repeated at the end in half the cases, so both closed
    // and unclosed rings occur. The text is kept in a variable because a second call to position()
    // would give another point.
    const auto ring = [&] {
      const std::string first = position();
      return "[" + first + "," + position() + "," + position() + (pick(2) ? "," + first : "") + "]";
    };
    // The comma operator joins the two assignments into one statement, so both belong to the same
    // branch. A MultiPoint may be empty, while a LineString has at least two positions.
    if (!lines) {
      if (pick(2)) type = "Point", coordinates = position();
      else type = "MultiPoint", coordinates = list(0, 3, [&] { return position(); });
    } else {
      switch (pick(4)) {
        case 0: type = "LineString", coordinates = line(); break;
        case 1: type = "MultiLineString", coordinates = list(1, 3, line); break;
        case 2: type = "Polygon", coordinates = list(1, 2, ring); break;
        // Nests list twice, polygons around rings, which gives the four levels of brackets this
        // type needs.
        default: type = "MultiPolygon", coordinates = list(1, 2, [&] { return list(1, 2, ring); });
      }
    }
    std::vector<std::string> members = {R"("type":")" + type + "\"", R"("coordinates":)" + coordinates};
    if (pick(3) == 0) members.push_back(R"("bbox":[0,0,1,1])");
    return object(members);
  }
  std::string feature(bool lines) {
    std::vector<std::string> members = {R"("type":"Feature")", R"("geometry":)" + geometry(lines)};
    // One feature in five has no properties member at all, which differs from the null and the
    // empty object that the others may have.
    if (pick(5) != 0) {
      std::vector<std::string> properties;
      const std::size_t n = pick(5);
      // Names are drawn with replacement from five, so one may repeat within a feature. Two of
      // them read as "properties" and "features" once decoded, the names of members that matter
      // higher up in the document.
      for (std::size_t i = 0; i < n; ++i)
        properties.push_back("\"" + one<std::string>({"a", "b", "c", "prop\\u0065rties", "features"}) + "\":" +
                             space() + value(0));
      members.push_back(R"("properties":)" + (pick(6) == 0 ? std::string("null") : object(properties)));
    }
    if (pick(3) == 0) members.push_back(R"("id":)" + value(0));
    return object(members);
  }

  // Shared by each draw and shuffle, so one more call in any helper changes all that follows it.
  // The seed fixes the documents for one build; another toolchain may differ, since the order in
  // which the operands of + are evaluated and the algorithm of std::shuffle are left open.
  std::mt19937 rng_;
};

TEST(GeojsonReader, RandomDocumentsGiveTheSameOutcome) {
  // One generator serves all 3000 rounds, so the document of a given round depends on the rounds
  // before it.
  RandomDocument make(5);
  const std::vector<std::vector<Nodata>> lists = {default_nodata(), {Nodata::text("7"), Nodata::number(0.0)}};
  for (int k = 0; k < 3000; ++k) expect_same(make.collection(), lists[static_cast<std::size_t>(k) % 2]);
}

TEST(GeojsonReader, ResultsDoNotDependOnTheThreadCount) {
  std::vector<std::string> features;
  // Makes columns that are absent from many features: number 3 has just z, number 4 just i, and
  // number 5 both i and f. The result must line them up in the same way however the work is
  // divided.
  for (int i = 0; i < 3000; ++i)
    features.push_back(i % 7 == 3 ? R"({"geometry":null,"properties":{"z":"x"}})"
                                  : R"({"geometry":{"type":"LineString","coordinates":[[)" + std::to_string(i) +
                                        R"(,0],[0,)" + std::to_string(i) + R"(]]},"properties":{"i":)" +
                                        std::to_string(i) + (i % 5 ? "" : R"(,"f":"t")") + "}}");
  const std::string doc = collection(features);
  const auto nodata = default_nodata();
  const std::string all = outcome(geojson::parse_geojson(doc, nodata));
  // Makes sure the document was really read. If each reading failed with the same message, the
  // comparisons below would pass without testing anything.
  ASSERT_EQ(all.rfind("lines", 0), 0u) << all.substr(0, 200);
  std::string one;
  {
    // The limit lasts until the end of this block, so the reading through the value tree further
    // down runs without it.
    parallel::ThreadLimit limit(1);
    one = outcome(geojson::parse_geojson(doc, nodata));
  }
  EXPECT_EQ(all, one);
  EXPECT_EQ(all, outcome(geojson::parse_geojson_tree(doc, nodata)));
  // A failure far down the collection is the same one too.
  features[2500] = R"({"geometry":{"type":"Point","coordinates":[1,2]}})";
  // Feature 2500 was a line, as 2500 % 7 is 1, and is now the one point among 3000 features.
  const std::string mixed = collection(features);
  EXPECT_EQ(outcome(geojson::parse_geojson(mixed, nodata)),
            "error: GeoJSON: points mixed with lines or polygons; split the file");
}

TEST(GeojsonReader, StopsWhenInterrupted) {
  std::vector<std::string> features(20000, point("[1,2]", R"({"a":1})"));
  const std::string doc = collection(features);
  util::InterruptScope scope;
  // Requested before the reading starts and on the same thread, so the test does not depend on
  // timing: the request is already pending when parse_geojson is called.
  util::request_interrupt();
  const auto r = geojson::parse_geojson(doc, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "GeoJSON: interrupted");
}

}  // namespace
}  // namespace gralven::io
