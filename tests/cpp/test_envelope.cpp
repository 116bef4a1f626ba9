/*
 * Checks that a record saved under a type name comes back unchanged, and that text which is not
 * such a record is refused with an exact message. Saving puts the type name and format number
 * ahead of the members written by the record's write_json; opening checks those two and passes on
 * the remaining members, from which loading fills a record through read_json. The small structs
 * below supply those functions, found by argument-dependent lookup.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gralven/core/envelope.h"

namespace gralven::core {
namespace {

namespace json = util::json;

// A small record with its own writer and reader, as saved models have.
struct Probe {
  double sill = 0;
  std::string name;
  friend bool operator==(const Probe&, const Probe&) = default;
};
void write_json(json::Writer& w, const Probe& p) {
  w.begin_object().field("sill", p.sill).field("name", p.name).end_object();
}
json::Expected<void> read_json(const json::Value& v, Probe& p) {
  return json::record(v, "Probe").required("sill", p.sill).required("name", p.name).read();
}

// Writes no members, so the envelope must close without a comma after its last own member.
struct Empty {};
void write_json(json::Writer& w, const Empty&) { w.begin_object().end_object(); }

struct NotAnObject {};
void write_json(json::Writer& w, const NotAnObject&) { w.begin_array().end_array(); }

TEST(Envelope, Writes) {
  EXPECT_EQ(*persist::save("Probe", Probe{2.0, "é"}),
            "{\"type\":\"Probe\",\"format\":1,\"sill\":2.0,\"name\":\"é\"}");
  // The extra text brings its own leading comma and lands between the format number and the
  // record's members.
  EXPECT_EQ(*persist::save("Probe", Probe{0.5, "x"}, R"(,"fitted":true)"),
            R"({"type":"Probe","format":1,"fitted":true,"sill":0.5,"name":"x"})");
  EXPECT_EQ(*persist::save("Empty", Empty{}), R"({"type":"Empty","format":1})");
  EXPECT_EQ(*persist::save("Empty", Empty{}, R"(,"fitted":false)"),
            R"({"type":"Empty","format":1,"fitted":false})");
  const auto bad = persist::save("NotAnObject", NotAnObject{});
  // Stops the test here if saving succeeded, because calling error() on a result that holds a
  // value is undefined.
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "NotAnObject does not serialize to an object");
  EXPECT_FALSE(persist::envelope("X", "", ""));
}

TEST(Envelope, ReadsBack) {
  // The newline has to be escaped on writing and restored on reading for the exact comparison
  // below to hold.
  const Probe p{1e16, "a\nb"};
  const auto back = persist::load<Probe>("Probe", *persist::save("Probe", p));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, p);
  // Any member order and white space; unknown members are left to the reader.
  const auto loose = persist::load<Probe>(
      "Probe", " { \"name\" : \"q\" , \"extra\": [1], \"format\": 0,\n \"sill\":3, \"type\":\"Probe\" } ");
  // Format 0 passes because it is not above 1, the newest format read, and the integer 3 fills a
  // double field.
  ASSERT_TRUE(loose) << loose.error().message();
  EXPECT_EQ(*loose, (Probe{3.0, "q"}));
  // The remaining members exclude the envelope's own.
  const auto members = persist::open("Probe", R"({"type":"Probe","format":1,"a":1})");
  ASSERT_TRUE(members);
  EXPECT_EQ(members->compact(), R"({"a":1})");
}

TEST(Envelope, RefusesInOrder) {
  struct Case {
    std::string text;
    std::string message;
  };
  // Rows follow the order of the checks: a JSON object, the type, the format number, its upper
  // limit, then the record's fields. A missing type is reported as null. 18446744073709551616 is
  // 2^64, one more than an unsigned 64-bit integer holds, so it is invalid, while
  // 18446744073709551615 is a valid number that is too new.
  const std::vector<Case> cases{
      {"[1]", "expected a JSON object"},
      {"3", "expected a JSON object"},
      {R"("Probe")", "expected a JSON object"},
      {R"({"format":1,"sill":1})", "expected a Probe, found null"},
      {R"({"type":"probe","format":1})", "expected a Probe, found \"probe\""},
      {R"({"type":["Probe"],"format":1})", "expected a Probe, found [\"Probe\"]"},
      {R"({"type":"Other","format":7})", "expected a Probe, found \"Other\""},  // type first
      {R"({"type":"Probe"})", "missing or invalid format number"},
      {R"({"type":"Probe","format":1.0})", "missing or invalid format number"},
      {R"({"type":"Probe","format":1e0})", "missing or invalid format number"},
      {R"({"type":"Probe","format":-1})", "missing or invalid format number"},
      {R"({"type":"Probe","format":"1"})", "missing or invalid format number"},
      {R"({"type":"Probe","format":null})", "missing or invalid format number"},
      {R"({"type":"Probe","format":18446744073709551616})", "missing or invalid format number"},
      {R"({"type":"Probe","format":2})",
       "format 2 is newer than this gralven reads (up to 1); upgrade gralven"},
      {R"({"type":"Probe","format":18446744073709551615})",
       "format 18446744073709551615 is newer than this gralven reads (up to 1); upgrade gralven"},
      {R"({"type":"Probe","format":1})", "missing field `sill`"},
      {R"({"type":"Probe","format":1,"sill":"x","name":"n"})",
       "invalid type: string \"x\", expected f64"},
      // Repeated keys are refused everywhere, not resolved.
      {R"({"type":"Probe","format":1,"sill":1,"sill":2,"name":"n"})",
       "duplicate field `sill`"},
  };
  for (const Case& c : cases) {
    // Uses load, not open, because the last rows fail in the record's own reader.
    const auto r = persist::load<Probe>("Probe", c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.message) << c.text;
  }
  // Syntax errors and trailing values carry the reader's own message.
  for (const char* text : {"{\"type\":\"Probe\",\"format\":1} {}", "{\"type\":", ""}) {
    const auto r = persist::open("Probe", text);
    ASSERT_FALSE(r) << text;
    EXPECT_FALSE(r.error().message().empty());
  }
}

}  // namespace
}  // namespace gralven::core
