// Parallel sorting and bucketing for the geometry code. Results are fixed by
// the input alone: sorts need a strict total order under which the entries
// are distinct, and buckets list their entries sorted the same way.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "gralven/util/parallel.h"

namespace gralven::core {

// Sorts `items` by `less` on the worker pool: sorted runs, then rounds of
// pairwise merges, each merge cut into balanced slices. Entries that compare
// equal keep no particular order.
template <class T, class Less>
void parallel_sort(std::vector<T>& items, Less less) {
  constexpr std::size_t kRun = 1 << 15;
  constexpr std::size_t kSlice = 1 << 15;
  const std::size_t n = items.size();
  if (n <= kRun) {
    std::sort(items.begin(), items.end(), less);
    return;
  }
  const std::size_t runs = (n + kRun - 1) / kRun;
  parallel::for_each(runs, [&](std::size_t r) {
    std::sort(items.begin() + r * kRun, items.begin() + std::min(n, (r + 1) * kRun), less);
  });
  std::vector<T> buffer(n);
  std::vector<T>* from = &items;
  std::vector<T>* to = &buffer;
  for (std::size_t width = kRun; width < n; width *= 2) {
    // Every output slice of kSlice entries of every pair, found by a binary
    // search for how many of its entries come from the left run.
    const std::size_t pairs = (n + 2 * width - 1) / (2 * width);
    const std::size_t per_pair = (2 * width + kSlice - 1) / kSlice;
    const T* src = from->data();
    T* dst = to->data();
    parallel::for_each(pairs * per_pair, [&](std::size_t job) {
      const std::size_t p = job / per_pair, s = job % per_pair;
      const std::size_t lo = p * 2 * width;
      const std::size_t mid = std::min(n, lo + width), hi = std::min(n, lo + 2 * width);
      const std::size_t total = hi - lo;
      const std::size_t k0 = std::min(total, s * kSlice), k1 = std::min(total, (s + 1) * kSlice);
      if (k0 >= k1) return;
      const T* a = src + lo;
      const T* b = src + mid;
      const std::size_t na = mid - lo, nb = hi - mid;
      // Entries of the left run among the first k of the merge (left first
      // on equal entries).
      auto split = [&](std::size_t k) {
        std::size_t l = k > nb ? k - nb : 0, h = std::min(k, na);
        while (l < h) {
          const std::size_t i = l + (h - l) / 2;
          if (less(b[k - i - 1], a[i])) h = i;
          else l = i + 1;
        }
        return l;
      };
      const std::size_t i0 = split(k0), i1 = split(k1);
      std::merge(a + i0, a + i1, b + (k0 - i0), b + (k1 - i1), dst + lo + k0, less);
    });
    std::swap(from, to);
  }
  if (from != &items) items.swap(buffer);
}

// Compressed lists: bucket b holds entries[start[b] .. start[b + 1]).
template <class T>
struct Buckets {
  std::vector<std::uint64_t> start;
  std::vector<T> entries;
};

// Spreads entries over `count` buckets in parallel. emit(i, put) is called
// twice for every item i in [0, n) and must make the same put(bucket, entry)
// calls both times; every bucket then lists its entries sorted by `less`.
template <class T, class Emit, class Less>
Buckets<T> bucket(std::size_t n, std::size_t count, Emit emit, Less less) {
  Buckets<T> out;
  out.start.assign(count + 1, 0);
  parallel::for_each(n, [&](std::size_t i) {
    emit(i, [&](std::size_t b, const T&) {
      std::atomic_ref<std::uint64_t>(out.start[b + 1]).fetch_add(1, std::memory_order_relaxed);
    });
  }, 4096);
  for (std::size_t b = 0; b < count; ++b) out.start[b + 1] += out.start[b];
  out.entries.resize(out.start[count]);
  std::vector<std::uint64_t> fill(out.start.begin(), out.start.end() - 1);
  parallel::for_each(n, [&](std::size_t i) {
    emit(i, [&](std::size_t b, const T& entry) {
      const std::uint64_t at =
          std::atomic_ref<std::uint64_t>(fill[b]).fetch_add(1, std::memory_order_relaxed);
      out.entries[at] = entry;
    });
  }, 4096);
  // The fill order depends on the schedule; sorting each bucket removes it.
  parallel::for_range(count, 1024, [&](std::size_t begin, std::size_t end) {
    for (std::size_t b = begin; b < end; ++b) {
      std::sort(out.entries.begin() + out.start[b], out.entries.begin() + out.start[b + 1], less);
    }
  });
  return out;
}

}  // namespace gralven::core
