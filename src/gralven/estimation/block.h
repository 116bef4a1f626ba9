// Block kriging: the mean of the variable over a block, the block stood for
// by a regular set of discretisation points.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "gralven/core/geometry.h"
#include "gralven/estimation/kriging_algebra.h"
#include "gralven/estimation/search.h"
#include "gralven/util/json.h"
#include "gralven/variogram/composite.h"

namespace gralven::estimation {

// Discretisation points along each block axis. Zero counts are held as
// given and yield no points.
struct Discretization {
  static constexpr std::uint64_t kMaxPoints = 1'000'000;

  std::uint64_t nx = 0;
  std::uint64_t ny = 0;
  std::uint64_t nz = 0;

  friend bool operator==(const Discretization&, const Discretization&) = default;

  // Refuses more points per block than kMaxPoints (or a product that
  // overflows), before anything is allocated for them.
  EstimResult<void> check() const;
  // Refuses a block size that is not finite and > 0 along every axis.
  static EstimResult<void> check_size(const Point& size);
  // The cell centres of an axis-aligned block of `size` centred on `centre`,
  // x outermost and z innermost. Counts from outside pass check() first.
  std::vector<Point> points(const Point& centre, const Point& size) const;
  // The points of one cell of the grid about its centre, in world axes; a
  // block's centroid plus these gives its discretisation points.
  std::vector<Point> offsets(const core::Geometry& geometry) const;
};

// JSON: {"nx":..,"ny":..,"nz":..}, or the array [nx, ny, nz].
void write_json(util::json::Writer& w, const Discretization& d);
util::json::Expected<void> read_json(const util::json::Value& v, Discretization& d);

// The sample-to-block average covariances (one per sample) and the block
// variance C(v, v), without the nugget. Empty points give NaN averages.
std::pair<std::vector<double>, double> block_covariances(std::span<const Point> points,
                                                         std::span<const Sample> samples,
                                                         const variogram::Variogram& variogram);

// Ordinary kriging of the block of `size` centred on `centre`; the
// discretisation is checked first.
EstimResult<Estimate> block_krige(const Point& centre, const Point& size, std::span<const Sample> samples,
                                  const Discretization& discretization,
                                  const variogram::Variogram& variogram);

// Ordinary kriging of several blocks of `size` centred on `centres` from one
// sample set: for each block what `block_krige` gives, up to round-off. The
// system is factorised once and solved for the blocks together.
std::vector<EstimResult<Estimate>> block_krige_targets(std::span<const Point> centres, const Point& size,
                                                       std::span<const Sample> samples,
                                                       const Discretization& discretization,
                                                       const variogram::Variogram& variogram);

// Block kriging of `kind` of several blocks from one sample set, the points
// of a block being its centre plus each offset: for each block what
// `block_krige_points` gives, up to round-off, the blocks solved together.
std::vector<EstimResult<Estimate>> block_krige_offsets_targets(const Kind& kind, std::span<const Point> centres,
                                                               std::span<const Point> offsets,
                                                               std::span<const Sample> samples,
                                                               const variogram::Variogram& variogram);

// Block kriging over a given point set, for any kind; `sill` of the result is
// C(v, v). Refuses an empty point set, whose averages would be no numbers.
EstimResult<Estimate> block_krige_points(const Kind& kind, std::span<const Point> points,
                                         std::span<const Sample> samples,
                                         const variogram::Variogram& variogram);

}  // namespace gralven::estimation
