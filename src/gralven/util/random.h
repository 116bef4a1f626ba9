// Seeded random streams: the SplitMix64 seed rule and the ChaCha12 generator.
//
// Every stochastic operation derives its streams from an explicit 64-bit
// seed: realization k of seed s uses child(s, k) = mix(mix(s) XOR k), and
// each stream draws from its own ChaCha12 generator, so results depend only
// on the seed, never on threads or batching. A generator is a plain value;
// it is not shared between threads.
#pragma once

#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <ranges>
#include <span>
#include <utility>

namespace gralven::random {

// One SplitMix64 step (wrapping arithmetic).
constexpr std::uint64_t mix(std::uint64_t x) noexcept {
  std::uint64_t z = x + 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// The seed of stream `index` of `parent`: mix(mix(parent) XOR index).
constexpr std::uint64_t child(std::uint64_t parent, std::uint64_t index) noexcept {
  return mix(mix(parent) ^ index);
}

// The 256-bit ChaCha key that a 64-bit seed expands to: eight successive
// outputs of a PCG32 stream (multiplier 6364136223846793005, increment
// 11634580027462260723) started at the seed. Each step advances the state
// first and outputs the xorshift-high, random-rotate function of the new
// state; the output's four little-endian bytes are the next four key bytes.
constexpr std::array<std::uint32_t, 8> seed_key(std::uint64_t seed) noexcept {
  std::array<std::uint32_t, 8> key{};
  std::uint64_t state = seed;
  for (auto& word : key) {
    state = state * 6364136223846793005ull + 11634580027462260723ull;
    const auto xorshifted = static_cast<std::uint32_t>(((state >> 18) ^ state) >> 27);
    word = std::rotr(xorshifted, static_cast<int>(state >> 59));
  }
  return key;
}

// Writes out.size() / 16 consecutive ChaCha blocks of `rounds` rounds (even,
// at least 2): state words 4..11 hold the key, 12..13 the 64-bit block
// counter (low word first; it wraps modulo 2^64 from block to block) and
// 14..15 the 64-bit stream number. Trailing words of `out` beyond a whole
// block are left untouched.
void chacha_blocks(const std::array<std::uint32_t, 8>& key, std::uint64_t counter,
                   std::uint64_t stream, int rounds, std::span<std::uint32_t> out) noexcept;

namespace detail {
// Ziggurat of the normal draw: 256 layers of equal area under exp(-x^2/2).
// kZigguratX[i] is the right edge of layer i (kZigguratX[0] the base layer's
// width including its tail, kZigguratX[1] the tail's start, kZigguratX[256]
// = 0) and kZigguratF[i] = exp(-kZigguratX[i]^2 / 2).
extern const double kZigguratX[257];
extern const double kZigguratF[257];
}  // namespace detail

// ChaCha12 seeded from a 64-bit value by seed_key, stream 0, counter from 0.
// The output is the 32-bit word stream of blocks 0, 1, 2, ... in order; a
// 64-bit output is two consecutive words, the first one low. All draws
// consume that one stream, so 32- and 64-bit draws can be mixed freely.
class ChaCha12 {
 public:
  explicit ChaCha12(std::uint64_t seed) noexcept : key_(seed_key(seed)) {}

  std::uint32_t next_u32() noexcept {
    if (index_ >= kWords) refill();
    return buffer_[index_++];
  }

  std::uint64_t next_u64() noexcept {
    if (index_ + 1 < kWords) {
      const std::uint64_t lo = buffer_[index_];
      const std::uint64_t hi = buffer_[index_ + 1];
      index_ += 2;
      return lo | (hi << 32);
    }
    const std::uint64_t lo = next_u32();
    return lo | (static_cast<std::uint64_t>(next_u32()) << 32);
  }

  // Uniform in [0, 1): the top 53 bits of a 64-bit output times 2^-53.
  double uniform() noexcept { return to_double(next_u64() >> 11) * 0x1.0p-53; }

  // Uniform in [0, 1) with a 52-bit resolution: the top 52 bits of a 64-bit
  // output as the mantissa of a number in [1, 2), minus 1.
  double uniform52() noexcept {
    return std::bit_cast<double>((next_u64() >> 12) | 0x3FF0000000000000ull) - 1.0;
  }

  // Uniform in [lo, hi) for lo < hi: lo + (hi - lo) * uniform(), moved below
  // hi when rounding reaches it. Returns lo when hi <= lo (one draw is still
  // consumed).
  double uniform(double lo, double hi) noexcept {
    const double r = lo + (hi - lo) * uniform();
    if (r < hi) return r;
    return hi > lo ? std::nextafter(hi, lo) : lo;
  }

  // Uniform integer in [0, n) by widening multiplication with rejection, from
  // 64-bit outputs: draw x until the low half of the 128-bit x*n is at most
  // (n << countl_zero(n)) - 1, then return its high half. n == 0 gives 0
  // without drawing.
  std::uint64_t below(std::uint64_t n) noexcept {
    if (n == 0) return 0;
    const std::uint64_t zone = (n << std::countl_zero(n)) - 1;
    for (;;) {
      const unsigned __int128 p = static_cast<unsigned __int128>(next_u64()) * n;
      if (static_cast<std::uint64_t>(p) <= zone) return static_cast<std::uint64_t>(p >> 64);
    }
  }

  // As below, with 32-bit outputs and a 64-bit product.
  std::uint32_t below_u32(std::uint32_t n) noexcept {
    if (n == 0) return 0;
    const std::uint32_t zone = (n << std::countl_zero(n)) - 1;
    for (;;) {
      const std::uint64_t p = static_cast<std::uint64_t>(next_u32()) * n;
      if (static_cast<std::uint32_t>(p) <= zone) return static_cast<std::uint32_t>(p >> 32);
    }
  }

  // Uniform index in [0, n): below_u32 when n fits in 32 bits, else below.
  std::uint64_t index(std::uint64_t n) noexcept {
    return n <= 0xFFFFFFFFull ? below_u32(static_cast<std::uint32_t>(n)) : below(n);
  }

  // Fisher-Yates from the end: for i from size-1 down to 1, swap element i
  // with element index(i + 1).
  template <std::random_access_iterator It>
  void shuffle(It first, It last) {
    using std::swap;
    const auto size = static_cast<std::uint64_t>(last - first);
    for (std::uint64_t i = size; i > 1; --i) {
      const std::uint64_t j = index(i);
      swap(first[static_cast<std::ptrdiff_t>(i - 1)], first[static_cast<std::ptrdiff_t>(j)]);
    }
  }
  template <std::ranges::random_access_range R>
  void shuffle(R&& range) {
    shuffle(std::ranges::begin(range), std::ranges::end(range));
  }

  // Standard normal draw by the ziggurat method. One 64-bit output per try:
  // bits 0-7 pick the layer, bit 8 the sign, the top 53 bits the uniform u;
  // x = u * X[i] is taken when below X[i + 1]. Otherwise layer 0 samples the
  // tail beyond X[1] (a = -ln(1 - uniform()) / X[1], b = -ln(1 - uniform())
  // until 2b > a^2, giving X[1] + a), and another layer accepts x when
  // F[i] + (F[i + 1] - F[i]) * uniform() < exp(-x^2 / 2), else tries again.
  double normal() noexcept {
    for (;;) {
      const std::uint64_t bits = next_u64();
      const unsigned layer = static_cast<unsigned>(bits & 0xFF);
      const double x =
          to_double(bits >> 11) * 0x1.0p-53 * detail::kZigguratX[layer];
      double z = x;
      // The sign is applied without a branch: it is a coin flip.
      if (x < detail::kZigguratX[layer + 1] || normal_edge(layer, z))
        return std::bit_cast<double>(std::bit_cast<std::uint64_t>(z) ^ ((bits & 0x100) << 55));
    }
  }

 private:
  static constexpr unsigned kBlocks = 4;
  static constexpr unsigned kWords = 16 * kBlocks;

  // Exact for values below 2^63, and cheaper than the unsigned conversion.
  static double to_double(std::uint64_t v) noexcept {
    return static_cast<double>(static_cast<std::int64_t>(v));
  }

  void refill() noexcept;
  // The rare part of the ziggurat: true with the value in z when accepted.
  bool normal_edge(unsigned layer, double& z) noexcept;

  std::array<std::uint32_t, 8> key_;
  std::uint64_t counter_ = 0;  // next block to generate
  unsigned index_ = kWords;    // next unread word of buffer_
  std::array<std::uint32_t, kWords> buffer_{};
};

}  // namespace gralven::random
