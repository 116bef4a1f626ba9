// Patch costs of every position at once, by correlation in the frequency
// domain. The source images are transformed once per simulator; each patch
// then costs one forward transform per kernel it uses and one inverse
// transform, whatever the number of positions. The results carry a bounded
// rounding error, so the caller re-costs exactly every position that could
// rank among the cheapest: a realization is the same whichever method ran.
//
// Transforms are unnormalised both ways (forward e^(−2πi·k·m/L), inverse
// e^(+2πi·k·m/L)); the only normalisation is the 1/N of `combine`.
#pragma once

#include <array>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <variant>
#include <vector>

#include "gralven/simulation/quilting_costs.h"
#include "gralven/simulation/quilting_grid.h"
#include "gralven/util/function_ref.h"

namespace gralven::simulation::quilting {

using Complex = std::complex<double>;
// N complex values in the padded layout (x fastest).
using Spectrum = std::vector<Complex>;

// A complex transform of one length (2·3·5-smooth), one direction. Cheap to
// copy (shared, immutable) and safe to run from many threads at once.
class FftPlan {
 public:
  FftPlan() = default;
  FftPlan(std::size_t length, bool inverse);

  std::size_t length() const { return length_; }
  // dst = transform of src, `length()` entries each; dst and src must not
  // overlap.
  void run(Complex* dst, const Complex* src) const;

 private:
  struct Impl;
  std::shared_ptr<const Impl> impl_;
  std::size_t length_ = 0;
};

// Per axis, the smallest 2·3·5-smooth size at or above image + patch − 1
// (1 when that is 0).
Dims3 pad_dims(const Dims3& image, const Dims3& patch);

// Plans and padded dims of the three-dimensional transforms.
struct Correlator {
  std::array<FftPlan, 3> forward;
  std::array<FftPlan, 3> inverse;
  Dims3 dims{};  // Px, Py, Pz

  static Correlator make(const Dims3& image, const Dims3& patch);

  // N = Px·Py·Pz.
  std::uint64_t size() const { return cell_count(dims); }

  // The forward transform of the lattice of `source` dims whose cell i holds
  // f(i), placed at the start of the padded lattice, zero elsewhere.
  Spectrum spectrum(const Dims3& source, util::FunctionRef<double(std::uint64_t)> f) const;

  // Transforms `buffer` (N entries) in place along x, then y, then z with
  // `plans` (`forward` or `inverse`); `spare` is resized to N and used as
  // working space. An axis of length 1 is skipped.
  void transform(Spectrum& buffer, Spectrum& spare, const std::array<FftPlan, 3>& plans) const;

  // Which runs of each pass `transform` visits: pass a transforms the run at
  // coordinates c of the two other axes only when c[b] < bounds[a][b] for
  // both; the other runs come out as zeros. A run known to hold only zeros
  // can be left out that way, and so can one whose results nobody reads.
  using RunBounds = std::array<Dims3, 3>;
  void transform(Spectrum& buffer, Spectrum& spare, const std::array<FftPlan, 3>& plans,
                 const RunBounds& bounds) const;

  // One (image spectrum, kernel spectrum, weight) of `combine`.
  struct Product {
    const Spectrum* image = nullptr;
    const Spectrum* kernel = nullptr;
    double weight = 1.0;
  };
  // correlation[t] = Σ_j image(t + j)·kernel(j), summed over the products:
  // the inverse transform of Σ w·I·conj(K), divided by N.
  void combine(std::span<const Product> products, Spectrum& accumulator, Spectrum& spare,
               std::vector<double>& correlation) const;
  // The same where only the entries t < `needed` along every axis are read:
  // the others may hold anything.
  void combine(std::span<const Product> products, Spectrum& accumulator, Spectrum& spare,
               std::vector<double>& correlation, const Dims3& needed) const;

 private:
  // The inverse transform of a sum of products of real lattices' spectra,
  // divided by N, into `correlation` at the entries below `needed`.
  void real_inverse(Spectrum& accumulator, Spectrum& spare, std::vector<double>& correlation,
                    const Dims3& needed) const;
};

// The spectra of a categorical image: one per code 0 … n − 1, n being one
// more than the largest informed code (0 when no cell is informed), each the
// transform of the indicator of that code.
struct CategoricalSpectra {
  std::vector<Spectrum> codes;
};

// The spectra of a continuous image: transforms of (value − centre),
// (value − centre)² and 1 over the informed cells, 0 elsewhere.
struct ContinuousSpectra {
  Spectrum linear;
  Spectrum square;
  Spectrum mask;
  double centre = 0.0;      // (min + max) / 2 of the informed values
  double half_range = 0.0;  // (max − min) / 2
};

using ImageSpectra = std::variant<CategoricalSpectra, ContinuousSpectra>;

// One source image: one f32 per cell (NaN = no value) and whether it holds
// codes. Source 0 is the training image, source 1 its secondary column.
struct CostSource {
  std::span<const float> values;
  bool categorical = false;
};

// The buffers one realization reuses for every patch it costs; they only grow.
struct CostScratch {
  std::vector<Spectrum> kernels;
  Spectrum accumulator;
  Spectrum spare;
  std::vector<double> correlation;
};

// The engine: immutable once built and read by every thread without locks.
struct CostFft {
  std::vector<ImageSpectra> spectra;  // one per source, in source order
  Correlator correlator;
  Dims3 image_dims{};
  Dims3 patch_dims{};

  // `images` in source order, each with one value per cell of `image`; the
  // patch is no larger than the image along any axis.
  static CostFft make(std::span<const CostSource> images, const Dims3& image, const Dims3& patch);

  // One cost per position (x fastest). Terms pair with `sources` in order;
  // every source index is below the number of images.
  std::vector<double> costs(std::span<const Term> terms, std::span<const std::size_t> sources,
                            CostScratch& scratch) const;

  // A bound on |FFT cost − exact cost| at any position.
  double error_bound(std::span<const Term> terms, std::span<const std::size_t> sources) const;
};

// The number of kernels `CostFft::costs` transforms for these terms: 1 per
// distinct (source, code) of the categorical terms, 3 per source of the
// continuous ones.
std::size_t n_kernels(std::span<const Term> terms, std::span<const std::size_t> sources);

// The engine of one simulator, built once by the first thread that needs it;
// threads arriving meanwhile wait, then read it. Move only.
class LazyCostFft {
 public:
  LazyCostFft();
  ~LazyCostFft();
  LazyCostFft(LazyCostFft&&) noexcept;
  LazyCostFft& operator=(LazyCostFft&&) noexcept;
  LazyCostFft(const LazyCostFft&) = delete;
  LazyCostFft& operator=(const LazyCostFft&) = delete;

  // The engine, built from these arguments on the first call; later calls
  // return it and ignore them.
  const CostFft& get(std::span<const CostSource> images, const Dims3& image,
                     const Dims3& patch) const;
  // The engine once built, else null.
  const CostFft* built() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// What the choice between the direct and the FFT method weighs for a patch.
struct MethodEstimate {
  std::uint64_t compared = 0;   // E: entries of the terms' compared-cell lists
  std::uint64_t positions = 0;  // Q
  std::uint64_t padded = 0;     // N
  std::uint64_t kernels = 0;    // k, from n_kernels
  std::uint64_t threads = 1;    // T, the worker pool's threads
  std::uint64_t layers = 1;     // nz of the training image
  std::uint64_t codes = 0;      // K: the image's codes, 3 for a continuous image
  std::uint64_t secondary = 0;  // S: 3 with a secondary image, else 0
};

enum class CostMethod : std::uint8_t { Direct, Fft };

// FFT when its estimated work is strictly below the direct method's and the
// spectra plus one set of scratch buffers per thread fit in 2^30 bytes.
CostMethod choose_method(const MethodEstimate& estimate);

// The simulator's side of `quilting_costs`.
struct CostContext {
  Dims3 image_dims{};
  Dims3 patch_dims{};                // clamped
  std::span<const CostSource> sources;  // training image, then its secondary column if any
  std::size_t n_classes = 0;         // codes of a categorical training image; 0 if continuous
  const std::vector<bool>* valid = nullptr;  // one flag per position; null: all valid
  std::size_t n_best = 1;
};

// The method the choice picks for these terms.
CostMethod cost_method(const CostContext& context, std::span<const Term> terms,
                       std::span<const std::size_t> sources);

// The costs handed to the patch choice: the direct costs of every position,
// or, after the FFT, the exact cost of every valid position that can rank
// among the n_best cheapest and +infinity elsewhere. Builds the engine in
// `fft` on first use. At least one position is valid. After an interrupt
// request the costs may be incomplete (see cost_map).
std::vector<double> quilting_costs(const CostContext& context, const LazyCostFft& fft,
                                   std::span<const Term> terms,
                                   std::span<const std::size_t> sources, CostScratch& scratch);

}  // namespace gralven::simulation::quilting
