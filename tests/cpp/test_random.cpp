/*
 * Pins the random generator to exact outputs, from the seed mixing through the block function and
 * word stream up to the bounded, shuffled and normal draws. Many tests build two generators from
 * one seed and run them in lockstep, so a draw that takes a different number of words shows up as
 * a mismatch in what follows. A generator hands out one sequential stream, which makes the order
 * of calls part of the expected values: adding or removing a draw shifts the later ones. The
 * statistical tests also use fixed seeds, so they do not vary from run to run.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <vector>

#include "gralven/util/random.h"

namespace gralven::random {
namespace {

// Known answers below come from an independent reference of the block
// function, the seed expansion and the draws (tests/python/core/chacha_ref.py),
// which itself reproduces a cryptographic library's ChaCha20 keystream.

TEST(SeedRule, KnownAnswers) {
  static_assert(mix(0) == 0xE220A8397B1DCDAFull);
  EXPECT_EQ(child(0, 0), 0xA706DD2F4D197E6Full);
  EXPECT_EQ(child(0, 1), 0x08B4FDA8C892B50Eull);
  // The seed is mixed before the index is XORed in, and the result is mixed once more.
  EXPECT_EQ(child(0, 1), mix(mix(0) ^ 1));
}

TEST(ChaChaBlock, StandardTwentyRoundVector) {
  std::array<std::uint32_t, 8> key{};
  for (int w = 0; w < 8; ++w) {
    const auto b = static_cast<std::uint32_t>(4 * w);
    // Key bytes count up from 0 and are packed little-endian: w = 0 gives 0x03020100 and w = 7
    // gives 0x1f1e1d1c.
    key[w] = b | (b + 1) << 8 | (b + 2) << 16 | (b + 3) << 24;
  }
  // Block counter 1 with the 96-bit nonce 00:00:00:09:00:00:00:4a:00:00:00:00.
  std::array<std::uint32_t, 16> out{};
  // The counter argument is 64 bits wide, so the first nonce word goes in its upper half and the
  // second is passed as the stream number. Read little-endian, 00:00:00:09 is 0x09000000.
  chacha_blocks(key, (0x09000000ull << 32) | 1, 0x4a000000, 20, out);
  const std::array<std::uint32_t, 16> expected = {
      0xe4e7f110, 0x15593bd1, 0x1fdd0f50, 0xc47120a3, 0xc7f4d1c7, 0x0368c033,
      0x9aaa2204, 0x4e6cd4c3, 0x466482d2, 0x09aa9f07, 0x05d7c214, 0xa2028bd9,
      0xd19c12b5, 0xb94e16de, 0xe883d0cb, 0x4e3c50a2};
  EXPECT_EQ(out, expected);
}

TEST(ChaChaBlock, TwelveRoundsCounterCarriesIntoHighWord) {
  std::array<std::uint32_t, 8> key{};
  for (int w = 0; w < 8; ++w) {
    const auto b = static_cast<std::uint32_t>(4 * w);
    key[w] = b | (b + 1) << 8 | (b + 2) << 16 | (b + 3) << 24;
  }
  std::vector<std::uint32_t> out(64);
  // 64 words are four blocks, with counters 2^32 - 2 to 2^32 + 1, so out[31] is the last word
  // before the carry.
  chacha_blocks(key, 0xFFFFFFFEull, 7, 12, out);
  EXPECT_EQ(out[0], 0x533af55cu);
  EXPECT_EQ(out[16], 0xb0a32dd7u);
  EXPECT_EQ(out[31], 0x30df8c8bu);
  EXPECT_EQ(out[32], 0xb9c8a07bu);  // counter 2^32: the low word wrapped
  EXPECT_EQ(out[63], 0xc50010f1u);
}

TEST(ChaChaBlock, AnyBlockCountContinuesTheSameStream) {
  const auto key = seed_key(99);
  // Eleven blocks are just enough for the furthest part below: start 6 plus count 5.
  std::vector<std::uint32_t> all(16 * 11);
  chacha_blocks(key, 5, 3, 12, all);
  for (std::size_t start : {0, 1, 4, 6}) {
    for (std::size_t count : {1, 3, 4, 5}) {
      // Seven spare words are less than a block of 16, so the call has to stop after the last
      // whole block.
      std::vector<std::uint32_t> part(16 * count + 7, 0xABCDu);  // trailing words untouched
      chacha_blocks(key, 5 + start, 3, 12, part);
      for (std::size_t w = 0; w < 16 * count; ++w) ASSERT_EQ(part[w], all[16 * start + w]);
      for (std::size_t w = 16 * count; w < part.size(); ++w) ASSERT_EQ(part[w], 0xABCDu);
    }
  }
}

TEST(ChaCha12, SeedExpansion) {
  const std::array<std::uint32_t, 8> expected = {0xf973f2ec, 0x45cdb581, 0x7346f087,
                                                 0xad6cad06, 0xe3a3d0d0, 0x67e71733,
                                                 0x72ea9bf2, 0xfe7d8ad7};
  EXPECT_EQ(seed_key(0), expected);
}

TEST(ChaCha12, KnownAnswerStream) {
  ChaCha12 rng(0);
  // Four blocks hold 64 words, which is 32 draws, so draws 32 and 33 come from the fifth block.
  std::vector<std::uint64_t> u(34);
  for (auto& v : u) v = rng.next_u64();
  // Draws 30..33 span the end of the first four blocks.
  const std::uint64_t expected[] = {0xbb2a3fb2cd2c6f7f, 0xc6017c948e27697b, 0x069dc102cf310a16,
                                    0x958b761dabe5f6d0, 0x37800b8b295b5373, 0xfa202be26fdc7e07,
                                    0xeadd98ee4c0bcc72, 0xad5d35116362a0a5};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(u[i], expected[i]) << i;
  for (int i = 0; i < 4; ++i) EXPECT_EQ(u[30 + i], expected[4 + i]) << 30 + i;

  ChaCha12 high(0xFFFFFFFFFFFFFFFFull);
  const std::uint32_t words[] = {0x2e3d5fb8, 0x0fa79848, 0x4112469e, 0x0a3370b4};
  for (auto w : words) EXPECT_EQ(high.next_u32(), w);
}

TEST(ChaCha12, MixedWidthsReadOneWordStream) {
  ChaCha12 words(17);
  // The longest run reads 69 + 100 * 2 + 34 = 303 words, which stays inside the 400.
  std::vector<std::uint32_t> stream(400);
  for (auto& w : stream) w = words.next_u32();
  // Start 64-bit reads at every offset, so that some straddle a refill.
  for (std::size_t offset = 0; offset < 70; ++offset) {
    ChaCha12 rng(17);
    for (std::size_t i = 0; i < offset; ++i) ASSERT_EQ(rng.next_u32(), stream[i]);
    std::size_t pos = offset;
    for (int k = 0; k < 100; ++k) {
      const std::uint64_t v = rng.next_u64();
      // The first word read becomes the low half.
      ASSERT_EQ(v, stream[pos] | static_cast<std::uint64_t>(stream[pos + 1]) << 32) << offset;
      pos += 2;
      // The odd 32-bit read moves later 64-bit reads between even and odd word positions.
      if (k % 3 == 0) {
        ASSERT_EQ(rng.next_u32(), stream[pos++]);
      }
    }
  }
}

TEST(ChaCha12, UniformDoubles) {
  ChaCha12 a(5), b(5);
  for (int i = 0; i < 1000; ++i) {
    const std::uint64_t bits = b.next_u64();
    const double u = a.uniform();
    // The top 53 bits over 2^53 convert without rounding, so the largest result is 1 - 2^-53 and
    // 1.0 cannot occur.
    ASSERT_EQ(u, static_cast<double>(bits >> 11) / 9007199254740992.0);
    ASSERT_GE(u, 0.0);
    ASSERT_LT(u, 1.0);
  }
  ChaCha12 c(5), d(5);
  for (int i = 0; i < 1000; ++i) {
    const std::uint64_t bits = d.next_u64();
    ASSERT_EQ(c.uniform52(), static_cast<double>(bits >> 12) / 4503599627370496.0);
  }
  // A range so narrow that rounding would reach the upper end stays below it.
  ChaCha12 e(8);
  // No double lies between lo and hi, so each draw has to return exactly lo.
  const double lo = 1.0, hi = std::nextafter(1.0, 2.0);
  for (int i = 0; i < 200; ++i) {
    const double r = e.uniform(lo, hi);
    ASSERT_GE(r, lo);
    ASSERT_LT(r, hi);
  }
  EXPECT_EQ(e.uniform(3.0, 3.0), 3.0);
}

TEST(ChaCha12, BoundedIntegers) {
  ChaCha12 rng(7);
  const std::uint64_t below64[] = {0, 3, 1, 5, 9, 2, 1, 7, 6, 0};
  for (auto v : below64) EXPECT_EQ(rng.below(10), v);
  // These draws continue the stream after the ten above, so the two lists depend on their order.
  const std::uint32_t below32[] = {3, 6, 9, 5, 6, 1, 4, 2, 0, 3};
  for (auto v : below32) EXPECT_EQ(rng.below_u32(10), v);

  ChaCha12 wide(9);
  // The bound fits into 2^64 only once, with 2^63 - 5 left over, so a draw that rejects to stay
  // unbiased discards nearly half of the raw values.
  EXPECT_EQ(wide.below((1ull << 63) + 5), 5939835282732110817ull);
  EXPECT_EQ(wide.below((1ull << 63) + 5), 5703894090741508139ull);
  EXPECT_EQ(wide.below((1ull << 63) + 5), 8313604259001665988ull);
  EXPECT_EQ(wide.index(1ull << 40), 300768834349ull);
  EXPECT_EQ(wide.index(1ull << 40), 762870493942ull);

  // Bounds that fit in 32 bits draw 32-bit outputs.
  ChaCha12 x(11), y(11);
  for (std::uint32_t n : {1u, 2u, 3u, 1000u, 0x80000001u, 0xFFFFFFFFu})
    for (int i = 0; i < 50; ++i) ASSERT_EQ(x.index(n), y.below_u32(n));

  // A zero bound answers 0 and leaves the stream where it was.
  ChaCha12 p(13), q(13);
  EXPECT_EQ(p.below(0), 0u);
  EXPECT_EQ(p.below_u32(0), 0u);
  EXPECT_EQ(p.next_u64(), q.next_u64());
}

TEST(ChaCha12, BoundedIntegersAreUniform) {
  ChaCha12 rng(21);
  // 3 does not divide 2^64, so a plain multiply-shift would be biased.
  std::array<int, 3> counts{};
  const int n = 300000;
  for (int i = 0; i < n; ++i) ++counts[rng.below(3)];
  // Each count is binomial with variance n * 2/9, so the tolerance is five standard deviations,
  // about 1291 around 100000.
  for (int c : counts) EXPECT_NEAR(c, n / 3, 5 * std::sqrt(n * 2.0 / 9.0));
}

TEST(ChaCha12, Shuffle) {
  ChaCha12 rng(3);
  std::vector<int> v(10);
  std::iota(v.begin(), v.end(), 0);
  rng.shuffle(v);
  EXPECT_EQ(v, (std::vector<int>{9, 8, 0, 5, 2, 4, 7, 1, 3, 6}));

  // Zero or one element draws nothing.
  ChaCha12 a(4), b(4);
  std::vector<int> one{1}, none;
  a.shuffle(one);
  a.shuffle(none);
  EXPECT_EQ(a.next_u32(), b.next_u32());

  // A sub-range through iterators shuffles only that range.
  ChaCha12 c(3);
  std::vector<int> w(14);
  std::iota(w.begin(), w.end(), 0);
  // Same seed and length as the first shuffle, so the permutation is the same with 2 added: 9, 8,
  // 0 becomes 11, 10, 2.
  c.shuffle(w.begin() + 2, w.begin() + 12);
  EXPECT_EQ(w, (std::vector<int>{0, 1, 11, 10, 2, 7, 4, 6, 9, 3, 5, 8, 12, 13}));
}

TEST(ChaCha12, NormalKnownAnswers) {
  struct Case {
    int draw;
    double value;  // fast path unless noted
  };
  // Draw numbers must rise, because a single generator runs through all the cases. Hex literals
  // give the exact bits of each double.
  const Case cases[] = {
      {0, 0x1.6066089255d5dp-1},
      {1, -0x1.b04cd0aaa2206p-1},
      {199, 0x1.2ccf5aebdf68dp-1},   // after one rejected try
      {328, 0x1.1b764ddd68a51p-5},   // accepted in a wedge
      {1326, 0x1.0b0bc7a0aec13p+2},  // from the tail
  };
  ChaCha12 rng(42);
  int draw = 0;
  for (const auto& c : cases) {
    double z = 0;
    // draw counts the values taken so far, so z ends as number c.draw; the case at 199 takes 198
    // more values after the case at 1.
    while (draw <= c.draw) {
      z = rng.normal();
      ++draw;
    }
    EXPECT_EQ(z, c.value) << "draw " << c.draw;
  }
}

TEST(ChaCha12, NormalMoments) {
  ChaCha12 rng(1);
  const int n = 2000000;
  double s1 = 0, s2 = 0, s4 = 0;
  int beyond3 = 0;
  for (int i = 0; i < n; ++i) {
    const double z = rng.normal();
    s1 += z;
    s2 += z * z;
    s4 += z * z * z * z;
    beyond3 += std::abs(z) > 3.0;
  }
  // The tolerances are about 5.7, 6 and 4.3 standard errors; for the mean, one is 1 / sqrt(n),
  // about 0.0007.
  EXPECT_NEAR(s1 / n, 0.0, 0.004);
  EXPECT_NEAR(s2 / n, 1.0, 0.006);
  EXPECT_NEAR(s4 / n, 3.0, 0.03);
  // P(|Z| > 3) = 0.0026998
  EXPECT_NEAR(beyond3, 0.0026998 * n, 5 * std::sqrt(0.0027 * n));
}

TEST(ChaCha12, ZigguratTablesCloseAtTheTop) {
  const double* xs = detail::kZigguratX;
  const double* fs = detail::kZigguratF;
  EXPECT_EQ(xs[256], 0.0);
  EXPECT_EQ(fs[256], 1.0);
  for (int i = 0; i < 256; ++i) {
    ASSERT_GT(xs[i], xs[i + 1]);
    ASSERT_NEAR(fs[i], std::exp(-0.5 * xs[i] * xs[i]), 1e-15);
  }
  // Every layer has the base layer's area.
  const double v = xs[0] * fs[1];
  // Layer i has width xs[i] and spans the heights fs[i] to fs[i + 1]. Layer 0 stands on height
  // zero, so its area is xs[0] * fs[1] and the loop starts at 1.
  for (int i = 1; i < 256; ++i) EXPECT_NEAR(xs[i] * (fs[i + 1] - fs[i]), v, 1e-13) << i;
}

}  // namespace
}  // namespace gralven::random
