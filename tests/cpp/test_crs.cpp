/*
 * Exercises CRS text parsing, CRS key comparison, the UTM projection and point transforms, mostly
 * against values worked out independently: a numerically integrated meridian arc, a published
 * example and plain geocentric arithmetic. Texts go through parse to definitions, two definitions
 * make a Transform, and reproject takes the two texts and rewrites a vector of points in place.
 * Points carry longitude, latitude and height in degrees and metres, while the projection's own
 * forward and inverse work in radians. Error texts are compared whole, so rewording a message
 * breaks tests here.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <string>
#include <vector>

#include "gralven/core/crs.h"

namespace gralven::core::crs {
namespace {

// Multiplying by this turns degrees into radians; dividing by it turns radians back.
constexpr double kDeg = std::numbers::pi / 180.0;
// Tail of the message for a refused CRS. It starts with the semicolon because it is appended
// straight after the offending text, and its ranges have to change together with the codes that
// parse accepts.
const std::string kSupported =
    "; supported are EPSG geographic 2D and UTM codes on WGS 84 (4326, 32601-32660, "
    "32701-32760), SIRGAS 2000 (4674, 31965-31985), SAD69 (4618, 29168-29172, 29187-29195), "
    "NAD83 (4269, 26901-26923), ETRS89 (4258, 25828-25838) and GDA2020 (7844, 7846-7859)";

// Source first, target second. Both texts must be ones that parse accepts, since the two results
// are dereferenced right after the check.
Transform between(std::string_view a, std::string_view b) {
  auto s = parse(a);
  auto t = parse(b);
  EXPECT_TRUE(s && t);
  return Transform{*s, *t};
}

TEST(CrsParse, AcceptedTexts) {
  struct Case {
    const char* text;
    std::uint32_t code;
  };
  // The prefix matches in any case, one plus sign is allowed, and blanks are dropped around the
  // text and after the colon, Unicode ones such as U+00A0 and U+2003 included. In the first WKT
  // text the nested GEOGCS carries 4326, yet the result is 32633, from the identifier that closes
  // the outer keyword.
  const Case cases[] = {
      {"EPSG:4326", 4326},
      {"epsg:4326", 4326},
      {" Epsg: 4326 ", 4326},
      {"EPSG:+4326", 4326},
      {"\u00A0EPSG:32633\u2003", 32633},
      {"PROJCS[\"WGS 84 / UTM zone 33N\",GEOGCS[\"WGS 84\",AUTHORITY[\"EPSG\",\"4326\"]],"
       "AUTHORITY[\"EPSG\",\"32633\"]]",
       32633},
      {"PROJCRS[\"WGS 84 / UTM zone 33N\",ID[\"EPSG\",32633]]", 32633},
      // Keywords in any case, white space between the elements, brackets in
      // quotes.
      {"projcrs[\"a ] (\",\n  AXIS[\"(E)\", east],\n  ID[\"EPSG\", \"32633\"]\n]\u3000", 32633},
      {"EPSG:32601", 32601},
      {"EPSG:32760", 32760},
      {"EPSG:7859", 7859},
  };
  for (const auto& c : cases) {
    // Adds the text under test to any failure reported in this pass of the loop.
    SCOPED_TRACE(c.text);
    auto d = parse(c.text);
    ASSERT_TRUE(d) << d.error().message();
    EXPECT_EQ(d->code, c.code);
  }
}

TEST(CrsParse, RejectedTexts) {
  // Refused spellings include a blank before the colon, a second sign, trailing text and a number
  // too large for 32 bits. The plain codes sit just outside supported ranges, as 32600 and 32661
  // do around 32601-32660.
  const char* texts[] = {
      "4326",  "EPSG:",  "EPSG:-4326", "EPSG:4326x",   "EPSG : 4326", "EPSG:99999999999",
      "EPSG:+", "EPSG:++4326", " epsg:4326 x", "ID[\"EPSG\",32633]x", "ID[EPSG,32633]",
      "ID[\"epsg\",32633]", "", "EPSG:32600", "EPSG:32661", "EPSG:31964", "EPSG:31986",
      "EPSG:26924", "EPSG:25827", "EPSG:25839", "EPSG:7845", "EPSG:7860", "EPSG:29167",
      "EPSG:29173", "EPSG:29186",
      // Only the system's own identifier, the last child of the outermost
      // keyword, names its code.
      "x \"EPSG\" ,\"32633\" ) ]",
      "PROJCRS[\"x\",AXIS[\"(E)\",east,LENGTHUNIT[\"metre\",1,ID[\"EPSG\",32633]]]]",
      "PROJCRS[\"x\",ID[\"EPSG\",32633],REMARK[\"r\"]]", "PROJCRS[\"a]\",ID[\"EPSG\",32633]",
      "PROJCRS[\"x\",ID[\"EPSG\",32633]]]", "A[ID[\"EPSG\",1]],PROJCRS[\"x\",ID[\"EPSG\",32633]]",
      "PROJCRS[\"x\",ID[\"EPSG\",32633,URI[\"u\"]]]", "PROJCRS[\"x\",ID[EPSG,32633]]",
      "PROJCRS[\"x\",ID[\"epsg\",32633]]"};
  for (const char* t : texts) {
    SCOPED_TRACE(t);
    auto d = parse(t);
    ASSERT_FALSE(d);
    EXPECT_TRUE(d.error().is<Error::Crs>());
    // The message quotes the input exactly as given, so " epsg:4326 x" keeps its leading blank and
    // lower case.
    EXPECT_EQ(d.error().message(), "unsupported CRS " + std::string(t) + kSupported);
  }
}

TEST(CrsParse, Definitions) {
  struct Case {
    const char* text;
    double lon0;
    double false_northing;
    double a;
    double rf;
    double tx;
  };
  // The central meridian follows from the zone as 6 * zone - 183: zone 22 gives -51 and zone 55
  // gives 147. Southern zones add a false northing of 10000000 m, which keeps their northings
  // positive.
  const Case cases[] = {
      {"EPSG:31976", -51, 0, 6378137, 298.257222101, 0},         // SIRGAS 2000 zone 22 north
      {"EPSG:31977", -81, 10000000, 6378137, 298.257222101, 0},  // SIRGAS 2000 zone 17 south
      {"EPSG:32633", 15, 0, 6378137, 298.257223563, 0},
      {"EPSG:32723", -45, 10000000, 6378137, 298.257223563, 0},
      {"EPSG:29193", -45, 10000000, 6378160, 298.25, -67.35},  // SAD69 zone 23 south
      {"EPSG:26910", -123, 0, 6378137, 298.257222101, 0},
      {"EPSG:7855", 147, 10000000, 6378137, 298.257222101, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto d = parse(c.text);
    ASSERT_TRUE(d);
    ASSERT_FALSE(d->is_geographic());
    // std::get throws when the variant holds another alternative, so the geographic case is ruled
    // out first.
    const auto& tm = std::get<TransverseMercator>(d->projection);
    EXPECT_EQ(tm.lon0, c.lon0);
    EXPECT_EQ(tm.false_northing, c.false_northing);
    EXPECT_EQ(tm.false_easting, 500000);
    EXPECT_EQ(tm.k0, 0.9996);
    // The other parameters must match to the last bit; y0 alone may carry a rounding error.
    EXPECT_NEAR(tm.y0, 0, 1e-9);
    EXPECT_EQ(d->semi_major, c.a);
    EXPECT_EQ(d->inverse_flattening, c.rf);
    EXPECT_EQ(d->helmert.tx, c.tx);
  }
  auto sad = parse("EPSG:4618");
  ASSERT_TRUE(sad && sad->is_geographic());
  // Just the three translations are non-zero, which lets DatumShiftMovesByTheTranslation predict
  // the shift by adding these same numbers.
  EXPECT_EQ(sad->helmert, (Helmert{-67.35, 3.88, -38.22, 0, 0, 0, 0}));
  EXPECT_EQ(sad->normal_form(), "EPSG:4618");
}

TEST(CrsKey, Spellings) {
  struct Case {
    const char* text;
    const char* key;
  };
  // A key is a normalised spelling, not proof of a supported code: "epsg:abc" gets one, and the
  // leading zero of 04326 stays, so it differs from the key of 4326. Text without a usable
  // identifier is upper-cased and stripped of blanks outside quotes, while quoted text is kept as
  // it stands.
  const Case cases[] = {
      {"epsg:4326", "EPSG:4326"},
      {" EPSG: 4326", "EPSG:4326"},
      {"EPSG:04326", "EPSG:04326"},
      {"epsg:abc", "EPSG:abc"},  // the code keeps its case
      {"", ""},
      {"  ", ""},
      {"GEOGCS[\"WGS 84\",DATUM[\"WGS_1984\",AUTHORITY[\"EPSG\",\"6326\"]],"
       "AUTHORITY[\"EPSG\",\"4326\"]]",
       "EPSG:4326"},
      {"GEOGCRS[\"WGS 84\", ID[\"epsg\", 4326]]", "EPSG:4326"},
      // An identifier nested deeper than depth 1 does not count.
      {"geogcs[\"x\",datum[\"d\",authority[\"EPSG\",\"6326\"]]]",
       "GEOGCS[\"x\",DATUM[\"d\",AUTHORITY[\"EPSG\",\"6326\"]]]"},
      {"local cs \"Mine Grid\" ", "LOCALCS\"Mine Grid\""},
      {"stra\u00DFe", "STRASSE"},  // full upper-case mapping
      {"a[b,ID[x", "A[B,ID[X"},    // no separator after the authority
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(crs_key(c.text), c.key);
  }
}

TEST(CrsKey, SameCrs) {
  EXPECT_TRUE(same_crs({"points", "epsg:4326"}, {"targets", " EPSG: 4326"}));
  // An undeclared CRS agrees with whatever the other side declares, in either position.
  EXPECT_TRUE(same_crs({"points", std::nullopt}, {"targets", "EPSG:32633"}));
  EXPECT_TRUE(same_crs({"points", "EPSG:32633"}, {"targets", std::nullopt}));
  auto r = same_crs({"points", "EPSG:4326"}, {"targets", "epsg:32633"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<Error::Units>());
  // The message shows the spelling the caller gave, epsg:32633, rather than its key.
  EXPECT_EQ(r.error().message(),
            "points are in CRS EPSG:4326 and targets in epsg:32633; give them one CRS");
}

// Meridian arc length from the equator by composite Simpson integration: an
// independent value of the northing on the central meridian.
double meridian_arc(double a, double rf, double lat) {
  // First eccentricity squared from the inverse flattening: with f = 1 / rf it is f * (2 - f),
  // about 0.00669438 for WGS 84.
  const double e2 = (2 - 1 / rf) / rf;
  // Simpson's rule needs an even number of intervals; an odd n would give the last sample the
  // wrong weight.
  const int n = 20000;
  const double h = lat / n;
  double s = 0;
  // Both ends are sampled, so there are n + 1 points, weighted 1, 4, 2, 4, ..., 2, 4, 1.
  for (int i = 0; i <= n; ++i) {
    const double t = i * h;
    const double sn = std::sin(t);
    const double f = 1 / std::pow(1 - e2 * sn * sn, 1.5);
    s += (i == 0 || i == n) ? f : (i % 2 ? 4 * f : 2 * f);
  }
  // The factor a * (1 - e2) completes the meridian's radius of curvature, and h / 3 is Simpson's.
  // Latitude 0 makes h zero and the arc zero.
  return a * (1 - e2) * s * h / 3;
}

TEST(CrsProjection, CentralMeridianNorthing) {
  const auto tm = utm(33, false, 6378137, 298.257223563);
  for (double lat : {0.0, 10.0, 45.0, 60.0, 80.0, 84.0}) {
    SCOPED_TRACE(lat);
    const auto [x, y] = tm.forward(15 * kDeg, lat * kDeg);
    EXPECT_NEAR(x, 500000, 1e-9);
    // The northing is the true arc length times the scale factor on the central meridian.
    EXPECT_NEAR(y, 0.9996 * meridian_arc(6378137, 298.257223563, lat * kDeg), 1e-4);
  }
  const auto south = utm(33, true, 6378137, 298.257223563);
  const auto [xs, ys] = south.forward(15 * kDeg, -30 * kDeg);
  EXPECT_NEAR(xs, 500000, 1e-9);
  // The ellipsoid is symmetric about the equator, so the arc to 30 degrees south equals the arc to
  // 30 north and is subtracted from the false northing.
  EXPECT_NEAR(ys, 1e7 - 0.9996 * meridian_arc(6378137, 298.257223563, 30 * kDeg), 1e-4);
}

TEST(CrsProjection, PublishedOffMeridianExample) {
  // Clarke 1866, 40°30'N 73°30'W, central meridian 75°W (zone 18): the
  // worked example of the standard projection manual gives x = 127106.5 m
  // from the meridian and y = 4484124.4 m, to a tenth of a metre.
  const auto tm = utm(18, false, 6378206.4, 294.9786982);
  const auto [x, y] = tm.forward(-73.5 * kDeg, 40.5 * kDeg);
  // The published figures are rounded to 0.1 m, so up to 0.05 m of the difference is their
  // rounding.
  EXPECT_NEAR(x - 500000, 127106.5, 0.06);
  EXPECT_NEAR(y, 4484124.4, 0.06);
}

TEST(CrsProjection, RoundTripAcrossZones) {
  struct Zone {
    std::uint32_t zone;
    bool south;
  };
  // Zones 1 and 60 have central meridians at -177 and 177, so offsets of 6 degrees reach -183 and
  // 183. The inverse must return those values unwrapped.
  for (const auto& z : {Zone{33, false}, Zone{23, true}, Zone{1, false}, Zone{60, true}}) {
    const auto tm = utm(z.zone, z.south, 6378137, 298.257223563);
    // The 6.0 makes this floating-point arithmetic. With an integer 6 the unsigned zone would wrap
    // round for zone 1 instead of giving -177.
    const double lon0 = 6.0 * z.zone - 183;
    for (double dlon = -6; dlon <= 6; dlon += 1.5) {
      // The last latitude tried is 80, because the next step, 88, passes the bound.
      for (double lat = -80; lat <= 84; lat += 8) {
        const auto [x, y] = tm.forward((lon0 + dlon) * kDeg, lat * kDeg);
        const auto [lon, phi] = tm.inverse(x, y);
        EXPECT_NEAR(lon / kDeg, lon0 + dlon, 1e-9) << z.zone << " " << dlon << " " << lat;
        EXPECT_NEAR(phi / kDeg, lat, 1e-9) << z.zone << " " << dlon << " " << lat;
      }
    }
  }
}

TEST(CrsTransform, GeographicToUtmAndBack) {
  const auto fwd = between("EPSG:4326", "EPSG:32633");
  auto p = fwd.apply({15, 45, 123.5});
  ASSERT_TRUE(p);
  EXPECT_NEAR((*p)[0], 500000, 1e-9);
  EXPECT_NEAR((*p)[1], 4982950.400, 1e-3);
  // Without a length unit to convert, the height comes through bit for bit.
  EXPECT_EQ((*p)[2], 123.5);

  const auto back = between("EPSG:32633", "EPSG:4326");
  // The second point is south of the equator in a northern zone, so its northing is negative and
  // must still convert back.
  for (const auto& q : std::vector<Point>{{15, 45, 0}, {12.3, -10.5, 7}, {19.9, 71.25, -3}}) {
    auto xy = fwd.apply(q);
    ASSERT_TRUE(xy);
    auto ll = back.apply(*xy);
    ASSERT_TRUE(ll);
    EXPECT_NEAR((*ll)[0], q[0], 1e-9);
    EXPECT_NEAR((*ll)[1], q[1], 1e-9);
    EXPECT_EQ((*ll)[2], q[2]);
  }
}

TEST(CrsTransform, LatitudeLimits) {
  const auto t = between("EPSG:4326", "EPSG:32633");
  // The limits are inclusive: the poles themselves project.
  EXPECT_TRUE(t.apply({15, 90, 0}));
  EXPECT_TRUE(t.apply({15, -90, 0}));
  struct Case {
    double lat;
    const char* message;
  };
  // NaN compares false with both limits, so a check written as "below -90 or above 90" would let
  // it through; the NaN row guards against that.
  const Case cases[] = {
      {90.000001, "latitude 90.000001 is outside [-90, 90]"},
      {-91, "latitude -91 is outside [-90, 90]"},
      {NAN, "latitude NaN is outside [-90, 90]"},
      {INFINITY, "latitude inf is outside [-90, 90]"},
  };
  for (const auto& c : cases) {
    auto r = t.apply({15, c.lat, 0});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is<Error::Crs>());
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST(CrsTransform, GeographicLongitudesWrap) {
  // A point just east of 180 degrees, carried through zone 60, comes back
  // just above -180.
  std::vector<Point> pts = {{180.5, 10, 0}, {-179.999, -20, 0}};
  ASSERT_TRUE(reproject("EPSG:4326", std::nullopt, "EPSG:32660", pts));
  ASSERT_TRUE(reproject("EPSG:32660", "m", "EPSG:4326", pts));
  EXPECT_NEAR(pts[0][0], -179.5, 1e-9);
  EXPECT_NEAR(pts[1][0], -179.999, 1e-9);
  for (const auto& p : pts) {
    // The returned range is half open: 180 itself must come back as -180.
    EXPECT_GE(p[0], -180);
    EXPECT_LT(p[0], 180);
  }
}

TEST(CrsTransform, EquivalentSystemsLeaveCoordinatesAlone) {
  struct Case {
    const char* from;
    const char* to;
  };
  const Case cases[] = {{"EPSG:4326", "EPSG:4258"},
                        {"EPSG:4326", "epsg:4674"},
                        {"EPSG:32633", "EPSG:25833"},
                        {"EPSG:31983", "EPSG:32723"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from);
    // Out-of-range values too: nothing is checked or wrapped.
    std::vector<Point> pts = {{0.1 + 0.2, 95.0, 1.0 / 3.0}, {200.0, -12.5, -0.0}};
    const auto before = pts;
    auto r = reproject(c.from, "ft", c.to, pts);
    ASSERT_TRUE(r) << r.error().message();
    // Comparing bytes also catches a change from -0.0 to 0.0, which compare equal as numbers.
    EXPECT_EQ(std::memcmp(pts.data(), before.data(), sizeof(Point) * pts.size()), 0);
    // The result names the target in its normal form, so "epsg:4674" comes back as "EPSG:4674".
    EXPECT_EQ(r->crs, parse(c.to)->normal_form());
    EXPECT_EQ(r->length_unit, "ft");  // kept, not looked up
  }
  EXPECT_TRUE(between("EPSG:4326", "EPSG:4258").is_identity());
  EXPECT_FALSE(between("EPSG:4326", "EPSG:4618").is_identity());
  // The same zone on the same datum still needs work here, as the two sides differ in false
  // northing.
  EXPECT_FALSE(between("EPSG:32633", "EPSG:32733").is_identity());
  EXPECT_FALSE(between("EPSG:4326", "EPSG:32633").is_identity());
}

TEST(CrsTransform, HeightsAndLengthUnits) {
  // Dividing by 0.3048 expresses metre coordinates in feet, so x, y and z must all be scaled
  // before the inverse projection.
  std::vector<Point> pts = {{500000 / 0.3048, 4982950.400 / 0.3048, 100}};
  auto r = reproject("EPSG:32633", "ft", "EPSG:4326", pts);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->crs, "EPSG:4326");
  // Geographic results carry no length unit, although their heights are now in metres.
  EXPECT_EQ(r->length_unit, std::nullopt);
  EXPECT_NEAR(pts[0][0], 15, 1e-9);
  EXPECT_NEAR(pts[0][1], 45, 1e-8);  // the northing above is rounded to a millimetre
  EXPECT_EQ(pts[0][2], 100 * 0.3048);

  // Geographic x and y are degrees: only z takes the length factor.
  std::vector<Point> geo = {{15, 45, 10}};
  r = reproject("EPSG:4326", "ft", "EPSG:32633", geo);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->length_unit, "m");
  EXPECT_NEAR(geo[0][1], 4982950.400, 1e-3);
  EXPECT_EQ(geo[0][2], 10 * 0.3048);

  auto bad = reproject("EPSG:32633", "kg", "EPSG:4326", pts);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "cannot convert mass (kg) to length (m)");
}

TEST(CrsTransform, Failures) {
  std::vector<Point> pts = {{15, 45, 0}};
  // A missing source CRS is an error here, unlike in same_crs, where it agrees with the other
  // side.
  auto r = reproject(std::nullopt, "m", "EPSG:4326", pts);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<Error::Crs>());
  EXPECT_EQ(r.error().message(), "declare the CRS of the coordinates to convert them");
  r = reproject("EPSG:4326", std::nullopt, "EPSG:3857", pts);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "unsupported CRS EPSG:3857" + kSupported);
  r = reproject("EPSG:1", std::nullopt, "EPSG:3857", pts);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "unsupported CRS EPSG:1" + kSupported);  // source first

  // Many points, two bad: the first bad point is reported.
  std::vector<Point> many(20000, Point{15, 45, 0});
  // The later index is spoilt first and with a different value, so the message shows which point
  // was chosen: 12345, the lower index, must win however the work is divided.
  many[15000][1] = 100;
  many[12345][1] = -95.5;
  r = reproject("EPSG:4326", std::nullopt, "EPSG:32633", many);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "latitude -95.5 is outside [-90, 90]");
}

// Geocentric coordinates of a geodetic point.
std::array<double, 3> geocentric(double a, double rf, double lon, double lat, double h) {
  const double e2 = (2 - 1 / rf) / rf;
  // Radius of curvature in the prime vertical, the distance along the normal from the surface to
  // the polar axis. Angles are in radians; a point at longitude, latitude and height 0 comes out
  // as (a, 0, 0).
  const double n = a / std::sqrt(1 - e2 * std::sin(lat) * std::sin(lat));
  return {(n + h) * std::cos(lat) * std::cos(lon), (n + h) * std::cos(lat) * std::sin(lon),
          ((1 - e2) * n + h) * std::sin(lat)};
}

TEST(CrsTransform, DatumShiftMovesByTheTranslation) {
  // SAD69 to WGS 84 is a pure translation of the geocentric point: the
  // result must lie on the ellipsoid normal through the shifted point.
  const auto t = between("EPSG:4618", "EPSG:4326");
  for (const auto& q : std::vector<Point>{{-47.9, -15.8, 0}, {-60, 5, 800}, {-70, -40, -20}}) {
    auto r = t.apply(q);
    ASSERT_TRUE(r);
    // The datum shift leaves the height as given, so the test has to work out the shifted point's
    // own ellipsoidal height below.
    EXPECT_EQ((*r)[2], q[2]);
    auto p = geocentric(6378160, 298.25, q[0] * kDeg, q[1] * kDeg, q[2]);
    p[0] += -67.35;
    p[1] += 3.88;
    p[2] += -38.22;
    const double lon = (*r)[0] * kDeg, lat = (*r)[1] * kDeg;
    // The point on the WGS 84 ellipsoid at the returned position, with height 0; nrm is the
    // outward unit normal there.
    const auto foot = geocentric(6378137, 298.257223563, lon, lat, 0);
    const double nrm[3] = {std::cos(lat) * std::cos(lon), std::cos(lat) * std::sin(lon),
                           std::sin(lat)};
    double h = 0;
    // Projects the gap between the foot and the shifted point onto the normal. If the returned
    // position is right, going h along the normal lands on the shifted point, which the next loop
    // checks per axis.
    for (int k = 0; k < 3; ++k) h += (p[k] - foot[k]) * nrm[k];
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(foot[k] + h * nrm[k], p[k], 1e-6) << k;
    // The shift is tens of metres, so the position does change.
    EXPECT_GT(std::hypot((*r)[0] - q[0], (*r)[1] - q[1]), 1e-5);
  }
  // Through UTM on both sides: SAD69 zone 23 south to WGS 84 zone 23 south.
  const auto u = between("EPSG:29193", "EPSG:32723");
  const auto g = between("EPSG:4618", "EPSG:32723");
  const auto s = between("EPSG:4618", "EPSG:29193");
  // The longitude lies half a degree west of zone 23's central meridian, -45. Going through SAD69
  // UTM first must give the same WGS 84 coordinates as the direct route, to a micrometre.
  auto xy = s.apply({-45.5, -20, 0});
  ASSERT_TRUE(xy);
  auto via_utm = u.apply(*xy);
  auto direct = g.apply({-45.5, -20, 0});
  ASSERT_TRUE(via_utm && direct);
  EXPECT_NEAR((*via_utm)[0], (*direct)[0], 1e-6);
  EXPECT_NEAR((*via_utm)[1], (*direct)[1], 1e-6);
}

}  // namespace
}  // namespace gralven::core::crs
