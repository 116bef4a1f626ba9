// Reuse of a factorised kriging system by the targets that follow: a search
// that takes every sample, or consecutive targets along a row, often hand the
// same neighbours (in another order) under the same model, and then only the
// right-hand side changes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "gralven/estimation/kriging_algebra.h"
#include "gralven/estimation/search.h"
#include "gralven/util/function_ref.h"
#include "gralven/variogram/composite.h"
#include "gralven/variogram/coreg.h"

namespace gralven::estimation {

// The routine and the options that shape a matrix built from the key rows of
// the samples (see SystemKey) and the model.
enum class SystemShape : std::uint8_t {
  Simple,       // covariances only
  Constrained,  // covariances bordered by the unbiasedness row
  Drift,        // covariances bordered by drift functions, the rows in the keys
  CoSimple,     // cross-covariances of several variables
  CoOrdinary,   // cross-covariances bordered by one constraint per variable present
  Hermite,      // powers of the correlations, one matrix per degree
};

// What a system is built from: the shape, the model (one of the two), and
// one key row per sample holding everything of that sample the matrix
// depends on. Rows are compared bit for bit, so equal keys give equal rows
// and columns of the matrix.
struct SystemKey {
  SystemShape shape = SystemShape::Simple;
  const variogram::Variogram* variogram = nullptr;
  const variogram::Coregionalization* coregionalization = nullptr;
  std::size_t width = 0;          // values per sample
  std::span<const double> rows;   // one row of `width` values per sample
  std::size_t m = 0;              // the order of each matrix
  std::size_t count = 1;          // matrices of the system (Hermite: one per degree)

  std::size_t samples() const { return width == 0 ? 0 : rows.size() / width; }
};

// A factor as handed out by factor_system: use it before the thread calls
// factor_system again.
class SharedFactor {
 public:
  struct Entry;

  // False when a matrix is singular (exactly, or holding NaN).
  bool ok() const;
  // How many of the matrices, from the first, were factorised without
  // failing: `count` when ok(), else the index of the first that failed.
  std::size_t usable() const;
  // Solves matrix `index` (< usable()) in place for `b`: one value per
  // sample in the order given to `factor_system`, then the border rows.
  // `scratch` holds m values.
  void solve(std::size_t index, std::span<double> b, std::span<double> scratch) const;
  void solve(std::span<double> b, std::span<double> scratch) const { solve(0, b, scratch); }
  // Solves matrix 0 for the `k` right-hand sides held as the columns of the
  // row-major m × k `b`, in place. The arithmetic of a column depends on its
  // own values, its position and k only. `scratch` holds m·k values.
  void solve_columns(std::span<double> b, std::size_t k, std::span<double> scratch) const;

 private:
  friend SharedFactor factor_system(const SystemKey&,
                                    util::FunctionRef<void(std::size_t, double*)>);
  std::shared_ptr<const Entry> entry_;
  // order_[i]: the row of the i-th given sample in the factor; empty when
  // the orders agree. Held by the thread until its next factor_system call.
  std::span<const std::uint32_t> order_;
  std::size_t count_ = 1;  // matrices asked for
};

// The LU factors of the `count` m × m matrices of the system keyed by `key`
// (one row per sample, then m − n border rows that depend on the shape and
// the key rows only): the factors of an earlier call with the same shape,
// model and set of key rows (in any order) when they are at hand, or else the
// factors of the matrices that `fill(index, a)` writes (row-major, m × m,
// samples in the order given). Factors hold their sample rows in key order,
// so a call's answer depends on its own arguments only, never on which call
// built the factor. Factorisation stops at the first singular matrix.
SharedFactor factor_system(const SystemKey& key, util::FunctionRef<void(std::size_t, double*)> fill);

// The single matrix of point-support samples, keyed by their positions and
// error variances.
SharedFactor factor_system(SystemShape shape, const variogram::Variogram& variogram,
                           std::span<const Sample> samples, std::size_t m,
                           util::FunctionRef<void(double*)> fill);

// The key rows of point-support samples (x, y, z, error variance) into
// `rows`, followed per sample by the `extra` values of that sample (n ×
// extra_width, row-major; none when empty). Returns the width.
std::size_t sample_keys(std::span<const Sample> samples, std::span<const double> extra,
                        std::size_t extra_width, std::vector<double>& rows);

}  // namespace gralven::estimation
