// The fast path of point kriging: simple, ordinary or indicator kriging of
// one target from at most 64 samples with a stationary model, by a Cholesky
// factor held in fixed-size storage.
#pragma once

#include <cstddef>
#include <optional>
#include <span>

#include "gralven/estimation/kriging_algebra.h"
#include "gralven/estimation/search.h"
#include "gralven/variogram/composite.h"

namespace gralven::estimation::kernel {

// Largest system the fast path takes.
inline constexpr std::size_t kMaxSamples = 64;

// Nothing when the system is declined (no samples, more than 64, or a model
// with a power structure); otherwise the final answer, an estimate or the
// error of a factor that is not positive definite.
std::optional<EstimResult<Estimate>> krige(const Kind& kind, const Point& target,
                                           std::span<const Sample> samples,
                                           const variogram::Variogram& variogram);

// Targets solved side by side in the lanes of vector code by `krige_lanes`.
inline constexpr std::size_t kLaneTargets = 8;

// `krige` of each target from its own samples, into out[j], for targets whose
// sample lists all have the same length, 1 to kMaxSamples, under a stationary
// model: the same answers, bit for bit, with the targets side by side in the
// lanes of vector code (each lane rounds as the one-target path does).
// Without `weights`, the estimates solved in lanes leave their weights
// empty.
// With `local` (one per target), target j is kriged under the variogram
// with the anisotropy local[j], as if given variogram.with_anisotropy(local[j]).
void krige_lanes(const Kind& kind, std::span<const Point> targets,
                 std::span<const std::span<const Sample>> samples,
                 const variogram::Variogram& variogram, std::span<EstimResult<Estimate>> out,
                 bool weights = true, std::span<const variogram::Anisotropy> local = {});

}  // namespace gralven::estimation::kernel
