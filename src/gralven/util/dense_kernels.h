// Dense kernels on row-major blocks that give every column the same
// arithmetic whatever else is solved beside it, and sums of radial terms
// that give the same bits at every vector width.
//
// Each entry of a result is formed by the same sequence of scalar operations
// (an explicit product, then a difference; never a fused multiply-add) as in
// the plain loops written in the comments below, whatever the number of
// columns, the block the column sits in, the vector width of the machine or
// the thread: the block kernels vectorise across columns only, the radial
// sums across their partial sums. The widest version the processor supports
// (AVX-512, AVX2 or SSE2) is picked at the first call.
#pragma once

#include <cstddef>
#include <new>

namespace gralven::util::dense {

// A block of `rows` × `cols` values, row `r` starting at data + r·stride.
struct Block {
  double* data = nullptr;
  std::size_t stride = 0;
  double* row(std::size_t r) const { return data + r * stride; }
};
struct ConstBlock {
  const double* data = nullptr;
  std::size_t stride = 0;
  const double* row(std::size_t r) const { return data + r * stride; }
};

// In which order the inner index of a product is taken.
enum class Order : unsigned char { Ascending, Descending };

// c(r, j) −= a(r, p)·b(p, j) for p over [0, depth), one term at a time, in
// `order`: c is rows × cols, a rows × depth, b depth × cols.
void subtract_product(std::size_t rows, std::size_t cols, std::size_t depth, ConstBlock a,
                      ConstBlock b, Block c, Order order = Order::Ascending);

// Solves L·X = B in place for the n × cols block `x` (B on entry), L the unit
// lower triangle of the n × n `l` (its diagonal and upper part are not read):
//   for i in [0, n): for p in [0, i): x(i, ·) −= l(i, p)·x(p, ·)
void solve_unit_lower(std::size_t n, std::size_t cols, ConstBlock l, Block x);

// Solves U·X = B in place for the n × cols block `x`, U the upper triangle
// (diagonal included) of the n × n `u`:
//   for i from n − 1 down to 0:
//     for p from n − 1 down to i + 1: x(i, ·) −= u(i, p)·x(p, ·)
//     x(i, ·) /= u(i, i)
void solve_upper(std::size_t n, std::size_t cols, ConstBlock u, Block x);

// The radial functions of a sum of radial terms.
enum class Radial : unsigned char {
  Distance,   // φ(r) = r
  Cube,       // φ(r) = (r·r)·r
  ThinPlate,  // φ(r) = thin_plate_lanes(r) (dense_log.h): (r·r)·log r, 0 at r = 0
};

// Sums whose terms go to this many partial sums, whatever the vector width.
inline constexpr std::size_t kRadialLanes = 8;

// Σ_l w[l]·φ(|c_l − p|) over n centres given by coordinate (x, y and z hold
// n values each), term l into partial sum l mod kRadialLanes in ascending l,
// the partial sums then added in a fixed order:
//   d = c_l − p;  r = sqrt((d0·d0 + d1·d1) + d2·d2);  s[l % 8] += w[l]·φ(r)
//   ((s0 + s4) + (s2 + s6)) + ((s1 + s5) + (s3 + s7))
double radial_sum(std::size_t n, const double* x, const double* y, const double* z,
                  const double* w, const double (&p)[3], Radial phi);

// The gradient at p of the same sum, Σ_l w[l]·φ′(r)/r·(p − c_l), each
// coordinate summed as radial_sum sums, terms with r = 0 left out:
//   d = p − c_l;  r = sqrt((d0·d0 + d1·d1) + d2·d2);
//   q = r = 0 ? 0 : w[l]·s(r);  g_a[l % 8] += q·d_a
// with s(r) = φ′(r)/r: 1/r (Distance), 3·r (Cube), 2·log_lanes(r) + 1
// (ThinPlate).
void radial_gradient_sum(std::size_t n, const double* x, const double* y, const double* z,
                         const double* w, const double (&p)[3], Radial phi, double (&g)[3]);

// Storage of large blocks that the kernels read row after far-apart row:
// backed by large pages where the system grants them, so that the rows do
// not each miss the processor's address translation caches.
void* allocate_large(std::size_t bytes);
void release_large(void* p, std::size_t bytes) noexcept;

template <class T>
struct LargePageAllocator {
  using value_type = T;
  LargePageAllocator() = default;
  template <class U>
  LargePageAllocator(const LargePageAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) {
    if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(allocate_large(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept { release_large(p, n * sizeof(T)); }
  template <class U>
  bool operator==(const LargePageAllocator<U>&) const noexcept {
    return true;
  }
};

// The vector width in doubles of the version in use (8, 4 or 2), and the
// choice of another one, which the processor must support (false if not):
// for tests and benchmarks, while no kernel runs.
unsigned vector_width();
bool use_vector_width(unsigned width);

}  // namespace gralven::util::dense
