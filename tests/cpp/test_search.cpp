// Search record: validation, JSON form, sectors and the selector.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "gralven/estimation/search.h"

namespace gralven::estimation {
namespace {

namespace json = util::json;
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A record that passes check, from which the tests change one or a few fields. The maximum of 16
// matters below: it gives a quota of 2 per octant or 4 per quadrant.
Search base() {
  Search s;
  s.min_samples = 1;
  s.max_samples = 16;
  s.radius = 100.0;
  return s;
}

// Dereferences the result of make without testing it, so the three ranges passed in must be
// positive.
Anisotropy aniso(double az, double dip, double rake, double a, double b, double c) {
  return *Anisotropy::make({az, dip, rake, a, b, c});
}

// ---- check ---------------------------------------------------------------------

struct CheckCase {
  const char* name;
  // Applied to a fresh base(), so a case states just the fields that matter to it and cannot
  // affect the next one.
  std::function<void(Search&)> edit;
  const char* message;  // "" when valid
};

// An empty list is refused, and a bad pass is found even behind a good one, with the same message
// that its own check gives.
TEST(SearchCheck, PassListNeedsOneGoodPass) {
  Search good;
  good.radius = 10.0;
  good.max_samples = 8;
  Search bad = good;
  bad.radius = 0.0;
  EXPECT_TRUE(check_passes(std::vector<Search>{good, good}));
  const auto none = check_passes({});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().detail(), "search needs at least one Search");
  const auto second = check_passes(std::vector<Search>{good, bad});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().detail(), "need radius > 0 and 1 <= min_samples <= max_samples");
}

// Pins both the rules and their order: when several are broken, the message of the earliest one is
// returned.
TEST(SearchCheck, RulesInOrder) {
  const char* r1 = "need radius > 0 and 1 <= min_samples <= max_samples";
  const char* both = "give octant or sectors, not both";
  const char* sec = "sectors need count >= 2 and max_per_sector >= 1";
  const char* mpo = "max_per_octant needs octant";
  const char* need = "min_sectors and max_empty_sectors need octant or sectors";
  const char* minsec =
      "min_sectors must be at least 1 and at most the number of sectors (8 octants) and "
      "max_samples";
  const char* empty = "max_empty_sectors must be below the number of sectors (4 octants per half)";
  const char* holes = "min_holes must be at least 1 and at most max_samples";
  // A minimum of 0 and an infinite radius are valid. A NaN radius fails like 0 does, since no
  // comparison with NaN is true. Pairs of cases on either side of a limit, such as min_holes 16
  // and 17 against 16 samples, fix where it lies.
  const std::vector<CheckCase> cases = {
      {"plain", [](Search&) {}, ""},
      {"min 0", [](Search& s) { s.min_samples = 0; }, ""},
      {"radius inf", [](Search& s) { s.radius = kInf; }, ""},
      {"radius 0", [](Search& s) { s.radius = 0; }, r1},
      {"radius NaN", [](Search& s) { s.radius = kNaN; }, r1},
      {"max 0 min 0", [](Search& s) { s.max_samples = 0; s.min_samples = 0; }, r1},
      {"min above max", [](Search& s) { s.min_samples = 17; }, r1},
      {"octant and sectors, later rules broken too",
       [](Search& s) {
         // Breaks the sector rule as well, with a count of 1 and 0 per sector, yet the conflict
         // between octant and sectors is what gets reported.
         s.octant = true;
         s.sectors = PlaneSectors{1, 0};
         s.max_per_octant = 0;
       },
       both},
      {"sectors count 1", [](Search& s) { s.sectors = PlaneSectors{1, 4}; }, sec},
      {"sectors per 0", [](Search& s) { s.sectors = PlaneSectors{4, 0}; }, sec},
      {"octant per octant 0",
       [](Search& s) {
         // A quota of 0 for an octant is refused with the wording for sectors, not with the
         // message about a missing octant.
         s.octant = true;
         s.max_per_octant = 0;
       },
       "max_per_sector must be >= 1"},
      {"per octant alone", [](Search& s) { s.max_per_octant = 2; }, mpo},
      {"per octant with sectors",
       [](Search& s) {
         // Plane sectors do not stand in for octants here, although min_sectors and
         // max_empty_sectors accept either.
         s.sectors = PlaneSectors{4, 4};
         s.max_per_octant = 2;
       },
       mpo},
      {"octant empty 3",
       [](Search& s) {
         // Empty octants are counted within a half of four, so 3 is the largest limit that can
         // ever be exceeded; 4 is refused below.
         s.octant = true;
         s.max_empty_sectors = 3;
       },
       ""},
      {"octant empty 4",
       [](Search& s) {
         s.octant = true;
         s.max_empty_sectors = 4;
       },
       empty},
      {"sectors 6 empty 5",
       [](Search& s) {
         // Plane sectors have no halves: the limit is measured against the whole count, so 5 of 6
         // passes and 6 does not.
         s.sectors = PlaneSectors{6, 3};
         s.max_empty_sectors = 5;
       },
       ""},
      {"sectors 6 empty 6",
       [](Search& s) {
         s.sectors = PlaneSectors{6, 3};
         s.max_empty_sectors = 6;
       },
       empty},
      {"octant min sectors 8",
       [](Search& s) {
         // A sector needs a sample to count as filled, so eight sectors need room for at least
         // eight samples. This case sits exactly on that bound, and the next one, with room for
         // six, falls below it.
         s.octant = true;
         s.min_sectors = 8;
         s.max_samples = 8;
       },
       ""},
      {"octant min sectors 8 max 6",
       [](Search& s) {
         s.octant = true;
         s.min_sectors = 8;
         s.max_samples = 6;
       },
       minsec},
      {"octant min sectors 0",
       [](Search& s) {
         s.octant = true;
         s.min_sectors = 0;
       },
       minsec},
      {"sectors min sectors above count",
       [](Search& s) {
         // The bound is the count of the plane sectors, 4 here, not the 8 octants, so 5 is refused
         // although max_samples is 16.
         s.sectors = PlaneSectors{4, 4};
         s.min_sectors = 5;
       },
       minsec},
      {"min holes = max", [](Search& s) { s.min_holes = 16; }, ""},
      {"min holes above max", [](Search& s) { s.min_holes = 17; }, holes},
      {"min holes 0", [](Search& s) { s.min_holes = 0; }, holes},
      {"min sectors alone", [](Search& s) { s.min_sectors = 1; }, need},
      {"max empty alone", [](Search& s) { s.max_empty_sectors = 1; }, need},
  };
  for (const auto& c : cases) {
    Search s = base();
    c.edit(s);
    // Kept to show that check only reads the record and does not adjust it.
    const Search before = s;
    auto r = s.check();
    if (std::string(c.message).empty()) {
      EXPECT_TRUE(r.has_value()) << c.name << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().kind(), EstimError::InvalidParameters) << c.name;
      EXPECT_EQ(r.error().message(), std::string("invalid parameters: ") + c.message) << c.name;
    }
    // NaN is unequal to itself, so a record with a NaN radius would differ even from its own copy.
    if (!std::isnan(s.radius)) {
      EXPECT_EQ(s, before) << c.name;
    }
  }
}

// ---- JSON ------------------------------------------------------------------------

json::Expected<Search> read_search(std::string_view text) {
  // Syntax errors and errors of the record come back through the same error type, so a caller can
  // test either with error_of.
  auto v = json::parse(text);
  if (!v) return std::unexpected(v.error());
  return json::read<Search>(*v);
}

// The text for success matches no expected message, so a record that should be refused but reads
// shows up as a plain mismatch.
std::string error_of(const json::Expected<Search>& r) {
  return r ? std::string("<ok>") : r.error().message();
}

TEST(SearchJson, MinimalRecordWritesFixedKeys) {
  // Some unset fields are written as null or false, while sectors, soft, calibration and the later
  // limits are left out altogether. A whole number in a floating field keeps its decimal, as in
  // 100.0.
  EXPECT_EQ(json::to_text(base()),
            R"({"min_samples":1,"max_samples":16,"radius":100.0,"max_per_hole":null,)"
            R"("octant":false,"anisotropy":null,"high_grade":null})");
  Search s = base();
  // JSON has no literal for infinity, so it travels as the string "inf" and must be turned back
  // into a number on reading.
  s.radius = kInf;
  const std::string text = json::to_text(s);
  EXPECT_NE(text.find(R"("radius":"inf")"), std::string::npos);
  auto back = read_search(text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->radius, kInf);
}

TEST(SearchJson, FullRecordRoundTripsInKeyOrder) {
  Search s = base();
  s.max_per_hole = 3;
  s.sectors = PlaneSectors{6, 2};
  s.anisotropy = aniso(30, 10, 5, 1, 0.5, 0.25);
  s.high_grade = HighGrade{10.0, kInf, aniso(0, 0, 0, 2, 2, 1), HighGradeMode::Clamp};
  // The NaN distance makes the record unequal to itself. That is why the round trip is compared as
  // text and the NaN is tested on its own.
  s.soft = SoftCodes::pairs({{0, 1, 30.0}, {2, 0, kNaN}});
  s.calibration = Calibration::efficiency(-kInf);
  s.max_per_octant = 2;
  s.min_sectors = 3;
  s.max_empty_sectors = 2;
  s.min_holes = 4;
  const std::string text = json::to_text(s);
  const std::vector<std::string> keys = {
      "min_samples", "max_samples", "radius",         "max_per_hole",   "octant",
      "sectors",     "anisotropy",  "high_grade",     "soft",           "calibration",
      "max_per_octant", "min_sectors", "max_empty_sectors", "min_holes"};
  // Each search starts at the previous hit, so a key that is missing or written too early ends in
  // npos. The quotes and colon in the pattern keep a key from matching inside a longer one.
  std::size_t at = 0;
  for (const auto& k : keys) {
    const std::size_t found = text.find("\"" + k + "\":", at);
    ASSERT_NE(found, std::string::npos) << k << " in " << text;
    at = found;
  }
  EXPECT_NE(text.find(R"("distance":"NaN")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("calibration":{"efficiency":"-inf"})"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("mode":"clamp")"), std::string::npos) << text;
  auto back = read_search(text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(json::to_text(*back), text);
  EXPECT_TRUE(std::isnan(back->soft->pair_list()[1].distance));
  EXPECT_EQ(back->calibration->value, -kInf);
  EXPECT_EQ(back->anisotropy, s.anisotropy);
  EXPECT_EQ(back->high_grade->anisotropy, s.high_grade->anisotropy);
}

TEST(SearchJson, ReaderDefaultsAndErrors) {
  struct Case {
    const char* text;
    const char* error;  // nullptr: reads
  };
  // Covers the object and the array form. In an array, position decides the field: octant is the
  // fifth element, so five elements read and four do not, while the nine after it may be absent.
  // More than 14 are refused. In an object an unknown key such as length_unit is skipped.
  const std::vector<Case> cases = {
      {R"({"min_samples":4,"max_samples":16,"radius":100,"octant":true})", nullptr},
      {R"({"min_samples":4,"max_samples":16,"radius":100,"octant":true,"length_unit":"m","max_per_hole":null})",
       nullptr},
      {R"({"min_samples":4,"max_samples":16,"radius":100})", "missing field `octant`"},
      {R"({"max_samples":16,"radius":100,"octant":true})", "missing field `min_samples`"},
      {R"([4,16,100.0,null,true])", nullptr},
      {R"([4,16,100.0,null])", "invalid length 4, expected struct Search with 14 elements"},
      {R"([4,16,100.0,null,true,null,null,null,null,null,null,null,null,null,null])",
       "invalid length 15, expected fewer elements in array"},
      {"5", "invalid type: integer `5`, expected struct Search"},
      {R"({"min_samples":-1,"max_samples":16,"radius":100,"octant":true})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"min_samples":1.5,"max_samples":16,"radius":100,"octant":true})",
       "invalid type: floating point `1.5`, expected u64"},
      {R"({"min_samples":1,"max_samples":16,"radius":"far","octant":true})",
       "\"far\" is not a number"},
      {R"({"min_samples":1,"max_samples":16,"radius":1,"octant":true,"soft":{"all":25.0,"pairs":[]}})",
       "invalid value: map, expected map with a single key"},
      {R"({"min_samples":1,"max_samples":16,"radius":1,"octant":true,"soft":"all"})",
       "invalid type: unit variant, expected newtype variant"},
      {R"({"min_samples":1,"max_samples":16,"radius":1,"octant":true,"calibration":{"speed":1}})",
       "unknown variant `speed`, expected `slope` or `efficiency`"},
      {R"({"min_samples":1,"max_samples":16,"radius":1,"octant":true,"sectors":[4]})",
       "invalid length 1, expected struct PlaneSectors with 2 elements"},
      {R"({"min_samples":1,"max_samples":16,"radius":1,"octant":true,)"
       R"("anisotropy":{"azimuth":0,"dip":0,"rake":0,"major":0,"semi":1,"minor":1}})",
       "invalid anisotropy: all ranges must be positive"},
  };
  for (const auto& c : cases) {
    auto r = read_search(c.text);
    if (c.error == nullptr) {
      ASSERT_TRUE(r) << c.text << ": " << r.error().message();
    } else {
      EXPECT_EQ(error_of(r), c.error) << c.text;
    }
  }
  auto plain = read_search(R"({"min_samples":4,"max_samples":16,"radius":100,"octant":true})");
  EXPECT_EQ(plain->min_samples, 4u);
  EXPECT_TRUE(plain->octant);
  // Joins the optional fields with ||, which asks whether each is set; a single one left filled by
  // the reader fails the line.
  EXPECT_FALSE(plain->max_per_hole || plain->sectors || plain->anisotropy || plain->high_grade ||
               plain->soft || plain->calibration || plain->max_per_octant || plain->min_sectors ||
               plain->max_empty_sectors || plain->min_holes);
  auto arr = read_search("[4,16,100.0,null,true]");
  EXPECT_EQ(arr->max_samples, 16u);
  EXPECT_EQ(arr->radius, 100.0);
  EXPECT_FALSE(arr->max_per_hole);
  // Reading does not validate.
  auto bad = read_search(R"({"min_samples":9,"max_samples":1,"radius":-1,"octant":true})");
  ASSERT_TRUE(bad);
  EXPECT_FALSE(bad->check());
}

TEST(SearchJson, SoftCalibrationAndHighGradeForms) {
  // Dereferences the parsed value unchecked, so the texts given here must be valid JSON; what is
  // under test is the step from value to record.
  auto soft = [](std::string_view text) {
    auto v = json::parse(text);
    return json::read<SoftCodes>(*v);
  };
  auto all = soft(R"({"all":25.0})");
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->is_all());
  EXPECT_EQ(all->all_distance(), 25.0);
  // One list may mix both forms of a pair, an array by position and an object by key.
  auto pairs = soft(R"({"pairs":[[0,1,30.0],{"target":2,"sample":3,"distance":"inf"}]})");
  ASSERT_TRUE(pairs) << pairs.error().message();
  ASSERT_EQ(pairs->pair_list().size(), 2u);
  EXPECT_EQ(pairs->pair_list()[0], (SoftPair<std::uint32_t>{0, 1, 30.0}));
  EXPECT_EQ(pairs->pair_list()[1].distance, kInf);
  EXPECT_EQ(soft(R"({"pairs":[[0,1]]})").error().message(),
            "invalid length 2, expected struct SoftPair with 3 elements");
  // 4294967296 is 2^32, one more than a 32-bit code can hold, so it is refused rather than wrapped
  // to 0.
  EXPECT_EQ(soft(R"({"pairs":[[0,4294967296,1]]})").has_value(), false);
  EXPECT_EQ(soft("3").error().message(), "invalid type: integer `3`, expected string or map");
  EXPECT_EQ(soft(R"({"some":1})").error().message(),
            "unknown variant `some`, expected `all` or `pairs`");

  // The interface's labelled form: any JSON value as a label.
  auto v = json::parse(R"({"pairs":[["ox","fresh",12.5]]})");
  // The same template with a JSON value as its label type. The pair is read from an array but
  // written as an object with named fields.
  auto labelled = json::read<Soft<json::Value>>(*v);
  ASSERT_TRUE(labelled) << labelled.error().message();
  EXPECT_EQ(labelled->pair_list()[0].target.as_string(), "ox");
  EXPECT_EQ(json::to_text(*labelled),
            R"({"pairs":[{"target":"ox","sample":"fresh","distance":12.5}]})");

  auto hg = [](std::string_view text) {
    auto v = json::parse(text);
    return json::read<HighGrade>(*v);
  };
  // A missing mode reads as Drop and is then written out. The unset anisotropy is left out here,
  // whereas the search record writes its own as null.
  auto no_mode = hg(R"({"threshold":10,"radius":50})");
  ASSERT_TRUE(no_mode);
  EXPECT_EQ(no_mode->mode, HighGradeMode::Drop);
  EXPECT_FALSE(no_mode->anisotropy);
  EXPECT_EQ(json::to_text(*no_mode), R"({"threshold":10.0,"radius":50.0,"mode":"drop"})");
  EXPECT_EQ(hg(R"({"threshold":10,"radius":50,"mode":"clip"})").error().message(),
            "unknown variant `clip`, expected `drop` or `clamp`");
  // A mode is accepted as a bare string or as a map with one key and a null value. The array form
  // below needs a null in third place for the anisotropy, so that the mode comes fourth.
  EXPECT_EQ(hg(R"({"threshold":10,"radius":50,"mode":{"clamp":null}})")->mode, HighGradeMode::Clamp);
  EXPECT_EQ(hg(R"([10,50,null,"clamp"])")->mode, HighGradeMode::Clamp);
  EXPECT_EQ(hg(R"([10])").error().message(),
            "invalid length 1, expected struct HighGrade with 4 elements");
  EXPECT_EQ(hg(R"({"radius":50})").error().message(), "missing field `threshold`");

  auto cal = [](std::string_view text) {
    auto v = json::parse(text);
    return json::read<Calibration>(*v);
  };
  // Both kinds of calibration carry a number, so the bare name "slope" is refused, unlike the bare
  // mode names of the high-grade record.
  EXPECT_EQ(*cal(R"({"slope":0.9})"), Calibration::slope(0.9));
  EXPECT_TRUE(std::isnan(cal(R"({"efficiency":"NaN"})")->value));
  EXPECT_EQ(cal(R"("slope")").error().message(), "invalid type: unit variant, expected newtype variant");
  EXPECT_EQ(cal(R"({})").error().message(), "invalid value: map, expected map with a single key");
}

TEST(SearchJson, EnclosingObjectKeepsItsOwnSoft) {
  Search s = base();
  s.soft = SoftCodes::all(25.0);
  json::Writer w;
  w.begin_object();
  // Leaves out the soft codes of the record, which frees the key for the enclosing object.
  write_search_fields(w, s);
  w.key("soft").string("labelled").key("length_unit").string("m");
  w.end_object();
  // One "soft" key only, so the enclosing object parses (repeated keys are refused).
  auto v = json::parse(w.text());
  ASSERT_TRUE(v) << v.error().message() << " in " << w.text();
  // The enclosing "soft" is a plain string that could not be read as soft codes, so this reader
  // has to pass over it and return the field unset.
  auto back = read_search_fields(*v);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_FALSE(back->soft);
  Search expected = s;
  expected.soft.reset();
  EXPECT_EQ(*back, expected);
}

// ---- sectors ---------------------------------------------------------------------

TEST(Sectors, SectorOfSample) {
  // A sample at the centre has all components 0, and 0 counts as positive: quadrant 3 and octant
  // 7, the highest numbers. Plane sectors put it in 0.
  const Point o{0, 0, 0};
  Sectors plane4{4, Sectors::frame_of(nullptr), false};
  Sectors quad{std::nullopt, Sectors::frame_of(nullptr), true};
  Sectors oct{std::nullopt, Sectors::frame_of(nullptr), false};
  EXPECT_EQ(plane4.of(o, o), 0u);
  EXPECT_EQ(quad.of(o, o), 3u);
  EXPECT_EQ(oct.of(o, o), 7u);
  // Plane sectors run counter-clockwise seen from above, starting with north at 0.
  EXPECT_EQ(plane4.of(o, {0, 5, 0}), 0u);   // north
  EXPECT_EQ(plane4.of(o, {-5, 0, 0}), 1u);  // west
  EXPECT_EQ(plane4.of(o, {0, -5, 0}), 2u);  // south
  EXPECT_EQ(plane4.of(o, {5, 0, 0}), 3u);   // east
  EXPECT_EQ(oct.of(o, {1, 1, 1}), 7u);
  EXPECT_EQ(oct.of(o, {-1, -1, -1}), 0u);
  // The quadrant number adds 2 for a non-negative x and 1 for a non-negative y, so (-1, 1) gives 1
  // and (1, -1) gives 2. The height plays no part.
  EXPECT_EQ(quad.of(o, {1, 1, 0}), 3u);
  EXPECT_EQ(quad.of(o, {-1, 1, 0}), 1u);
  EXPECT_EQ(quad.of(o, {-1, -1, 0}), 0u);
  EXPECT_EQ(quad.of(o, {1, -1, 0}), 2u);
  // Negative zero compares equal to zero and so lands with the positives; testing the sign bit
  // instead would give 0.
  EXPECT_EQ(oct.of(o, {-0.0, -0.0, -0.0}), 7u);
  EXPECT_EQ(oct.of(o, {kNaN, 1, 1}), 0u);  // NaN spreads to every component: all negative
  // Major axis pointing east: an eastern sample lies in sector 0.
  const Anisotropy east = aniso(90, 0, 0, 1, 1, 1);
  // The frame follows the anisotropy, so numbering now starts at east. The three points lie about
  // 5.7 degrees counter-clockwise of east, north and west, which keeps them off the axes of the
  // turned frame, where rounding could decide.
  Sectors turned{4, Sectors::frame_of(&east), false};
  EXPECT_EQ(turned.of(o, {5, 0.5, 0}), 0u);
  EXPECT_EQ(turned.of(o, {-0.5, 5, 0}), 1u);
  EXPECT_EQ(turned.of(o, {-5, -0.5, 0}), 2u);
}

// ---- selector --------------------------------------------------------------------

struct Offer {
  Point p;
  std::optional<std::uint32_t> hole = std::nullopt;
};

// Offers the points in order; returns the selector's answers.
std::vector<bool> offer_all(Selector& sel, const std::vector<Offer>& offers) {
  // The position in the list is passed as the sample's index, so accepted() and finish() can be
  // compared with positions in the offers.
  std::vector<bool> full;
  for (std::size_t i = 0; i < offers.size(); ++i) full.push_back(sel.offer(i, offers[i].p, offers[i].hole));
  return full;
}

TEST(Selector, OctantQuotas) {
  Search s = base();
  s.octant = true;
  Sectors oct{std::nullopt, Sectors::frame_of(nullptr), false};
  Sectors quad{std::nullopt, Sectors::frame_of(nullptr), true};
  // Six samples at one point share one sector, so the number accepted is the quota of that sector
  // itself.
  std::vector<Offer> ne(6, Offer{{1, 1, 1}, std::nullopt});
  Selector a({0, 0, 0}, s, oct);
  offer_all(a, ne);
  EXPECT_EQ(a.accepted().size(), 2u);  // 16 / 8
  Selector b({0, 0, 0}, s, quad);
  offer_all(b, ne);
  EXPECT_EQ(b.accepted().size(), 4u);  // 16 / 4
  s.max_samples = 10;
  Selector c({0, 0, 0}, s, oct);
  offer_all(c, ne);
  EXPECT_EQ(c.accepted().size(), 2u);  // 10 / 8 rounded up
  // A quota that is set replaces the one derived from max_samples: 5 are taken instead of 2.
  s.max_per_octant = 5;
  Selector d({0, 0, 0}, s, oct);
  offer_all(d, ne);
  EXPECT_EQ(d.accepted().size(), 5u);
  Search p = base();
  p.sectors = PlaneSectors{4, 1};
  Sectors plane4{4, Sectors::frame_of(nullptr), false};
  Selector e({0, 0, 0}, p, plane4);
  // The first two points both lie north in sector 0, which has room for one, so the second is
  // refused. The third lies west in sector 1 and is taken, leaving indices 0 and 2.
  offer_all(e, {{{0, 1, 0}}, {{0, 2, 0}}, {{-1, 0, 0}}});
  EXPECT_EQ(std::vector<std::size_t>(e.accepted().begin(), e.accepted().end()),
            (std::vector<std::size_t>{0, 2}));
}

TEST(Selector, HoleQuotaPrecedesSectorCount) {
  Search s = base();
  s.octant = true;
  s.max_per_octant = 3;
  s.max_per_hole = 2;
  Sectors oct{std::nullopt, Sectors::frame_of(nullptr), false};
  Selector sel({0, 0, 0}, s, oct);
  const Point ne{1, 1, 1};
  offer_all(sel, {{ne, 7}, {ne, 7}, {ne, 7}, {ne, std::nullopt}, {ne, std::nullopt}});
  // The refused third sample of hole 7 took no octant place, so one holeless
  // sample still fits (quota 3).
  EXPECT_EQ(std::vector<std::size_t>(sel.accepted().begin(), sel.accepted().end()),
            (std::vector<std::size_t>{0, 1, 3}));
  // Samples 0, 1 and 3 fill the octant; the last holeless sample is refused by the octant, not by
  // a hole.
  EXPECT_EQ(sel.sector_counts()[7], 3u);

  Search h = base();
  h.max_per_hole = 0;  // acts as 1
  Sectors none;
  Selector one({0, 0, 0}, h, none);
  // Holes 1 and 2 give one sample each. The samples without a hole are not held to the quota, so
  // both are taken: 1 + 1 + 2 = 4.
  offer_all(one, {{ne, 1}, {ne, 1}, {ne, 2}, {ne, std::nullopt}, {ne, std::nullopt}});
  EXPECT_EQ(one.accepted().size(), 4u);
}

TEST(Selector, FullSelectionIgnoresFurtherOffers) {
  Search s = base();
  s.max_samples = 2;
  Sectors none;
  Selector sel({0, 0, 0}, s, none);
  // The answer tells whether the selection is full, not whether the sample was taken: the second
  // offer is accepted and returns true, and the third returns true without being added.
  EXPECT_EQ(offer_all(sel, {{{1, 0, 0}}, {{2, 0, 0}}, {{3, 0, 0}}}), (std::vector<bool>{false, true, true}));
  EXPECT_EQ(sel.accepted().size(), 2u);
  // finish is called on an rvalue and uses up the selector, so accepted() has to be read before
  // it.
  auto done = std::move(sel).finish();
  ASSERT_TRUE(done);
  EXPECT_EQ(*done, (std::vector<std::size_t>{0, 1}));
}

struct FinishCase {
  const char* name;
  std::function<void(Search&)> edit;
  // Tells the sectors that the data are flat, which turns the eight octants into four quadrants.
  bool flat;
  std::vector<Offer> offers;
  const char* message;  // nullptr: succeeds
};

TEST(Selector, MinimumRules) {
  // A hole id counts once however many samples it has, while each sample without a hole counts as
  // a hole of its own. Hole 4 twice plus one holeless sample makes 2; hole 4 once plus two
  // holeless ones makes 3.
  const std::vector<FinishCase> cases = {
      {"nothing offered", [](Search&) {}, false, {}, "found 0 samples, need at least 1"},
      {"min 0 takes nothing", [](Search& s) { s.min_samples = 0; }, false, {}, nullptr},
      {"flat data has 4 quadrants",
       [](Search& s) {
         // The settings pass check, which reckons with 8 octants. Flat data have 4 quadrants, so
         // the selection fails even with every one of them filled.
         s.octant = true;
         s.min_sectors = 5;
       },
       true,
       {{{1, 1, 0}}, {{-1, 1, 0}}, {{-1, -1, 0}}, {{1, -1, 0}}},
       "samples in 4 sectors, need at least 5"},
      {"empty upper half",
       [](Search& s) {
         // All samples lie below the centre, so the four upper octants form an empty run of 4,
         // over the limit of 3.
         s.octant = true;
         s.max_empty_sectors = 3;
       },
       false,
       {{{1, 1, -1}}, {{-1, 1, -1}}, {{-1, -1, -1}}, {{1, -1, -1}}},
       "4 consecutive empty sectors, at most 3"},
      {"octants with a gap of 3",
       [](Search& s) {
         // Each half holds one sample and three empty octants. Runs are counted within a half, so
         // the longest is 3 and the selection passes.
         s.octant = true;
         s.max_empty_sectors = 3;
       },
       false,
       {{{1, 1, 1}}, {{1, 1, -1}}},
       nullptr},
      {"plane sectors all empty",
       [](Search& s) {
         // The minimum of 0 lets an empty selection reach the sector rule. With nothing filled the
         // run stops at the 6 sectors there are, although it is followed around the circle.
         s.min_samples = 0;
         s.sectors = PlaneSectors{6, 3};
         s.max_empty_sectors = 5;
       },
       false,
       {},
       "6 consecutive empty sectors, at most 5"},
      {"quadrants 1 and 0 empty",
       [](Search& s) {
         // Around the circle the quadrants follow as 3, 1, 0, 2. The samples fill 3 and 2, which
         // leaves 1 and 0 as neighbours and a run of 2.
         s.octant = true;
         s.max_empty_sectors = 1;
       },
       true,
       {{{1, 1, 0}}, {{1, -1, 0}}},
       "2 consecutive empty sectors, at most 1"},
      {"only quadrant 0, wrapping run",
       [](Search& s) {
         // Going on around the circle from quadrant 0 come 2, 3 and 1, all empty. The run has to
         // be carried past the end of the order to reach 3.
         s.octant = true;
         s.max_empty_sectors = 2;
       },
       true,
       {{{-1, -1, 0}}},
       "3 consecutive empty sectors, at most 2"},
      {"holeless counts as a hole",
       [](Search& s) { s.min_holes = 3; },
       false,
       {{{1, 0, 0}, 4}, {{2, 0, 0}, 4}, {{3, 0, 0}, std::nullopt}},
       "samples from 2 holes, need at least 3"},
      {"three holes",
       [](Search& s) { s.min_holes = 3; },
       false,
       {{{1, 0, 0}, 4}, {{2, 0, 0}, std::nullopt}, {{3, 0, 0}, std::nullopt}},
       nullptr},
      {"count before sectors",
       [](Search& s) {
         // One sample breaks both the minimum of 3 samples and that of 2 sectors; the sample count
         // is reported.
         s.min_samples = 3;
         s.octant = true;
         s.min_sectors = 2;
       },
       false,
       {{{1, 1, 1}}},
       "found 1 samples, need at least 3"},
  };
  for (const auto& c : cases) {
    Search s = base();
    c.edit(s);
    // Settings that check refuses would say nothing about the selector, so a badly written case
    // stops here.
    ASSERT_TRUE(s.check()) << c.name << ": " << s.check().error().message();
    // A count is passed for plane sectors alone; without one the sectors fall back to octants, or
    // quadrants when flat.
    Sectors sectors{s.sectors ? std::optional<std::uint64_t>(s.sectors->count) : std::nullopt,
                    Sectors::frame_of(nullptr), c.flat};
    Selector sel({0, 0, 0}, s, sectors);
    offer_all(sel, c.offers);
    auto r = std::move(sel).finish();
    if (c.message == nullptr) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().message();
      // No quota bites in the cases that succeed, so every offered sample must come back.
      EXPECT_EQ(r->size(), c.offers.size()) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().kind(), EstimError::SearchFailed) << c.name;
      EXPECT_EQ(r.error().message(), std::string("search failed: ") + c.message) << c.name;
    }
  }
}

}  // namespace
}  // namespace gralven::estimation
