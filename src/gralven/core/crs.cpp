/*
 * Turns CRS texts into definitions drawn from a fixed table of EPSG code ranges, compares texts by
 * key, and converts points between the systems. For a conversion, `reproject` parses both texts
 * into a `Transform` and applies it to each point in parallel. `Transform::apply` goes from
 * projected metres or degrees to radians, through a datum shift when the two Helmert sets differ,
 * and on to the target's metres or degrees. The projection is a Krüger series whose coefficients
 * `utm` computes once per definition, so `forward` and `inverse` only read them. The tables are
 * constants and the functions keep no state between calls.
 */
#include "gralven/core/crs.h"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cmath>
#include <numbers>
#include <system_error>

#include "gralven/core/finite.h"
#include "gralven/core/units.h"
#include "gralven/core/units_internal.h"
#include "gralven/util/interrupt.h"
#include "gralven/util/parallel.h"
#include "gralven/util/result.h"
#include "gralven/util/text.h"

namespace gralven::core::crs {

namespace {

constexpr double kPi = std::numbers::pi;
constexpr double kDeg = 0.017453292519943295;   // radians per degree
constexpr double kRad = 57.29577951308232;      // degrees per radian
constexpr double kArcSecond = 4.84813681109536e-6;  // radians per arc-second

// ---------------------------------------------------------------------------
// Supported systems

struct Datum {
  // Semi-major axis in metres.
  double a;
  // Inverse flattening, 1/f; the eccentricity and the series parameter are both derived from it.
  double rf;
  Helmert helmert;
};

// The Helmert set is all zero because WGS 84 is the hub that every datum change passes through.
constexpr Datum kWgs84{6378137.0, 298.257223563, {}};
// Its shift to WGS 84 is zero too, so a conversion between this datum and WGS 84 skips the
// geocentric step, although the flattenings differ slightly.
constexpr Datum kGrs80{6378137.0, 298.257222101, {}};  // SIRGAS 2000, NAD83, ETRS89, GDA2020
// Only the three translations are non-zero, so the rotation and scale terms in `Transform::apply`
// drop out for this datum.
constexpr Datum kSad69{6378160.0, 298.25, {-67.35, 3.88, -38.22, 0, 0, 0, 0}};

// A run of consecutive codes that share a datum and a hemisphere. For a geographic entry `offset`
// is unused and `first` equals `last`.
struct Range {
  std::uint32_t first;
  std::uint32_t last;
  bool geographic;
  bool south;
  std::uint32_t offset;  // zone = code - offset
  const Datum* datum;
};

// The ranges do not overlap, so the order of the entries does not affect which one `parse` finds.
// The offset is chosen per range: 31983 lies in 31977-31985 and gives zone 31983 - 31960 = 23,
// south.
constexpr Range kRanges[] = {
    {4326, 4326, true, false, 0, &kWgs84},
    {32601, 32660, false, false, 32600, &kWgs84},
    {32701, 32760, false, true, 32700, &kWgs84},
    {4674, 4674, true, false, 0, &kGrs80},
    {31965, 31976, false, false, 31954, &kGrs80},
    {31977, 31985, false, true, 31960, &kGrs80},
    {4618, 4618, true, false, 0, &kSad69},
    {29168, 29172, false, false, 29150, &kSad69},
    {29187, 29195, false, true, 29170, &kSad69},
    {4269, 4269, true, false, 0, &kGrs80},
    {26901, 26923, false, false, 26900, &kGrs80},
    {4258, 4258, true, false, 0, &kGrs80},
    {25828, 25838, false, false, 25800, &kGrs80},
    {7844, 7844, true, false, 0, &kGrs80},
    {7846, 7859, false, true, 7800, &kGrs80},
};

// Only text for error messages. `parse` decides from `kRanges`, so a range added there has to be
// added here by hand.
constexpr std::string_view kSupported =
    "EPSG geographic 2D and UTM codes on WGS 84 (4326, 32601-32660, 32701-32760), SIRGAS 2000 "
    "(4674, 31965-31985), SAD69 (4618, 29168-29172, 29187-29195), NAD83 (4269, 26901-26923), "
    "ETRS89 (4258, 25828-25838) and GDA2020 (7844, 7846-7859)";

// True for an empty text as well, which is why callers test for emptiness first.
bool all_digits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// None for an empty text, for trailing characters and for a value beyond 32 bits, such as
// 4294967296; an overlong code therefore never wraps round to a supported one.
std::optional<std::uint32_t> read_u32(std::string_view digits) {
  std::uint32_t v = 0;
  const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (r.ec != std::errc() || r.ptr != digits.data() + digits.size()) return std::nullopt;
  return v;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// A WKT text with white space dropped and letters upper-cased outside quotes,
// so that keywords compare whatever their spelling.
std::string wkt_normal_form(std::string_view t) {
  // Decoding goes by code point, so `pos` advances by the decoded size and multi-byte names inside
  // quotes are copied whole. A doubled quote inside a name flips `quoted` twice and leaves the
  // state as it was.
  std::string norm;
  bool quoted = false;
  for (std::size_t pos = 0; pos < t.size();) {
    const auto d = unicode::decode(t, pos);
    if (d.cp == U'"') {
      quoted = !quoted;
      norm.push_back('"');
    } else if (quoted) {
      norm.append(t.substr(pos, d.size));
    } else if (!unicode::is_white_space(d.cp)) {
      unicode::append_upper(norm, d.cp);
    }
    pos += d.size;
  }
  return norm;
}

std::string_view trim_quotes(std::string_view s) {
  while (s.starts_with('"')) s.remove_prefix(1);
  while (s.ends_with('"')) s.remove_suffix(1);
  return s;
}

// The identifier of the system a normalised WKT text describes: the last
// ID[...] or AUTHORITY[...] at bracket depth 1. Identifiers nested deeper
// belong to its parts (a unit, a datum, a parameter) and name other things.
struct TopLevelId {
  std::string_view authority;  // as written, in its quotes if any
  std::string_view code;       // quotes trimmed
  // The identifier is the last child of the outermost keyword, whose bracket
  // ends the text.
  bool ends_text = false;
};

// One pass tracks bracket depth and quoting, so brackets and commas inside names are ignored. Each
// identifier found at depth 1 replaces the one before, which is how the last one wins. None is
// returned when there is no such identifier or it has no separator after its authority.
std::optional<TopLevelId> top_level_id(std::string_view norm) {
  constexpr std::size_t kNowhere = std::string_view::npos;
  std::size_t open = kNowhere;   // position of the identifier's "["
  std::size_t close = kNowhere;  // position of its closing bracket
  std::size_t outer_close = kNowhere;
  std::ptrdiff_t depth = 0;
  bool quoted = false;
  for (std::size_t i = 0; i < norm.size(); ++i) {
    const char c = norm[i];
    if (c == '"') {
      quoted = !quoted;
    } else if (quoted) {
      continue;
    } else if (c == '[' || c == '(') {
      ++depth;
    } else if (c == ']' || c == ')') {
      --depth;
      // With `open` set, the first return to depth 1 is the identifier's own bracket; testing
      // `close` keeps later siblings from moving it.
      if (depth == 1 && open != kNowhere && close == kNowhere) close = i;
      if (depth == 0 && outer_close == kNowhere) outer_close = i;
    } else if (c == ',' && depth == 1) {
      const auto after = norm.substr(i + 1);
      const std::size_t keyword = after.starts_with("ID[")          ? 3
                                  : after.starts_with("AUTHORITY[") ? 10
                                                                    : 0;
      if (keyword != 0) {
        // `i` is the comma and the keyword length includes its bracket, so `i + 3` is the "[" of
        // ",ID[".
        open = i + keyword;
        // The closing bracket of an earlier identifier must be forgotten, or it would be paired
        // with this one.
        close = kNowhere;
      }
    }
  }
  if (open == kNowhere) return std::nullopt;
  const auto sep = norm.find_first_of(",]", open + 1);
  if (sep == std::string_view::npos) return std::nullopt;
  const auto code_end = std::min(norm.find_first_of(",]", sep + 1), norm.size());
  TopLevelId id;
  id.authority = norm.substr(open + 1, sep - open - 1);
  id.code = trim_quotes(norm.substr(sep + 1, code_end - sep - 1));
  // The last condition requires the code to be the identifier's final value: ID["EPSG",32633]
  // passes, while an identifier with a third value does not, since its code ends at a comma before
  // the closing bracket.
  id.ends_text = close != kNowhere && outer_close != kNowhere && close + 1 == outer_close &&
                 outer_close + 1 == norm.size() && code_end == close;
  return id;
}

// The EPSG code a CRS text names, or none.
std::optional<std::uint32_t> epsg_code(std::string_view text) {
  // The short form is tried first and settles the result: a text that starts with "EPSG:" but has
  // no plain number after it yields none and is not read as WKT. " epsg: +4326" gives 4326.
  const auto t = unicode::trim(text);
  if (t.size() > 5 && ascii_iequals(t.substr(0, 5), "EPSG:")) {
    auto rest = unicode::trim(t.substr(5));
    if (rest.starts_with('+')) rest.remove_prefix(1);
    if (rest.empty() || !all_digits(rest)) return std::nullopt;
    return read_u32(rest);
  }
  // A WKT text: the code of the system's own identifier, AUTHORITY["EPSG","32633"]
  // or ID["EPSG",32633] as the last child of the outermost keyword.
  const std::string norm = wkt_normal_form(t);
  const auto id = top_level_id(norm);
  if (!id || !id->ends_text || id->authority != "\"EPSG\"" || id->code.empty() ||
      !all_digits(id->code))
    return std::nullopt;
  return read_u32(id->code);
}

// Maps the tangent of the geographic latitude to the tangent of the conformal latitude on an
// ellipsoid of eccentricity `e`. `tau / hypot(1, tau)` is the sine of the latitude. Working with
// tangents keeps precision near the poles; with `e` = 0 the value comes back unchanged.
double tau_prime(double tau, double e) {
  const double sigma = std::sinh(e * std::atanh(e * tau / std::hypot(1.0, tau)));
  return tau * std::hypot(1.0, sigma) - sigma * std::hypot(1.0, tau);
}

// The Krüger sums Σ c_j·sin(2jξ)·cosh(2jη) and Σ c_j·cos(2jξ)·sinh(2jη), j = 1..6:
// the real and imaginary parts of Σ c_j·sin(2jζ) with ζ = ξ + iη, summed by
// Clenshaw's recurrence so that a point costs four hyperbolic and trigonometric
// calls instead of twenty-four.
std::pair<double, double> sine_series(const std::array<double, 6>& c, double xi, double eta) {
  const double s = std::sin(2 * xi), co = std::cos(2 * xi);
  const double sh = std::sinh(2 * eta), ch = std::cosh(2 * eta);
  const double ar = 2 * co * ch, ai = -2 * s * sh;  // 2·cos(2ζ)
  double r1 = 0, i1 = 0, r2 = 0, i2 = 0;            // b(k+1), b(k+2)
  // Runs from the highest coefficient down. Each step is c + 2·cos(2ζ)·b(k+1) - b(k+2) in complex
  // arithmetic, so both new parts must be computed before the old ones are shifted. `c[0]` holds
  // the coefficient of j = 1.
  for (std::size_t k = c.size(); k-- > 0;) {
    const double r = ar * r1 - ai * i1 - r2 + c[k];
    const double i = ar * i1 + ai * r1 - i2;
    r2 = r1;
    i2 = i1;
    r1 = r;
    i1 = i;
  }
  const double zr = s * ch, zi = co * sh;  // sin(2ζ)
  return {r1 * zr - i1 * zi, r1 * zi + i1 * zr};
}

// ((v + π) mod 2π, non-negative) − π: in [−π, π).
double wrap_pi(double v) {
  // `fmod` keeps the sign of its first argument, hence the correction below. In degrees, 190
  // becomes 370 mod 360 - 180 = -170, and -190 becomes -10 + 360 - 180 = 170.
  double r = std::fmod(v + kPi, 2 * kPi);
  if (r < 0) r += 2 * kPi;
  return r - kPi;
}

}  // namespace

// ---------------------------------------------------------------------------
// Transverse Mercator

TransverseMercator utm(std::uint32_t zone, bool south, double a, double rf) {
  TransverseMercator tm;
  // The third flattening f / (2 - f), written in terms of 1/f; the series below are expansions in
  // its powers.
  const double n = 1.0 / (2.0 * rf - 1.0);
  const double e2 = (2.0 - 1.0 / rf) / rf;
  tm.e = std::sqrt(e2);
  const double n2 = n * n, n3 = n2 * n, n4 = n3 * n, n5 = n4 * n, n6 = n5 * n;
  tm.rectifying_radius = a / (1.0 + n) * (1.0 + n2 / 4.0 + n4 / 64.0 + n6 / 256.0);
  // Coefficient j starts at the j-th power of `n`, and terms beyond the sixth power are dropped.
  // `beta` holds the matching series for the way back, so the two must be kept to the same order.
  tm.alpha = {
      n / 2.0 - 2.0 * n2 / 3.0 + 5.0 * n3 / 16.0 + 41.0 * n4 / 180.0 - 127.0 * n5 / 288.0 +
          7891.0 * n6 / 37800.0,
      13.0 * n2 / 48.0 - 3.0 * n3 / 5.0 + 557.0 * n4 / 1440.0 + 281.0 * n5 / 630.0 -
          1983433.0 * n6 / 1935360.0,
      61.0 * n3 / 240.0 - 103.0 * n4 / 140.0 + 15061.0 * n5 / 26880.0 + 167603.0 * n6 / 181440.0,
      49561.0 * n4 / 161280.0 - 179.0 * n5 / 168.0 + 6601661.0 * n6 / 7257600.0,
      34729.0 * n5 / 80640.0 - 3418889.0 * n6 / 1995840.0,
      212378941.0 * n6 / 319334400.0,
  };
  tm.beta = {
      n / 2.0 - 2.0 * n2 / 3.0 + 37.0 * n3 / 96.0 - n4 / 360.0 - 81.0 * n5 / 512.0 +
          96199.0 * n6 / 604800.0,
      n2 / 48.0 + n3 / 15.0 - 437.0 * n4 / 1440.0 + 46.0 * n5 / 105.0 - 1118711.0 * n6 / 3870720.0,
      17.0 * n3 / 480.0 - 37.0 * n4 / 840.0 - 209.0 * n5 / 4480.0 + 5569.0 * n6 / 90720.0,
      4397.0 * n4 / 161280.0 - 11.0 * n5 / 504.0 - 830251.0 * n6 / 7257600.0,
      4583.0 * n5 / 161280.0 - 108847.0 * n6 / 3991680.0,
      20648693.0 * n6 / 638668800.0,
  };
  tm.lat0 = 0;
  // Zones are 6 degrees wide: zone 33 has its central meridian at 6 · 33 - 183 = 15, zone 17 at
  // -81.
  tm.lon0 = 6.0 * static_cast<double>(zone) - 183.0;
  tm.k0 = 0.9996;
  tm.false_easting = 500000.0;
  // The southern offset keeps northings positive below the equator.
  tm.false_northing = south ? 10000000.0 : 0.0;
  // `forward` subtracts `y0`, so it has to be zero while the origin's own northing is measured.
  // The call also reads the series, eccentricity and radius, and so must come after all of them
  // are set. With `lat0` at the equator the result is 0.
  tm.y0 = 0;
  tm.y0 = tm.forward(tm.lon0 * kDeg, tm.lat0 * kDeg).second - tm.false_northing;
  return tm;
}

std::pair<double, double> TransverseMercator::forward(double lon, double lat) const {
  // The wrapped difference takes the short way round the globe: longitude 179 seen from a meridian
  // at -177 is -4 degrees, not 356.
  const double lam = wrap_pi(lon - lon0 * kDeg);
  const double taup = tau_prime(std::tan(lat), e);
  // The point is first projected as if on a sphere, using the conformal latitude; the series then
  // adds the ellipsoidal correction. `atan2` keeps the right quadrant for points more than 90
  // degrees from the central meridian, where the cosine is negative.
  const double xip = std::atan2(taup, std::cos(lam));
  const double etap = std::asinh(std::sin(lam) / std::hypot(taup, std::cos(lam)));
  const auto [dxi, deta] = sine_series(alpha, xip, etap);
  const double xi = xip + dxi, eta = etap + deta;
  const double k0a = k0 * rectifying_radius;
  return {false_easting + k0a * eta, false_northing + k0a * xi - y0};
}

// Undoes `forward` in reverse order: remove offsets and scale, subtract the `beta` series, invert
// the spherical formulas, then recover the geographic latitude from the conformal one.
std::pair<double, double> TransverseMercator::inverse(double x, double y) const {
  const double k0a = k0 * rectifying_radius;
  const double xi = (y - false_northing + y0) / k0a;
  const double eta = (x - false_easting) / k0a;
  const auto [dxi, deta] = sine_series(beta, xi, eta);
  const double xip = xi - dxi, etap = eta - deta;
  const double taup = std::sin(xip) / std::hypot(std::sinh(etap), std::cos(xip));
  const double lam = std::atan2(std::sinh(etap), std::cos(xip)) + lon0 * kDeg;
  const double e2m = 1.0 - e * e;
  // `tau_prime` has no closed inverse, so the tangent is found by iteration from this starting
  // value. With a zero eccentricity the start is already the answer and every step adds 0.
  double tau = taup / e2m;
  // A fixed number of Newton steps, so that every point costs the same.
  for (int step = 0; step < 6; ++step) {
    const double taua = tau_prime(tau, e);
    tau += (taup - taua) * (1.0 + e2m * tau * tau) /
           (e2m * std::hypot(1.0, tau) * std::hypot(1.0, taua));
  }
  return {lam, std::atan(tau)};
}

// ---------------------------------------------------------------------------
// Texts

Result<CrsDefinition> parse(std::string_view text) {
  if (const auto code = epsg_code(text)) {
    for (const auto& r : kRanges) {
      if (*code < r.first || *code > r.last) continue;
      CrsDefinition def;
      def.semi_major = r.datum->a;
      def.inverse_flattening = r.datum->rf;
      def.helmert = r.datum->helmert;
      def.code = *code;
      if (r.geographic) {
        def.projection = Geographic{};
      } else {
        def.projection = utm(*code - r.offset, r.south, r.datum->a, r.datum->rf);
      }
      return def;
    }
  }
  return std::unexpected(Error::crs("unsupported CRS " + std::string(text) + "; supported are " +
                                    std::string(kSupported)));
}

Result<CrsDefinition> parse_declared(std::string_view text) {
  auto def = parse(text);
  // A text that does name a code keeps the short error from `parse`, since advice to declare a
  // code would not help there.
  if (def || epsg_code(text)) return def;
  // Readers keep a CRS as the file wrote it, which for most GIS programs is a
  // WKT text without an EPSG identifier even for the commonest systems.
  return std::unexpected(Error::crs(
      "unsupported CRS " + std::string(text) +
      "; the text names no EPSG code and is kept as written; to convert, declare the system "
      "with crs=\"EPSG:n\" where the data are made, such as crs=\"EPSG:32617\" for WGS 84 / "
      "UTM zone 17N (help() of to_crs shows how for data already read); supported are " +
      std::string(kSupported)));
}

namespace {

// Rejects an empty text, so "EPSG:" and ":4326" do not count as authority and code in `crs_key`.
bool ascii_alnum(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')))
      return false;
  return true;
}

}  // namespace

// Accepts systems that `parse` does not support, because it only compares texts. The key is
// authority and code where they can be found, otherwise the normalised text; an empty input has an
// empty key. "epsg: 32633" and a WKT text ending in AUTHORITY["EPSG","32633"] both give
// "EPSG:32633".
std::string crs_key(std::string_view text) {
  const auto t = unicode::trim(text);
  if (t.empty()) return {};
  if (const auto colon = t.find(':'); colon != std::string_view::npos) {
    const auto authority = t.substr(0, colon);
    const auto code = unicode::trim(t.substr(colon + 1));
    // A WKT text may contain a colon inside a name, but what precedes it then has brackets or
    // quotes and fails this test.
    if (ascii_alnum(authority) && ascii_alnum(code))
      return unicode::to_upper(authority) + ":" + std::string(code);
  }
  const std::string norm = wkt_normal_form(t);
  const auto id = top_level_id(norm);
  // The identifier is used here even when it does not end the text, a looser condition than in
  // `epsg_code`.
  if (!id) return norm;
  return unicode::to_upper(trim_quotes(id->authority)) + ":" + std::string(id->code);
}

Result<void> same_crs(std::pair<std::string_view, std::optional<std::string_view>> a,
                      std::pair<std::string_view, std::optional<std::string_view>> b) {
  // A side without a CRS matches anything. The message quotes the texts as given rather than their
  // keys, so the caller recognises them.
  if (a.second && b.second && crs_key(*a.second) != crs_key(*b.second))
    return std::unexpected(Error::units(std::string(a.first) + " are in CRS " +
                                        std::string(*a.second) + " and " + std::string(b.first) +
                                        " in " + std::string(*b.second) + "; give them one CRS"));
  return {};
}

// ---------------------------------------------------------------------------
// Transformations

bool Transform::is_identity() const {
  // Compares shifts, not datums: EPSG:32633 and EPSG:25833 share a zero shift and the zone 33
  // parameters, so they count as one system. The hemisphere is covered by the false northing.
  if (source.helmert != target.helmert) return false;
  // Also guards the `std::get` calls below, which would throw if either side were geographic.
  if (source.is_geographic() || target.is_geographic())
    return source.is_geographic() && target.is_geographic();
  const auto& s = std::get<TransverseMercator>(source.projection);
  const auto& t = std::get<TransverseMercator>(target.projection);
  return s.lat0 == t.lat0 && s.lon0 == t.lon0 && s.k0 == t.k0 &&
         s.false_easting == t.false_easting && s.false_northing == t.false_northing;
}

// `lam` and `phi` hold radians between the two ends, whatever the systems. The returned height is
// the input `p[2]`; it takes part in the datum shift, but the shifted height is not returned.
Result<Point> Transform::apply(const Point& p) const {
  if (is_identity()) return p;
  double lam, phi;
  if (const auto* tm = std::get_if<TransverseMercator>(&source.projection)) {
    std::tie(lam, phi) = tm->inverse(p[0], p[1]);
  } else {
    // Written as a negated comparison so that a NaN latitude is rejected as well. Longitude has no
    // limit, as it is wrapped later.
    if (!(std::fabs(p[1]) <= 90.0))
      return std::unexpected(Error::crs("latitude " + util::message_number(p[1]) +
                                        " is outside [-90, 90]"));
    lam = p[0] * kDeg;
    phi = p[1] * kDeg;
  }
  // Skipped when the shifts agree, in which case latitude and longitude pass unchanged from one
  // ellipsoid to the other.
  if (source.helmert != target.helmert) {
    // Geocentric on the source ellipsoid.
    const double a = source.semi_major, rf = source.inverse_flattening;
    const double e2 = (2.0 - 1.0 / rf) / rf;
    const double h = p[2];
    const double sphi = std::sin(phi);
    // Radius of curvature in the prime vertical, the distance along the normal from the surface to
    // the polar axis.
    const double N = a / std::sqrt(1.0 - e2 * sphi * sphi);
    const double X = (N + h) * std::cos(phi) * std::cos(lam);
    const double Y = (N + h) * std::cos(phi) * std::sin(lam);
    const double Z = ((1.0 - e2) * N + h) * sphi;
    // Source to WGS 84 (position vector), then WGS 84 to the target with the
    // target's parameters negated.
    const Helmert& hs = source.helmert;
    double rx = hs.rx * kArcSecond, ry = hs.ry * kArcSecond, rz = hs.rz * kArcSecond;
    double s = 1.0 + hs.ds * 1e-6;
    const double X1 = hs.tx + s * (X - rz * Y + ry * Z);
    const double Y1 = hs.ty + s * (rz * X + Y - rx * Z);
    const double Z1 = hs.tz + s * (-ry * X + rx * Y + Z);
    const Helmert& ht = target.helmert;
    rx = ht.rx * kArcSecond;
    ry = ht.ry * kArcSecond;
    rz = ht.rz * kArcSecond;
    s = 1.0 - ht.ds * 1e-6;
    // Rotations and scale change sign along with the translations. From WGS 84 to SAD69 this gives
    // X + 67.35, Y - 3.88 and Z + 38.22 metres.
    const double X2 = -ht.tx + s * (X1 + rz * Y1 - ry * Z1);
    const double Y2 = -ht.ty + s * (-rz * X1 + Y1 + rx * Z1);
    const double Z2 = -ht.tz + s * (ry * X1 - rx * Y1 + Z1);
    // Geodetic on the target ellipsoid, a fixed number of steps.
    const double at = target.semi_major, rft = target.inverse_flattening;
    const double e2t = (2.0 - 1.0 / rft) / rft;
    const double pr = std::hypot(X2, Y2);
    // This start is exact for a point on the ellipsoid; the loop corrects it for height.
    phi = std::atan2(Z2, (1.0 - e2t) * pr);
    for (int step = 0; step < 10; ++step) {
      const double sp = std::sin(phi);
      const double w = std::sqrt(1.0 - e2t * sp * sp);
      const double Nt = at / w;
      // Height from both the radial and the axial distance. Nothing is divided by the cosine of
      // the latitude, so the formula holds at the poles.
      const double ht_ = pr * std::cos(phi) + Z2 * sp - at * w;
      phi = std::atan2(Z2, pr * (1.0 - e2t * Nt / (Nt + ht_)));
    }
    lam = std::atan2(Y2, X2);
  }
  if (const auto* tm = std::get_if<TransverseMercator>(&target.projection)) {
    const auto [x, y] = tm->forward(lam, phi);
    return Point{x, y, p[2]};
  }
  // `inverse` may return a longitude past the date line: 4 degrees east of the zone 60 meridian at
  // 177 is 181, which becomes -179. A projected target needs no such step because `forward` wraps
  // for itself.
  lam = wrap_pi(lam);
  return Point{lam * kRad, phi * kRad, p[2]};
}

// The source is parsed first, so its error is the one reported when both texts are unsupported.
Result<Reprojected> reproject(std::optional<std::string_view> source,
                              std::optional<std::string_view> length_unit,
                              std::string_view target, std::span<Point> coords) {
  if (!source)
    return std::unexpected(Error::crs("declare the CRS of the coordinates to convert them"));
  GRALVEN_ASSIGN_OR_RETURN(CrsDefinition from, parse_declared(*source));
  GRALVEN_ASSIGN_OR_RETURN(CrsDefinition to, parse(target));
  const Transform transform{std::move(from), std::move(to)};
  Reprojected out;
  out.crs = transform.target.normal_form();
  // Nothing is converted here, so the coordinates and their length unit go back as they came and
  // the unit is not checked against metres.
  if (transform.is_identity()) {
    if (length_unit) out.length_unit = std::string(*length_unit);
    return out;
  }
  // Without a length unit the values are taken to be metres.
  double factor = 1.0;
  if (length_unit) {
    GRALVEN_ASSIGN_OR_RETURN(factor, units::conversion(*length_unit, "m"));
  }
  const bool projected = !transform.source.is_geographic();
  // A datum change passes the height through geocentric coordinates.
  const AxisSources& sources =
      transform.source.helmert != transform.target.helmert ? kAllAxes : kPlanAxes;
  static constexpr Overflow kReprojected{
      "reprojected coordinates",
      "the reprojection carries these points beyond the largest number or off the earth"};
  // Points are independent; the error reported is that of the first failing
  // point, whatever the thread count.
  GRALVEN_TRY(parallel::try_for_each<Error>(
      coords.size(),
      [&](std::size_t i) -> Result<void> {
        if (util::interrupt_requested()) return std::unexpected(Error::crs("interrupted"));
        Point p = coords[i];
        // Heights are lengths in every system, so they are scaled even for a geographic source,
        // whose first two values are degrees. With a factor of 0.3048 a height of 100 becomes
        // 30.48.
        p[2] *= factor;
        if (projected) {
          p[0] *= factor;
          p[1] *= factor;
        }
        GRALVEN_ASSIGN_OR_RETURN(const Point moved, transform.apply(p));
        // The check takes the original point as well as the result, so it must come before the
        // point is overwritten.
        GRALVEN_TRY(check_finite_result(coords[i], moved, sources, kReprojected));
        // Each index writes only its own element, so the threads need no locking.
        coords[i] = moved;
        return {};
      },
      1024));
  if (!transform.target.is_geographic()) out.length_unit = "m";
  return out;
}

}  // namespace gralven::core::crs
