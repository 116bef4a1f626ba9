// The cost of pasting a patch at each position of the training image: how
// badly the image cells under the patch disagree with what the targets
// already hold there (earlier patches and hard data), with the secondary
// variable and with the soft probabilities. Costs are summed in a fixed order
// in f64, so they do not depend on the number of threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "gralven/simulation/quilting_grid.h"

namespace gralven::simulation::quilting {

// One cost term of one patch. The slices borrow arrays of the simulator and
// of the patch being placed.
struct Term {
  std::span<const float> image;     // the source image, NaN = no value
  std::span<const float> values;    // per patch cell; NaN = not compared
  std::span<const double> weights;  // per patch cell
  double scale = 0.0;               // multiplies a continuous difference
  bool categorical = false;         // mismatch 0 or 1 instead of a squared difference
};

// Source image of a term: the training image or its secondary column.
inline constexpr std::size_t kTrainingSource = 0;
inline constexpr std::size_t kSecondarySource = 1;

// A patch cell that takes part in a term: its distance in image cells from a
// position's first cell, its value and its weight.
struct ComparedCell {
  std::uint64_t offset = 0;
  float value = 0.0f;
  double weight = 0.0;
  friend bool operator==(const ComparedCell&, const ComparedCell&) = default;
};

// The cells j below both lengths whose value is not NaN and whose weight is
// above 0, in patch-cell order.
std::vector<ComparedCell> compared_cells(std::span<const float> values,
                                         std::span<const double> weights, const Dims3& patch,
                                         const Dims3& image);

// The mismatch of one compared cell against the image value under it.
inline double mismatch(float image_value, float value, double scale, bool categorical) {
  if (image_value != image_value) return 1.0;
  if (categorical) return image_value == value ? 0.0 : 1.0;
  const double d = (static_cast<double>(image_value) - static_cast<double>(value)) * scale;
  return d * d;
}

// The cost of the position whose first cell is image cell `base`: weight ×
// mismatch summed over the first min(|terms|, |lists|) terms and their lists
// in order, from 0.0, in f64.
double position_cost(std::span<const Term> terms, std::span<const std::vector<ComparedCell>> lists,
                     std::uint64_t base);

// The compared-cell list of every term, in term order.
std::vector<std::vector<ComparedCell>> compared_lists(std::span<const Term> terms,
                                                      const Dims3& patch, const Dims3& image);

// The cost of every position (x fastest), valid or not, by the direct sum.
// Once an interrupt is requested, the rows not yet started are left at 0:
// callers check `util::interrupt_requested()` afterwards and drop the costs.
std::vector<double> cost_map(const Dims3& image, const Dims3& patch, std::span<const Term> terms);
// The same with the terms' compared-cell lists already built.
std::vector<double> cost_map(const Dims3& image, const Dims3& patch, std::span<const Term> terms,
                             std::span<const std::vector<ComparedCell>> lists);

// One (values, weights) pair per code from its probability box: value k
// where the probability is known, weight probability × soft_weight / (the
// number of known cells of code 0's box).
struct SoftTerm {
  std::vector<float> values;
  std::vector<double> weights;
};
std::vector<SoftTerm> soft_terms(std::span<const std::vector<float>> probabilities,
                                 double soft_weight);

// What the simulator contributes to the terms of every patch.
struct TermSettings {
  std::span<const float> image;  // the training image, NaN = no value
  double scale = 0.0;
  bool categorical = false;
  double data_weight = 5.0;
  double soft_weight = 1.0;
  double secondary_weight = 1.0;
  std::span<const float> secondary_image;  // read only when the patch has a secondary box
  double secondary_scale = 0.0;
};

// The boxes of one patch, taken from the targets at the patch's origin.
struct PatchBoxes {
  std::span<const float> held;          // values so far, NaN fill
  std::span<const std::uint8_t> kinds;  // 0 not a node, 1 to simulate, 2 hard datum
  std::optional<std::span<const float>> secondary;  // when the simulator has one
  std::span<const std::vector<float>> soft;         // one box per code; empty without soft data
};

// The terms of one patch with the storage their slices borrow, and the counts
// the seam step reads. Move only: the terms point into the owned vectors.
struct PatchTerms {
  std::vector<Term> terms;
  std::vector<std::size_t> sources;  // one per term: kTrainingSource or kSecondarySource
  std::size_t n_hard = 0;   // patch cells holding a hard datum
  std::size_t n_known = 0;  // node cells already filled by earlier patches

  PatchTerms() = default;
  PatchTerms(PatchTerms&&) = default;
  PatchTerms& operator=(PatchTerms&&) = default;
  PatchTerms(const PatchTerms&) = delete;
  PatchTerms& operator=(const PatchTerms&) = delete;

 private:
  friend PatchTerms patch_terms(const TermSettings&, const PatchBoxes&);
  std::vector<double> data_weights_;
  std::vector<double> secondary_weights_;
  std::vector<SoftTerm> soft_;
};

// Overlap-and-data term, then the secondary term, then one soft term per code.
PatchTerms patch_terms(const TermSettings& settings, const PatchBoxes& boxes);

}  // namespace gralven::simulation::quilting
