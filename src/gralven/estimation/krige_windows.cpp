#include "gralven/estimation/krige_windows.h"

#include <vector>

namespace gralven::estimation {

void solve_window(const SharedFactor& factor, std::size_t m, std::size_t k,
                  util::FunctionRef<void(std::size_t, std::span<double>)> fill,
                  util::FunctionRef<void(std::size_t, std::span<const double>, std::span<const double>)> finish) {
  // rhs: one right-hand side after another; x: the same as the columns of
  // the row-major m × k block that the factor solves in place.
  thread_local std::vector<double> rhs, x, scratch, column;
  rhs.resize(m * k);
  x.resize(m * k);
  scratch.resize(m * k);
  column.resize(m);
  for (std::size_t j = 0; j < k; ++j) {
    const std::span<double> b(rhs.data() + j * m, m);
    fill(j, b);
    for (std::size_t i = 0; i < m; ++i) x[i * k + j] = b[i];
  }
  factor.solve_columns(x, k, scratch);
  for (std::size_t j = 0; j < k; ++j) {
    for (std::size_t i = 0; i < m; ++i) column[i] = x[i * k + j];
    finish(j, column, std::span<const double>(rhs.data() + j * m, m));
  }
}

}  // namespace gralven::estimation
