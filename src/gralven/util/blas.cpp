#include "gralven/util/blas.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <type_traits>
#include <atomic>
#include <cmath>
#include <mutex>
#include <vector>

#include "gralven/util/interrupt.h"
#include "gralven/util/parallel.h"

// The Fortran interface of the library (32-bit integers). Character arguments
// carry their hidden lengths, as gfortran expects of the routines it built.
using Dgetrf = void(const int* m, const int* n, double* a, const int* lda, int* ipiv, int* info);
using Dgetrs = void(const char* trans, const int* n, const int* nrhs, const double* a,
                    const int* lda, const int* ipiv, double* b, const int* ldb, int* info,
                    std::size_t);
using Dpotrf = void(const char* uplo, const int* n, double* a, const int* lda, int* info,
                    std::size_t);
using Dpotrs = void(const char* uplo, const int* n, const int* nrhs, const double* a,
                    const int* lda, double* b, const int* ldb, int* info, std::size_t);
using Dgemm = void(const char* ta, const char* tb, const int* m, const int* n, const int* k,
                   const double* alpha, const double* a, const int* lda, const double* b,
                   const int* ldb, const double* beta, double* c, const int* ldc, std::size_t,
                   std::size_t);
using Dsyrk = void(const char* uplo, const char* trans, const int* n, const int* k,
                   const double* alpha, const double* a, const int* lda, const double* beta,
                   double* c, const int* ldc, std::size_t, std::size_t);
using Dsyevd = void(const char* jobz, const char* uplo, const int* n, double* a, const int* lda,
                    double* w, double* work, const int* lwork, int* iwork, const int* liwork,
                    int* info, std::size_t, std::size_t);
using Dlaswp = void(const int* n, double* a, const int* lda, const int* k1, const int* k2,
                    const int* ipiv, const int* incx);
using Dtrsm = void(const char* side, const char* uplo, const char* transa, const char* diag,
                   const int* m, const int* n, const double* alpha, const double* a,
                   const int* lda, double* b, const int* ldb, std::size_t, std::size_t,
                   std::size_t, std::size_t);

namespace gralven::util::blas {

namespace {

// OpenBLAS is opened when first needed, not linked. Its threaded build starts
// a pool of threads and reserves a buffer for each as it loads, unless its
// thread count is one at that moment; its single-threaded builds are not safe
// to call from several threads at once, which the pieces below do. So the
// threaded build is opened with OPENBLAS_NUM_THREADS set to one for the
// moment of loading (the caller's value is put back), and kept on one thread.
struct Library {
  Dgetrf* dgetrf = nullptr;
  Dgetrs* dgetrs = nullptr;
  Dpotrf* dpotrf = nullptr;
  Dpotrs* dpotrs = nullptr;
  Dgemm* dgemm = nullptr;
  Dsyrk* dsyrk = nullptr;
  Dsyevd* dsyevd = nullptr;
  Dlaswp* dlaswp = nullptr;
  Dtrsm* dtrsm = nullptr;
  std::string error;
};

constexpr const char* kThreadsVariable = "OPENBLAS_NUM_THREADS";

Library open_library() {
  Library lib;
  const char* previous = std::getenv(kThreadsVariable);
  const std::optional<std::string> saved =
      previous ? std::optional<std::string>(previous) : std::nullopt;
  ::setenv(kThreadsVariable, "1", 1);
  void* handle = ::dlopen(kLibraryName, RTLD_NOW | RTLD_LOCAL);
  const char* why = handle ? nullptr : ::dlerror();
  if (saved)
    ::setenv(kThreadsVariable, saved->c_str(), 1);
  else
    ::unsetenv(kThreadsVariable);
  if (!handle) {
    lib.error = std::string("cannot load OpenBLAS: ") + (why ? why : kLibraryName);
    return lib;
  }
  bool missing = false;
  auto find = [&](auto*& slot, const char* name) {
    slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(::dlsym(handle, name));
    if (!slot && !missing) {
      missing = true;
      lib.error = std::string("cannot load OpenBLAS: it has no ") + name;
    }
  };
  find(lib.dgetrf, "dgetrf_");
  find(lib.dgetrs, "dgetrs_");
  find(lib.dpotrf, "dpotrf_");
  find(lib.dpotrs, "dpotrs_");
  find(lib.dgemm, "dgemm_");
  find(lib.dsyrk, "dsyrk_");
  find(lib.dsyevd, "dsyevd_");
  find(lib.dlaswp, "dlaswp_");
  find(lib.dtrsm, "dtrsm_");
  void (*set_threads)(int) = nullptr;
  find(set_threads, "openblas_set_num_threads");
  if (missing) return lib;
  set_threads(1);
  return lib;
}

const Library& library() {
  static const Library lib = open_library();
  return lib;
}

// The routines, once the library is open; opening it failed only where the
// installation is broken, which the module reports as it is imported.
const Library& blas() {
  const Library& lib = library();
  if (!lib.error.empty()) {
    std::fprintf(stderr, "gralven: %s\n", lib.error.c_str());
    std::abort();
  }
  return lib;
}

}  // namespace

std::optional<std::string> open_error() {
  const Library& lib = library();
  if (lib.error.empty()) return std::nullopt;
  return lib.error;
}

namespace {

int as_int(std::size_t n) { return static_cast<int>(std::min(n, kMaxDimension)); }

// The library splits one call's work over its own threads differently for
// each thread count, and the last bits of its results change with it. So it
// always runs on one thread, and large work is cut here into pieces whose
// bounds depend only on the sizes; the pool runs the pieces, each a call of
// its own, and every entry gets the same arithmetic whatever the threads.
//
// Columns per piece of a product or of the trailing update of a factor, and
// the width of a factor's panels.
constexpr std::size_t kColumns = 128;
constexpr std::size_t kPanel = 128;
// Below this order a factor is one call.
constexpr std::size_t kBlocked = 256;

std::size_t pieces(std::size_t n, std::size_t width) { return (n + width - 1) / width; }

void gemm_one(bool ta, bool tb, std::size_t m, std::size_t n, std::size_t k, double alpha,
              const double* a, std::size_t lda, const double* b, std::size_t ldb, double beta,
              double* c, std::size_t ldc) {
  const int mm = as_int(m), nn = as_int(n), kk = as_int(k);
  const int la = as_int(lda), lb = as_int(ldb), lc = as_int(ldc);
  blas().dgemm(ta ? "T" : "N", tb ? "T" : "N", &mm, &nn, &kk, &alpha, a, &la, b, &lb, &beta, c, &lc, 1,
         1);
}

}  // namespace

int lu_factor(std::size_t n, double* a, std::size_t lda, int* pivots) {
  if (n == 0) return 0;
  const int ld = as_int(lda);
  int info = 0;
  if (n < kBlocked) {
    const int nn = as_int(n);
    blas().dgetrf(&nn, &nn, a, &ld, pivots, &info);
    return info;
  }
  // Right-looking blocked LU: factor a panel, then swap, solve and update
  // the columns to its right, piece by piece. A panel's update of a large
  // system takes seconds on a busy machine: an interrupt is answered
  // between its pieces too, and the pieces left are skipped.
  int first_zero = 0;
  std::atomic<bool> stopped{false};
  for (std::size_t k = 0; k < n; k += kPanel) {
    if (stopped.load() || interrupt_requested()) return -1;
    const std::size_t jb = std::min(kPanel, n - k);
    const int rows = as_int(n - k), width = as_int(jb);
    blas().dgetrf(&rows, &width, a + k + k * lda, &ld, pivots + k, &info);
    if (info > 0 && first_zero == 0) first_zero = info + static_cast<int>(k);
    for (std::size_t i = k; i < k + jb; ++i) pivots[i] += static_cast<int>(k);
    const std::size_t right = k + jb;
    if (right == n) break;
    const int k1 = static_cast<int>(k) + 1, k2 = static_cast<int>(right), one = 1;
    parallel::for_each(pieces(n - right, kColumns), [&](std::size_t p) {
      if (stopped.load(std::memory_order_relaxed) || interrupt_requested()) {
        stopped.store(true, std::memory_order_relaxed);
        return;
      }
      const std::size_t c0 = right + p * kColumns, cols = std::min(kColumns, n - c0);
      const int nc = as_int(cols), bw = as_int(jb);
      double* col = a + c0 * lda;
      blas().dlaswp(&nc, col, &ld, &k1, &k2, pivots, &one);
      const double unit = 1.0;
      blas().dtrsm("L", "L", "N", "U", &bw, &nc, &unit, a + k + k * lda, &ld, col + k, &ld, 1, 1, 1, 1);
      gemm_one(false, false, n - right, cols, jb, -1.0, a + right + k * lda, lda, col + k, lda,
               1.0, col + right, lda);
    });
  }
  if (stopped.load()) return -1;
  // The swaps of later panels, applied to the columns of each earlier one.
  parallel::for_each(pieces(n, kPanel), [&](std::size_t p) {
    const std::size_t c0 = p * kPanel, right = std::min(c0 + kPanel, n);
    if (right == n) return;
    const int nc = as_int(right - c0), k1 = as_int(right) + 1, k2 = as_int(n), one = 1;
    blas().dlaswp(&nc, a + c0 * lda, &ld, &k1, &k2, pivots, &one);
  });
  return first_zero;
}

namespace {

// Solves for the right-hand sides b (n rows, nrhs columns, leading
// dimension ldb) in pieces of kColumns columns on the pool: solve(first
// column of the piece, its width). Nothing to do without rows or columns.
template <class Solve>
void by_columns(std::size_t n, std::size_t nrhs, double* b, std::size_t ldb, Solve&& solve) {
  if (n == 0 || nrhs == 0) return;
  parallel::for_each(pieces(nrhs, kColumns), [&](std::size_t p) {
    const std::size_t c0 = p * kColumns;
    solve(b + c0 * ldb, as_int(std::min(kColumns, nrhs - c0)));
  });
}

}  // namespace

void lu_solve(std::size_t n, std::size_t nrhs, const double* a, std::size_t lda, const int* pivots,
              double* b, std::size_t ldb) {
  const int nn = as_int(n), la = as_int(lda), lb = as_int(ldb);
  by_columns(n, nrhs, b, ldb, [&](double* piece, int nr) {
    int info = 0;
    blas().dgetrs("N", &nn, &nr, a, &la, pivots, piece, &lb, &info, 1);
  });
}

int cholesky_factor(std::size_t n, double* a, std::size_t lda) {
  const int ld = as_int(lda);
  const double one = 1.0, minus = -1.0;
  // Right-looking blocked Cholesky: factor a panel's diagonal block, solve
  // the rows below it, update the trailing lower triangle piece by piece of
  // columns, with an interrupt answered between the pieces as in lu_factor.
  std::atomic<bool> stopped{false};
  for (std::size_t k = 0; k < n; k += kPanel) {
    if (stopped.load() || interrupt_requested()) return -1;
    const std::size_t jb = std::min(kPanel, n - k);
    const int width = as_int(jb);
    double* diagonal = a + k + k * lda;
    int info = 0;
    blas().dpotrf("L", &width, diagonal, &ld, &info, 1);
    if (info > 0) return info + static_cast<int>(k);
    // The library takes a NaN pivot for a positive one and carries it on.
    for (std::size_t i = 0; i < jb; ++i)
      if (!(diagonal[i + i * lda] > 0.0)) return static_cast<int>(k + i) + 1;
    const std::size_t right = k + jb;
    if (right == n) break;
    constexpr std::size_t kRows = 512;
    parallel::for_each(pieces(n - right, kRows), [&](std::size_t p) {
      const std::size_t r0 = right + p * kRows;
      const int rows = as_int(std::min(kRows, n - r0));
      blas().dtrsm("R", "L", "T", "N", &rows, &width, &one, diagonal, &ld, a + r0 + k * lda, &ld,
                   1, 1, 1, 1);
    });
    // Each piece of columns: its diagonal block's lower triangle, then the
    // rows below it; nothing above the diagonal is written.
    parallel::for_each(pieces(n - right, kColumns), [&](std::size_t p) {
      if (stopped.load(std::memory_order_relaxed) || interrupt_requested()) {
        stopped.store(true, std::memory_order_relaxed);
        return;
      }
      const std::size_t c0 = right + p * kColumns, cols = std::min(kColumns, n - c0);
      const int nc = as_int(cols);
      blas().dsyrk("L", "N", &nc, &width, &minus, a + c0 + k * lda, &ld, &one, a + c0 + c0 * lda,
                   &ld, 1, 1);
      const std::size_t below = c0 + cols;
      if (below < n)
        gemm_one(false, true, n - below, cols, jb, -1.0, a + below + k * lda, lda,
                 a + c0 + k * lda, lda, 1.0, a + below + c0 * lda, lda);
    });
  }
  return stopped.load() ? -1 : 0;
}

int spd_inverse(std::size_t n, double* a, std::size_t lda, double* inv, std::size_t ldi) {
  if (const int info = cholesky_factor(n, a, lda); info != 0) return info;
  const int ld = as_int(lda), li = as_int(ldi);
  const double one = 1.0;
  std::atomic<bool> stopped{false};
  // The inverse, piece by piece of columns: L·Y = E, where the rows of E
  // above the piece are zero and so are those of Y, then Lᵀ·X = Y.
  parallel::for_each(pieces(n, kColumns), [&](std::size_t p) {
    if (stopped.load(std::memory_order_relaxed) || interrupt_requested()) {
      stopped.store(true, std::memory_order_relaxed);
      return;
    }
    const std::size_t c0 = p * kColumns, cols = std::min(kColumns, n - c0);
    double* x = inv + c0 * ldi;
    for (std::size_t j = 0; j < cols; ++j) {
      std::fill(x + j * ldi, x + j * ldi + n, 0.0);
      x[c0 + j + j * ldi] = 1.0;
    }
    const int below = as_int(n - c0), w = as_int(cols), nn = as_int(n);
    blas().dtrsm("L", "L", "N", "N", &below, &w, &one, a + c0 + c0 * lda, &ld, x + c0, &li, 1, 1, 1, 1);
    blas().dtrsm("L", "L", "T", "N", &nn, &w, &one, a, &ld, x, &li, 1, 1, 1, 1);
  });
  return stopped.load() ? -1 : 0;
}

void cholesky_solve(std::size_t n, std::size_t nrhs, const double* a, std::size_t lda, double* b,
                    std::size_t ldb) {
  const int nn = as_int(n), la = as_int(lda), lb = as_int(ldb);
  by_columns(n, nrhs, b, ldb, [&](double* piece, int nr) {
    int info = 0;
    blas().dpotrs("L", &nn, &nr, a, &la, piece, &lb, &info, 1);
  });
}

void gemm(bool transpose_a, bool transpose_b, std::size_t m, std::size_t n, std::size_t k,
          double alpha, const double* a, std::size_t lda, const double* b, std::size_t ldb,
          double beta, double* c, std::size_t ldc) {
  if (m == 0 || n == 0) return;
  // Pieces of columns of C, or of rows when C has few columns.
  if (n >= m || n >= 4 * kColumns) {
    parallel::for_each(pieces(n, kColumns), [&](std::size_t p) {
      const std::size_t c0 = p * kColumns, cols = std::min(kColumns, n - c0);
      const double* bp = transpose_b ? b + c0 : b + c0 * ldb;
      gemm_one(transpose_a, transpose_b, m, cols, k, alpha, a, lda, bp, ldb, beta, c + c0 * ldc,
               ldc);
    });
  } else {
    constexpr std::size_t kRows = 4096;
    parallel::for_each(pieces(m, kRows), [&](std::size_t p) {
      const std::size_t r0 = p * kRows, rows = std::min(kRows, m - r0);
      const double* ap = transpose_a ? a + r0 * lda : a + r0;
      gemm_one(transpose_a, transpose_b, rows, n, k, alpha, ap, lda, b, ldb, beta, c + r0, ldc);
    });
  }
}

void gram_lower(std::size_t n, std::size_t k, double alpha, const double* a, std::size_t lda,
                double beta, double* c, std::size_t ldc) {
  if (n == 0) return;
  const int nn = as_int(n), kk = as_int(k), la = as_int(lda), lc = as_int(ldc);
  blas().dsyrk("L", "T", &nn, &kk, &alpha, a, &la, &beta, c, &lc, 1, 1);
}

int symmetric_eigen(std::size_t n, double* a, std::size_t lda, double* values) {
  if (n == 0) return 0;
  const int nn = as_int(n), ld = as_int(lda);
  int info = 0, lwork = -1, liwork = -1, iwork_size = 0;
  double work_size = 0.0;
  blas().dsyevd("V", "L", &nn, a, &ld, values, &work_size, &lwork, &iwork_size, &liwork, &info, 1, 1);
  if (info != 0) return info;
  lwork = static_cast<int>(work_size);
  liwork = iwork_size;
  std::vector<double> work(static_cast<std::size_t>(std::max(lwork, 1)));
  std::vector<int> iwork(static_cast<std::size_t>(std::max(liwork, 1)));
  blas().dsyevd("V", "L", &nn, a, &ld, values, work.data(), &lwork, iwork.data(), &liwork, &info, 1, 1);
  // The iteration passes NaN through without complaint.
  for (std::size_t i = 0; i < n && info == 0; ++i)
    if (!std::isfinite(values[i])) info = -1;
  return info;
}

}  // namespace gralven::util::blas
