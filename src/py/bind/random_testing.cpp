// Test hooks for the random streams and the parallel loops, in the submodule
// _gralven._testing: raw generator output for known-answer checks against an
// independent reference, and a map and a fold run under a thread limit so
// that results can be compared across thread counts.
#include "py/bind/nb.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "py/bind/routines.h"
#include "gralven/util/parallel.h"
#include "gralven/util/random.h"

namespace gralven::py {
namespace {

template <class T>
using Array1 = nb::ndarray<nb::numpy, T, nb::ndim<1>>;

template <class T>
Array1<T> to_numpy(std::vector<T>&& values) {
  // The vector moves to the heap so that its buffer outlives this call without a copy. The capsule
  // is the array's owner and deletes the vector once no array refers to it. Creating both needs
  // the interpreter lock, so callers leave their release scopes first.
  auto* owned = new std::vector<T>(std::move(values));
  nb::capsule owner(owned, [](void* p) noexcept { delete static_cast<std::vector<T>*>(p); });
  return Array1<T>(owned->data(), {owned->size()}, owner);
}

// n draws of one kind from a generator seeded with `seed`.
template <class T, class Draw>
Array1<T> draws(std::uint64_t seed, std::size_t n, Draw draw) {
  std::vector<T> out(n);
  {
    nb::gil_scoped_release release;
    // The generator is new on each call and used by one thread, so the seed alone fixes the
    // sequence: n = 3 gives the first three values of n = 5. The draw runs without the interpreter
    // lock and must not touch Python objects.
    random::ChaCha12 rng(seed);
    for (auto& v : out) v = draw(rng);
  }
  return to_numpy(std::move(out));
}

using Values = nb::ndarray<const double, nb::ndim<1>, nb::c_contig, nb::device::cpu>;

}  // namespace

void bind_testing_random(nb::module_& t) {
  t.def("mix", &random::mix, nb::arg("x"));
  t.def("realization_seed", &random::child, nb::arg("seed"), nb::arg("k"));

  t.def(
      "chacha_blocks",
      [](nb::bytes key, std::uint64_t counter, std::uint64_t nonce, int rounds,
         std::size_t blocks) {
        // The loop below reads eight words of four bytes without further bounds checks.
        if (key.size() != 32) throw nb::value_error("key must be 32 bytes");
        if (rounds < 2 || rounds % 2 != 0) throw nb::value_error("rounds must be even and positive");
        std::array<std::uint32_t, 8> words{};
        const auto* bytes = static_cast<const unsigned char*>(key.data());
        // Builds each word in little-endian order, whatever the host's byte order: bytes 01 02 03
        // 04 are taken from the last to the first, giving 0x04, 0x0403, 0x040302 and then
        // 0x04030201.
        for (int w = 0; w < 8; ++w)
          for (int b = 3; b >= 0; --b) words[w] = (words[w] << 8) | bytes[4 * w + b];
        // A ChaCha block is 16 words of 32 bits, so two blocks fill 32 entries.
        std::vector<std::uint32_t> out(16 * blocks);
        random::chacha_blocks(words, counter, nonce, rounds, out);
        return to_numpy(std::move(out));
      },
      nb::arg("key"), nb::arg("counter"), nb::arg("nonce"), nb::arg("rounds") = 12,
      nb::arg("blocks") = 1);

  t.def("chacha_u32", [](std::uint64_t seed, std::size_t n) {
    return draws<std::uint32_t>(seed, n, [](random::ChaCha12& g) { return g.next_u32(); });
  });
  t.def("chacha_u64", [](std::uint64_t seed, std::size_t n) {
    return draws<std::uint64_t>(seed, n, [](random::ChaCha12& g) { return g.next_u64(); });
  });
  t.def("uniform", [](std::uint64_t seed, std::size_t n) {
    return draws<double>(seed, n, [](random::ChaCha12& g) { return g.uniform(); });
  });
  t.def("normal", [](std::uint64_t seed, std::size_t n) {
    return draws<double>(seed, n, [](random::ChaCha12& g) { return g.normal(); });
  });
  t.def("below", [](std::uint64_t seed, std::uint64_t bound, std::size_t n) {
    return draws<std::uint64_t>(seed, n, [bound](random::ChaCha12& g) { return g.below(bound); });
  });
  t.def("index", [](std::uint64_t seed, std::uint64_t bound, std::size_t n) {
    return draws<std::uint64_t>(seed, n, [bound](random::ChaCha12& g) { return g.index(bound); });
  });
  t.def("shuffle", [](std::uint64_t seed, std::size_t n) {
    std::vector<std::int64_t> order(n);
    // Starts from 0 to n - 1 in order, so the result is the permutation itself.
    for (std::size_t i = 0; i < n; ++i) order[i] = static_cast<std::int64_t>(i);
    {
      nb::gil_scoped_release release;
      random::ChaCha12 rng(seed);
      rng.shuffle(order);
    }
    return to_numpy(std::move(order));
  });
  t.def("normal_tables", [] {
    // The tables are copied because to_numpy gives its buffer away to the array; 257 must not
    // exceed the length of either table.
    std::vector<double> xs(random::detail::kZigguratX, random::detail::kZigguratX + 257);
    std::vector<double> fs(random::detail::kZigguratF, random::detail::kZigguratF + 257);
    return std::make_pair(to_numpy(std::move(xs)), to_numpy(std::move(fs)));
  });

  t.def(
      "thread_count",
      [](std::optional<std::size_t> limit) {
        // A limit stays until the next call sets another; asking for the
        // whole pool (or more) lifts it.
        static std::unique_ptr<parallel::ThreadLimit> held;
        if (!limit) return parallel::thread_count();
        // The old limit goes before the pool is measured, since thread_count would otherwise
        // report the limited count. With a pool of 8 and a limit of 2 held, a request for 4 would
        // compare 4 < 2 and leave the 2 in place.
        held.reset();
        if (*limit < parallel::thread_count()) held = std::make_unique<parallel::ThreadLimit>(*limit);
        return parallel::thread_count();
      },
      nb::arg("limit") = nb::none());

  // Sum of f(v) over the values, folded in chunks of `grain`.
  t.def(
      "parallel_sum",
      [](Values values, std::size_t threads, std::size_t grain) {
        const double* v = values.data();
        const std::size_t n = values.shape(0);
        nb::gil_scoped_release release;
        // Declared after the release, so the limit ends before the interpreter lock is taken back.
        parallel::ThreadLimit scope(threads);
        // Floating-point addition is not associative, so the last bits of the sum depend on where
        // the chunks are cut and in which order they are joined.
        return parallel::fold(
            n, 0.0,
            [v](std::size_t begin, std::size_t end) {
              double s = 0.0;
              for (std::size_t i = begin; i < end; ++i) s += std::sin(v[i]) * v[i];
              return s;
            },
            [](double a, double b) { return a + b; }, grain);
      },
      nb::arg("values"), nb::arg("threads"), nb::arg("grain") = 1024);

  // f(v) per value, plus one normal draw from the value's own stream child(seed, i).
  t.def(
      "parallel_map",
      [](Values values, std::size_t threads, std::uint64_t seed) {
        const double* v = values.data();
        const std::size_t n = values.shape(0);
        // Sized before the loop so that each index writes only its own element and the threads
        // need no lock.
        std::vector<double> out(n);
        {
          nb::gil_scoped_release release;
          parallel::ThreadLimit scope(threads);
          parallel::for_each(n, [&](std::size_t i) {
            // Each index has its own generator, seeded from the seed and i alone, so its draw does
            // not depend on which thread runs it or when. One shared generator would hand out
            // draws in the order the threads arrive.
            random::ChaCha12 rng(random::child(seed, i));
            out[i] = std::sin(v[i]) * v[i] + rng.normal();
          });
        }
        return to_numpy(std::move(out));
      },
      nb::arg("values"), nb::arg("threads"), nb::arg("seed") = 0);
}

}  // namespace gralven::py
