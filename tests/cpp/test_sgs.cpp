// Sequential Gaussian simulation: errors, seeds, input checks, search passes,
// the normal-score transforms by domain and the sequential engine.
#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <limits>
#include <mutex>
#include <numeric>
#include <string>
#include <vector>

#include "gralven/simulation/sgs.h"
#include "gralven/simulation/trend.h"
#include "gralven/util/parallel.h"
#include "gralven/util/random.h"

namespace gralven::simulation {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
using Codes = std::vector<std::uint32_t>;
using Passes = std::vector<std::optional<std::size_t>>;

// Sets only the sample limits and the radius; other fields, such as high_grade, keep their
// defaults until a test changes them.
Search search(std::uint64_t min, std::uint64_t max, double radius) {
  Search s;
  s.min_samples = min;
  s.max_samples = max;
  s.radius = radius;
  return s;
}

// The result is dereferenced unchecked, so the arguments must form a valid model.
Variogram spherical(double sill, double range, double nugget = 0.0) {
  return *Variogram::make(nugget, {variogram::Structure{variogram::ModelKind::Spherical, sill, range}});
}

// x runs fastest: node (i, j) is at index j * nx + i, which the variogram loops in
// UnconditionalStatistics rely on.
std::vector<Point> grid2d(std::size_t nx, std::size_t ny, double step, double x0 = 0.0,
                          double y0 = 0.0) {
  std::vector<Point> out;
  for (std::size_t j = 0; j < ny; ++j)
    for (std::size_t i = 0; i < nx; ++i) out.push_back({x0 + step * i, y0 + step * j, 0.0});
  return out;
}

SgsParams params(std::vector<Search> searches, std::uint64_t seed) {
  SgsParams p;
  p.searches = std::move(searches);
  p.seed = seed;
  return p;
}

// ---- errors and seeds ------------------------------------------------------------

TEST(SgsError, DisplayTextsAndPythonClasses) {
  struct Case {
    SimError error;
    std::string text;
    std::string python;
  };
  // Errors wrapped from the estimation and transform layers get a prefix that names the layer,
  // while general and file errors keep their own text. Only the operating system error maps to
  // FileError; the metadata error from the same io layer is InvalidInput.
  const std::vector<Case> cases = {
      {SimError::insufficient_data("no conditioning data"), "insufficient data: no conditioning data",
       "InvalidInput"},
      {SimError::invalid_parameters("one hole per datum"), "invalid parameters: one hole per datum",
       "InvalidInput"},
      {SimError::from(estimation::EstimError::singular("x")),
       "estimation error during simulation: singular kriging system: x", "InvalidInput"},
      {SimError::from(transforms::TransformError::invalid_parameters("weights sum ≤ 0")),
       "transform error: invalid parameters: weights sum ≤ 0", "InvalidInput"},
      {SimError(gralven::Error::geometry("bad grid")), gralven::Error::geometry("bad grid").message(),
       "InvalidInput"},
      {SimError(io::Error::os(ENOENT)), io::Error::os(ENOENT).message(), "FileError"},
      {SimError(io::Error::metadata("m")), "invalid gralven metadata: m", "InvalidInput"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.text);
    EXPECT_EQ(c.error.python_class(), c.python) << c.text;
  }
}

// Pins the exact bits of the seed derivation. A change here would alter the realizations that a
// given parent seed and index produce.
TEST(SgsSeeds, KnownValues) {
  EXPECT_EQ(mix(0), 0xE220A8397B1DCDAFull);
  EXPECT_EQ(child(0, 0), 0xA706DD2F4D197E6Full);
  EXPECT_EQ(child(0, 1), 0x08B4FDA8C892B50Eull);
}

// ---- input checks ----------------------------------------------------------------

TEST(SgsInputs, ChecksInOrder) {
  const std::vector<Point> c3 = {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}};
  const std::vector<double> v3 = {1, 2, 3};
  const std::vector<Point> c6 = grid2d(6, 1, 1.0);
  // The NaN at index 3 stands before the infinity at index 5, and the message names the first
  // value that is not finite.
  const std::vector<double> bad = {1, 2, 3, kNaN, 5, kInf};
  const std::vector<double> minus_inf = {1, -kInf, 3};
  const Codes hole2 = {1, 2};
  // Neither 7 nor 3 occurs among the data codes 0 and 1. The 7 comes first, so it is the one
  // reported.
  const Codes dom3 = {0, 1, 0}, dom2 = {0, 1}, nodes_ok = {0, 1}, nodes7 = {1, 7, 3};
  const std::vector<double> tnodes3 = {0, 0, 0};
  const std::vector<Anisotropy> one_local(1);
  const AnisotropyList local1(one_local);
  const auto ok = params({search(1, 8, 10)}, 0);
  const auto none = params({}, 0);

  // The spans only view the vectors declared above, which must outlive the table. The field m is
  // the number of grid nodes that node codes, trend values and local anisotropies are counted
  // against.
  struct Case {
    std::string name;
    std::span<const Point> coords;
    std::span<const double> values;
    std::optional<std::span<const std::uint32_t>> holes;
    std::optional<DomainCodes> codes;
    std::optional<TrendInput> trend;
    std::size_t m;
    const SgsParams* p;
    const AnisotropyField* local;
    std::string message;  // empty: passes
  };
  // Several rows break two rules at once, which fixes the order of the checks. The empty row also
  // has no search but reports the missing data; the row without a search also has too few holes;
  // the holes row also has too few data codes; and the code without data also comes with an empty
  // list of trend values.
  const std::vector<Case> cases = {
      {"length", c3, std::span(v3).first(2), {}, {}, {}, 2, &ok, nullptr,
       "invalid parameters: data length mismatch"},
      {"empty", {}, {}, {}, {}, {}, 2, &none, nullptr, "insufficient data: no conditioning data"},
      {"nan before inf", c6, bad, {}, {}, {}, 2, &ok, nullptr,
       "invalid parameters: data value NaN is not finite"},
      {"minus inf", c3, minus_inf, {}, {}, {}, 2, &ok, nullptr,
       "invalid parameters: data value -inf is not finite"},
      {"no search", c3, v3, hole2, {}, {}, 2, &none, nullptr,
       "invalid parameters: need at least one search"},
      {"holes", c3, v3, hole2, DomainCodes{dom2, nodes_ok}, {}, 2, &ok, nullptr,
       "invalid parameters: one hole per datum"},
      {"data codes", c3, v3, {}, DomainCodes{dom2, nodes_ok}, {}, 2, &ok, nullptr,
       "invalid parameters: one domain per datum"},
      {"node codes", c3, v3, {}, DomainCodes{dom3, nodes_ok}, {}, 3, &ok, nullptr,
       "invalid parameters: one domain per node"},
      {"code without data", c3, v3, {}, DomainCodes{dom3, nodes7}, TrendInput{v3, {}, 2}, 3, &ok,
       nullptr, "invalid parameters: domain 7 has no samples"},
      {"trend nodes", c3, v3, {}, DomainCodes{dom3, nodes_ok}, TrendInput{v3, tnodes3, 2}, 2, &ok,
       nullptr, "invalid parameters: one trend value per node"},
      {"local", c3, v3, {}, {}, {}, 2, &ok, &local1,
       "invalid parameters: one local anisotropy per grid node"},
      {"valid", c3, v3, {}, DomainCodes{dom3, nodes_ok}, {}, 2, &ok, nullptr, ""},
  };
  for (const auto& c : cases) {
    auto r = inputs(c.coords, c.values, c.holes, c.codes, c.trend, c.m, *c.p, c.local);
    if (c.message.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().message();
      // EXPECT_TRUE does not end the test, so the size is read only when a result exists. The
      // valid row passes no holes and still gets one entry per datum.
      if (r) {
        EXPECT_EQ(r->size(), c.values.size());
      }
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), c.message) << c.name;
    }
  }
}

// Hole ids become one optional per datum. Without ids the list keeps the length of the data, with
// every entry empty, so later code can index it either way.
TEST(SgsInputs, HolesAndSamples) {
  const Codes ids = {4, 9};
  auto present = holes(std::span<const std::uint32_t>(ids), 2);
  ASSERT_TRUE(present);
  EXPECT_EQ(*present, (Holes{4u, 9u}));
  EXPECT_EQ(*holes(std::nullopt, 3), Holes(3));

  const std::vector<Point> c = {{1, 2, 3}, {4, 5, 6}};
  const std::vector<double> v = {7, 8};
  const Codes dom = {2, 0};
  // Joins the parallel arrays by index into samples. Without domain codes the domain stays empty,
  // which differs from domain 0.
  const auto samples = data(c, v, *present, std::span<const std::uint32_t>(dom));
  ASSERT_EQ(samples.size(), 2u);
  EXPECT_EQ(samples[1].point(), (Point{4, 5, 6}));
  EXPECT_EQ(samples[1].value, 8.0);
  EXPECT_EQ(samples[1].hole, 9u);
  EXPECT_EQ(samples[0].domain, 2u);
  EXPECT_EQ(samples[0].error_variance, 0.0);
  EXPECT_FALSE(data(c, v, Holes(2), std::nullopt)[0].domain);
}

// ---- search passes ---------------------------------------------------------------

TEST(SgsPasses, FirstPassThatFindsData) {
  // Three data near the origin, one far away.
  const std::vector<Point> c = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {100, 0, 0}};
  const std::vector<double> v = {1, 2, 3, 4};
  // The first target has three data at about 0.71, so pass 0 serves it. The second has only the
  // datum at distance 1 and needs pass 1. The third is 400 from its nearest datum and gets no
  // pass.
  const std::vector<Point> targets = {{0.5, 0.5, 0}, {100, 1, 0}, {500, 0, 0}};
  const Variogram vg = spherical(1, 10);
  // Pass 0 needs three samples within 5; pass 1 one within 10.
  const std::vector<Search> two = {search(3, 8, 5), search(1, 8, 10)};
  auto r = sgs_passes(c, v, std::nullopt, std::nullopt, targets, vg, two, nullptr);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, (Passes{0u, 1u, std::nullopt}));

  // One search still reports where it finds nothing.
  const std::vector<Search> one = {search(3, 8, 5)};
  EXPECT_EQ(*sgs_passes(c, v, std::nullopt, std::nullopt, targets, vg, one, nullptr),
            (Passes{0u, std::nullopt, std::nullopt}));
  // No search, no data: every pass absent.
  EXPECT_EQ(*sgs_passes({}, {}, std::nullopt, std::nullopt, targets, vg, {}, nullptr), Passes(3));

  // Domains: a target only sees its own domain's data.
  const Codes data_codes = {0, 0, 0, 1}, node_codes = {1, 0, 0};
  EXPECT_EQ(*sgs_passes(c, v, std::nullopt, DomainCodes{data_codes, node_codes}, targets, vg, two,
                        nullptr),
            (Passes{std::nullopt, std::nullopt, std::nullopt}));

  struct Bad {
    std::span<const Point> coords;
    std::optional<DomainCodes> codes;
    std::size_t local;
    std::string message;
  };
  const Codes short_codes = {0};
  const std::vector<Anisotropy> locals(2);
  const AnisotropyList two_locals(locals);
  // This call and the next two break two rules each, which fixes the order: data length, local
  // anisotropies, data codes, then holes. It is not the order of inputs, where too few holes are
  // reported before too few data codes.
  auto fails = sgs_passes(std::span(c).first(3), v, std::nullopt, std::nullopt, targets, vg, two,
                          &two_locals);
  ASSERT_FALSE(fails);
  EXPECT_EQ(fails.error().message(), "invalid parameters: data length mismatch");
  fails = sgs_passes(c, v, std::nullopt, DomainCodes{short_codes, node_codes}, targets, vg, two,
                     &two_locals);
  EXPECT_EQ(fails.error().message(), "invalid parameters: one local anisotropy per grid node");
  const Codes short_holes = {1};
  fails = sgs_passes(c, v, short_holes, DomainCodes{short_codes, node_codes}, targets, vg, two,
                     nullptr);
  EXPECT_EQ(fails.error().message(), "invalid parameters: one domain per datum");
  fails = sgs_passes(c, v, short_holes, std::nullopt, targets, vg, two, nullptr);
  EXPECT_EQ(fails.error().message(), "invalid parameters: one hole per datum");
}

// ---- transforms by domain ----------------------------------------------------------

TEST(SgsTransforms, OneTablePerDomainWithItsOwnWeights) {
  const std::vector<double> v = {1, 5, 2, 7, 3, 9};
  const std::vector<double> w = {1, 3, 1, 1, 2, 1};
  const Codes codes = {0, 2, 0, 2, 0, 2};
  // Tables are indexed by the code itself, so the largest code, 2, gives three slots, and the
  // unused code 1 leaves an empty one for which of returns null.
  auto fit = Transforms::fit(v, w, std::span<const std::uint32_t>(codes), std::nullopt, 0);
  ASSERT_TRUE(fit) << fit.error().message();
  ASSERT_EQ(fit->transforms.size(), 3u);
  EXPECT_FALSE(fit->transforms[1]);
  EXPECT_EQ(fit->of(1u), nullptr);
  ASSERT_TRUE(fit->transforms[0] && fit->transforms[2]);

  // The values and weights at positions 1, 3 and 5, the data of domain 2. Fitting them alone must
  // give the same table, and their scores must return to those positions.
  const std::vector<double> v2 = {5, 7, 9}, w2 = {3, 1, 1};
  auto alone = transforms::transform(v2, std::span<const double>(w2));
  ASSERT_TRUE(alone);
  EXPECT_EQ(fit->transforms[2]->table, alone->table);
  EXPECT_EQ(fit->scores[1], alone->scores[0]);
  EXPECT_EQ(fit->scores[3], alone->scores[1]);
  EXPECT_EQ(fit->scores[5], alone->scores[2]);
  // Back and forward go through the domain's own table.
  EXPECT_EQ(fit->of(2u)->back(fit->scores[3], 0.0), 7.0);
  EXPECT_EQ(fit->of(2u)->forward(7.0, 0.0), fit->scores[3]);

  // Without codes there is a single table, equal to a plain transform of all the values.
  auto plain = Transforms::fit(v, std::nullopt, std::nullopt, std::nullopt, 0);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->transforms.size(), 1u);
  EXPECT_EQ(plain->scores, transforms::transform(v, std::nullopt)->scores);
}

TEST(SgsTransforms, Errors) {
  const std::vector<double> v = {1, 2, 3};
  const std::vector<double> two = {1, 1};
  const std::vector<double> zero = {0, 0, 0};
  const Codes two_codes = {0, 0};
  // Weights and codes are both too short here, and codes and trend in the next call, so the
  // lengths are checked in the order weights, domains, trend.
  auto r = Transforms::fit(v, std::span<const double>(two), std::span<const std::uint32_t>(two_codes),
                           std::nullopt, 0);
  EXPECT_EQ(r.error().message(), "invalid parameters: one weight per datum");
  r = Transforms::fit(v, std::nullopt, std::span<const std::uint32_t>(two_codes),
                      std::span<const double>(two), 0);
  EXPECT_EQ(r.error().message(), "invalid parameters: one domain per datum");
  r = Transforms::fit(v, std::nullopt, std::nullopt, std::span<const double>(two), 0);
  EXPECT_EQ(r.error().message(), "invalid parameters: one trend value per datum");
  // Three zero weights pass the length check and fail only inside the transform, which is why the
  // message carries the wrapped prefix.
  r = Transforms::fit(v, std::span<const double>(zero), std::nullopt, std::nullopt, 0);
  EXPECT_EQ(r.error().message(), "transform error: invalid parameters: weights sum ≤ 0");
  // A code far beyond any dense numbering would size the table by itself.
  const Codes huge = {0, 4000000000u, 1};
  r = Transforms::fit(v, std::nullopt, std::span<const std::uint32_t>(huge), std::nullopt, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), SimError::InvalidParameters);
}

// ---- the engine through a plain space ----------------------------------------------

// Kriges and draws in data units: value = score = mean + z·sd.
class Identity final : public Space {
 public:
  // Keeps only a pointer, so the variogram must outlive this object.
  explicit Identity(const Variogram& v) : v_(&v) {}
  // Returns the same number as value and as score. With mean 2, variance 4 and z = 0.5 it is 2 +
  // 0.5 * 2 = 3.
  Drawn draw(std::size_t, std::optional<std::uint32_t>, double mean, double variance, double,
             double z) const override {
    const double y = mean + z * std::sqrt(variance);
    return {y, y};
  }
  // With no neighbours the draw itself is the result, so the marginal distribution is standard
  // normal.
  Drawn marginal(std::size_t, std::optional<std::uint32_t>, double, double z) const override {
    return {z, z};
  }
  // Every domain gets the same variogram.
  Model model(std::optional<std::uint32_t>) const override { return {v_, 0.0}; }

 private:
  const Variogram* v_;
};

// Holds the inputs of one run, so a test can copy it, change one field and compare the two
// results. The tests fill it by position, so the order of the fields matters.
struct Engine {
  std::vector<Point> coords;
  std::vector<double> values;
  std::vector<Point> targets;
  std::vector<Search> searches;
  Variogram variogram;

  // The data values are passed a second time as scores, which is right only because Identity works
  // in data units. The space and the views built here live just for the call.
  SimResult<std::vector<double>> operator()(std::uint64_t seed) const {
    const Identity space(variogram);
    const Holes ids(coords.size());
    const SequentialData d{coords, values, ids, std::nullopt, values, std::nullopt};
    const SequentialTargets t{targets, std::nullopt, std::nullopt};
    // Values and scores are the same here, so rescoring returns the value unchanged.
    auto rescore = [](std::optional<std::uint32_t>, double v, double) { return v; };
    return sequential(space, rescore, d, t, searches, variogram, nullptr, seed);
  }
};

TEST(SgsSequential, MarginalNodesTakeTheDrawsInPathOrder) {
  // The search can never be satisfied: every node is drawn from the marginal.
  const Engine run{{{0, 0, 0}}, {0.0}, grid2d(7, 3, 1.0), {search(50, 60, 100)}, spherical(2, 5)};
  const std::uint64_t seed = child(42, 3);
  auto out = run(seed);
  ASSERT_TRUE(out) << out.error().message();

  // Rebuilds the expected result from the same seed: shuffle the path first, then draw one normal
  // per node in path order. An extra draw or a different order of calls in the engine would shift
  // the stream and break the exact match.
  random::ChaCha12 rng(seed);
  std::vector<std::size_t> path(run.targets.size());
  std::iota(path.begin(), path.end(), std::size_t{0});
  rng.shuffle(path);
  std::vector<double> expected(path.size());
  for (std::size_t v : path) expected[v] = rng.normal();
  EXPECT_EQ(*out, expected);
}

TEST(SgsSequential, CoincidentTargetsTakeTheSampleValue) {
  // Targets 0 and 2 share a location free of data; target 1 sits on a datum.
  const Engine run{{{0, 0, 0}, {3, 0, 0}},
                {1.5, -0.5},
                {{1, 0, 0}, {3, 0, 0}, {1, 0, 0}, {2, 0, 0}},
                {search(1, 8, 10)},
                spherical(1, 10)};
  // The seed also sets the path, so the equality of targets 0 and 2 must hold whichever of them is
  // visited first. The second one visited has to take the value already simulated at that place.
  for (std::uint64_t seed : {0ull, 1ull, 2ull, 3ull}) {
    auto out = run(seed);
    ASSERT_TRUE(out);
    EXPECT_EQ((*out)[1], -0.5);
    EXPECT_EQ((*out)[0], (*out)[2]);
    EXPECT_TRUE(std::isfinite((*out)[3]));
  }
}

TEST(SgsSequential, SpeculativeChunksMatchSerialSimulation) {
  // 3000 far-away data make the chunks hold dozens of nodes; a radius of 1.5
  // on a unit grid keeps every neighbourhood below either max_samples, so the
  // two runs select the same neighbours, one chunked and one node by node.
  Engine chunked{grid2d(60, 50, 1.0, 1000.0, 1000.0), {}, grid2d(30, 30, 1.0), {search(1, 12, 1.5)},
              spherical(1, 6)};
  // The values could not be given in the braces above because their number depends on the grid, 60
  // * 50 = 3000. They must match the coordinates one to one before the first run.
  chunked.values.resize(chunked.coords.size());
  for (std::size_t i = 0; i < chunked.values.size(); ++i) chunked.values[i] = std::sin(0.1 * i);
  Engine serial = chunked;
  // Within 1.5 a node has at most eight neighbours, four at distance 1 and four at about 1.41, and
  // the data are far out of reach. Raising the maximum from 12 to 1000000 therefore adds no
  // neighbour and only changes how the work is split.
  serial.searches = {search(1, 1000000, 1.5)};
  for (std::uint64_t seed : {7ull, 8ull}) {
    auto a = chunked(seed);
    auto b = serial(seed);
    ASSERT_TRUE(a && b);
    // Equality is exact, with no tolerance: the split into chunks must not change even the last
    // bit.
    EXPECT_EQ(*a, *b);
  }
}

TEST(SgsSequential, StaleNodesRecomputedTogetherMatchSerialSimulation) {
  // Few data and eight neighbours of an unbounded search: the reach is the
  // eighth neighbour's distance and many nodes of a chunk turn out stale. A
  // second pass that no node uses (the first always finds data) makes the
  // divisor so large that every chunk holds one node: node by node.
  std::vector<Point> data;
  std::vector<double> values;
  // fmod scatters the data over the area of the grid without a random generator. For i = 5 the
  // position is (36.5 mod 29, 15.5) = (7.5, 15.5).
  for (std::size_t i = 0; i < 40; ++i) {
    data.push_back({std::fmod(7.3 * static_cast<double>(i), 29.0), std::fmod(3.1 * static_cast<double>(i), 23.0), 0.0});
    values.push_back(std::cos(0.3 * static_cast<double>(i)));
  }
  // Data coordinates are multiples of 0.1 while the nodes are at whole numbers plus 0.25, so no
  // node coincides with a datum and each one is really simulated.
  const Engine chunked{data, values, grid2d(30, 24, 1.0, 0.25, 0.25), {search(1, 8, 1e9)}, spherical(1, 8)};
  Engine serial = chunked;
  // The added search comes second, so it affects the size of the chunks but not which neighbours
  // are chosen.
  serial.searches.push_back(search(1, 1000000, 1e9));
  for (std::uint64_t seed : {3ull, 4ull}) {
    const auto b = serial(seed);
    ASSERT_TRUE(b);
    for (std::size_t threads : {1u, 8u}) {
      // Declared inside the loop so that each run gets its own limit. The serial result is
      // computed before it, under the default thread count.
      parallel::ThreadLimit limit(threads);
      const auto a = chunked(seed);
      ASSERT_TRUE(a);
      EXPECT_EQ(*a, *b) << threads << " threads";
    }
  }
}

TEST(SgsSequential, KrigingErrorStopsTheRealization) {
  // A model without any sill gives no covariance to solve with.
  const Engine run{{{0, 0, 0}, {1, 0, 0}}, {1, 2}, {{0.5, 0, 0}}, {search(1, 8, 10)}, Variogram()};
  auto out = run(0);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind(), SimError::Estimation);
  // Only the prefix is compared, since the rest of the text comes from the estimation layer.
  EXPECT_TRUE(out.error().message().starts_with("estimation error during simulation: "))
      << out.error().message();
}

TEST(SgsSequential, CappedNeighbourIsRescoredAtTheThreshold) {
  // One high datum beyond the restriction radius, one low datum near.
  Search s = search(1, 8, 50);
  // The threshold is 2 and the radius 1. The datum of value 10 at distance 5 breaks both and is
  // clamped to 2, while the one of value 0.25 at distance 0.5 breaks neither.
  s.high_grade = estimation::HighGrade{2.0, 1.0, std::nullopt, estimation::HighGradeMode::Clamp};
  const std::vector<Point> coords = {{5, 0, 0}, {0, 0.5, 0}};
  const std::vector<double> values = {10.0, 0.25};
  // The scores differ from the values on purpose: after the clamp the score 0.9 no longer fits the
  // datum and has to be replaced by the score of the threshold.
  const std::vector<double> scores = {0.9, 0.1};
  const std::vector<Point> targets = {{0, 0, 0}};
  const Variogram vg = spherical(1, 20);
  const Identity space(vg);
  const Holes ids(2);
  std::mutex mutex;
  std::vector<double> seen;
  // Records each value it is asked to rescore. The lock is there because the engine may call this
  // from worker threads.
  auto rescore = [&](std::optional<std::uint32_t>, double v, double) {
    std::lock_guard lock(mutex);
    seen.push_back(v);
    return -1.0;
  };
  const SequentialData d{coords, values, ids, std::nullopt, scores, std::nullopt};
  const SequentialTargets t{targets, std::nullopt, std::nullopt};
  const std::vector<Search> searches = {s};
  auto out = sequential(space, rescore, d, t, searches, vg, nullptr, 5);
  ASSERT_TRUE(out);
  // One entry shows that the clamped datum was rescored once, at the threshold and not at its own
  // value of 10, and that the near datum kept its score.
  EXPECT_EQ(seen, std::vector<double>{2.0});
}

// ---- SGS ---------------------------------------------------------------------------

struct Field {
  std::vector<Point> coords;
  std::vector<double> values;
  std::vector<Point> targets;
};

// The generator has a fixed seed, so each test that calls this gets the same 60 data. The target
// placed on datum 17 comes last, after the 625 grid nodes, and the tests find it through back().
Field field() {
  Field f;
  random::ChaCha12 rng(99);
  for (int i = 0; i < 60; ++i) {
    // Elements of a braced list are evaluated from left to right, so x is drawn before y. As
    // arguments of an ordinary function call their order would be unspecified and the field could
    // differ between compilers.
    f.coords.push_back({rng.uniform(0, 40), rng.uniform(0, 40), 0.0});
    f.values.push_back(std::exp(rng.normal()));
  }
  f.targets = grid2d(25, 25, 1.6);
  f.targets.push_back(f.coords[17]);  // a target on a datum
  return f;
}

TEST(Sgs, HonoursDataAndIsReproducible) {
  const Field f = field();
  const Variogram vg = spherical(1, 15);
  // The first search is narrow and asks for four samples; nodes where it fails fall back to the
  // wider one, which accepts a single sample.
  const auto p = params({search(4, 16, 30), search(1, 8, 80)}, child(5, 0));
  auto first = sgs(f.coords, f.values, std::nullopt, std::nullopt, f.targets, vg, p, nullptr);
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_EQ(first->size(), f.targets.size());
  EXPECT_EQ(first->back(), f.values[17]);
  // Simulated values go back through the table fitted to the data, and with these parameters no
  // result may leave the range of the data.
  const auto [lo, hi] = std::ranges::minmax(f.values);
  for (double x : *first) {
    EXPECT_GE(x, lo);
    EXPECT_LE(x, hi);
  }

  std::vector<double> one_thread;
  {
    // The limit ends with this block, so the runs after it use the default number of threads
    // again.
    parallel::ThreadLimit limit(1);
    auto r = sgs(f.coords, f.values, std::nullopt, std::nullopt, f.targets, vg, p, nullptr);
    ASSERT_TRUE(r);
    one_thread = *r;
  }
  EXPECT_EQ(one_thread, *first);

  // Only the seed changes, to the next child of the same parent. The realization must differ,
  // while the target on the datum keeps the datum's value.
  auto other = sgs(f.coords, f.values, std::nullopt, std::nullopt, f.targets, vg,
                   params(p.searches, child(5, 1)), nullptr);
  ASSERT_TRUE(other);
  EXPECT_NE(*other, *first);
  EXPECT_EQ(other->back(), f.values[17]);
}

// An empty target list gives an empty result but does not skip the earlier steps: weights that sum
// to zero still fail in the transform fit.
TEST(Sgs, NoTargetsStillChecksAndFits) {
  const Field f = field();
  const Variogram vg = spherical(1, 15);
  const auto p = params({search(1, 8, 30)}, 0);
  auto r = sgs(f.coords, f.values, std::nullopt, std::nullopt, {}, vg, p, nullptr);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
  const std::vector<double> zero(f.values.size(), 0.0);
  r = sgs(f.coords, f.values, std::span<const double>(zero), std::nullopt, {}, vg, p, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "transform error: invalid parameters: weights sum ≤ 0");
}

TEST(Sgs, HardDomainsKeepToTheirOwnDataAndTables) {
  // Domain 0 data on the left with values in [0, 1], domain 1 on the right in
  // [100, 101]; the targets of each domain are spread over the whole field,
  // and one domain-0 target sits on a domain-1 datum.
  Field f;
  random::ChaCha12 rng(3);
  Codes data_codes;
  for (int i = 0; i < 40; ++i) {
    // Odd data belong to domain 1, with x from 20 to 30; even data belong to domain 0, with x from
    // 0 to 10.
    const bool right = i % 2 == 1;
    f.coords.push_back({rng.uniform(0, 10) + (right ? 20.0 : 0.0), rng.uniform(0, 10), 0.0});
    f.values.push_back(rng.uniform() + (right ? 100.0 : 0.0));
    data_codes.push_back(right ? 1 : 0);
  }
  f.targets = grid2d(15, 5, 2.0);
  Codes node_codes(f.targets.size());
  // Neighbouring nodes alternate between the domains, so nearly every node has simulated values of
  // the other domain close by that it must ignore.
  for (std::size_t i = 0; i < node_codes.size(); ++i) node_codes[i] = static_cast<std::uint32_t>(i % 2);
  // Datum 1 belongs to domain 1, but the target placed on it gets code 0. Being at the same place
  // must not be enough to take the datum's value.
  f.targets.push_back(f.coords[1]);
  node_codes.push_back(0);

  const Variogram vg = spherical(1, 8);
  const auto p = params({search(1, 12, 40)}, 11);
  auto r = sgs_in(f.coords, f.values, std::nullopt, std::nullopt,
                  DomainCodes{data_codes, node_codes}, std::nullopt, f.targets, vg, p, nullptr);
  ASSERT_TRUE(r) << r.error().message();
  for (std::size_t i = 0; i < r->size(); ++i) {
    const double x = (*r)[i];
    // The two value ranges are 99 apart, so a single datum, neighbour or table from the wrong
    // domain would push a result out of its range.
    if (node_codes[i] == 0) {
      EXPECT_TRUE(x >= 0.0 && x <= 1.0) << i << " " << x;
    } else {
      EXPECT_TRUE(x >= 100.0 && x <= 101.0) << i << " " << x;
    }
  }
  EXPECT_NE(r->back(), f.values[1]);
}

TEST(Sgs, LocalAnisotropyRunsPerNode) {
  const Field f = field();
  const Variogram vg = spherical(1, 15);
  std::vector<Anisotropy> locals;
  // One anisotropy for each target, including the added one on the datum, because any other number
  // is refused. The first angle runs through 0 to 179 and starts again.
  for (std::size_t i = 0; i < f.targets.size(); ++i)
    locals.push_back(*Anisotropy::make({static_cast<double>(i % 180), 0, 0, 1, 0.3, 1}));
  const AnisotropyList field_of(locals);
  const auto p = params({search(1, 12, 30)}, 4);
  auto a = sgs(f.coords, f.values, std::nullopt, std::nullopt, f.targets, vg, p, &field_of);
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->back(), f.values[17]);
  // This limit lasts to the end of the test, so the run without local anisotropy below uses one
  // thread too. The earlier reproducibility test shows that the number of threads does not change
  // a result.
  parallel::ThreadLimit limit(1);
  auto b = sgs(f.coords, f.values, std::nullopt, std::nullopt, f.targets, vg, p, &field_of);
  ASSERT_TRUE(b);
  EXPECT_EQ(*a, *b);
  auto c = sgs(f.coords, f.values, std::nullopt, std::nullopt, f.targets, vg, p, nullptr);
  ASSERT_TRUE(c);
  // Shows that the local anisotropies are really used: without this check, ignoring them would
  // pass everything above.
  EXPECT_NE(*a, *c);
}

// The scores of a Gaussian simulation far from its data reproduce N(0, 1)
// and the variogram model.
TEST(Sgs, UnconditionalStatistics) {
  const Variogram vg = spherical(1, 12);
  // The only datum is more than 1400 away and the radius is 25, so it never conditions a node. The
  // first node on the path is drawn from the marginal and later ones depend on nodes already
  // simulated.
  Engine run{{{-1000, -1000, 0}}, {0.0}, grid2d(50, 50, 1.0), {search(1, 16, 25)}, vg};
  // Must equal the size of the grid above, since the loops below turn i and j into an index with
  // them.
  const std::size_t nx = 50, ny = 50;
  double sum = 0, sum2 = 0;
  std::size_t count = 0;
  // Lags are counted in nodes, which equal distance units on this unit grid. The range is 12, so
  // the model gives about 0.12, 0.48 and 0.85 for the first three and the full sill of 1 for lag
  // 16.
  const std::vector<std::size_t> lags = {1, 4, 8, 16};
  std::vector<double> gamma(lags.size(), 0.0);
  std::vector<std::size_t> pairs(lags.size(), 0);
  const int realizations = 12;
  for (int k = 0; k < realizations; ++k) {
    auto out = run(child(2024, k));
    ASSERT_TRUE(out);
    for (double x : *out) {
      sum += x;
      sum2 += x * x;
      ++count;
    }
    for (std::size_t l = 0; l < lags.size(); ++l) {
      for (std::size_t j = 0; j < ny; ++j) {
        // The bound keeps both nodes of a pair in the same row, so only the x direction is
        // measured. Lag 16 still has 34 pairs per row, or 20400 over all realizations.
        for (std::size_t i = 0; i + lags[l] < nx; ++i) {
          const double d = (*out)[j * nx + i + lags[l]] - (*out)[j * nx + i];
          // Half the squared difference, whose average over the pairs is the experimental
          // variogram.
          gamma[l] += 0.5 * d * d;
          ++pairs[l];
        }
      }
    }
  }
  const double mean = sum / count;
  const double var = sum2 / count - mean * mean;
  // Neighbouring nodes are correlated, so the 30000 values hold far fewer independent ones, and
  // the mean and variance need a wide tolerance.
  EXPECT_NEAR(mean, 0.0, 0.15);
  EXPECT_NEAR(var, 1.0, 0.15);
  for (std::size_t l = 0; l < lags.size(); ++l) {
    const double model = vg.gamma(static_cast<double>(lags[l]));
    // The tolerance grows with the model, because larger variogram values scatter more: about 0.13
    // at lag 1 and 0.22 at lag 16.
    EXPECT_NEAR(gamma[l] / pairs[l], model, 0.12 + 0.1 * model) << "lag " << lags[l];
  }
}

}  // namespace
}  // namespace gralven::simulation
