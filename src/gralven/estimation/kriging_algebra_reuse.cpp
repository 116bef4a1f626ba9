#include "gralven/estimation/kriging_algebra_reuse.h"

#include "gralven/util/dense_kernels.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <numeric>
#include <optional>
#include <utility>
#include <variant>

namespace gralven::estimation {

namespace {

using Model = std::variant<std::monostate, variogram::Variogram, variogram::Coregionalization>;

std::uint64_t bits(double v) { return std::bit_cast<std::uint64_t>(v); }

// Rows compared bit for bit: a total order, NaN included, under which equal
// rows build equal matrix rows.
bool row_equal(const double* a, const double* b, std::size_t w) {
  return w == 0 || std::memcmp(a, b, w * sizeof(double)) == 0;
}
bool row_less(const double* a, const double* b, std::size_t w) {
  for (std::size_t k = 0; k < w; ++k) {
    const std::uint64_t x = bits(a[k]), y = bits(b[k]);
    if (x != y) return x < y;
  }
  return false;
}

// A digest of the rows, compared before the rows themselves: most other sets
// differ in it.
std::uint64_t digest(std::span<const double> rows, std::size_t w) {
  std::uint64_t d = 0;
  for (std::size_t i = 0; i + w <= rows.size(); i += w) {
    std::uint64_t h = 0x9E3779B97F4A7C15ULL;
    for (std::size_t k = 0; k < w; ++k) {
      h ^= bits(rows[i + k]);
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

bool same_model(const Model& held, const SystemKey& key) {
  if (key.variogram) {
    const auto* v = std::get_if<variogram::Variogram>(&held);
    return v && *v == *key.variogram;
  }
  if (key.coregionalization) {
    const auto* c = std::get_if<variogram::Coregionalization>(&held);
    return c && *c == *key.coregionalization;
  }
  return std::holds_alternative<std::monostate>(held);
}

void hold_model(Model& held, const SystemKey& key) {
  if (key.variogram)
    held = *key.variogram;
  else if (key.coregionalization)
    held = *key.coregionalization;
  else
    held = std::monostate{};
}

}  // namespace

struct SharedFactor::Entry {
  SystemShape shape = SystemShape::Simple;
  Model model;
  std::size_t width = 0;
  std::vector<double> keys;  // per factor row, `width` values each, in key order
  std::uint64_t digest = 0;
  std::size_t m = 0;
  std::size_t count = 0;
  // One per matrix; large ones are read by rows far apart.
  std::vector<std::vector<double, util::dense::LargePageAllocator<double>>> lu;
  std::vector<std::vector<std::size_t>> pivots;
  std::size_t usable = 0;  // matrices factorised before the first failure

  std::size_t n() const { return width == 0 ? 0 : keys.size() / width; }
};

namespace {

using Entry = SharedFactor::Entry;

// Whether `e` is the system of `key` with its rows in key order.
bool matches(const Entry& e, const SystemKey& key, std::span<const double> sorted, std::uint64_t d) {
  return e.shape == key.shape && e.m == key.m && e.width == key.width && e.n() == key.samples() &&
         e.count >= key.count && e.digest == d && same_model(e.model, key) &&
         row_equal(e.keys.data(), sorted.data(), sorted.size());
}

// The factor last offered to every thread, and the one being built: a thread
// that wants the system being built waits for it instead of building it
// again, and meanwhile takes the tasks of the factorisation that its builder
// hands out, one batch at a time.
struct Slot {
  std::mutex mutex;
  std::condition_variable built;  // also: a batch handed out, or its last task done
  std::shared_ptr<const Entry> entry;
  std::shared_ptr<const Entry> pending;
  // The batch at hand: the tasks not yet taken are those from `next` on.
  const util::FunctionRef<void(std::size_t)>* task = nullptr;
  std::size_t count = 0;
  std::atomic<std::size_t> next{0};
  std::size_t helping = 0;  // waiting threads inside the batch
};
Slot& shared_slot() {
  static Slot slot;
  return slot;
}

// Runs tasks of the batch at hand until none is left; called with the lock
// free by the builder and by every thread that helps.
void take_tasks(Slot& slot, const util::FunctionRef<void(std::size_t)>& task, std::size_t count) {
  for (std::size_t i = slot.next.fetch_add(1, std::memory_order_relaxed); i < count;
       i = slot.next.fetch_add(1, std::memory_order_relaxed))
    task(i);
}

// The builder of the pending factor: hands the batch out, takes its share and
// returns once the helpers have finished theirs.
constexpr auto share_with_waiters = [](std::size_t count,
                                       util::FunctionRef<void(std::size_t)> task) {
  Slot& slot = shared_slot();
  {
    std::lock_guard lock(slot.mutex);
    slot.task = &task;
    slot.count = count;
    slot.next.store(0, std::memory_order_relaxed);
  }
  slot.built.notify_all();
  take_tasks(slot, task, count);
  std::unique_lock lock(slot.mutex);
  slot.task = nullptr;
  slot.built.wait(lock, [&] { return slot.helping == 0; });
};

// A thread that wants the pending factor `wanted`: helps build it until it is
// done.
void help_until_built(Slot& slot, std::unique_lock<std::mutex>& lock,
                      const std::shared_ptr<const Entry>& wanted) {
  for (;;) {
    slot.built.wait(lock, [&] {
      return slot.pending != wanted ||
             (slot.task && slot.next.load(std::memory_order_relaxed) < slot.count);
    });
    if (slot.pending != wanted) return;
    const util::FunctionRef<void(std::size_t)>& task = *slot.task;
    const std::size_t count = slot.count;
    ++slot.helping;
    lock.unlock();
    take_tasks(slot, task, count);
    lock.lock();
    if (--slot.helping == 0) slot.built.notify_all();
  }
}

// What the thread's last call was given, and the factor row of each of its
// samples: a call that repeats the samples in the same order skips sorting
// them.
struct LastCall {
  std::shared_ptr<const Entry> entry;
  std::vector<double> rows;
  std::vector<std::uint32_t> order;
  bool in_order = false;
};

}  // namespace

bool SharedFactor::ok() const { return entry_ && entry_->usable >= count_; }

std::size_t SharedFactor::usable() const { return entry_ ? std::min(entry_->usable, count_) : 0; }

void SharedFactor::solve(std::size_t index, std::span<double> b, std::span<double> scratch) const {
  const Entry& e = *entry_;
  const auto& lu = e.lu[index];
  const std::vector<std::size_t>& pivots = e.pivots[index];
  if (order_.empty()) {
    lu_solve(lu, e.m, pivots, b.first(e.m));
    return;
  }
  const std::size_t n = order_.size();
  for (std::size_t i = 0; i < n; ++i) scratch[order_[i]] = b[i];
  for (std::size_t r = n; r < e.m; ++r) scratch[r] = b[r];
  lu_solve(lu, e.m, pivots, scratch.first(e.m));
  for (std::size_t i = 0; i < n; ++i) b[i] = scratch[order_[i]];
  for (std::size_t r = n; r < e.m; ++r) b[r] = scratch[r];
}

void SharedFactor::solve_columns(std::span<double> b, std::size_t k, std::span<double> scratch) const {
  const Entry& e = *entry_;
  const std::size_t m = e.m;
  const std::size_t n = order_.size();
  // Rows into the factor's order, then its row swaps.
  double* x = b.data();
  if (!order_.empty()) {
    for (std::size_t i = 0; i < n; ++i) std::copy_n(&b[i * k], k, &scratch[order_[i] * k]);
    std::copy(b.begin() + static_cast<std::ptrdiff_t>(n * k), b.begin() + static_cast<std::ptrdiff_t>(m * k),
              scratch.begin() + static_cast<std::ptrdiff_t>(n * k));
    x = scratch.data();
  }
  const std::vector<std::size_t>& pivots = e.pivots[0];
  for (std::size_t r = 0; r < m; ++r)
    if (pivots[r] != r) std::swap_ranges(x + r * k, x + (r + 1) * k, x + pivots[r] * k);
  const util::dense::ConstBlock f{e.lu[0].data(), m};
  util::dense::solve_unit_lower(m, k, f, {x, k});
  util::dense::solve_upper(m, k, f, {x, k});
  if (!order_.empty()) {
    for (std::size_t i = 0; i < n; ++i) std::copy_n(&scratch[order_[i] * k], k, &b[i * k]);
    std::copy(scratch.begin() + static_cast<std::ptrdiff_t>(n * k),
              scratch.begin() + static_cast<std::ptrdiff_t>(m * k), b.begin() + static_cast<std::ptrdiff_t>(n * k));
  }
}

SharedFactor factor_system(const SystemKey& key, util::FunctionRef<void(std::size_t, double*)> fill) {
  thread_local LastCall last;
  thread_local std::vector<std::uint32_t> given;  // given sample of each factor row
  thread_local std::vector<double> sorted;        // the key rows in factor order
  const std::size_t n = key.samples();
  const std::size_t w = key.width;
  SharedFactor out;
  out.count_ = key.count;
  const auto answer = [&](std::shared_ptr<const Entry> entry) {
    out.entry_ = std::move(entry);
    if (!last.in_order) out.order_ = last.order;
    return out;
  };
  // The samples of the last call again, in the same order.
  if (last.entry && last.entry->shape == key.shape && last.entry->m == key.m &&
      last.entry->width == w && last.entry->count >= key.count && last.rows.size() == key.rows.size() &&
      row_equal(last.rows.data(), key.rows.data(), key.rows.size()) && same_model(last.entry->model, key))
    return answer(last.entry);

  // The factor is always built with its sample rows in key order (ties in
  // the given order), so that a target gets the same answer whichever target
  // built the factor and in whatever order that one listed the samples.
  given.resize(n);
  std::iota(given.begin(), given.end(), 0u);
  std::stable_sort(given.begin(), given.end(), [&](std::uint32_t a, std::uint32_t b) {
    return row_less(&key.rows[a * w], &key.rows[b * w], w);
  });
  sorted.resize(n * w);
  for (std::size_t r = 0; r < n; ++r) std::copy_n(&key.rows[given[r] * w], w, &sorted[r * w]);
  const std::uint64_t d = digest(sorted, w);
  last.rows.assign(key.rows.begin(), key.rows.end());
  last.order.resize(n);
  last.in_order = true;
  for (std::size_t r = 0; r < n; ++r) {
    last.order[given[r]] = static_cast<std::uint32_t>(r);
    last.in_order = last.in_order && given[r] == r;
  }
  if (last.entry && matches(*last.entry, key, sorted, d)) return answer(last.entry);

  const bool shared = n >= kSharedFrom;
  // Build a new factor, in the storage of the last one when no one else
  // holds it.
  std::shared_ptr<Entry> e;
  if (last.entry && last.entry.use_count() == 1) e = std::const_pointer_cast<Entry>(last.entry);
  last.entry.reset();
  if (shared) {
    Slot& slot = shared_slot();
    std::unique_lock lock(slot.mutex);
    if (slot.entry && matches(*slot.entry, key, sorted, d)) {
      last.entry = slot.entry;
      return answer(last.entry);
    }
    if (slot.pending && matches(*slot.pending, key, sorted, d)) {
      const std::shared_ptr<const Entry> wanted = slot.pending;
      help_until_built(slot, lock, wanted);
      last.entry = wanted;
      return answer(last.entry);
    }
  }
  if (!e) e = std::make_shared<Entry>();
  e->shape = key.shape;
  hold_model(e->model, key);
  e->width = w;
  e->m = key.m;
  e->count = key.count;
  e->keys.assign(sorted.begin(), sorted.end());
  e->digest = d;
  // Only the builder of the pending factor has helpers.
  bool helped = false;
  if (shared) {
    Slot& slot = shared_slot();
    std::lock_guard lock(slot.mutex);
    if (!slot.pending) slot.pending = e;
    helped = slot.pending == e;
  }
  const std::size_t m = key.m;
  e->lu.resize(key.count);
  e->pivots.resize(key.count);
  e->usable = 0;
  // The matrix is written in the given order and its sample rows and
  // columns then put in key order; the border rows keep their places.
  std::vector<double> written(last.in_order ? 0 : m * m);
  const auto place = [&](std::size_t r) { return r < n ? static_cast<std::size_t>(given[r]) : r; };
  for (std::size_t c = 0; c < key.count; ++c) {
    auto& a = e->lu[c];
    a.resize(m * m);
    e->pivots[c].resize(m);
    if (last.in_order) {
      fill(c, a.data());
    } else {
      fill(c, written.data());
      for (std::size_t r = 0; r < m; ++r) {
        const double* from = &written[place(r) * m];
        double* to = &a[r * m];
        for (std::size_t col = 0; col < m; ++col) to[col] = from[place(col)];
      }
    }
    const bool factored = helped ? lu_factor(a, m, e->pivots[c], n, share_with_waiters)
                                 : lu_factor(a, m, e->pivots[c], n);
    if (!factored) break;
    e->usable = c + 1;
  }
  last.entry = e;
  if (shared) {
    Slot& slot = shared_slot();
    {
      std::lock_guard lock(slot.mutex);
      slot.entry = e;
      if (slot.pending == e) slot.pending.reset();
    }
    slot.built.notify_all();
  }
  return answer(last.entry);
}

std::size_t sample_keys(std::span<const Sample> samples, std::span<const double> extra,
                        std::size_t extra_width, std::vector<double>& rows) {
  const std::size_t w = 4 + extra_width;
  rows.resize(samples.size() * w);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    double* row = &rows[i * w];
    row[0] = samples[i].x;
    row[1] = samples[i].y;
    row[2] = samples[i].z;
    row[3] = samples[i].error_variance;
    for (std::size_t k = 0; k < extra_width; ++k) row[4 + k] = extra[i * extra_width + k];
  }
  return w;
}

SharedFactor factor_system(SystemShape shape, const variogram::Variogram& variogram,
                           std::span<const Sample> samples, std::size_t m,
                           util::FunctionRef<void(double*)> fill) {
  thread_local std::vector<double> rows;
  SystemKey key;
  key.shape = shape;
  key.variogram = &variogram;
  key.width = sample_keys(samples, {}, 0, rows);
  key.rows = rows;
  key.m = m;
  return factor_system(key, [&](std::size_t, double* a) { fill(a); });
}

}  // namespace gralven::estimation
