#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <expected>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "gralven/util/parallel.h"
#include "gralven/util/random.h"

namespace gralven::parallel {
namespace {

TEST(Parallel, ForRangeCoversEveryIndexOnce) {
  for (std::size_t threads : {1, 4}) {
    ThreadLimit limit(threads);
    for (std::size_t n : {0, 1, 7, 1000, 100003}) {
      for (std::size_t grain : {0, 1, 3, 1024}) {
        std::vector<std::atomic<int>> hits(n);
        for_range(n, grain, [&](std::size_t begin, std::size_t end) {
          ASSERT_LT(begin, end);
          ASSERT_LE(end, n);
          for (std::size_t i = begin; i < end; ++i) hits[i].fetch_add(1);
        });
        for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(hits[i].load(), 1) << n << " " << i;
      }
    }
  }
}

// Bodies look for a stop request once per call, so no call may take a large
// part of the range, on one thread (which has nobody to share with) or many.
TEST(Parallel, NoSubRangeHoldsMuchOfTheRange) {
  const std::size_t n = 1000003;
  for (std::size_t threads : {1, 4}) {
    ThreadLimit limit(threads);
    for (std::size_t grain : {1, 64, 100000}) {
      std::atomic<std::size_t> largest{0}, calls{0};
      for_range(n, grain, [&](std::size_t begin, std::size_t end) {
        calls.fetch_add(1);
        std::size_t seen = largest.load();
        while (end - begin > seen && !largest.compare_exchange_weak(seen, end - begin)) {
        }
      });
      const std::size_t cap = std::max<std::size_t>(grain, (n + 1023) / 1024);
      EXPECT_LE(largest.load(), cap) << threads << " threads, grain " << grain;
      EXPECT_GE(calls.load(), n / cap) << threads << " threads, grain " << grain;
    }
  }
}

// Inside an Inline scope a thread's loops run on it alone, also when it is a
// worker running an outer body; leaving an inner scope keeps the outer one.
TEST(Parallel, InlineScopesKeepLoopsOnTheirThread) {
  ThreadLimit limit(4);
  const auto only_here = [](std::size_t n) {
    const auto me = std::this_thread::get_id();
    std::atomic<std::size_t> elsewhere{0}, covered{0};
    for_range(n, 1, [&](std::size_t begin, std::size_t end) {
      if (std::this_thread::get_id() != me) elsewhere.fetch_add(1);
      covered.fetch_add(end - begin);
    });
    return elsewhere.load() == 0 && covered.load() == n;
  };
  {
    const Inline outer;
    {
      const Inline off(false);
      EXPECT_TRUE(only_here(100000));
    }
    EXPECT_TRUE(only_here(100000));
  }
  std::atomic<std::size_t> shared{0};
  for_each(16, [&](std::size_t) {
    const Inline scope;
    if (!only_here(50000)) shared.fetch_add(1);
  });
  EXPECT_EQ(shared.load(), 0u);
  EXPECT_TRUE(fills_pool(thread_count()));
  EXPECT_FALSE(fills_pool(thread_count() / 2));
}

// Per-index results and a fold of values whose floating-point sum depends on
// the order: both must come out bit for bit the same whatever the threads.
TEST(Parallel, ResultsDoNotDependOnThreadCount) {
  const std::size_t n = 200001;
  std::vector<double> values(n);
  random::ChaCha12 rng(3);
  for (auto& v : values) v = rng.normal() * std::pow(10.0, rng.below(12));

  auto run = [&](std::size_t threads) {
    ThreadLimit limit(threads);
    std::vector<double> mapped(n);
    for_each(n, [&](std::size_t i) {
      random::ChaCha12 local(random::child(7, i));
      mapped[i] = values[i] * local.uniform();
    });
    const double sum = fold(
        n, 0.0,
        [&](std::size_t b, std::size_t e) {
          double s = 0;
          for (std::size_t i = b; i < e; ++i) s += mapped[i];
          return s;
        },
        [](double a, double b) { return a + b; }, 1000);
    return std::make_pair(mapped, sum);
  };
  const auto one = run(1);
  for (std::size_t threads : {2, 8}) {
    const auto many = run(threads);
    EXPECT_EQ(one.first, many.first);
    EXPECT_EQ(std::bit_cast<std::uint64_t>(one.second), std::bit_cast<std::uint64_t>(many.second))
        << threads;
  }
  // The fold is the sequential sum over chunks of 1000, added in chunk order.
  double expected = 0;
  for (std::size_t b = 0; b < n; b += 1000) {
    double s = 0;
    for (std::size_t i = b; i < std::min(n, b + 1000); ++i) s += one.first[i];
    expected += s;
  }
  EXPECT_EQ(one.second, expected);
}

TEST(Parallel, FoldCombinesChunksInIndexOrder) {
  struct Text {  // no default constructor
    explicit Text(std::string s) : s(std::move(s)) {}
    std::string s;
  };
  ThreadLimit limit(8);
  const Text out = fold(
      10, Text("<"),
      [](std::size_t b, std::size_t e) { return Text(std::to_string(b) + "-" + std::to_string(e)); },
      [](Text a, Text b) { return Text(a.s + " " + b.s); }, 3);
  EXPECT_EQ(out.s, "< 0-3 3-6 6-9 9-10");

  const Text empty = fold(
      0, Text("init"), [](std::size_t, std::size_t) { return Text("x"); },
      [](Text a, Text b) { return Text(a.s + b.s); });
  EXPECT_EQ(empty.s, "init");

  // A grain of 0 counts as 1.
  const int count = fold(
      5, 0, [](std::size_t b, std::size_t e) { return static_cast<int>(e - b) * 10; },
      [](int a, int b) { return a * 2 + b; }, 0);
  EXPECT_EQ(count, ((((0 * 2 + 10) * 2 + 10) * 2 + 10) * 2 + 10) * 2 + 10);
}

TEST(Parallel, TryForEachReportsLowestFailingIndex) {
  const std::size_t n = 5000;
  for (std::size_t threads : {1, 8}) {
    ThreadLimit limit(threads);
    for (std::size_t grain : {1, 64}) {
      std::vector<int> done(n, 0);
      auto result = try_for_each<std::string>(
          n,
          [&](std::size_t i) -> std::expected<void, std::string> {
            if (i == 4321 || i == 1777 || i == 1778) return std::unexpected("item " + std::to_string(i));
            done[i] = 1;
            return {};
          },
          grain);
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), "item 1777") << threads << " " << grain;
      // Every index below the reported one ran.
      for (std::size_t i = 0; i < 1777; ++i) ASSERT_EQ(done[i], 1) << i;
    }
  }
  auto ok = try_for_each<int>(100, [](std::size_t) -> std::expected<void, int> { return {}; });
  EXPECT_TRUE(ok.has_value());
  EXPECT_TRUE(try_for_each<int>(0, [](std::size_t) -> std::expected<void, int> {
                return std::unexpected(1);
              }).has_value());
}

TEST(Parallel, TryForEachStopsAfterAFailure) {
  const std::size_t n = 200000;
  for (std::size_t threads : {1, 8}) {
    ThreadLimit limit(threads);
    std::atomic<std::size_t> calls{0};
    auto result = try_for_each<int>(n, [&](std::size_t i) -> std::expected<void, int> {
      calls.fetch_add(1);
      if (i == 0) return std::unexpected(0);
      return {};
    });
    ASSERT_FALSE(result.has_value());
    if (threads == 1) {
      EXPECT_EQ(calls.load(), 1u);
    } else {
      EXPECT_LT(calls.load(), n / 2);
    }
  }
}

TEST(Parallel, ExceptionReachesTheCaller) {
  for (std::size_t threads : {1, 4}) {
    ThreadLimit limit(threads);
    EXPECT_THROW(for_each(1000,
                          [](std::size_t i) {
                            if (i == 321) throw std::runtime_error("boom");
                          }),
                 std::runtime_error);
  }
  // The pool still works afterwards.
  std::vector<int> out(100);
  for_each(100, [&](std::size_t i) { out[i] = static_cast<int>(i); });
  EXPECT_EQ(out[99], 99);
}

TEST(Parallel, ThreadLimitScopes) {
  const std::size_t pool = thread_count();
  EXPECT_GE(pool, 1u);
  {
    ThreadLimit outer(3);
    EXPECT_EQ(thread_count(), std::min<std::size_t>(3, pool));
    {
      ThreadLimit inner(1);
      EXPECT_EQ(thread_count(), 1u);
    }
    EXPECT_EQ(thread_count(), std::min<std::size_t>(3, pool));
    ThreadLimit zero(0);
    EXPECT_EQ(thread_count(), 1u);
  }
  EXPECT_EQ(thread_count(), pool);
}

TEST(Parallel, NestedLoops) {
  ThreadLimit limit(4);
  const std::size_t rows = 64, cols = 300;
  std::vector<double> grid(rows * cols);
  for_each(rows, [&](std::size_t r) {
    for_each(cols, [&](std::size_t c) { grid[r * cols + c] = static_cast<double>(r * c); }, 16);
  });
  for (std::size_t r = 0; r < rows; ++r)
    for (std::size_t c = 0; c < cols; ++c) ASSERT_EQ(grid[r * cols + c], static_cast<double>(r * c));
}

// A body that keeps per-thread state across an inner loop (a factor held by
// the thread, scratch space) must find it unchanged when the inner loop
// returns: a thread waiting for its inner chunks must not run another outer
// body meanwhile.
TEST(Parallel, InnerLoopsDoNotRunOuterBodiesOnAWaitingThread) {
  if (thread_count() < 2) GTEST_SKIP() << "needs two threads";
  thread_local std::size_t owner = 0;
  std::atomic<std::size_t> clobbered{0};
  std::atomic<double> sink{0.0};
  for (int round = 0; round < 5; ++round) {
    for_each(256, [&](std::size_t i) {
      owner = i + 1;
      for_range(64, 1, [&](std::size_t begin, std::size_t end) {
        double s = 0.0;
        for (std::size_t k = begin * 2000; k < end * 2000; ++k) s += std::sqrt(static_cast<double>(k));
        sink.store(s, std::memory_order_relaxed);
      });
      if (owner != i + 1) clobbered.fetch_add(1);
    });
  }
  EXPECT_EQ(clobbered.load(), 0u);
}

}  // namespace
}  // namespace gralven::parallel
