// Dense solves shared by the RBF and Hermite-kriging engines.
#pragma once

#include <Eigen/Core>
#include <string>

#include "gralven/modeling/error.h"

namespace gralven::modeling::detail {

// Solves a·x = b by LU with partial pivoting, factoring `a` in place. An
// exact zero pivot gives SingularSystem `singular`; a non-finite entry of x
// SingularSystem `non_finite`.
[[nodiscard]] ModelResult<Eigen::VectorXd> lu_solve(Eigen::MatrixXd& a, const Eigen::VectorXd& b,
                                                    const char* singular, const char* non_finite);

}  // namespace gralven::modeling::detail
