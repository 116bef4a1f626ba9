// The shared-path engine: batch sizing, blockers, and realizations that do
// not depend on how the run is cut into batches or on the thread count.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "gralven/simulation/shared.h"
#include "gralven/util/parallel.h"

namespace gralven::simulation {
namespace {

TEST(SharedBatchSize, FitsTheBudgetBesideTheSummary) {
  // shared_batch returns how many realizations fit in the byte budget at once, capped at the
  // number asked for. Here the budget has room to spare, so the 100 asked for come back unchanged.
  auto batch = shared_batch(1'000'000, 100, 2, true, 0, 8'000'000'000ull);
  ASSERT_TRUE(batch);
  EXPECT_EQ(*batch, 100u);
  auto capped = shared_batch(1'000'000, 5000, 2, false, 0, 8'000'000'000ull);
  ASSERT_TRUE(capped);
  // The summary takes 56 bytes per node and a realization in flight takes 4, so the 5000 asked for
  // are cut to 7,944,000,000 / 4,000,000 = 1986.
  EXPECT_EQ(*capped, (8'000'000'000ull - 1'000'000ull * 56) / 4'000'000ull);
  // Exactly fixed + one member gives one realization.
  auto one = shared_batch(10, 9, 0, false, 0, 10 * 32 + 40);
  ASSERT_TRUE(one);
  EXPECT_EQ(*one, 1u);
  // With no nodes and no realizations the answer is still 1, not 0, so it stays usable as a step
  // or a divisor.
  auto none = shared_batch(0, 0, 0, false, 0, 4);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 1u);
  auto refused = shared_batch(100'000'000, 1000, 0, true, 0, 16'000'000'000ull);
  ASSERT_FALSE(refused);
  // 803.6 GB over 100,000,000 nodes is 8036 bytes per node: the 32 and 4 of the exact-fit case
  // above plus 8 for each of the 1000 realizations.
  EXPECT_EQ(refused.error().message(),
            "invalid parameters: this run needs about 803.6 GB for 100000000 nodes with one "
            "realization in flight, above the 16.0 GB budget; drop quantiles and tolerances, keep "
            "fewer realizations or simulate fewer nodes");
}

TEST(SharedBlockers, FirstKindWinsWhateverTheSearchOrder) {
  Search soft;
  soft.soft = estimation::SoftCodes{};
  Search octant;
  octant.octant = true;
  std::vector<Search> searches{soft, octant};
  // The octant search stands second in the list yet is reported ahead of the soft one, so the
  // ranking belongs to the kinds and not to their position.
  EXPECT_EQ(shared_unsupported(searches, false, false), "octant or sector searches");
  EXPECT_EQ(shared_unsupported(searches, true, true), "local anisotropy");
  EXPECT_EQ(shared_unsupported(std::vector<Search>{Search{}}, false, false), std::nullopt);
}

Variogram spherical() {
  variogram::Structure s;
  s.sill = 1.0;
  s.range = 20.0;
  return *Variogram::make(0.0, {s}, std::nullopt);
}

struct Fixture {
  std::vector<Point> coords;
  std::vector<double> values;
  Variogram variogram = spherical();
  std::vector<Search> searches;
  Lattice lattice{core::Geometry{{0.0, 0.0, 0.0}, {2.0, 2.0, 1.0}, {30, 30, 1}, {}}};

  Fixture() {
    for (int i = 0; i < 25; ++i) {
      // 7 and 25 share no factor, so (i * 7) % 25 takes each value from 0 to 24 once and no two
      // data share an x or a y.
      coords.push_back({1.3 + 2.37 * i, 0.7 + 2.21 * ((i * 7) % 25), 0.5});
      values.push_back(1.0 + std::sin(0.9 * i) + 0.05 * i);
    }
    Search search;
    search.min_samples = 1;
    search.max_samples = 10;
    search.radius = 25.0;
    searches.push_back(search);
  }

  SharedBatch run(std::size_t start, std::size_t end) const {
    SharedParams params;
    // params holds the address of the fixture's lattice, so the Fixture has to outlive the call.
    params.lattice = &lattice;
    params.searches = searches;
    params.seed = 17;
    auto r = sgs_shared(coords, values, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                        variogram, params, start, end, std::nullopt);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return *std::move(r);
  }
};

TEST(SharedPath, SameRealizationsInAnyBatchAndOnOneThread) {
  const Fixture f;
  const SharedBatch whole = f.run(0, 6);
  const SharedBatch tail = f.run(4, 6);
  // realization() counts from the start of its batch, so index 0 of the tail is realization 4 of
  // the run. Exact equality needs random draws that depend on the absolute number, not on the
  // place in the batch.
  for (std::size_t m = 0; m < 2; ++m) EXPECT_EQ(whole.realization(4 + m), tail.realization(m));
  // The limit lasts to the end of the test, so whole, made above it, ran with the default thread
  // count.
  parallel::ThreadLimit one(1);
  const SharedBatch single = f.run(0, 6);
  EXPECT_EQ(single.values, whole.values);
}

TEST(SharedPath, RefusesAnEmptyRange) {
  const Fixture f;
  SharedParams params;
  params.lattice = &f.lattice;
  params.searches = f.searches;
  auto r = sgs_shared(f.coords, f.values, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                      f.variogram, params, 3, 3, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "invalid parameters: need at least one realization");
}

}  // namespace
}  // namespace gralven::simulation
