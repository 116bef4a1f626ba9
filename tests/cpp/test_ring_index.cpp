// The banded ring index answers as the plain crossing scan for every point:
// random points, points on vertices, edges and band bounds, and NaN, on rings
// that stress the banding (long edges, level edges, non-finite vertices).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "gralven/core/polylines.h"
#include "gralven/util/arrow.h"

namespace gralven::core {
namespace {

using Ring = std::vector<Point3>;

Ring star(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 g(seed);
  std::uniform_real_distribution<double> r(0.5, 1.0);
  Ring ring;
  for (std::size_t i = 0; i < n; ++i) {
    const double t = 2 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(n);
    const double radius = 100 * r(g);
    ring.push_back({radius * std::cos(t), radius * std::sin(t), 0.0});
  }
  return ring;
}

// Teeth as long as the ring is tall: every tooth edge meets every band.
Ring comb(std::size_t teeth) {
  Ring ring{{0.0, 0.0, 0.0}};
  for (std::size_t i = 0; i < teeth; ++i) {
    const double x = static_cast<double>(i);
    ring.push_back({x + 0.25, 0.0, 0.0});
    ring.push_back({x + 0.25, 100.0, 0.0});
    ring.push_back({x + 0.75, 100.0, 0.0});
    ring.push_back({x + 0.75, 0.0, 0.0});
  }
  ring.push_back({static_cast<double>(teeth), 0.0, 0.0});
  ring.push_back({static_cast<double>(teeth), -1.0, 0.0});
  ring.push_back({0.0, -1.0, 0.0});
  return ring;
}

// A staircase on integer coordinates: level edges, and vertices that fall
// on band bounds.
Ring stairs(std::size_t steps) {
  Ring ring{{0.0, 0.0, 0.0}};
  for (std::size_t i = 0; i < steps; ++i) {
    const double s = static_cast<double>(i);
    ring.push_back({s + 1, s, 0.0});
    ring.push_back({s + 1, s + 1, 0.0});
  }
  ring.push_back({0.0, static_cast<double>(steps), 0.0});
  return ring;
}

std::vector<std::array<double, 2>> probes(const Ring& ring, std::uint64_t seed) {
  std::vector<std::array<double, 2>> out;
  double lo_x = 1e300, hi_x = -1e300, lo_y = 1e300, hi_y = -1e300;
  for (const Point3& v : ring) {
    if (!std::isfinite(v[0]) || !std::isfinite(v[1])) continue;
    lo_x = std::min(lo_x, v[0]), hi_x = std::max(hi_x, v[0]);
    lo_y = std::min(lo_y, v[1]), hi_y = std::max(hi_y, v[1]);
  }
  std::mt19937_64 g(seed);
  std::uniform_real_distribution<double> ux(lo_x - 5, hi_x + 5), uy(lo_y - 5, hi_y + 5),
      t(0.0, 1.0);
  for (int i = 0; i < 20000; ++i) out.push_back({ux(g), uy(g)});
  for (std::size_t i = 0; i < ring.size(); ++i) {
    const Point3& a = ring[i];
    const Point3& b = ring[(i + 1) % ring.size()];
    out.push_back({a[0], a[1]});  // on a vertex
    const double s = t(g);
    out.push_back({a[0] + s * (b[0] - a[0]), a[1] + s * (b[1] - a[1])});  // about on an edge
    out.push_back({ux(g), a[1]});                                            // level with a vertex
  }
  // Every band bound of an index of up to n bands.
  for (std::size_t k = 0; k <= ring.size(); ++k)
    out.push_back({ux(g), lo_y + (hi_y - lo_y) * static_cast<double>(k) /
                                     static_cast<double>(ring.size())});
  const double nan = std::numeric_limits<double>::quiet_NaN();
  out.push_back({nan, 0.0});
  out.push_back({0.0, nan});
  out.push_back({lo_x + 1, hi_y});
  out.push_back({lo_x + 1, lo_y});
  return out;
}

TEST(RingIndex, AnswersAsThePlainScan) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  Ring with_nan = star(200, 3);
  with_nan[50][1] = nan;
  Ring with_inf = star(200, 4);
  with_inf[70][1] = inf;
  Ring flat = star(40, 5);
  for (Point3& v : flat) v[1] = 7.0;
  const std::vector<std::pair<std::string, Ring>> cases = {
      {"triangle", {{0, 0, 0}, {4, 0, 0}, {0, 3, 0}}},
      {"star 1000", star(1000, 1)},
      {"star 17", star(17, 2)},
      {"comb", comb(200)},
      {"stairs", stairs(300)},
      {"NaN vertex", with_nan},
      {"infinite vertex", with_inf},
      {"flat", flat},
      {"empty", {}},
  };
  for (const auto& [name, ring] : cases) {
    const RingIndex index(ring);
    std::size_t inside = 0;
    for (const auto& p : probes(ring, 11)) {
      const bool want = ring_holds(ring, p[0], p[1]);
      ASSERT_EQ(index.holds(p[0], p[1]), want) << name << " at " << p[0] << ", " << p[1];
      inside += want;
    }
    if (name.starts_with("star") || name == "comb" || name == "stairs") {
      EXPECT_GT(inside, 100u) << name;
    }
  }
}

TEST(RingIndex, PlanIndexAnswersAsPolylines) {
  // Two features: a star with a square hole, and an open line beside a triangle.
  const std::vector<std::vector<Point3>> parts = {
      star(300, 7),
      {{-10, -10, 0}, {10, -10, 0}, {10, 10, 0}, {-10, 10, 0}},
      {{200, 0, 0}, {300, 0, 0}},
      {{150, -50, 0}, {250, -50, 0}, {200, 60, 0}},
  };
  std::vector<Point3> vertices;
  std::vector<std::uint32_t> part_offsets{0};
  for (const auto& p : parts) {
    vertices.insert(vertices.end(), p.begin(), p.end());
    part_offsets.push_back(static_cast<std::uint32_t>(vertices.size()));
  }
  auto lines = Polylines::create(vertices, part_offsets, {0, 2, 4}, {1, 1, 0, 1}, util::empty(2));
  ASSERT_TRUE(lines.has_value());
  const PlanIndex index(*lines);
  std::mt19937_64 g(5);
  std::uniform_real_distribution<double> ux(-120, 270), uy(-120, 120);
  for (int i = 0; i < 20000; ++i) {
    const double x = ux(g), y = uy(g);
    ASSERT_EQ(index.locate(x, y), lines->locate(x, y)) << x << ", " << y;
    for (std::size_t f = 0; f < 2; ++f)
      ASSERT_EQ(index.feature_contains(f, x, y), lines->feature_contains(f, x, y));
  }
}

}  // namespace
}  // namespace gralven::core
