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

namespace gralven::estimation {

// The routine and the options that shape a matrix built from the samples'
// positions and error variances only.
enum class SystemShape : std::uint8_t { Simple, Constrained };

class SharedFactor {
 public:
  struct Entry;

  // False when the matrix is singular (exactly, or holding NaN).
  bool ok() const;
  // Solves in place for `b`: one value per sample in the order given to
  // `factor_system`, then the border rows. `scratch` holds m values.
  void solve(std::span<double> b, std::span<double> scratch) const;

 private:
  friend SharedFactor factor_system(SystemShape, const variogram::Variogram&, std::span<const Sample>,
                                    std::size_t, util::FunctionRef<void(double*)>);
  std::shared_ptr<const Entry> entry_;
  // order_[i]: the row of the i-th given sample in the factor; empty when
  // the factor was built in the given order.
  std::vector<std::uint32_t> order_;
};

// The LU factor of the m × m system of `samples` (n rows, one per sample,
// then m − n border rows that depend on the shape only): the factor of an
// earlier call with the same shape, model and set of samples (positions and
// error variances, in any order) when one is at hand, or else the factor of
// the matrix that `fill` writes (row-major, m × m, samples in the order
// given).
SharedFactor factor_system(SystemShape shape, const variogram::Variogram& variogram,
                           std::span<const Sample> samples, std::size_t m,
                           util::FunctionRef<void(double*)> fill);

}  // namespace gralven::estimation
