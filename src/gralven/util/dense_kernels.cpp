#include "gralven/util/dense_kernels.h"

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

#include <sys/mman.h>

#include "gralven/util/dense_log.h"

namespace gralven::util::dense {

namespace {

// Columns of a product taken together: their part of b stays in the
// second-level cache while every row of c passes.
constexpr std::size_t kColumnBlock = 512;
// Rows of a triangular solve whose solution then updates the rows below (or
// above) at once.
constexpr std::size_t kPanel = 64;

// One version per instruction set, each compiled for its set.
#pragma GCC push_options
#pragma GCC target("avx512f")
// GCC 12 warns inside its own header that the unused pass-through operand of
// the vector square root is uninitialised.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
namespace avx512 {
constexpr int W = 8, R = 4, NV = 4;
constexpr bool kSetRoots = true;
#include "gralven/util/dense_kernels.inc"
}  // namespace avx512
#pragma GCC diagnostic pop
#pragma GCC pop_options

#pragma GCC push_options
#pragma GCC target("avx2")
namespace avx2 {
constexpr int W = 4, R = 4, NV = 2;
constexpr bool kSetRoots = true;
#include "gralven/util/dense_kernels.inc"
}  // namespace avx2
#pragma GCC pop_options

namespace sse2 {
constexpr int W = 2, R = 4, NV = 2;
constexpr bool kSetRoots = true;
#include "gralven/util/dense_kernels.inc"
}  // namespace sse2

using ProductFn = void (*)(std::size_t, std::size_t, std::size_t, ConstBlock, ConstBlock, Block);
using SolveFn = void (*)(std::size_t, std::size_t, ConstBlock, Block);
using RadialFn = double (*)(std::size_t, const double*, const double*, const double*,
                            const double*, const double (&)[3], Radial);
using GradientFn = void (*)(std::size_t, const double*, const double*, const double*,
                            const double*, const double (&)[3], Radial, double (&)[3]);

struct Version {
  unsigned width;
  ProductFn ascending, descending;
  SolveFn forward, backward;
  RadialFn radial;
  GradientFn gradient;
};

constexpr Version kVersions[] = {
    {8, avx512::product_ascending, avx512::product_descending, avx512::forward, avx512::backward,
     avx512::radial_sum, avx512::radial_gradient_sum},
    {4, avx2::product_ascending, avx2::product_descending, avx2::forward, avx2::backward,
     avx2::radial_sum, avx2::radial_gradient_sum},
    {2, sse2::product_ascending, sse2::product_descending, sse2::forward, sse2::backward,
     sse2::radial_sum, sse2::radial_gradient_sum},
};

bool supported(unsigned width) {
  __builtin_cpu_init();
  switch (width) {
    case 8:
      return __builtin_cpu_supports("avx512f");
    case 4:
      return __builtin_cpu_supports("avx2");
    case 2:
      return true;
    default:
      return false;
  }
}

// The widest set the processor (and the system) supports, unless a test
// chose another.
std::atomic<const Version*>& current() {
  static std::atomic<const Version*> chosen = [] {
    for (const Version& v : kVersions)
      if (supported(v.width)) return &v;
    return &kVersions[2];
  }();
  return chosen;
}

const Version& version() { return *current().load(std::memory_order_relaxed); }

}  // namespace

void subtract_product(std::size_t rows, std::size_t cols, std::size_t depth, ConstBlock a,
                      ConstBlock b, Block c, Order order) {
  if (rows == 0 || cols == 0 || depth == 0) return;
  const Version& v = version();
  (order == Order::Ascending ? v.ascending : v.descending)(rows, cols, depth, a, b, c);
}

void solve_unit_lower(std::size_t n, std::size_t cols, ConstBlock l, Block x) {
  if (n == 0 || cols == 0) return;
  version().forward(n, cols, l, x);
}

void solve_upper(std::size_t n, std::size_t cols, ConstBlock u, Block x) {
  if (n == 0 || cols == 0) return;
  version().backward(n, cols, u, x);
}

double radial_sum(std::size_t n, const double* x, const double* y, const double* z,
                  const double* w, const double (&p)[3], Radial phi) {
  return version().radial(n, x, y, z, w, p, phi);
}

void radial_gradient_sum(std::size_t n, const double* x, const double* y, const double* z,
                         const double* w, const double (&p)[3], Radial phi, double (&g)[3]) {
  version().gradient(n, x, y, z, w, p, phi, g);
}

namespace {
// Blocks from this size take whole large pages.
constexpr std::size_t kLargePage = std::size_t{2} << 20;
}  // namespace

void* allocate_large(std::size_t bytes) {
  if (bytes < kLargePage) return ::operator new(bytes);
  const std::size_t whole = (bytes + kLargePage - 1) / kLargePage * kLargePage;
  void* p = ::operator new(whole, std::align_val_t{kLargePage});
  // Advice only: without it the block has ordinary pages.
  (void)madvise(p, whole, MADV_HUGEPAGE);
  return p;
}

void release_large(void* p, std::size_t bytes) noexcept {
  if (bytes < kLargePage)
    ::operator delete(p);
  else
    ::operator delete(p, std::align_val_t{kLargePage});
}

unsigned vector_width() { return version().width; }

bool use_vector_width(unsigned width) {
  if (!supported(width)) return false;
  for (const Version& v : kVersions)
    if (v.width == width) current().store(&v, std::memory_order_relaxed);
  return true;
}

}  // namespace gralven::util::dense
