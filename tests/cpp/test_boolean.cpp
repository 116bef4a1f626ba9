#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <set>

#include "gralven/blocks/corefine.h"
#include "gralven/blocks/retriangulate.h"
#include "gralven/util/result.h"

namespace gralven::blocks {
namespace {

using Tri = std::array<std::uint32_t, 3>;

double area2(const Pool& pool, const std::vector<Tri>& tris) {
  double s = 0.0;
  for (const Tri& t : tris) {
    const Point3 &a = pool.vertices[t[0]], &b = pool.vertices[t[1]], &c = pool.vertices[t[2]];
    s += (b[0] - a[0]) * (c[1] - a[1]) - (b[1] - a[1]) * (c[0] - a[0]);
  }
  return s;
}

TEST(BooleanPool, WeldsToTheSmallestIdWithinTheRadius) {
  Pool pool(0.5);
  EXPECT_EQ(pool.add({0, 0, 0}), 0u);
  EXPECT_EQ(pool.add({0.9, 0, 0}), 1u);      // 0.9 from id 0: new
  EXPECT_EQ(pool.add({0.5, 0, 0}), 0u);      // exactly the radius from 0, 0.4 from 1: smallest id
  EXPECT_EQ(pool.add({1.3, 0, 0}), 1u);      // 0.4 from 1 only
  EXPECT_EQ(pool.add({0, 0.5000001, 0}), 2u);
  EXPECT_EQ(pool.vertices.size(), 3u);
  // Vertices given at construction are not found; later points weld to each other.
  Pool seeded(1.0, {{0, 0, 0}});
  EXPECT_EQ(seeded.add({0, 0, 0}), 1u);
  EXPECT_EQ(seeded.add({0.1, 0, 0}), 1u);
}

TEST(BooleanPool, FindsEveryVertexAcrossTheTableGrowing) {
  // Enough cells to grow the table several times, one by one and in a
  // batch; each point moved into a neighbouring cell must still weld.
  for (bool batch : {false, true}) {
    Pool pool(1.0);
    std::vector<Point3> grid;
    for (int i = 0; i < 40; ++i)
      for (int j = 0; j < 40; ++j)
        for (int k = 0; k < 5; ++k) grid.push_back({3.0 * i + 0.9, 3.0 * j - 0.95, 3.0 * k});
    if (batch) {
      ASSERT_TRUE(pool.add_all(grid));
    } else {
      for (const Point3& p : grid) pool.add(p);
    }
    ASSERT_EQ(pool.vertices.size(), grid.size());
    for (std::size_t n = 0; n < grid.size(); ++n) {
      const Point3& p = grid[n];
      ASSERT_EQ(pool.add({p[0] + 0.6, p[1] - 0.5, p[2] + 0.3}), n) << n;
      ASSERT_EQ(pool.add({p[0] - 0.05, p[1] + 0.05, p[2] - 0.99}), n) << n;
    }
    EXPECT_EQ(pool.vertices.size(), grid.size());
  }
}

// Points for the batch welding: clusters tighter than the radius, chains
// at just under it, a crowd far denser than one point a cell, and lone
// points, shuffled.
std::vector<Point3> weld_cloud(double r, double offset, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::vector<Point3> pts;
  for (int i = 0; i < 400; ++i)  // lone points over a cube of side 40 r
    pts.push_back({offset + 40 * r * unit(rng), offset + 40 * r * unit(rng), offset + 40 * r * unit(rng)});
  for (int c = 0; c < 30; ++c) {  // pairs and triples within about the radius
    const Point3 base = pts[static_cast<std::size_t>(c)];
    for (int k = 0; k < 3; ++k)
      pts.push_back({base[0] + r * (1.2 * unit(rng) - 0.6), base[1] + r * (1.2 * unit(rng) - 0.6), base[2]});
  }
  for (int k = 0; k < 12; ++k)  // a chain: each link within reach of the last only
    pts.push_back({offset + 0.9 * r * k, offset - r, offset});
  for (int k = 0; k < 200; ++k)  // a crowd inside a few radii
    pts.push_back({offset + 3 * r * unit(rng), offset + 3 * r * unit(rng), offset + 41 * r});
  std::shuffle(pts.begin(), pts.end(), rng);
  for (int k = 0; k < 20; ++k) pts.push_back(pts[static_cast<std::size_t>(k) * 7]);  // exact repeats
  return pts;
}

struct WeldCase {
  const char* name;
  double r, offset;
  bool indexed, seeded;
  friend void PrintTo(const WeldCase& c, std::ostream* os) { *os << c.name; }
};

class BooleanPoolBatch : public ::testing::TestWithParam<WeldCase> {};

TEST_P(BooleanPoolBatch, GivesTheIdsOfAddingOneByOne) {
  const WeldCase& c = GetParam();
  const auto first = weld_cloud(c.r, c.offset, 7);
  const auto batch = weld_cloud(c.r, c.offset + 0.5 * c.r, 11);
  std::vector<Point3> seeds;
  if (c.seeded) seeds = {first[0], first[1]};
  Pool one(c.r, seeds), all(c.r, seeds);
  if (c.indexed) {
    for (const Point3& p : first) one.add(p);
    for (const Point3& p : first) all.add(p);
  }
  std::vector<std::uint32_t> expected;
  for (const Point3& p : batch) expected.push_back(one.add(p));
  auto got = all.add_all(batch);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, expected);
  EXPECT_EQ(all.vertices, one.vertices);
  // The cells hold the same vertices: later points weld alike.
  for (const Point3& p : weld_cloud(c.r, c.offset + 0.25 * c.r, 13)) ASSERT_EQ(all.add(p), one.add(p));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BooleanPoolBatch,
    ::testing::Values(WeldCase{"empty_pool", 0.5, 0.0, false, false},
                      WeldCase{"indexed_pool", 0.5, 0.0, true, false},
                      WeldCase{"seeded_pool", 0.5, 0.0, true, true},
                      WeldCase{"far_from_origin", 1e-6, 1e9, true, false},
                      WeldCase{"tiny_radius", 1e-300, 0.0, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

// A closed UV sphere of `n` rings and sectors.
core::Mesh sphere(int n, double radius, Point3 centre, double turn) {
  std::vector<Point3> v{{centre[0], centre[1], centre[2] + radius}};
  for (int i = 1; i < n; ++i)
    for (int j = 0; j < n; ++j) {
      const double th = M_PI * i / n, ph = 2 * M_PI * j / n + turn;
      v.push_back({centre[0] + radius * std::sin(th) * std::cos(ph),
                   centre[1] + radius * std::sin(th) * std::sin(ph), centre[2] + radius * std::cos(th)});
    }
  v.push_back({centre[0], centre[1], centre[2] - radius});
  const auto at = [&](int i, int j) { return static_cast<std::uint32_t>(1 + (i - 1) * n + (j % n)); };
  const auto south = static_cast<std::uint32_t>(v.size() - 1);
  std::vector<core::Triangle> t;
  for (int j = 0; j < n; ++j) t.push_back({0, at(1, j), at(1, j + 1)});
  for (int i = 1; i < n - 1; ++i)
    for (int j = 0; j < n; ++j) {
      t.push_back({at(i, j), at(i + 1, j), at(i + 1, j + 1)});
      t.push_back({at(i, j), at(i + 1, j + 1), at(i, j + 1)});
    }
  for (int j = 0; j < n; ++j) t.push_back({south, at(n - 1, j + 1), at(n - 1, j)});
  return *core::Mesh::create(std::move(v), std::move(t));
}

struct Found {
  std::vector<Point3> vertices;
  std::vector<std::vector<std::pair<std::uint32_t, std::uint32_t>>> segments_a, segments_b;
  std::vector<std::vector<std::uint32_t>> coplanar_a, coplanar_b;
};

Found contacts_of(const core::Mesh& a, const core::Mesh& b) {
  Pool pool(1e-9);
  Side sa = *Side::build(a, pool);
  Side sb = *Side::build(b, pool);
  find_contacts(sa, sb, pool, 1e-9);
  return {pool.vertices, sa.segments, sb.segments, sa.coplanar, sb.coplanar};
}

// Each list strictly ascending: in the order found, every partner once.
template <class Lists>
bool each_strictly_ascending(const Lists& lists) {
  return std::ranges::all_of(lists, [](const auto& l) { return std::ranges::adjacent_find(l, std::ranges::greater_equal{}) == l.end(); });
}

TEST(BooleanContacts, RecordEverySegmentOnBothTriangles) {
  const core::Mesh a = sphere(40, 1.0, {0, 0, 0}, 0.0);
  const core::Mesh b = sphere(40, 1.0, {0.6, 0.25, 0.1}, 0.37);
  const Found f = contacts_of(a, b);
  std::multiset<std::pair<std::uint32_t, std::uint32_t>> on_a, on_b;
  std::size_t crossed = 0;
  for (const auto& s : f.segments_a) {
    on_a.insert(s.begin(), s.end());
    crossed += !s.empty();
  }
  for (const auto& s : f.segments_b) on_b.insert(s.begin(), s.end());
  EXPECT_GT(crossed, 40u);  // the two spheres do cut each other
  EXPECT_EQ(on_a, on_b);
  // Points found where the surfaces cross joined the pool after the vertices.
  EXPECT_GT(f.vertices.size(), a.vertices().size() + b.vertices().size());
}

TEST(BooleanContacts, EveryFaceOfACopyIsFoundCoplanarWithItself) {
  // A mesh against itself: every pair of equal faces is coplanar and shares
  // all three welded corners, the case the exact orientation signs settle.
  const core::Mesh a = sphere(24, 1.0, {0, 0, 0}, 0.0);
  const Found f = contacts_of(a, a);
  EXPECT_EQ(f.vertices.size(), a.vertices().size());  // the copy welds onto the first
  for (std::size_t t = 0; t < a.triangles().size(); ++t) {
    EXPECT_TRUE(std::ranges::find(f.coplanar_a[t], t) != f.coplanar_a[t].end()) << t;
  }
  // Pairs come in order of the first triangle and then the second, each
  // once, though a box spans several cells of the search grid.
  EXPECT_TRUE(each_strictly_ascending(f.coplanar_a));
  EXPECT_TRUE(each_strictly_ascending(f.coplanar_b));
}

TEST(BooleanClip, SegmentAgainstATriangleOfTheSamePlane) {
  const Point3 t0{0, 0, 1}, t1{2, 0, 1}, t2{0, 2, 1};
  struct Case {
    Point3 p, q;
    std::optional<std::pair<Point3, Point3>> want;
  };
  const Case cases[] = {
      {{0.5, 0.5, 1}, {1, 0.5, 1}, std::pair{Point3{0.5, 0.5, 1}, Point3{1, 0.5, 1}}},  // inside
      {{-1, 0, 1}, {3, 0, 1}, std::pair{Point3{0, 0, 1}, Point3{2, 0, 1}}},  // covers an edge
      {{-1, 0.5, 1}, {1, 0.5, 1}, std::pair{Point3{0, 0.5, 1}, Point3{1, 0.5, 1}}},
      {{2, 0, 1}, {3, 1, 1}, std::nullopt},   // touches a corner only
      {{-1, -1, 1}, {-1, 3, 1}, std::nullopt},  // outside
  };
  for (const Case& c : cases) {
    auto got = clip(c.p, c.q, t0, t1, t2);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->first, c.want->first);
      EXPECT_EQ(got->second, c.want->second);
    }
  }
}

// Two nested squares in the plane z = 0, as constraint loops.
struct Rings {
  Pool pool{1e-9};
  std::vector<Edge2> loops;
  Rings() {
    const double outer[4][2] = {{0, 0}, {4, 0}, {4, 4}, {0, 4}};
    const double inner[4][2] = {{1, 1}, {3, 1}, {3, 3}, {1, 3}};
    for (const auto& ring : {outer, inner}) {
      const auto base = static_cast<std::uint32_t>(pool.vertices.size());
      for (int k = 0; k < 4; ++k) pool.vertices.push_back({ring[k][0], ring[k][1], 0});
      for (std::uint32_t k = 0; k < 4; ++k) loops.push_back({base + k, base + (k + 1) % 4});
    }
  }
};

TEST(BooleanTriangulate, EvenOddLeavesTheInnerLoopEmpty) {
  const Point3 o{0, 0, 0}, u{1, 0, 0}, v{0, 1, 0};
  Rings even;
  auto ring = triangulate(o, u, v, even.loops, {}, even.pool, true);
  ASSERT_TRUE(ring) << ring.error().display();
  EXPECT_DOUBLE_EQ(area2(even.pool, *ring), 2 * 12.0);
  Rings all;
  auto full = triangulate(o, u, v, all.loops, {}, all.pool, false);
  ASSERT_TRUE(full);
  EXPECT_DOUBLE_EQ(area2(all.pool, *full), 2 * 16.0);
  for (const Tri& t : *full) EXPECT_TRUE(t[0] != t[1] && t[1] != t[2] && t[0] != t[2]);
}

TEST(BooleanTriangulate, CrossingConstraintsSplitAtAWeldedPoint) {
  Pool pool(1e-9, {{0, 0, 0}, {2, 0, 0}, {2, 2, 0}, {0, 2, 0}});
  const std::vector<Edge2> c{{0, 1}, {1, 2}, {2, 3}, {3, 0}, {0, 2}, {1, 3}};
  auto tris = triangulate({0, 0, 0}, {1, 0, 0}, {0, 1, 0}, c, {}, pool, false);
  ASSERT_TRUE(tris);
  ASSERT_EQ(pool.vertices.size(), 5u);
  EXPECT_NEAR(pool.vertices[4][0], 1.0, 1e-15);
  EXPECT_NEAR(pool.vertices[4][1], 1.0, 1e-15);
  EXPECT_EQ(tris->size(), 4u);
  for (const Tri& t : *tris) EXPECT_TRUE(std::find(t.begin(), t.end(), 4u) != t.end());
  EXPECT_DOUBLE_EQ(area2(pool, *tris), 8.0);
}

TEST(BooleanTriangulate, NonFiniteCoordinatesFail) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  Pool pool(1e-9, {{0, 0, 0}, {1, 0, 0}, {nan, 1, 0}});
  auto r = triangulate({0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {{0, 1}, {1, 2}, {2, 0}}, {}, pool, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "Invalid mesh: triangulation failed: NAN");
}

TEST(BooleanRefine, PointOnASharedEdgeSplitsBothTriangles) {
  // Two triangles sharing the edge 1-2; a segment recorded on the first only
  // ends on that edge, and the second must take the point too.
  Pool pool(1e-9, {{0, 0, 0}, {2, 0, 0}, {0, 2, 0}, {2, 2, 0}, {0.5, 0.5, 0}, {1, 1, 0}});
  Side side;
  side.triangles = {{0, 1, 2}, {1, 3, 2}};
  side.segments = {{{4, 5}}, {}};
  side.coplanar = {{}, {}};
  auto pieces = refine(side, pool);
  ASSERT_TRUE(pieces);
  std::map<std::pair<std::uint32_t, std::uint32_t>, int> edges;
  std::set<std::uint32_t> second_corners;
  for (const Piece& p : *pieces) {
    for (int k = 0; k < 3; ++k) ++edges[{p.corners[k], p.corners[(k + 1) % 3]}];
    if (p.t == 1) second_corners.insert(p.corners.begin(), p.corners.end());
  }
  EXPECT_TRUE(second_corners.contains(5u));
  // Inside the square every edge is matched by its reverse.
  for (const auto& [e, n] : edges) {
    const bool border = (e.first == 0 || e.first == 1 || e.first == 3 || e.first == 2) &&
                        (e.second == 0 || e.second == 1 || e.second == 3 || e.second == 2) &&
                        !((e.first == 1 && e.second == 2) || (e.first == 2 && e.second == 1));
    if (!border) {
      EXPECT_EQ(n, 1);
      EXPECT_TRUE(edges.contains({e.second, e.first})) << e.first << "-" << e.second;
    }
  }
}

TEST(BooleanRefine, WeldedShutTriangleGivesNoPiece) {
  Pool pool(1e-9, {{0, 0, 0}, {1, 0, 0}});
  Side side;
  side.triangles = {{0, 1, 1}};
  side.segments = {{}};
  side.coplanar = {{}};
  auto pieces = refine(side, pool);
  ASSERT_TRUE(pieces);
  EXPECT_TRUE(pieces->empty());
}

TEST(BooleanContacts, CoplanarTrianglesSharingAnEdge) {
  auto a = core::Mesh::create({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {{0, 1, 2}});
  auto b = core::Mesh::create({{1, 0, 0}, {1, 1, 0}, {0, 1, 0}}, {{0, 1, 2}});
  ASSERT_TRUE(a && b);
  Pool pool(1e-9);
  Side sa = *Side::build(*a, pool);
  Side sb = *Side::build(*b, pool);
  EXPECT_EQ(sb.map, (std::vector<std::uint32_t>{1, 3, 2}));  // shared corners weld to the first mesh's ids
  find_contacts(sa, sb, pool, 1e-9);
  EXPECT_EQ(sa.coplanar[0], std::vector<std::uint32_t>{0});
  EXPECT_EQ(sb.coplanar[0], std::vector<std::uint32_t>{0});
  ASSERT_FALSE(sa.segments[0].empty());
  for (auto [i, j] : sa.segments[0]) EXPECT_EQ(std::set<std::uint32_t>({i, j}), (std::set<std::uint32_t>{1, 2}));
  EXPECT_EQ(sa.segments[0], sb.segments[0]);
}

TEST(BooleanCheckClosed, NamesTheMeshAndTheDefect) {
  auto open = core::Mesh::create({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {{0, 1, 2}});
  auto empty = core::Mesh::create({}, {});
  ASSERT_TRUE(open && empty);
  EXPECT_TRUE(check_closed(*empty, "result"));
  auto r = check_closed(*open, "cut");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(),
            "Invalid mesh: the cut came out open, which happens when an input crosses itself or the "
            "meshes meet within rounding of each other; check them with validate");
}

}  // namespace
}  // namespace gralven::blocks
