// Loops whose results are plain values (no error to give up with) still stop
// testing soon after an interrupt request; the caller discards what they
// return.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <vector>

#include "gralven/drillholes/lib.h"
#include "gralven/util/interrupt.h"

namespace gralven {
namespace {

TEST(InterruptPolls, MeshIntervalsStopTestingDownTheHole) {
  // Ten million samples down a vertical hole, alternately in and out of a
  // stack of slabs a metre thick.
  const std::vector<drillholes::WellborePoint> path = {{0.0, 0.0, 0.0, 0.0},
                                                       {1000.0, 0.0, 0.0, -1000.0}};
  std::size_t tests = 0;
  auto inside = [&](const std::array<double, 3>& p) {
    ++tests;
    return static_cast<long>(-p[2]) % 2 == 0;
  };
  {
    util::InterruptScope scope;
    util::request_interrupt();
    (void)drillholes::mesh_intervals(path, inside, 1e-4, 1e-6);
  }
  EXPECT_LT(tests, 100'000u);

  // Without a request the same loop runs down to the end.
  tests = 0;
  const auto runs = drillholes::mesh_intervals(path, inside, 0.5, 1e-6);
  ASSERT_EQ(runs.size(), 1001u);  // the last a point at the bottom
  EXPECT_DOUBLE_EQ(runs.back().to, 1000.0);
  EXPECT_GT(tests, 2000u);
}

}  // namespace
}  // namespace gralven
