// Plan measures and point queries of polylines. The point queries run from
// many threads at once for one value: they only read and never allocate.
#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <limits>

#include "gralven/core/polylines.h"
#include "gralven/core/predicates.h"

namespace gralven::core {

std::size_t ring_vertices_kept(std::span<const Point3> ring) {
  const bool closing = ring.size() > 1 && ring.front()[0] == ring.back()[0] &&
                       ring.front()[1] == ring.back()[1];
  return closing ? ring.size() - 1 : ring.size();
}

namespace {

// A tested point given by its coordinates. The comparisons are plain ones,
// so that the common case costs what it always did.
struct AtPoint {
  double x, y;
  bool left_of(double v) const { return x < v; }
  bool right_of(double v) const { return x > v; }
  bool below(double v) const { return y < v; }
  bool above(double v) const { return y > v; }
  double orient(const double* a, const double* b) const {
    const double p[2] = {x, y};
    return orient2d(a, b, p);
  }
};

// A tested point given as the midpoint of a segment, which needs not be a
// double; every test on it is still exact.
struct AtMidpoint {
  const double* a;
  const double* b;
  bool left_of(double v) const { return compare_midpoint(a[0], b[0], v) < 0; }
  bool right_of(double v) const { return compare_midpoint(a[0], b[0], v) > 0; }
  bool below(double v) const { return compare_midpoint(a[1], b[1], v) < 0; }
  bool above(double v) const { return compare_midpoint(a[1], b[1], v) > 0; }
  double orient(const double* p, const double* q) const { return orient2d_midpoint(p, q, a, b); }
};

// Whether the edge from a to its predecessor b toggles the crossing count of
// p: exactly one end strictly above p, and the crossing of the line through
// p strictly right of it. The x range settles most edges; the others take
// the exact side of the upward edge.
template <class P>
inline bool toggles(const double* a, const double* b, const P& p) {
  const bool a_above = p.below(a[1]);
  if (a_above == p.below(b[1])) return false;
  if (p.left_of(std::min(a[0], b[0]))) return true;
  if (!p.left_of(std::max(a[0], b[0]))) return false;
  const double* lower = a_above ? b : a;
  const double* upper = a_above ? a : b;
  return p.orient(lower, upper) > 0.0;
}

inline bool toggles(const double* a, const double* b, double x, double y) {
  return toggles(a, b, AtPoint{x, y});
}

// Whether p lies on the segment from a to b, ends included, decided exactly.
template <class P>
inline bool on_segment(const double* a, const double* b, const P& p) {
  return !p.left_of(std::min(a[0], b[0])) && !p.right_of(std::max(a[0], b[0])) &&
         !p.below(std::min(a[1], b[1])) && !p.above(std::max(a[1], b[1])) && p.orient(a, b) == 0.0;
}

// Whether the edge from vertex p to the next vertex q toggles the crossing
// count of (x, y) by the rule the vector files have always been nested with
// where a ring lies wholly on another: exactly one end above y, and the
// crossing's x, computed in floating point from p, right of x.
inline bool crosses(const double* p, const double* q, double x, double y) {
  if ((p[1] > y) == (q[1] > y)) return false;
  return (y - p[1]) * (q[0] - p[0]) / (q[1] - p[1]) + p[0] > x;
}

enum class Side { outside, inside, boundary };

// The side of p, exact, and the on-edge test in one pass over the edges,
// which stops at the first edge holding the point. The pass starts at edge
// `hint` (edge j joins vertex j - 1 to vertex j) and leaves there the edge
// before the one that held the point: the next point of a run along the
// ring lies on that edge or a neighbour, whichever way the run goes, so a
// run shared by two rings costs a few edges a point. The count does not
// depend on where the pass starts.
template <class P>
Side side_of(std::span<const Point3> ring, const P& p, std::size_t& hint) {
  const std::size_t n = ring.size();
  if (n == 0) return Side::outside;
  bool inside = false;
  std::size_t j = hint < n ? hint : 0;
  for (std::size_t i = 0; i < n; ++i, j = j + 1 == n ? 0 : j + 1) {
    const double* from = ring[j == 0 ? n - 1 : j - 1].data();
    const double* to = ring[j].data();
    if (on_segment(from, to, p)) {
      hint = j == 0 ? n - 1 : j - 1;  // a run going back along the ring
      return Side::boundary;
    }
    if (toggles(to, from, p)) inside = !inside;
  }
  return inside ? Side::inside : Side::outside;
}

}  // namespace

bool ring_inside(std::span<const Point3> r, std::span<const Point3> o) {
  if (r.empty() || o.empty()) return false;
  std::size_t hint = 0;
  for (const Point3& v : r)
    if (const Side s = side_of(o, AtPoint{v[0], v[1]}, hint); s != Side::boundary)
      return s == Side::inside;
  // Every vertex lies on o: the exact midpoint of an edge that leaves o's
  // boundary tells, as rings that do not cross meet only along it.
  for (std::size_t i = 0; i < r.size(); ++i) {
    const AtMidpoint m{r[i].data(), r[i + 1 == r.size() ? 0 : i + 1].data()};
    if (const Side s = side_of(o, m, hint); s != Side::boundary) return s == Side::inside;
  }
  bool inside = false;
  for (std::size_t k = 0, n = o.size(); k < n; ++k)
    if (crosses(o[k].data(), o[k + 1 == n ? 0 : k + 1].data(), r[0][0], r[0][1])) inside = !inside;
  return inside;
}

bool ring_holds(std::span<const Point3> ring, double x, double y) {
  const std::size_t n = ring.size();
  if (n == 0) return false;
  bool inside = false;
  for (std::size_t j = 0, k = n - 1; j < n; k = j++)
    if (toggles(ring[j].data(), ring[k].data(), x, y)) inside = !inside;
  return inside;
}

RingIndex::RingIndex(std::span<const Point3> ring) {
  const std::size_t n = ring.size();
  if (n == 0) return;
  std::vector<Edge> all;
  all.reserve(n);
  bool finite = true;
  low_ = ring[0][1];
  high_ = ring[0][1];
  for (std::size_t j = 0, k = n - 1; j < n; k = j++) {
    all.push_back({{ring[j][0], ring[j][1]}, {ring[k][0], ring[k][1]}});
    finite = finite && std::isfinite(ring[j][1]);
    low_ = std::min(low_, ring[j][1]);
    high_ = std::max(high_, ring[j][1]);
  }
  // Few edges, or a y that no band can hold: the plain scan.
  if (n < 16 || !finite || !(high_ > low_) || n > std::numeric_limits<std::uint32_t>::max() / 4) {
    edges_ = std::move(all);
    return;
  }
  // About one band per edge; fewer when long edges would be listed in too
  // many bands (each edge goes to every band its y range meets).
  const std::size_t limit = 8 * n;
  std::size_t bands = n;
  for (;;) {
    scale_ = static_cast<double>(bands) / (high_ - low_);
    offsets_.assign(bands + 1, 0);
    std::size_t total = 0;
    for (const Edge& e : all) {
      if (e.a[1] == e.b[1]) continue;  // a level edge never toggles
      const std::size_t lo = band(std::min(e.a[1], e.b[1])), hi = band(std::max(e.a[1], e.b[1]));
      total += hi - lo + 1;
    }
    if (total <= limit || bands == 1) break;
    bands /= 2;
  }
  std::vector<std::uint32_t> count(bands + 1, 0);
  for (const Edge& e : all) {
    if (e.a[1] == e.b[1]) continue;
    const std::size_t lo = band(std::min(e.a[1], e.b[1])), hi = band(std::max(e.a[1], e.b[1]));
    for (std::size_t i = lo; i <= hi; ++i) ++count[i + 1];
  }
  for (std::size_t i = 0; i < bands; ++i) count[i + 1] += count[i];
  offsets_ = count;
  edges_.resize(offsets_[bands]);
  for (const Edge& e : all) {
    if (e.a[1] == e.b[1]) continue;
    const std::size_t lo = band(std::min(e.a[1], e.b[1])), hi = band(std::max(e.a[1], e.b[1]));
    for (std::size_t i = lo; i <= hi; ++i) edges_[count[i]++] = e;
  }
}

// The band of a y in [low_, high_]: monotone in y, so an edge whose y range
// holds y lies in a band between those of its two ends.
std::size_t RingIndex::band(double y) const {
  const std::size_t bands = offsets_.size() - 1;
  const double t = (y - low_) * scale_;
  return std::min(bands - 1, static_cast<std::size_t>(t));
}

bool RingIndex::holds(double x, double y) const {
  const Edge* first = edges_.data();
  const Edge* last = first + edges_.size();
  if (!offsets_.empty()) {
    // No edge has exactly one end strictly above a y outside [low, high)
    // (nor above a NaN).
    if (!(y >= low_ && y < high_)) return false;
    const std::size_t i = band(y);
    last = first + offsets_[i + 1];
    first += offsets_[i];
  }
  bool inside = false;
  for (const Edge* e = first; e != last; ++e)
    if (toggles(e->a, e->b, x, y)) inside = !inside;
  return inside;
}

PlanIndex::PlanIndex(const Polylines& lines) : lines_(&lines), rings_(lines.parts()) {
  for (std::size_t p = 0; p < lines.parts(); ++p)
    if (lines.closed()[p]) rings_[p] = RingIndex(lines.part(p));
}

bool PlanIndex::feature_contains(std::size_t f, double x, double y) const {
  bool inside = false;
  const auto& offsets = lines_->feature_offsets();
  for (std::uint32_t p = offsets[f]; p < offsets[f + 1]; ++p)
    if (lines_->closed()[p] && rings_[p].holds(x, y)) inside = !inside;
  return inside;
}

std::optional<std::size_t> PlanIndex::locate(double x, double y) const {
  for (std::size_t f = 0; f < lines_->features(); ++f)
    if (feature_contains(f, x, y)) return f;
  return std::nullopt;
}

double ring_distance(std::span<const Point3> ring, double x, double y) {
  const std::size_t n = ring.size();
  double best = std::numeric_limits<double>::infinity();
  for (std::size_t i = 0; i < n; ++i) {
    const Point3& a = ring[i];
    const Point3& b = ring[i + 1 == n ? 0 : i + 1];
    const double dx = b[0] - a[0];
    const double dy = b[1] - a[1];
    const double len2 = dx * dx + dy * dy;
    double t = 0.0;
    if (len2 > 0.0) t = std::clamp(((x - a[0]) * dx + (y - a[1]) * dy) / len2, 0.0, 1.0);
    const double d = std::hypot(x - a[0] - t * dx, y - a[1] - t * dy);
    if (d < best) best = d;  // NaN never replaces a number
  }
  return best;
}

namespace {

// The signed area as sum * 2^exponent, summed relative to the first vertex:
// at map coordinates products of raw coordinates cancel and lose as many
// digits as the ring is small beside them. Where the differences or their
// products leave the range of doubles, each axis is scaled by a power of
// two (exact) in a second pass.
struct ScaledArea {
  double sum;
  int exponent;
};

// The sum with each axis scaled by a power of two (exact), so that the
// differences lie near 1: for rings whose differences or products leave the
// range of doubles. NaN for a ring with a coordinate that is not finite.
template <class P>
ScaledArea scaled_signed_area_rescaled(std::span<const P> ring) {
  const std::size_t n = ring.size();
  for (const P& v : ring)
    if (!std::isfinite(v[0]) || !std::isfinite(v[1])) return {std::numeric_limits<double>::quiet_NaN(), 0};
  int k[2];
  for (int axis = 0; axis < 2; ++axis) {
    k[axis] = spread_exponent(n, [&](std::size_t i) { return ring[i][axis]; });
    if (k[axis] == INT_MIN) return {0.0, 0};  // flat along this axis
    ++k[axis];
  }
  const double sx0 = std::ldexp(ring[0][0], -k[0]), sy0 = std::ldexp(ring[0][1], -k[1]);
  double sum = 0.0, px = 0.0, py = 0.0;
  for (std::size_t i = 1; i < n; ++i) {
    const double dx = std::ldexp(ring[i][0], -k[0]) - sx0, dy = std::ldexp(ring[i][1], -k[1]) - sy0;
    sum += px * dy - dx * py;
    px = dx;
    py = dy;
  }
  return {sum, k[0] + k[1] - 1};
}

template <class P>
ScaledArea scaled_signed_area(std::span<const P> ring) {
  const std::size_t n = ring.size();
  if (n < 3) return {0.0, 0};
  const double x0 = ring[0][0], y0 = ring[0][1];
  double sum = 0.0, px = 0.0, py = 0.0;
  for (std::size_t i = 1; i < n; ++i) {
    const double dx = ring[i][0] - x0, dy = ring[i][1] - y0;
    sum += px * dy - dx * py;
    px = dx;
    py = dy;
  }
  if (!std::isfinite(sum)) return scaled_signed_area_rescaled(ring);
  // Each term is at most 2 mx my, for mx and my the largest differences
  // from the first vertex along x and y: a sum this large proves mx my far
  // from underflow without a look at them, the common case.
  if (std::fabs(sum) >= static_cast<double>(n) * 0x1p-897) return {sum, -1};
  double mx = 0.0, my = 0.0;
  for (const P& v : ring) {
    mx = std::max(mx, std::fabs(v[0] - x0));
    my = std::max(my, std::fabs(v[1] - y0));
  }
  if (mx * my >= 0x1p-900 || mx == 0.0 || my == 0.0) return {sum, -1};
  return scaled_signed_area_rescaled(ring);
}

template <class P>
double signed_area(std::span<const P> ring) {
  const ScaledArea a = scaled_signed_area(ring);
  return ldexp_signed(a.sum, a.exponent);
}

}  // namespace

double ring_signed_area(std::span<const Point3> ring) { return signed_area(ring); }

double ring_signed_area(std::span<const std::array<double, 2>> ring) { return signed_area(ring); }

std::vector<double> Polylines::area() const {
  std::vector<double> out(features(), 0.0);
  // Rings whose areas pass the largest double are summed at a common scale,
  // so that a hole never takes inf from inf.
  std::vector<ScaledArea> rings;
  for (std::size_t f = 0; f < features(); ++f) {
    const std::uint32_t first = feature_offsets_[f], last = feature_offsets_[f + 1];
    rings.clear();
    int top = INT_MIN;
    for (std::uint32_t p = first; p < last; ++p) {
      if (!closed_[p]) continue;
      std::size_t holding = 0;
      for (std::uint32_t q = first; q < last; ++q)
        if (q != p && closed_[q] && ring_inside(part(p), part(q))) ++holding;
      ScaledArea a = scaled_signed_area(part(p));
      a.sum = holding % 2 == 1 ? -std::abs(a.sum) : std::abs(a.sum);
      if (a.sum != 0.0) top = std::max(top, a.exponent);
      rings.push_back(a);
    }
    double total = 0.0;
    for (const ScaledArea& a : rings)
      if (a.sum != 0.0) total += a.exponent == top ? a.sum : std::ldexp(a.sum, a.exponent - top);
    out[f] = top == INT_MIN ? 0.0 : ldexp_signed(total, top);
  }
  return out;
}

std::vector<double> Polylines::length() const {
  std::vector<double> out(features(), 0.0);
  const auto segment = [](const Point3& a, const Point3& b) {
    const double dx = b[0] - a[0], dy = b[1] - a[1], dz = b[2] - a[2];
    return std::sqrt(dx * dx + dy * dy + dz * dz);
  };
  for (std::size_t f = 0; f < features(); ++f) {
    double total = 0.0;
    for (std::uint32_t p = feature_offsets_[f]; p < feature_offsets_[f + 1]; ++p) {
      const auto v = part(p);
      for (std::size_t i = 1; i < v.size(); ++i) total += segment(v[i - 1], v[i]);
      if (closed_[p]) total += segment(v.back(), v.front());
    }
    out[f] = total;
  }
  return out;
}

bool Polylines::feature_contains(std::size_t f, double x, double y) const {
  bool inside = false;
  for (std::uint32_t p = feature_offsets_[f]; p < feature_offsets_[f + 1]; ++p)
    if (closed_[p] && ring_holds(part(p), x, y)) inside = !inside;
  return inside;
}

std::optional<std::size_t> Polylines::locate(double x, double y) const {
  for (std::size_t f = 0; f < features(); ++f)
    if (feature_contains(f, x, y)) return f;
  return std::nullopt;
}

bool Polylines::has_rings(std::optional<std::size_t> feature) const {
  const std::uint32_t first = feature ? feature_offsets_[*feature] : 0;
  const std::uint32_t last = feature ? feature_offsets_[*feature + 1] : feature_offsets_.back();
  for (std::uint32_t p = first; p < last; ++p)
    if (closed_[p]) return true;
  return false;
}

std::optional<double> Polylines::distance(double x, double y, std::optional<std::size_t> feature,
                                          bool signed_distance) const {
  const std::uint32_t first = feature ? feature_offsets_[*feature] : 0;
  const std::uint32_t last = feature ? feature_offsets_[*feature + 1] : feature_offsets_.back();
  bool any = false;
  double best = std::numeric_limits<double>::infinity();
  for (std::uint32_t p = first; p < last; ++p) {
    if (!closed_[p]) continue;
    any = true;
    best = std::min(best, ring_distance(part(p), x, y));
  }
  if (!any) return std::nullopt;
  if (signed_distance) {
    const bool inside = feature ? feature_contains(*feature, x, y) : locate(x, y).has_value();
    if (inside) best = -best;
  }
  return best;
}

std::vector<std::uint32_t> Polylines::rings(std::size_t f) const {
  std::vector<std::uint32_t> out;
  for (std::uint32_t p = feature_offsets_[f]; p < feature_offsets_[f + 1]; ++p)
    if (closed_[p]) out.push_back(p);
  return out;
}

}  // namespace gralven::core
