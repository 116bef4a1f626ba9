#include "gralven/estimation/kriging_algebra_reuse.h"

#include <algorithm>
#include <array>
#include <bit>
#include <condition_variable>
#include <mutex>
#include <numeric>
#include <utility>

namespace gralven::estimation {

namespace {

using Key = std::array<double, 4>;

Key key_of(const Sample& s) { return {s.x, s.y, s.z, s.error_variance}; }

// A digest of the set of keys that does not depend on their order, so that
// most other sets are told apart without sorting.
std::uint64_t digest(std::span<const Sample> samples) {
  std::uint64_t d = 0;
  for (const Sample& s : samples) {
    std::uint64_t h = 0x9E3779B97F4A7C15ULL;
    for (double v : key_of(s)) {
      h ^= std::bit_cast<std::uint64_t>(v);
      h *= 0xBF58476D1CE4E5B9ULL;
      h ^= h >> 31;
    }
    d += h;
  }
  return d;
}

// Factors of systems at least this large are also offered to the other
// threads, which then skip the factorisation.
constexpr std::size_t kSharedFrom = 64;

}  // namespace

struct SharedFactor::Entry {
  SystemShape shape = SystemShape::Simple;
  variogram::Variogram variogram;
  std::vector<Key> keys;            // per factor row
  std::vector<std::uint32_t> sorted;  // factor rows by key; empty for small factors
  std::uint64_t digest = 0;
  std::size_t m = 0;
  std::vector<double> lu;
  std::vector<std::size_t> pivots;
  bool ok = false;
};

namespace {

using Entry = SharedFactor::Entry;

bool key_less(const Key& a, const Key& b) { return a < b; }

std::vector<std::uint32_t> sorted_rows(const std::vector<Key>& keys) {
  std::vector<std::uint32_t> rows(keys.size());
  std::iota(rows.begin(), rows.end(), 0u);
  std::sort(rows.begin(), rows.end(), [&](std::uint32_t a, std::uint32_t b) { return key_less(keys[a], keys[b]); });
  return rows;
}

// Whether `e` is the system of the samples, and if so the factor row of each
// sample (left empty when the orders agree).
bool matches(const Entry& e, SystemShape shape, const variogram::Variogram& v,
             std::span<const Sample> samples, std::size_t m, std::vector<std::uint32_t>& order) {
  const std::size_t n = samples.size();
  if (e.shape != shape || e.m != m || e.keys.size() != n || !(e.variogram == v)) return false;
  order.clear();
  std::size_t i = 0;
  while (i < n && key_of(samples[i]) == e.keys[i]) ++i;
  if (i == n) return true;
  if (digest(samples) != e.digest) return false;
  std::vector<std::uint32_t> given(n);
  std::iota(given.begin(), given.end(), 0u);
  std::sort(given.begin(), given.end(), [&](std::uint32_t a, std::uint32_t b) {
    return key_less(key_of(samples[a]), key_of(samples[b]));
  });
  // Small factors stay with their thread and are sorted only here.
  std::vector<std::uint32_t> own;
  if (e.sorted.size() != n) own = sorted_rows(e.keys);
  const std::vector<std::uint32_t>& sorted = own.empty() ? e.sorted : own;
  order.resize(n);
  for (std::size_t k = 0; k < n; ++k) {
    if (key_of(samples[given[k]]) != e.keys[sorted[k]]) {
      order.clear();
      return false;
    }
    // Samples with equal keys have equal rows and columns: any pairing holds.
    order[given[k]] = sorted[k];
  }
  return true;
}

// The factor last offered to every thread, and the one being built: a thread
// that wants the system being built waits for it instead of building it
// again.
struct Slot {
  std::mutex mutex;
  std::condition_variable built;
  std::shared_ptr<const Entry> entry;
  std::shared_ptr<const Entry> pending;
};
Slot& shared_slot() {
  static Slot slot;
  return slot;
}

}  // namespace

bool SharedFactor::ok() const { return entry_ && entry_->ok; }

void SharedFactor::solve(std::span<double> b, std::span<double> scratch) const {
  const Entry& e = *entry_;
  if (order_.empty()) {
    lu_solve(e.lu, e.m, e.pivots, b.first(e.m));
    return;
  }
  const std::size_t n = order_.size();
  for (std::size_t i = 0; i < n; ++i) scratch[order_[i]] = b[i];
  for (std::size_t r = n; r < e.m; ++r) scratch[r] = b[r];
  lu_solve(e.lu, e.m, e.pivots, scratch.first(e.m));
  for (std::size_t i = 0; i < n; ++i) b[i] = scratch[order_[i]];
  for (std::size_t r = n; r < e.m; ++r) b[r] = scratch[r];
}

SharedFactor factor_system(SystemShape shape, const variogram::Variogram& variogram,
                           std::span<const Sample> samples, std::size_t m,
                           util::FunctionRef<void(double*)> fill) {
  thread_local std::shared_ptr<const Entry> last;
  SharedFactor out;
  if (last && matches(*last, shape, variogram, samples, m, out.order_)) {
    out.entry_ = last;
    return out;
  }
  const std::size_t n = samples.size();
  const bool shared = n >= kSharedFrom;
  // Build a new factor, in the storage of the last one when no one else
  // holds it.
  std::shared_ptr<Entry> e;
  if (last && last.use_count() == 1) e = std::const_pointer_cast<Entry>(last);
  last.reset();
  if (shared) {
    Slot& slot = shared_slot();
    std::unique_lock lock(slot.mutex);
    if (slot.entry && matches(*slot.entry, shape, variogram, samples, m, out.order_)) {
      last = slot.entry;
      out.entry_ = last;
      return out;
    }
    if (slot.pending && matches(*slot.pending, shape, variogram, samples, m, out.order_)) {
      const std::shared_ptr<const Entry> wanted = slot.pending;
      slot.built.wait(lock, [&] { return slot.pending != wanted; });
      last = wanted;
      out.entry_ = wanted;
      return out;
    }
  }
  if (!e) e = std::make_shared<Entry>();
  e->shape = shape;
  e->variogram = variogram;
  e->m = m;
  e->keys.resize(n);
  for (std::size_t i = 0; i < n; ++i) e->keys[i] = key_of(samples[i]);
  e->digest = digest(samples);
  if (shared)
    e->sorted = sorted_rows(e->keys);
  else
    e->sorted.clear();
  if (shared) {
    Slot& slot = shared_slot();
    std::lock_guard lock(slot.mutex);
    if (!slot.pending) slot.pending = e;
  }
  e->lu.resize(m * m);
  e->pivots.resize(m);
  fill(e->lu.data());
  e->ok = lu_factor(e->lu, m, e->pivots, n);
  last = e;
  if (shared) {
    Slot& slot = shared_slot();
    {
      std::lock_guard lock(slot.mutex);
      slot.entry = e;
      if (slot.pending == e) slot.pending.reset();
    }
    slot.built.notify_all();
  }
  out.order_.clear();
  out.entry_ = std::move(e);
  return out;
}

}  // namespace gralven::estimation
