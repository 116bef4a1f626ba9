// Image-quilting simulation: a realization covers the target grid with
// overlapping patches cut from a training image, along a raster path (x
// fastest, then y, then z). Each patch is drawn at random among the n_best
// positions of the image that best match what the targets already hold under
// it, joined to the cells already filled along a minimum-error seam, and
// pasted. Hard data steer the choice and are never pasted over.
//
// A `Quilting` is built once per simulation call and then shared read-only by
// every realization of the call; realizations run in parallel, each from its
// own seed, and depend on that seed alone.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "gralven/simulation/cost_fft.h"
#include "gralven/simulation/error.h"
#include "gralven/simulation/lattice.h"
#include "gralven/simulation/quilting_costs.h"
#include "gralven/simulation/quilting_grid.h"
#include "gralven/simulation/training_image.h"
#include "gralven/util/random.h"

namespace gralven::simulation::quilting {

// One hard datum snapped to the targets.
struct Hard {
  std::uint64_t cell = 0;  // the target grid cell holding it
  std::size_t node = 0;    // its lattice node
  double value = 0.0;      // a code for a categorical image
};

// A secondary variable: the image's secondary column and its values at the
// target cells.
struct Secondary {
  std::vector<float> image;   // one per image cell, NaN = none
  std::vector<float> values;  // one per target grid cell, NaN = none
  double scale = 0.0;         // 1/(max - min) of the secondary image, 0 when flat
};

struct Quilting {
  Lattice lattice;
  std::vector<float> image;          // training-image cells, NaN = none
  std::vector<bool> valid;           // per patch position: no null under it
  std::vector<std::uint8_t> state;   // per target cell: 0 no node, 1 simulate, 2 hard datum
  std::vector<Hard> hard;            // ascending by cell
  // Per code, per target cell: the probability of the code, NaN = none.
  std::optional<std::vector<std::vector<float>>> soft;
  std::optional<Secondary> secondary;
  Dims3 ti_dims{};
  std::size_t n_classes = 0;         // K of a categorical image; 0 for values
  double scale = 0.0;                // 1/(max - min) of the image, 0 when flat
  PatchGrid grid;
  std::size_t n_best = 10;
  double data_weight = 5.0;
  double soft_weight = 1.0;
  double secondary_weight = 1.0;
  bool categorical = false;

  // Hard data as (x, y, z, value). Data outside the targets, on a cell
  // outside the mask or on a cell an earlier datum took are skipped.
  [[nodiscard]] static SimResult<Quilting> make(const TrainingImage& image, const Lattice& targets,
                                                std::span<const std::array<double, 4>> data,
                                                const QuiltingParams& params);
  // Soft probabilities: one optional row of K per node, in node order; rows
  // are scaled to sum to 1.
  [[nodiscard]] static SimResult<Quilting> with_soft(
      Quilting simulator, std::span<const std::optional<std::vector<double>>> rows);
  // A secondary variable: its training image (continuous, of the training
  // image's dims) and one optional value per node.
  [[nodiscard]] static SimResult<Quilting> with_secondary(Quilting simulator,
                                                          const TrainingImage& image,
                                                          std::span<const std::optional<double>> values);

  // One realization: a value (or code) per node, in node order. Fails only
  // when interrupted. A realization run beside enough others to keep every
  // core busy keeps its patches' loops on its thread (parallel::Inline).
  [[nodiscard]] SimResult<std::vector<double>> simulate(std::uint64_t seed) const;

  // The three-dimensional seam of one patch: `current` over the target grid
  // (NaN = empty), `kinds` the state bytes over the patch, `errors` the
  // patch's boundary errors; true where the patch is taken.
  static std::vector<bool> surface(std::span<const float> current,
                                   std::span<const std::uint8_t> kinds,
                                   std::span<const double> errors, const Dims3& patch,
                                   const std::array<std::int64_t, 3>& origin,
                                   const Dims3& target);

  // The FFT cost engine, built on first use by whichever thread needs it.
  const CostFft& fft() const;
  // The cost of every patch position, by the cheaper of the direct and the
  // FFT method; exact wherever a position can be chosen.
  std::vector<double> costs(std::span<const Term> terms, std::span<const std::size_t> sources,
                            CostScratch& scratch) const;

  // Patch `index` of the grid, pasted into `current` (one value per target
  // cell). A patch with nothing left to fill is skipped without a draw.
  void paste(std::uint64_t index, std::vector<float>& current, random::ChaCha12& rng,
             CostScratch& scratch) const;

 private:
  explicit Quilting(Lattice l) : lattice(std::move(l)) {}
  // The images the costs compare against: the training image, then the
  // secondary image when there is one.
  std::vector<CostSource> cost_sources() const;

  LazyCostFft fft_;
};

}  // namespace gralven::simulation::quilting
