/*
 * Turns points, open lines and polygon rings into GeoPackage geometry blobs and reads such blobs
 * back into parts. Encoding appends raw bytes to a string: a header, with a bounding box from two
 * vertices on, then the WKB body. Decoding checks the header, steps over the envelope and hands
 * the rest to a cursor that walks the WKB recursively, testing the remaining length before it
 * reads and appending parts to one vector. Closed features first pass through polygons(), which
 * sorts rings into outer rings and holes.
 */
#include "gralven/io/gpkg.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "gralven/core/polylines.h"
#include "gralven/io/point_rule.h"

// put() copies values in the machine's own byte order, while the flags and order bytes written
// here say little-endian; on a big-endian machine the two would disagree.
static_assert(std::endian::native == std::endian::little, "blobs are laid out little-endian");

namespace gralven::io::geopackage {

namespace {

Error bad(std::string message) { return Error::geopackage(std::move(message)); }

// Every container refuses NaN and infinite vertices; the decoder refuses them
// first, so that a damaged blob fails where it is read. The measure M is
// skipped and never checked.
bool finite(const Point3& p) {
  return std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]);
}
Error not_finite() { return bad("coordinates must be finite"); }

// Callers name T because it sets the number of bytes written: size() is a size_t, yet a WKB count
// must take four.
template <class T>
void put(std::string& out, T v) {
  char raw[sizeof(T)];
  std::memcpy(raw, &v, sizeof(T));
  out.append(raw, sizeof(T));
}

void push_points(std::string& out, std::span<const Point3> vertices) {
  for (const Point3& p : vertices)
    for (double v : p) put<double>(out, v);
}

// The fixed part is 8 bytes. With two or more vertices six doubles follow, so the WKB starts at
// byte 56, otherwise at byte 8.
std::string header(std::int32_t srs_id, std::span<const Point3> vertices) {
  std::string out = "GP";
  out += '\0';
  const bool envelope = vertices.size() >= 2;
  // Bit 0 marks little-endian and bits 1 to 3 hold the envelope code. 0x05 gives code 2, a box in
  // x, y and z, which decode_geometry gets back as (5 >> 1) & 7 = 2.
  out += static_cast<char>(envelope ? 0x05 : 0x01);
  put<std::int32_t>(out, srs_id);
  if (envelope) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    Point3 lo{inf, inf, inf}, hi{-inf, -inf, -inf};
    for (const Point3& p : vertices)
      for (int a = 0; a < 3; ++a) {
        if (std::isnan(p[a])) continue;
        lo[a] = std::min(lo[a], p[a]);
        hi[a] = std::max(hi[a], p[a]);
      }
    for (double v : {lo[0], hi[0], lo[1], hi[1], lo[2], hi[2]}) put<double>(out, v);
  }
  return out;
}

// A forward-moving cursor. b_ is only a view, so the blob must outlive the reader; little_ is the
// byte order that u32() and take() apply.
class Wkb {
 public:
  explicit Wkb(std::string_view blob, std::size_t pos) : b_(blob), pos_(pos) {}

  // Reads one geometry at pos_, appends its parts to out and returns the base type, which lets a
  // multi-geometry check its members. On failure out may keep parts read so far.
  IoResult<std::uint32_t> geometry(std::vector<Part>& out) {
    GRALVEN_ASSIGN_OR_RETURN(const std::uint8_t order, byte());
    if (order > 1) return std::unexpected(bad("invalid WKB byte order"));
    little_ = order == 1;
    GRALVEN_ASSIGN_OR_RETURN(const std::uint32_t code, u32());
    // Two ways of marking Z and M are accepted: ISO adds 1000, 2000 or 3000 to the type, the
    // extended form sets top bits. Thus 3002 is base 2 with z and m, and 0x80000001 is base 1 with
    // z.
    const std::uint32_t t = code & 0x0FFFFFFFu;
    const bool z = (code & 0x80000000u) || (t >= 1000 && t <= 1999) || (t >= 3000 && t <= 3999);
    const bool m = (code & 0x40000000u) || t >= 2000;
    const std::uint32_t base = t % 1000;
    switch (base) {
      case 1: {
        GRALVEN_ASSIGN_OR_RETURN(Point3 p, vertex(z, m));
        // x and y NaN is the empty point, which has no part.
        if (std::isnan(p[0]) && std::isnan(p[1])) return base;
        if (!finite(p)) return std::unexpected(not_finite());
        out.push_back({{p}, false});
        return base;
      }
      case 2: {
        GRALVEN_ASSIGN_OR_RETURN(const std::uint32_t n, u32());
        GRALVEN_ASSIGN_OR_RETURN(auto pts, points(n, z, m));
        out.push_back({std::move(pts), false});
        return base;
      }
      case 3: {
        // Each ring takes at least its own four-byte count, so a false ring count runs into the
        // end of the blob.
        GRALVEN_ASSIGN_OR_RETURN(const std::uint32_t rings, u32());
        for (std::uint32_t r = 0; r < rings; ++r) {
          GRALVEN_ASSIGN_OR_RETURN(const std::uint32_t n, u32());
          GRALVEN_ASSIGN_OR_RETURN(auto pts, points(n, z, m));
          // Rings are kept without the closing vertex, the form polygons() takes. A ring of one
          // vertex stays as it is.
          if (pts.size() >= 2 && pts.back() == pts.front()) pts.pop_back();
          out.push_back({std::move(pts), true});
        }
        return base;
      }
      case 4:
      case 5:
      case 6: {
        GRALVEN_ASSIGN_OR_RETURN(const std::uint32_t members, u32());
        for (std::uint32_t k = 0; k < members; ++k) {
          // A member that is itself a multi-geometry is refused before it is
          // read, so that nesting cannot grow the stack.
          if (auto peeked = peek_base(); peeked && *peeked >= 4 && *peeked <= 6)
            return std::unexpected(bad("multi-geometry member of the wrong type"));
          const bool saved = little_;
          GRALVEN_ASSIGN_OR_RETURN(const std::uint32_t member, geometry(out));
          little_ = saved;
          // Types 4, 5 and 6 hold members of types 1, 2 and 3, in that order.
          if (member != base - 3) return std::unexpected(bad("multi-geometry member of the wrong type"));
        }
        return base;
      }
      default:
        return std::unexpected(bad("WKB geometry type " + std::to_string(code) + " is not supported"));
    }
  }

 private:
  IoResult<std::uint8_t> byte() {
    if (pos_ >= b_.size()) return std::unexpected(bad("geometry is truncated"));
    return static_cast<std::uint8_t>(b_[pos_++]);
  }
  IoResult<std::uint32_t> u32() {
    // Testing pos_ against the size first keeps the unsigned subtraction from wrapping.
    if (b_.size() < pos_ || b_.size() - pos_ < 4) return std::unexpected(bad("geometry is truncated"));
    std::uint32_t v;
    std::memcpy(&v, b_.data() + pos_, 4);
    pos_ += 4;
    return little_ ? v : std::byteswap(v);
  }
  IoResult<double> take() {
    if (b_.size() < pos_ || b_.size() - pos_ < 8) return std::unexpected(bad("geometry is truncated"));
    std::uint64_t v;
    std::memcpy(&v, b_.data() + pos_, 8);
    pos_ += 8;
    if (!little_) v = std::byteswap(v);
    return std::bit_cast<double>(v);
  }
  IoResult<Point3> vertex(bool z, bool m) {
    GRALVEN_ASSIGN_OR_RETURN(double x, take());
    GRALVEN_ASSIGN_OR_RETURN(double y, take());
    double zz = 0.0;
    if (z) {
      GRALVEN_ASSIGN_OR_RETURN(zz, take());
    }
    if (m) GRALVEN_TRY(take());
    return Point3{x, y, zz};
  }
  // Vertices are appended as read: a corrupt count ends in "truncated"
  // before anything large is allocated.
  IoResult<std::vector<Point3>> points(std::uint32_t n, bool z, bool m) {
    std::vector<Point3> out;
    for (std::uint32_t i = 0; i < n; ++i) {
      GRALVEN_ASSIGN_OR_RETURN(Point3 p, vertex(z, m));
      if (!finite(p)) return std::unexpected(not_finite());
      out.push_back(p);
    }
    return out;
  }
  // Looks at the order byte and type code without moving pos_. On nullopt the caller goes on to
  // geometry(), which reads the same bytes and reports the error.
  std::optional<std::uint32_t> peek_base() const {
    if (b_.size() < pos_ || b_.size() - pos_ < 5) return std::nullopt;
    const auto order = static_cast<std::uint8_t>(b_[pos_]);
    if (order > 1) return std::nullopt;
    std::uint32_t v;
    std::memcpy(&v, b_.data() + pos_ + 1, 4);
    if (order == 0) v = std::byteswap(v);
    return (v & 0x0FFFFFFFu) % 1000;
  }

  std::string_view b_;
  std::size_t pos_;
  bool little_ = true;
};

}  // namespace

std::vector<std::vector<std::vector<Point3>>> polygons(std::span<const std::span<const Point3>> rings) {
  const std::size_t n = rings.size();
  std::vector<std::size_t> depth(n, 0);
  // depth[r] counts the rings that hold ring r. Three nested rings have depths 0, 1 and 2: the
  // outermost starts a polygon, the middle one is its hole and the innermost starts a second
  // polygon.
  for (std::size_t r = 0; r < n; ++r)
    for (std::size_t o = 0; o < n; ++o)
      if (o != r && core::ring_inside(rings[r], rings[o])) ++depth[r];
  auto oriented = [](std::span<const Point3> ring, bool outer) {
    std::vector<Point3> out(ring.begin(), ring.end());
    const double s = core::ring_signed_area(out);
    if (outer ? s <= 0.0 : s > 0.0) std::reverse(out.begin(), out.end());
    if (!out.empty()) out.push_back(out.front());
    return out;
  };
  std::vector<std::vector<std::vector<Point3>>> out;
  for (std::size_t r = 0; r < n; ++r) {
    if (depth[r] % 2 != 0) continue;
    std::vector<std::vector<Point3>> polygon{oriented(rings[r], true)};
    // A ring two levels down also lies inside ring r but is an outer ring itself, hence the test
    // for exactly one level.
    for (std::size_t h = 0; h < n; ++h)
      if (h != r && depth[h] == depth[r] + 1 && core::ring_inside(rings[h], rings[r]))
        polygon.push_back(oriented(rings[h], false));
    out.push_back(std::move(polygon));
  }
  return out;
}

IoResult<void> check_encodable(std::span<const Point3> points) {
  return check_points(points, PointRule::EmptyPoint, bad);
}

// One vertex gets no envelope, so the blob has 8 header bytes, an order byte, a four-byte type and
// 24 bytes of coordinates: 37 in all.
std::string encode_point(const Point3& point, std::int32_t srs_id) {
  std::string out = header(srs_id, std::span<const Point3>(&point, 1));
  out += '\x01';
  put<std::uint32_t>(out, 1001);
  push_points(out, std::span<const Point3>(&point, 1));
  return out;
}

// The body is built before the header, because the envelope needs the vertices of all parts. In a
// closed feature a ring of 4 vertices is written with a count of 5.
std::string encode_parts(std::span<const std::span<const Point3>> parts, bool closed,
                         std::int32_t srs_id) {
  std::string body;
  std::vector<Point3> all;
  body += '\x01';
  if (!closed) {
    put<std::uint32_t>(body, 1005);
    put<std::uint32_t>(body, static_cast<std::uint32_t>(parts.size()));
    for (const auto& part : parts) {
      body += '\x01';
      put<std::uint32_t>(body, 1002);
      put<std::uint32_t>(body, static_cast<std::uint32_t>(part.size()));
      push_points(body, part);
      all.insert(all.end(), part.begin(), part.end());
    }
  } else {
    const auto groups = polygons(parts);
    put<std::uint32_t>(body, 1006);
    put<std::uint32_t>(body, static_cast<std::uint32_t>(groups.size()));
    for (const auto& polygon : groups) {
      body += '\x01';
      put<std::uint32_t>(body, 1003);
      put<std::uint32_t>(body, static_cast<std::uint32_t>(polygon.size()));
      for (const auto& ring : polygon) {
        put<std::uint32_t>(body, static_cast<std::uint32_t>(ring.size()));
        push_points(body, ring);
        all.insert(all.end(), ring.begin(), ring.end());
      }
    }
  }
  return header(srs_id, all) + body;
}

IoResult<std::pair<std::vector<Part>, std::uint32_t>> decode_geometry(std::string_view blob) {
  if (blob.size() < 8 || blob[0] != 'G' || blob[1] != 'P')
    return std::unexpected(bad("not a GeoPackage geometry"));
  const auto flags = static_cast<std::uint8_t>(blob[3]);
  if (flags & 0x20) return std::unexpected(bad("extended geometry types are not supported"));
  const unsigned envelope = (flags >> 1) & 0x7;
  if (envelope >= 5) return std::unexpected(bad("invalid envelope code"));
  // Start of the WKB for envelope codes 0 to 4: the 8 fixed bytes plus none, four, six, six or
  // eight doubles.
  constexpr std::size_t kStart[] = {8, 40, 56, 56, 72};
  std::vector<Part> parts;
  Wkb reader(blob, kStart[envelope]);
  if (blob.size() < kStart[envelope]) return std::unexpected(bad("geometry is truncated"));
  GRALVEN_ASSIGN_OR_RETURN(const std::uint32_t kind, reader.geometry(parts));
  return std::pair{std::move(parts), kind};
}

}  // namespace gralven::io::geopackage
