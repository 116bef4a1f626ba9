/*
 * Pins down the behaviour of a unit library, from reading unit text to converting Arrow columns.
 * Parsing yields a factor and a dimension; conversion factors come from two parsed units and feed
 * the later tests on quantities, coordinate rescaling, autoscaling and columns. Cases mostly sit
 * in tables, with the input traced so that a failure names its row. Messages are compared in full,
 * so their wording is part of the contract. The column tests share one small batch whose units
 * live under the "unit" key of the field metadata. The test of defaults changes global state and
 * puts it back as its last step.
 */
#include <arrow/api.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "gralven/core/units.h"

namespace gralven::core::units {
namespace {

// The factor is the size of one unit in the base of its dimension, where m and t have factor 1. So
// kg is 0.001, and g/t is 1e-6 / 1 = 1e-6. Spaces inside a unit are ignored, which is why "k g"
// reads as kg.
TEST(UnitsParse, FactorsAndDimensions) {
  struct Case {
    const char* text;
    double factor;
    const char* display;
  };
  // A catalogue name wins over composition: "oz/t" is one entry, 31.1034768 g over a short ton of
  // 907184.74 g, about 3.43e-5. The parentheses in "oz/(t)" defeat that match, leaving a plain
  // quotient by the tonne. Mass over mass becomes a grade, mass times grade becomes metal, and
  // length over length falls back to a plain ratio.
  const Case cases[] = {
      {"m", 1, "length"},
      {"km", 1000, "length"},
      {"  g / t ", 1e-6, "grade"},
      {"k g", 0.001, "mass"},
      {"t/m3", 1, "density"},
      {"t/m^3", 1, "density"},
      {"t/m\u00B3", 1, "density"},
      {"t\u00B7m^-3", 1, "density"},
      {"t*m^-3", 1, "density"},
      {"kg/m^3", 0.001, "density"},
      {"(g/t)^2", 1e-12, "grade^2"},
      {"(g/t)2", 1e-12, "grade^2"},
      {"m^0", 1, "ratio"},
      {"m^-2", 1, "length^-2"},
      {"m2", 1, "area"},
      {"m\u00B2", 1, "area"},
      {"(m^2)^3", 1, "length^6"},
      {"g/kg", 0.001, "grade"},
      {"t/t", 1, "grade"},
      {"m/m", 1, "ratio"},
      {"m/ft", 1 / 0.3048, "ratio"},
      {"kg metal", 0.001, "metal"},
      {"kgmetal", 0.001, "metal"},
      {"t metal", 1, "metal"},
      {"t\u00B7%", 0.01, "metal"},
      {"USD/t", 1, "mass^-1\u00B7USD"},
      {"kUSD", 1000, "USD"},
      {"g/t/m", 1e-6, "length^-1\u00B7grade"},
      {"oz/t", 3.4285714285714284e-5, "grade"},
      {"oz/(t)", 3.11034768e-5, "grade"},  // per tonne, not per short ton
      {"lb/st", 0.0005, "grade"},
      {"ratio%", 0.01, "ratio"},
      {"\u00B0", 0.017453292519943295, "angle"},
      {"deg/m", 0.017453292519943295, "length^-1\u00B7angle"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto u = parse(c.text);
    ASSERT_TRUE(u) << u.error().message();
    // Compared within a few units in the last place, because factors such as 1 / 0.3048 go through
    // floating-point steps that may round differently from the literal.
    EXPECT_DOUBLE_EQ(u->factor, c.factor);
    EXPECT_EQ(u->dimension.display(), c.display);
  }
}

// A suggestion appears when a known name is close: "kgs" is one deletion from `kg`, while "mmol"
// is two away from `mm` and gets none. "Kg" is one substitution from both `kg` and `mg`, and this
// table fixes `mg` as the answer.
TEST(UnitsParse, FailuresAndSuggestions) {
  struct Case {
    const char* text;
    const char* message;
  };
  // Two messages exist for a misplaced `metal`. If the text before the suffix parses but is not a
  // mass, as in "g/t metal", the hint about mass units is given. If that text fails to parse
  // itself, the whole input is an unknown unit, so "g/t metal metal" differs from "kg metal
  // metal". Stacked powers need parentheses: "m^2^3" fails where "(m^2)^3" is accepted.
  const Case cases[] = {
      {"", "unknown unit ``"},
      {"m^", "unknown unit `m^`; did you mean `mm`?"},
      {"m^+2", "unknown unit `m^+2`"},
      {"m^-", "unknown unit `m^-`"},
      {"2m", "unknown unit `2m`; did you mean `mm`?"},
      {"(m", "unknown unit `(m`; did you mean `mm`?"},
      {"m)", "unknown unit `m)`; did you mean `mm`?"},
      {"()", "unknown unit `()`"},
      {"m*", "unknown unit `m*`; did you mean `mm`?"},
      {"m^2^3", "unknown unit `m^2^3`"},
      {"m\u00B23", "unknown unit `m\u00B23`"},
      {"\u00B0C", "unknown unit `\u00B0C`"},
      {"m%", "unknown unit `m%`; did you mean `mm`?"},
      {"mmol", "unknown unit `mmol`"},
      {"kgs", "unknown unit `kgs`; did you mean `kg`?"},
      {"Kg", "unknown unit `Kg`; did you mean `mg`?"},
      {"gt", "unknown unit `gt`; did you mean `g/t`?"},
      {" x ", "unknown unit ` x `"},  // the text as given, untrimmed
      {"m^99999999999", "unknown unit `m^99999999999`"},
      // Powers beyond 32 bits are refused instead of wrapping.
      {"(m^65536)^65536", "unknown unit `(m^65536)^65536`"},
      {"g/t metal", "`metal` follows a mass unit, as in `kg metal`; got `g/t metal`"},
      {"xyz metal", "unknown unit `xyz metal`"},
      {"metal", "unknown unit `metal`"},
      {"kg metal metal", "`metal` follows a mass unit, as in `kg metal`; got `kg metal metal`"},
      {"g/t metal metal", "unknown unit `g/t metal metal`"},
      {"kgmetalmetalmetal", "unknown unit `kgmetalmetalmetal`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto u = parse(c.text);
    ASSERT_FALSE(u);
    EXPECT_TRUE(u.error().is<Error::Units>());
    EXPECT_EQ(u.error().message(), c.message);
  }
}

// Depth must end in a returned error. A parser that recursed once per level without a limit would
// exhaust the stack at 100000 levels and take the whole test process down instead of failing one
// check.
TEST(UnitsParse, DeepInputIsBounded) {
  const auto nested = [](int depth) {
    return std::string(static_cast<std::size_t>(depth), '(') + "m" +
           std::string(static_cast<std::size_t>(depth), ')');
  };
  auto shallow = parse(nested(50));
  ASSERT_TRUE(shallow);
  EXPECT_EQ(shallow->dimension.display(), "length");
  EXPECT_FALSE(parse(nested(100000)));
  // Repeated suffixes are a second way to build depth, with no parenthesis involved, so they need
  // their own bound.
  std::string metals = "kg";
  for (int i = 0; i < 100000; ++i) metals += " metal";
  EXPECT_FALSE(parse(metals));
}

// The order of the catalogue is part of its behaviour: longer names such as ratio% stand ahead of
// the names they contain, here ratio, and one-character names come last. A new unit must be placed
// with that in mind, and the count and the two ends below updated.
TEST(UnitsCatalog, OrderDecidesMatching) {
  const auto& c = catalog();
  // Fatal on mismatch, because the checks below index from both ends and rely on the size.
  ASSERT_EQ(c.size(), 49u);
  const char* head[] = {"ratio%", "lb/st", "ratio", "kg/t", "oz/t", "kUSD", "MUSD"};
  for (std::size_t i = 0; i < std::size(head); ++i) EXPECT_EQ(c[i].first, head[i]);
  const char* tail[] = {"\u00B0", "m", "t", "g", "%"};
  // Counts back from the end: with 49 entries and five names the indices run from 44 to 48.
  for (std::size_t i = 0; i < std::size(tail); ++i)
    EXPECT_EQ(c[c.size() - std::size(tail) + i].first, tail[i]);
  // Every name parses back to its own entry.
  for (const auto& [name, unit] : c) {
    // Compares the whole unit exactly, so a name like oz/t that could also be read as a quotient
    // must give its catalogue entry, not the composed value.
    auto u = parse(name);
    ASSERT_TRUE(u) << name;
    EXPECT_EQ(*u, unit) << name;
  }
}

// The factor is the source factor over the target factor, rounded to 15 significant digits. From
// t·% to kg metal that is 0.01 / 0.001 = 10, and from ppm to % it is 1e-6 / 0.01 = 0.0001.
TEST(UnitsConversion, Factors) {
  struct Case {
    const char* from;
    const char* to;
    double factor;
  };
  const Case cases[] = {
      {"ft", "in", 12},  // the plain quotient is 12.000000000000002
      {"m", "ft", 3.28083989501312},
      {"oz", "g", 31.1034768},
      {"deg", "\u00B0", 1},
      {"kUSD", "USD", 1000},
      {"ppm", "%", 0.0001},
      {"t\u00B7%", "kg metal", 10},
      {"t/m3", "t\u00B7m^-3", 1},
      {"kg/m^3", "t/m^3", 0.001},
      {"ft", "m", 0.3048},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " -> " + c.to);
    auto f = conversion(c.from, c.to);
    ASSERT_TRUE(f) << f.error().message();
    EXPECT_EQ(*f, c.factor);  // exact after rounding to 15 digits
  }
}

// Equal factors are not enough to convert: % and ratio% are both 0.01, yet one is a grade and the
// other a ratio. Currencies are separate dimensions too, so USD/t does not turn into EUR/t. A unit
// that fails to parse on either side reports its own parse error.
TEST(UnitsConversion, Errors) {
  struct Case {
    const char* from;
    const char* to;
    const char* message;
  };
  const Case cases[] = {
      {"kg", "m", "cannot convert mass (kg) to length (m)"},
      {"%", "ratio%", "cannot convert grade (%) to ratio (ratio%)"},
      {"USD/t", "EUR/t",
       "cannot convert mass^-1\u00B7USD (USD/t) to mass^-1\u00B7EUR (EUR/t)"},
      {"kgg", "m", "unknown unit `kgg`; did you mean `kg`?"},
      {"m", "furlong", "unknown unit `furlong`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " -> " + c.to);
    auto f = conversion(c.from, c.to);
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().message(), c.message);
  }
}

// Distances count code points, not UTF-8 bytes. By bytes, the degree sign against "m" and the
// middle dot against "/" would each cost 2, which would push close names out of reach of a
// suggestion.
TEST(UnitsText, EditDistanceCountsScalarValues) {
  EXPECT_EQ(edit_distance("kitten", "sitting"), 3u);
  EXPECT_EQ(edit_distance("", "abc"), 3u);
  EXPECT_EQ(edit_distance("\u00B0", "m"), 1u);  // two bytes, one character
  EXPECT_EQ(edit_distance("g\u00B7t", "g/t"), 1u);
}

// The mass in the grade's numerator sets the smallest of three rising metal units: oz/t starts at
// oz and lb/st at lb. Grades without a written mass get a fixed series, with ppm starting at g and
// % at kg. Outer spaces in the argument are ignored.
TEST(UnitsText, MetalUnits) {
  using A = std::array<std::string, 3>;
  EXPECT_EQ(metal_units(" oz/t "), (A{"oz metal", "koz metal", "Moz metal"}));
  EXPECT_EQ(metal_units("ppm"), (A{"g metal", "kg metal", "t metal"}));
  EXPECT_EQ(metal_units("%"), (A{"kg metal", "t metal", "kt metal"}));
  EXPECT_EQ(metal_units("lb/st"), (A{"lb metal", "klb metal", "Mlb metal"}));
  // Offered names must be readable by the parser, since they are meant to be used as units
  // themselves.
  for (const auto& name : metal_units("g/t")) EXPECT_TRUE(parse(name)) << name;
}

// The unit is returned as text with the outer spaces removed and the inner ones kept. Numbers
// beyond the range of a double are still accepted: 1e400 reads as infinity and 1e-400 as zero.
TEST(UnitsQuantity, Reads) {
  struct Case {
    const char* text;
    double value;
    const char* unit;
  };
  const Case cases[] = {
      {"  50 m ", 50, "m"},
      {"1e3 USD", 1000, "USD"},
      {"-2.5e-1%", -0.25, "%"},
      {"5 g / t", 5, "g / t"},  // kept as written
      {"+2ft", 2, "ft"},
      {".5 km", 0.5, "km"},
      {"1e400 m", HUGE_VAL, "m"},
      {"1e-400 m", 0.0, "m"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto q = quantity(c.text);
    ASSERT_TRUE(q) << q.error().message();
    EXPECT_EQ(q->value, c.value);
    EXPECT_EQ(q->unit, c.unit);
    // The predicate has to agree with the reader. The same pairing is checked on the rejected
    // inputs in the next test.
    EXPECT_TRUE(is_quantity(c.text));
  }
}

// Messages quote the trimmed text here, so " 50 " is shown as `50`, unlike parse errors, which
// quote the input as given. "inf" is refused although common number readers accept it, and an
// exponent needs digits. Once a number is found, a bad unit passes on the parser's own message.
TEST(UnitsQuantity, Failures) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {" 50 ", "`50` has no unit"},
      {"m 50", "`m 50` is not a number followed by a unit"},
      {"inf m", "`inf m` is not a number followed by a unit"},
      {"m", "`m` is not a number followed by a unit"},
      {"1e+ m", "`1e+ m` is not a number followed by a unit"},
      {"++1 m", "`++1 m` is not a number followed by a unit"},
      {"5 kgg", "unknown unit `kgg`; did you mean `kg`?"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto q = quantity(c.text);
    ASSERT_FALSE(q);
    EXPECT_EQ(q.error().message(), c.message);
    EXPECT_FALSE(is_quantity(c.text));
  }
}

// The text is split into number and unit, then multiplied by the conversion factor to the data's
// unit: 50 m gives 50 * 3.28083989501312 = 164.041994750656 ft.
TEST(UnitsQuantity, ConvertsToTheDataUnit) {
  auto v = value_in("radius", "50 m", "ft");
  ASSERT_TRUE(v);
  EXPECT_DOUBLE_EQ(*v, 164.041994750656);
  v = value_in("radius", "2 ft", "m");
  ASSERT_TRUE(v);
  EXPECT_DOUBLE_EQ(*v, 0.6096);
  // A bare number is already in the data's unit.
  v = in_data_unit("radius", 2.0, std::nullopt, "m");
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, 2.0);
  // With no unit on either side the number also passes unchanged. The case that fails is a stated
  // unit with nothing to convert it to.
  v = in_data_unit("radius", 2.0, std::nullopt, std::nullopt);
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, 2.0);

  struct Case {
    const char* text;
    std::optional<std::string_view> data_unit;
    const char* message;
  };
  // The first argument names the setting and prefixes the message, so a user can tell which value
  // was wrong. The text "5" is rejected for having no unit, while the number 2.0 with a null unit
  // was accepted above: text must state its unit.
  const Case failures[] = {
      {"2 kg", "m", "radius: cannot convert mass (kg) to length (m)"},
      {"50 m", std::nullopt,
       "radius is in m, but the data have no unit to convert it to; declare theirs"},
      {"5", "m", "radius: `5` has no unit"},
      {"50 furlongs", "m", "radius: unknown unit `furlongs`"},
  };
  for (const auto& c : failures) {
    SCOPED_TRACE(c.text);
    auto r = value_in("radius", c.text, c.data_unit);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
  }
  // Splits the text without converting it, so the value and unit come back as written.
  auto g = given("size", "150 ft");
  ASSERT_TRUE(g);
  EXPECT_EQ(g->first, 150);
  EXPECT_EQ(g->second, "ft");
}

// The parentheses keep the power on the whole unit; "g/t^2" would square the tonne alone. A
// missing unit stays missing instead of turning into an error.
TEST(UnitsQuantity, SquaredAndCommonLength) {
  EXPECT_EQ(squared("g/t"), "(g/t)^2");
  EXPECT_EQ(squared(std::nullopt), std::nullopt);
  EXPECT_TRUE(parse(*squared("g/t")));

  using V = std::vector<std::optional<std::string>>;
  // The outer star unwraps the result and leaves an optional unit. No declared unit at all is
  // therefore a success holding nothing, and undeclared entries do not conflict with declared
  // ones.
  EXPECT_EQ(*common_length(V{std::nullopt, std::nullopt}), std::nullopt);
  EXPECT_EQ(*common_length(V{"m", std::nullopt, "m"}), "m");
  EXPECT_EQ(*common_length(V{std::nullopt, "ft"}), "ft");
  auto r = common_length(V{"m", "ft"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "the variogram and search lengths are in m and ft; give them one length unit");
}

// A coordinate unit must have exactly the dimension length, so m^2 is refused as an area. Unknown
// text reports the parse error first.
TEST(UnitsLength, CheckSameAndRescale) {
  EXPECT_TRUE(check_length("ft"));
  auto c = check_length("kg");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "coordinates need a length unit such as m or ft, got mass (kg)");
  EXPECT_EQ(check_length("m^2").error().message(),
            "coordinates need a length unit such as m or ft, got area (m^2)");
  EXPECT_EQ(check_length("kgg").error().message(), "unknown unit `kgg`; did you mean `kg`?");

  auto s = same_length_unit({"data", "m"}, {"targets", "ft"});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            "data are in m and targets in ft; convert one with to_length_unit('m')");
  // An undeclared unit on one side cannot contradict the other, so the pair passes.
  EXPECT_TRUE(same_length_unit({"data", "m"}, {"targets", std::nullopt}));
  EXPECT_TRUE(same_length_unit({"data", "m"}, {"targets", "m"}));
  EXPECT_FALSE(same_length_unit({"data", "ft"}, {"targets", "ft "}));  // texts, not units

  // Arguments are the current unit and CRS, then the new unit and CRS. The result carries the
  // factor to apply to the coordinates and the CRS that holds afterwards.
  auto r = rescale("m", std::nullopt, "ft", std::nullopt);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->factor, 3.28083989501312);
  EXPECT_EQ(r->crs, std::nullopt);
  r = rescale("ft", "EPSG:32633", "m", "EPSG:1234");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->factor, 0.3048);
  EXPECT_EQ(r->crs, "EPSG:1234");

  struct Case {
    std::optional<std::string_view> unit, crs;
    const char* to;
    std::optional<std::string_view> new_crs;
    const char* message;
  };
  // The order of checks shows in the second row: with no current unit and a target of kg, the bad
  // target is reported before the missing unit. A CRS fixes the unit of its coordinates, so
  // changing the unit of data that have one requires naming the new CRS.
  const Case failures[] = {
      {std::nullopt, std::nullopt, "m",
       std::nullopt, "declare the length unit of the coordinates before converting them"},
      {std::nullopt, std::nullopt, "kg", std::nullopt,
       "coordinates need a length unit such as m or ft, got mass (kg)"},
      {"m", "EPSG:32633", "ft", std::nullopt,
       "the coordinates are in CRS EPSG:32633; give their CRS in ft as crs="},
      {"kg", std::nullopt, "m", std::nullopt, "cannot convert mass (kg) to length (m)"},
  };
  for (const auto& f : failures) {
    SCOPED_TRACE(f.message);
    auto e = rescale(f.unit, f.crs, f.to, f.new_crs);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().message(), f.message);
  }
}

// The choice follows the middle magnitude, ignoring signs. For 500, 2000 and 3000 t that is 2000
// t, which reads as 2 kt but just 0.002 Mt, so kt is chosen with factor 0.001.
TEST(UnitsAutoscale, ChoosesTheLastReadableCandidate) {
  const std::vector<std::string> tonnes = {"t", "kt", "Mt"};
  auto a = autoscale(std::vector<double>{0, NAN, 500, 2000, -3000, INFINITY}, "t", tonnes);
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, (Autoscaled{"kt", 0.001}));
  // No candidate brings 0.5 t up to 1, so the first one is used.
  a = autoscale(std::vector<double>{0.5}, "t", tonnes);
  EXPECT_EQ(*a, (Autoscaled{"t", 1}));
  // Zeros and NaN give no magnitude to judge by, and the first candidate is again the fallback.
  // The factor still converts, here from kt to t.
  a = autoscale(std::vector<double>{0.0, -0.0, NAN}, "kt", tonnes);
  EXPECT_EQ(*a, (Autoscaled{"t", 1000}));
  a = autoscale(std::vector<double>{2.5e6, 1e6, 4e6, 3e6}, "t", tonnes);  // median 3e6 (upper)
  EXPECT_EQ(*a, (Autoscaled{"Mt", 1e-6}));
  // The candidate m is refused even though t would suit the value, so a wrong list shows up
  // whatever the data are.
  a = autoscale(std::vector<double>{1}, "t", std::vector<std::string>{"t", "m"});
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().message(), "cannot convert mass (t) to length (m)");
}

// ---------------------------------------------------------------------------
// Column units

std::shared_ptr<arrow::Field> field_with(const std::string& name,
                                         std::shared_ptr<arrow::DataType> type,
                                         std::vector<std::pair<std::string, std::string>> meta) {
  // Arrow takes metadata as two parallel vectors, so the pairs are split in step.
  std::vector<std::string> keys, values;
  for (auto& [k, v] : meta) {
    keys.push_back(k);
    values.push_back(v);
  }
  auto f = arrow::field(name, std::move(type), true);
  // Fields are immutable and WithMetadata returns a new one. Without pairs the field keeps a null
  // metadata pointer, which the column without a unit relies on to cover that case.
  if (!keys.empty()) f = f->WithMetadata(arrow::key_value_metadata(keys, values));
  return f;
}

// Columns: ft (Int64 in "ft", with a null and an extra metadata key),
// au (Float64 in "g/t"), name (Utf8, no unit), bad (Float64 in "furlong"),
// lst (List<Int64> in "m").
std::shared_ptr<arrow::RecordBatch> sample_batch() {
  arrow::Int64Builder ib;
  // EXPECT is used throughout this helper because the ASSERT macros return void and do not compile
  // in a function that returns a value.
  EXPECT_TRUE(ib.Append(10).ok());
  EXPECT_TRUE(ib.AppendNull().ok());
  EXPECT_TRUE(ib.Append(-3).ok());
  std::shared_ptr<arrow::Array> ints, doubles, texts, bad, lists;
  EXPECT_TRUE(ib.Finish(&ints).ok());
  arrow::DoubleBuilder db;
  EXPECT_TRUE(db.AppendValues({1.0, 2.5, 1e4}).ok());
  EXPECT_TRUE(db.Finish(&doubles).ok());
  arrow::StringBuilder sb;
  EXPECT_TRUE(sb.AppendValues({"a", "b", "c"}).ok());
  EXPECT_TRUE(sb.Finish(&texts).ok());
  arrow::DoubleBuilder db2;
  EXPECT_TRUE(db2.AppendValues({1.0, 2.0, 3.0}).ok());
  EXPECT_TRUE(db2.Finish(&bad).ok());
  arrow::ListBuilder lb(arrow::default_memory_pool(), std::make_shared<arrow::Int64Builder>());
  // Append opens a new list and the child builder then fills it, giving the rows [0], [1] and [2].
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(lb.Append().ok());
    EXPECT_TRUE(static_cast<arrow::Int64Builder*>(lb.value_builder())->Append(i).ok());
  }
  EXPECT_TRUE(lb.Finish(&lists).ok());
  // Fields and arrays pair up by position. Tests below address ft as column 0 and au as column 1,
  // so new columns belong at the end.
  auto schema = arrow::schema(
      {field_with("ft", arrow::int64(), {{"unit", "ft"}, {"source", "survey"}}),
       field_with("au", arrow::float64(), {{"unit", "g/t"}}),
       field_with("name", arrow::utf8(), {}),
       field_with("bad", arrow::float64(), {{"unit", "furlong"}}),
       field_with("lst", arrow::list(arrow::int64()), {{"unit", "m"}})},
      arrow::key_value_metadata({"origin"}, {"test"}));
  return arrow::RecordBatch::Make(schema, 3, {ints, doubles, texts, bad, lists});
}

// Three outcomes are kept apart: a unit, no unit on an existing column, and an error for a column
// that is absent. The listing skips unlabelled columns, follows schema order and does not
// validate, so "furlong" is included.
TEST(UnitsColumns, ReadUnits) {
  auto b = sample_batch();
  EXPECT_EQ(*unit(*b, "ft"), "ft");
  EXPECT_EQ(*unit(*b, "name"), std::nullopt);
  auto missing = unit(*b, "zn");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is<Error::ColumnNotFound>());
  EXPECT_EQ(missing.error().message(), "column `zn` not found");
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(units(*b),
            (std::vector<P>{{"ft", "ft"}, {"au", "g/t"}, {"bad", "furlong"}, {"lst", "m"}}));
}

TEST(UnitsColumns, WithUnitKeepsEverythingElse) {
  auto b = sample_batch();
  // Removing a unit deletes that one metadata key. The field's other key, the schema metadata, the
  // row count and the arrays must all survive.
  auto removed = with_unit_unchecked(b, "ft", std::nullopt);
  ASSERT_TRUE(removed);
  const auto& f = (*removed)->schema()->field(0);
  EXPECT_EQ(f->name(), "ft");
  EXPECT_EQ(*unit(**removed, "ft"), std::nullopt);
  ASSERT_TRUE(f->metadata());
  EXPECT_EQ(f->metadata()->Get("source").ValueOr(""), "survey");
  EXPECT_TRUE((*removed)->schema()->metadata()->Equals(*b->schema()->metadata()));
  EXPECT_EQ((*removed)->num_rows(), 3);
  EXPECT_EQ((*removed)->column(0), b->column(0));  // shared, not copied
  EXPECT_EQ((*removed)->schema()->field(1)->name(), "au");
  // The input is untouched.
  EXPECT_EQ(*unit(*b, "ft"), "ft");

  auto replaced = with_unit(b, "au", "ppm");
  ASSERT_TRUE(replaced);
  EXPECT_EQ(*unit(**replaced, "au"), "ppm");

  // The checked setter parses the text first, while the unchecked one stores it as it stands. That
  // is how a batch can carry a label the parser does not know.
  auto bad = with_unit(b, "au", "kgg");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "unknown unit `kgg`; did you mean `kg`?");
  auto unchecked = with_unit_unchecked(b, "au", "kgg");
  ASSERT_TRUE(unchecked);
  EXPECT_EQ(*unit(**unchecked, "au"), "kgg");

  EXPECT_EQ(with_unit(b, "zn", "m").error().message(), "column `zn` not found");
}

TEST(UnitsColumns, ConvertIntegerFeetToMetres) {
  auto b = sample_batch();
  auto c = convert_units(b, "ft", "m");
  ASSERT_TRUE(c) << c.error().message();
  const auto& out = **c;
  ASSERT_EQ(out.num_columns(), b->num_columns());
  const auto& f = out.schema()->field(0);
  EXPECT_EQ(f->name(), "ft");
  // The column changes from int64 to float64, since 10 ft is 3.048 m and an integer column could
  // not hold it.
  EXPECT_TRUE(f->type()->Equals(arrow::float64()));
  EXPECT_TRUE(f->nullable());
  ASSERT_TRUE(f->metadata());
  // Conversion drops the "source" key, whereas relabelling with with_unit_unchecked keeps it.
  EXPECT_EQ(f->metadata()->size(), 1);  // only the unit
  EXPECT_EQ(*unit(out, "ft"), "m");
  const auto& values = static_cast<const arrow::DoubleArray&>(*out.column(0));
  // Exact equality holds because the value is multiplied once by the factor rounded to 0.3048;
  // dividing by a reciprocal could differ in the last bit.
  EXPECT_EQ(values.Value(0), 10 * 0.3048);
  EXPECT_TRUE(values.IsNull(1));
  EXPECT_EQ(values.Value(2), -3 * 0.3048);
  EXPECT_EQ(out.column(1), b->column(1));  // other columns shared
}

// A sliced column (non-zero offset) with nulls, long enough to be split
// among threads: every value is scaled, every null stays where it was.
TEST(UnitsColumns, ConvertSlicedColumnWithNulls) {
  constexpr std::int64_t kRows = 300000;
  arrow::DoubleBuilder db;
  for (std::int64_t i = 0; i < kRows; ++i) {
    // A null every seven rows drifts against the eight-bit bytes of Arrow's validity bitmap, so
    // nulls fall on different bit positions.
    if (i % 7 == 3) {
      EXPECT_TRUE(db.AppendNull().ok());
    } else {
      EXPECT_TRUE(db.Append(static_cast<double>(i)).ok());
    }
  }
  std::shared_ptr<arrow::Array> full;
  ASSERT_TRUE(db.Finish(&full).ok());
  // The slice covers rows 5 to 299993, cutting 5 rows in front and 6 behind. An offset of 5 makes
  // the bitmap start inside a byte, which a copy that ignored the offset would get wrong.
  const std::int64_t offset = 5, n = kRows - 11;
  auto sliced = full->Slice(offset, n);
  auto schema = arrow::schema({field_with("d", arrow::float64(), {{"unit", "m"}})});
  auto b = arrow::RecordBatch::Make(schema, n, {sliced});
  auto c = convert_units(b, "d", "cm");
  ASSERT_TRUE(c) << c.error().message();
  const auto& out = static_cast<const arrow::DoubleArray&>(*(*c)->column(0));
  ASSERT_EQ(out.length(), n);
  EXPECT_EQ(out.null_count(), sliced->null_count());
  for (std::int64_t i = 0; i < n; ++i) {
    // Maps an output index back to the full column. Index 5 is row 10, and 10 % 7 = 3, so it must
    // be null.
    const std::int64_t row = i + offset;
    if (row % 7 == 3) {
      ASSERT_TRUE(out.IsNull(i)) << i;
    } else {
      ASSERT_TRUE(out.IsValid(i)) << i;
      ASSERT_EQ(out.Value(i), static_cast<double>(row) * 100.0) << i;
    }
  }
  // The input column is left as it was.
  EXPECT_EQ(static_cast<const arrow::DoubleArray&>(*sliced).Value(0), 5.0);
}

TEST(UnitsColumns, ConvertGradeAndFailures) {
  auto b = sample_batch();
  auto c = convert_units(b, "au", "%");
  ASSERT_TRUE(c);
  const auto& values = static_cast<const arrow::DoubleArray&>(*(*c)->column(1));
  // One g/t is 1e-6 and one % is 0.01, so the factor is 0.0001 and 2.5 g/t becomes 0.00025 %.
  EXPECT_EQ(values.Value(1), 2.5 * 0.0001);
  EXPECT_EQ(*unit(**c, "au"), "%");

  struct Case {
    const char* column;
    const char* to;
    const char* message;
  };
  // The text column reports its missing unit, not its type, so the unit is looked at first. An
  // unreadable label stored in the batch gets a message naming the column, while an unreadable
  // target gets the parser's message with a suggestion.
  const Case failures[] = {
      {"au", "kg", "cannot convert grade (g/t) to mass (kg)"},
      {"lst", "ft", "column `lst` is not numeric"},
      {"bad", "m", "the unit `furlong` of column `bad` is not understood"},
      {"name", "m", "column `name` has no unit"},
      {"zn", "m", "column `zn` not found"},
      {"au", "kgg", "unknown unit `kgg`; did you mean `kg`?"},
  };
  for (const auto& f : failures) {
    SCOPED_TRACE(f.column);
    auto r = convert_units(b, f.column, f.to);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), f.message);
  }
}

TEST(UnitsColumns, FillUnitsNeverReplaces) {
  auto b = sample_batch();
  auto plain = with_unit_unchecked(b, "au", std::nullopt);
  ASSERT_TRUE(plain);
  // "zn" is not a column of the batch and is passed over without an error, so one set of units can
  // serve batches with different columns.
  const std::map<std::string, std::string> explicit_units = {{"au", "ppm"}, {"zn", "%"}};
  const std::map<std::string, std::string> defaults = {{"au", "g/t"}, {"name", "ratio"},
                                                       {"ft", "m"}};
  auto f = fill_units(*plain, explicit_units, defaults);
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(*unit(**f, "au"), "ppm");     // explicit wins over the default
  EXPECT_EQ(*unit(**f, "name"), "ratio");  // default fills an unlabelled column
  EXPECT_EQ(*unit(**f, "ft"), "ft");       // a present unit stays
  auto bad = fill_units(*plain, {}, {{"name", "kgg"}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "unknown unit `kgg`; did you mean `kg`?");
}

TEST(UnitsDefaults, SetAndRestore) {
  // Copies taken before anything is changed; the last call of the test hands them back.
  const auto saved_units = default_units();
  const auto saved_length = default_length();

  ASSERT_TRUE(set_default_units({{"b", "m"}, {"a", "t"}}));
  ASSERT_TRUE(set_default_length("ft"));
  using M = std::map<std::string, std::string>;
  EXPECT_EQ(default_units(), (M{{"a", "t"}, {"b", "m"}}));
  // A bad entry changes nothing, not even the entries before it.
  auto bad = set_default_units({{"c", "g/t"}, {"a", std::nullopt}, {"d", "kgg"}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(default_units(), (M{{"a", "t"}, {"b", "m"}}));
  // Removing a name that was never set is no error.
  ASSERT_TRUE(set_default_units({{"a", std::nullopt}, {"zz", std::nullopt}}));
  EXPECT_EQ(default_units(), (M{{"b", "m"}}));

  auto bad_length = set_default_length("kg");
  ASSERT_FALSE(bad_length);
  EXPECT_EQ(bad_length.error().message(),
            "coordinates need a length unit such as m or ft, got mass (kg)");
  EXPECT_EQ(default_length(), "ft");
  // An explicit unit wins over the default and must itself be a length; with neither, the result
  // is a success holding no unit.
  EXPECT_EQ(*length_unit(std::nullopt), "ft");
  EXPECT_EQ(*length_unit("m"), "m");
  EXPECT_FALSE(length_unit("t"));

  // Restoring replaces the whole map and does not validate, so "b" is gone and the unknown "kgg"
  // is kept. A saved state can thus be put back whatever it holds.
  restore_defaults({{"x", "kgg"}}, std::nullopt);
  EXPECT_EQ(default_units(), (M{{"x", "kgg"}}));
  EXPECT_EQ(*length_unit(std::nullopt), std::nullopt);

  restore_defaults(saved_units, saved_length);
}

}  // namespace
}  // namespace gralven::core::units
