// Dense solves shared by the RBF and Hermite-kriging engines.
#pragma once

#include <Eigen/Core>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "gralven/modeling/error.h"

namespace gralven::modeling::detail {

// Solves a·x = b by LU with partial pivoting, factoring `a` in place. An
// exact zero pivot gives SingularSystem `singular`; a non-finite entry of x
// SingularSystem `non_finite`.
[[nodiscard]] ModelResult<Eigen::VectorXd> lu_solve(Eigen::MatrixXd& a, const Eigen::VectorXd& b,
                                                    const char* singular, const char* non_finite);

// Writes column j of a symmetric system into `col`, which holds zeros.
using ColumnFill = std::function<void(std::size_t j, std::vector<double>& col)>;

// A residual above this fraction of the values' scale (see solve_miss)
// misses the data by a margin that changes the field, however
// ill-conditioned the system: such a solve is refused.
inline constexpr double kMissTolerance = 1e-3;

// How far a solve x of a·x = b misses its constraints when that is more than
// double precision explains: a nearly singular system (rows that repeat one
// another, samples close together beside others far apart) can pass the
// pivot test yet give coefficients that no longer honour the data. The
// residual is rebuilt column by column (the factorisation consumed the
// matrix) and judged against `value_scale` or the largest |b|, whichever is
// larger. Returns that relative miss, or nothing for a sound solve.
[[nodiscard]] ModelResult<std::optional<double>> solve_miss(const ColumnFill& column,
                                                            const Eigen::VectorXd& x,
                                                            const Eigen::VectorXd& b,
                                                            double value_scale);

// "the solve misses its constraints by {miss} of the values' scale".
std::string miss_text(double miss);

}  // namespace gralven::modeling::detail
