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
                                                    const char* singular, const char* non_finite,
                                                    std::vector<int>* kept_pivots = nullptr);

// Refines a solve x of the symmetric a·x = b with `factor` and `pivots`, a's
// LU factor from lu_solve: residuals of a's own entries summed in extended
// precision, up to kRefinements times, while each halves the last. Rows far
// closer together than the system is wide leave a solve in double
// precision to rounding (which the last digit of an input, or another
// processor's BLAS, then decides); refined, it follows the entries to as
// many digits as the factor resolves.
inline constexpr int kRefinements = 6;
// A solve whose rounding (|a|·|x| + |b| times the unit roundoff and the
// order) cannot pass this share of the values is kept as it is: refined,
// it would move by less than that, and a well-conditioned system (the r
// kernel's, most of them) spares the cost.
inline constexpr double kRefinedAbove = 1e-8;
void refine(const Eigen::MatrixXd& a, const Eigen::MatrixXd& factor, const std::vector<int>& pivots,
            const Eigen::VectorXd& b, Eigen::VectorXd& x);

// The solve of a·x = b in extended precision (long double), from a's
// double entries: LU with partial pivoting, refined kExtendedRefinements
// times with residuals in extended precision, and how far it misses (the
// largest residual, and what extended rounding alone may leave: |a|·|x| +
// |b| times its unit roundoff and the order). None for a zero pivot, a
// non-finite result or an interrupt. Where double precision leaves a
// system's rows beyond its tolerance, this meets them to about 2000 times
// less, on any processor alike: no BLAS is involved.
struct ExtendedSolve {
  Eigen::VectorXd x;
  double worst = 0.0, attainable = 0.0;
};
inline constexpr int kExtendedRefinements = 2;
// The largest system solved so: its factor takes (2/3)·N³ operations in
// extended precision, a few milliseconds for a local system of the
// partition of unity. A dense system of thousands of rows beyond double
// precision is left to the partition of unity, as before: five holes
// sampled every half metre three kilometres apart, in one r³ system of
// 1,004 rows, met their rows in extended precision to 2e-7 but evaluated
// to 4e-4, and the field still moved by 3e-2 of its values under a change
// of the last digit of every input. Trailing blocks of more than
// kExtendedShared entries are updated over the cores.
inline constexpr std::size_t kExtendedRows = 1000;
// Nor is a system whose double solve rounding may leave more than this of
// the values: its coefficients are so large that, evaluated in double
// precision as the field is, they miss the rows anyway. The extended solves
// kept on real holes came from double solves that rounding could leave
// 0.12 to 0.25 off; those 0.13 and beyond that missed in double, 3e-3 to
// 2.5. Beside far groups of holes, thousands of such small systems would
// each be solved twice for nothing.
inline constexpr double kExtendedHopeless = 1.0;
inline constexpr std::size_t kExtendedShared = std::size_t{1} << 16;

// A solve x of the symmetric a·x = b that misses its rows, refined by GMRES
// on the system a's double LU factor (`factor`, `pivots` from lu_solve)
// preconditions, with residuals of a's own entries summed in extended
// precision, kKrylovPasses times. Where the double factor leaves a few
// directions unresolved, this reaches the solution of the entries at
// O(N²) a product, where the extended factor takes O(N³) in slow
// arithmetic. Returns the largest residual it reached, or nothing where it
// breaks down (the caller then factors in extended precision).
inline constexpr Eigen::Index kKrylovBasis = 60;
inline constexpr int kKrylovPasses = 3;
inline constexpr double kKrylovReduction = 1e-12;
// A refined solve that meets its rows to this share of the values, or to
// what rounding its coefficients to double leaves, has reached the
// solution of the system's entries as closely as the extended solve,
// rounded to double, would.
inline constexpr double kRefinedHeld = 1e-6;
std::optional<double> refine_krylov(const Eigen::MatrixXd& a, const Eigen::MatrixXd& factor,
                                    const std::vector<int>& pivots, const Eigen::VectorXd& b,
                                    Eigen::VectorXd& x);
std::optional<ExtendedSolve> solve_extended(const Eigen::MatrixXd& a, const Eigen::VectorXd& b);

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

// How a solve x of a·x = b honours its rows: the largest residual, what
// rounding alone leaves in a backward-stable solve of this system (|a|·|x|
// + |b| times the unit roundoff and the order), and the scale both are
// judged against (`value_scale` or the largest |b|, whichever is larger).
struct SolveQuality {
  double worst = 0.0, attainable = 0.0, reach = 1.0;
  // The relative miss of a solve that misses its rows by more than double
  // precision explains (see solve_miss), or nothing for a sound one.
  std::optional<double> miss() const;
};
[[nodiscard]] ModelResult<SolveQuality> solve_quality(const ColumnFill& column,
                                                      const Eigen::VectorXd& x,
                                                      const Eigen::VectorXd& b, double value_scale);

// How surely a sound solve holds its rows (Rbf::held): 1 where rounding its
// coefficients to double (|a|·|x| times the unit roundoff, the attainable
// rounding over the order) leaves at most kHeldSure of the values' scale,
// 0 from kHeldNone, a smooth step between on a log scale. The miss double
// precision leaves runs from 0.23 to 4.8 times that rounding (1,627
// smoothed local systems beside pqd's contacts), so a solve is refused for
// missing kMissTolerance only where it holds nothing: whether a fit that
// smooths less passes or not, which rounding may decide, then moves
// nothing.
inline constexpr double kHeldSure = kMissTolerance / 50.0;
inline constexpr double kHeldNone = kMissTolerance / 5.0;
double held_share(const SolveQuality& quality, std::size_t order);

// "the solve misses its constraints by {miss} of the values' scale".
std::string miss_text(double miss);

}  // namespace gralven::modeling::detail
