// Dense factorisations and products through the optimised BLAS/LAPACK, on
// column-major storage (entry (i, j) at a[i + j·lda], as Eigen::MatrixXd keeps
// it). Eigen stays for small fixed-size algebra; these are for the systems
// and products that are not tiny.
//
// Results never depend on the number of threads: the library runs on one
// thread per call, and large work is cut into pieces whose bounds depend only
// on the sizes, run on the worker pool (so a call from inside a parallel loop
// is fine too).
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace gralven::util::blas {

// The library's name, as opened; found through the module's run path, which
// names the threaded build's folder.
inline constexpr const char* kLibraryName = "libopenblas.so.0";

// The largest order or count the library takes (its integers are 32-bit).
inline constexpr std::size_t kMaxDimension = 2147483647;

// Opens the library the routines below run on, once, and says what failed if
// it cannot be opened (a broken installation). The routines open it on first
// use; the module opens it as it is imported, so a failure is an ImportError.
std::optional<std::string> open_error();

// LU with partial pivoting of the n × n `a` in place (getrf). `pivots` holds
// n entries. Returns 0, k > 0 when U(k−1, k−1) is exactly zero (the factor
// is complete but singular), or −1 when an interrupt stopped it.
int lu_factor(std::size_t n, double* a, std::size_t lda, int* pivots);

// Solves A·X = B with the factor of lu_factor for the n × nrhs `b` in place.
void lu_solve(std::size_t n, std::size_t nrhs, const double* a, std::size_t lda, const int* pivots,
              double* b, std::size_t ldb);

// Cholesky A = L·Lᵀ of the n × n `a` in place, in panels on the pool (potrf,
// trsm, syrk and gemm), with an interrupt check between panels and pieces.
// Only the lower triangle is read and written: the strict upper triangle is
// left as it was. Returns 0, k > 0 when the leading minor of order k is not
// positive definite (a pivot not above zero, NaN included), or −1 when an
// interrupt stopped it.
int cholesky_factor(std::size_t n, double* a, std::size_t lda);

// The inverse of the symmetric positive definite n × n `a`, whose lower
// triangle is read and left holding the Cholesky factor, into the n × n
// `inv`: cholesky_factor, then the inverse's columns in pieces on the pool,
// with an interrupt check between pieces. Returns 0, k > 0 when the leading
// minor of order k is not positive definite, or −1 when an interrupt
// stopped it.
int spd_inverse(std::size_t n, double* a, std::size_t lda, double* inv, std::size_t ldi);

// Solves A·X = B with the factor of cholesky_factor for `b` in place.
void cholesky_solve(std::size_t n, std::size_t nrhs, const double* a, std::size_t lda, double* b,
                    std::size_t ldb);

// C = alpha·op(A)·op(B) + beta·C, C m × n, op(A) m × k, op(B) k × n; op
// transposes where asked.
void gemm(bool transpose_a, bool transpose_b, std::size_t m, std::size_t n, std::size_t k,
          double alpha, const double* a, std::size_t lda, const double* b, std::size_t ldb,
          double beta, double* c, std::size_t ldc);

// The lower triangle of C = alpha·Aᵀ·A + beta·C, C n × n, A k × n (syrk).
void gram_lower(std::size_t n, std::size_t k, double alpha, const double* a, std::size_t lda,
                double beta, double* c, std::size_t ldc);

// Every eigenvalue (ascending) and eigenvector of the symmetric n × n `a`,
// whose lower triangle is read (syevd); the eigenvectors overwrite `a` as
// columns. Returns 0, or non-zero when the iteration failed (non-finite
// input, NaN on the way).
int symmetric_eigen(std::size_t n, double* a, std::size_t lda, double* values);

}  // namespace gralven::util::blas
