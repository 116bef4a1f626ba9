// Turning-bands simulation: a stationary Gaussian field with a nested
// variogram as the sum of one-dimensional moving-average processes laid along
// random lines ("bands"), conditioned to data by simple kriging of the
// residuals at the data.
//
// A run builds one `Layout` (line step, line cells and the banded Cholesky
// factor of the line covariance of every structure); each realization draws
// its band directions and line noise from its own ChaCha12 generator, in a
// fixed order, into a `Bands` value that can be evaluated at any points at
// any time. An ensemble holds the bands of all realizations of a run with
// their values at the data, so conditional values depend only on the
// realization's seed and the data, never on threads, batches or chunks.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "gralven/estimation/search.h"
#include "gralven/simulation/error.h"
#include "gralven/simulation/sgs.h"
#include "gralven/simulation/trend.h"
#include "gralven/util/function_ref.h"
#include "gralven/util/json.h"
#include "gralven/util/random.h"
#include "gralven/variogram/composite.h"

namespace gralven::core {
class BlockModel;
}

namespace gralven::simulation::turning_bands {

using estimation::Point;
using estimation::Sample;
using estimation::Search;
using estimation::SearchTree;
using variogram::Variogram;

// ---- parameters ----------------------------------------------------------------

// The parameter record of one turning-bands run. Plain value; the Parts that
// use a field check it.
struct TurningBandsParams {
  std::uint64_t n_bands = 300;  // random line directions per realization
  std::optional<double> step;   // line spacing in the anisotropy frame; none: range / 50
  Search search;                // neighbourhood of the conditioning kriging
  std::uint64_t seed = 0;       // realization k draws from child(seed, k)

  friend bool operator==(const TurningBandsParams&, const TurningBandsParams&) = default;
};

// The search of a run without one: the 32 nearest data at any distance.
Search default_search();

// {"n_bands":..,"step":..|null,"search":{..},"seed":..}; a non-finite step is
// written as null.
void write_json(util::json::Writer& w, const TurningBandsParams& p);
// An object (unknown keys skipped) or an array of the four fields.
util::json::Expected<void> read_json(const util::json::Value& v, TurningBandsParams& p);

// ---- layout and bands ------------------------------------------------------------

// One structure's line process: the banded lower Cholesky factor of the line
// covariance (row i holds columns max(0, i - w + 1) .. i, the diagonal last).
struct BandGrid {
  std::vector<double> factor;  // rows × width, row i right-aligned (left entries unused)
  std::size_t rows = 0;
  std::size_t width = 0;
  double step = 0.0;
  double weight = 0.0;

  std::span<const double> row(std::size_t i) const {
    const std::size_t r = std::min(width, i + 1);
    return {factor.data() + i * width + (width - r), r};
  }
};

// One structure's line values of a realization, one vector per band.
struct BandLine {
  double step = 0.0;
  double weight = 0.0;
  std::vector<std::vector<double>> values;
};

// The bands of one realization: independent of the layout that drew them.
struct Bands {
  std::vector<Point> directions;
  std::vector<double> origins;
  std::vector<BandLine> lines;
  std::array<double, 9> matrix = {1, 0, 0, 0, 1, 0, 0, 0, 1};  // row-major
  double nugget_share = 0.0;
  std::uint64_t nugget_seed = 0;

  // The standard Gaussian value at every point, on the calling thread.
  void field_serial(std::span<const Point> points, std::span<double> out) const;
  std::vector<double> field_serial(std::span<const Point> points) const;
  // The same values, in parallel chunks of 1024 points.
  std::vector<double> field(std::span<const Point> points) const;
};

// The nugget noise of a realization at a world point: a standard normal value
// that depends only on the seed and the exact coordinates.
double nugget_noise(std::uint64_t seed, const Point& p);

// The line values of one structure's bands: the first len entries of L × e.
std::vector<std::vector<double>> simulate_bands(const BandGrid& grid,
                                                std::vector<std::vector<double>> noise);

class Layout {
 public:
  // The line processes covering the box [low, high] (opposite corners) for
  // `realizations` realizations held at once (the band-storage check).
  static SimResult<Layout> make(const Point& low, const Point& high, const Variogram& variogram,
                                const TurningBandsParams& params, std::size_t realizations);
  // The bytes make() would take for the same box, without building it; the
  // same refusals.
  static SimResult<double> storage(const Point& low, const Point& high, const Variogram& variogram,
                                   const TurningBandsParams& params, std::size_t realizations);

  // One realization's bands, drawn from `generator` in the fixed order:
  // each band's direction then its noise per grid, and last the nugget seed.
  Bands bands(std::uint64_t n_bands, random::ChaCha12& generator) const;

  struct Simulated {
    std::vector<Bands> bands;
    std::vector<std::vector<double>> values;  // [seed][point]
  };
  // The bands of every seed and their values at `points`, in seed order.
  Simulated simulate(const TurningBandsParams& params, std::span<const Point> points,
                     std::span<const std::uint64_t> seeds) const;

  const std::array<Point, 8>& corners() const { return corners_; }
  const std::vector<BandGrid>& grids() const { return grids_; }
  const std::array<double, 9>& matrix() const { return matrix_; }
  double nugget_share() const { return nugget_share_; }

 private:
  std::array<Point, 8> corners_{};
  std::vector<BandGrid> grids_;
  std::array<double, 9> matrix_ = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  double nugget_share_ = 0.0;
};

// The line covariance of a structure's unit variogram at lag h (the
// derivative of h·ρ(h)); 1 at h <= 0.
double line_covariance(const Variogram& unit, double h);

// ---- conditioning ------------------------------------------------------------------

struct Neighbor {
  std::optional<double> cap;  // high-grade value standing in for the datum here
  double weight = 0.0;
  std::uint32_t datum = 0;
};

// Simple-kriging weights of the data at a set of targets, shared by every
// realization of a batch.
class Conditioning {
 public:
  static SimResult<Conditioning> make(std::span<const Point> targets,
                                      std::optional<std::span<const std::uint32_t>> target_domains,
                                      const SearchTree& tree, std::span<const Sample> samples,
                                      const Variogram& variogram);

  std::span<const Neighbor> of(std::size_t i) const {
    return std::span<const Neighbor>(neighbors_).subspan(offsets_[i],
                                                         offsets_[i + 1] - offsets_[i]);
  }
  // Writes the kriged residual of every member at target i into `out`
  // (fill writes one residual per member into `scratch` for a neighbour);
  // false, with `out` untouched, when the target has no neighbour.
  template <class Fill>
  bool krige_batch(std::size_t i, Fill&& fill, std::span<double> scratch,
                   std::span<double> out) const {
    const auto ns = of(i);
    if (ns.empty()) return false;
    std::fill(out.begin(), out.end(), 0.0);
    const std::size_t m = std::min(scratch.size(), out.size());
    for (const Neighbor& nb : ns) {
      fill(nb, scratch);
      for (std::size_t k = 0; k < m; ++k) out[k] += nb.weight * scratch[k];
    }
    return true;
  }

  const std::vector<std::size_t>& offsets() const { return offsets_; }

 private:
  std::vector<std::size_t> offsets_;
  std::vector<Neighbor> neighbors_;
};

// ---- the ensemble ---------------------------------------------------------------------

// The trend at the data and the number of trend classes of the transform.
struct DataTrend {
  std::span<const double> values;
  std::size_t classes = 10;
};

// The target-domain provider of a batch: member -> one code per target, or none.
using DomainsOf =
    util::FunctionRef<std::optional<std::span<const std::uint32_t>>(std::size_t member)>;

// The conditioning data and the bands of every member of a run. Read-only
// once built.
class TurningBandsEnsemble {
 public:
  static SimResult<TurningBandsEnsemble> make(
      std::span<const Point> coords, std::span<const double> values,
      std::optional<std::span<const double>> weights,
      std::optional<std::span<const std::uint32_t>> holes,
      std::optional<std::span<const std::uint32_t>> domains, std::optional<DataTrend> trend,
      const Point& targets_min, const Point& targets_max, const Variogram& variogram,
      const TurningBandsParams& params, std::size_t n);

  // One data vector for every member or one per member, member k seeded
  // child(seeds[k], 0); no domains, no trend.
  static SimResult<TurningBandsEnsemble> with_realizations(
      std::span<const Point> coords, std::span<const std::vector<double>> values,
      std::optional<std::span<const double>> weights,
      std::optional<std::span<const std::uint32_t>> holes, const Point& targets_min,
      const Point& targets_max, const Variogram& variogram, const TurningBandsParams& params,
      std::span<const std::uint64_t> seeds);

  std::size_t members() const { return bands_.size(); }
  // Members drawn together for n_targets targets: about 2^30 bytes of values.
  std::size_t batch(std::size_t n_targets) const;
  const Transforms& fitted(std::size_t member) const;
  // The transform of every target's domain, after checking the targets'
  // domains and trend against the data's.
  SimResult<std::vector<const Transform*>> transforms(
      std::size_t member, std::size_t n_targets,
      std::optional<std::span<const std::uint32_t>> target_domains,
      std::optional<std::span<const double>> target_trend) const;
  // The normal score of a datum as a node of `node_domain` sees it, or of
  // `value` (a cap) in place of the datum's own.
  double score(std::size_t member, std::size_t datum, std::optional<std::uint32_t> node_domain,
               std::optional<double> value) const;

  // The conditional values of members start .. end - 1 at the targets.
  SimResult<std::vector<std::vector<double>>> realizations(
      std::size_t start, std::size_t end, std::span<const Point> targets, DomainsOf domains_of,
      std::optional<std::span<const double>> trend) const;
  SimResult<std::vector<double>> realization(
      std::size_t member, std::span<const Point> targets,
      std::optional<std::span<const std::uint32_t>> target_domains,
      std::optional<std::span<const double>> trend) const;

  const std::vector<Bands>& bands() const { return bands_; }
  const std::vector<std::vector<double>>& at_data() const { return at_data_; }
  std::span<const Sample> samples() const { return samples_; }

 private:
  TurningBandsEnsemble(SearchTree tree) : tree_(std::move(tree)) {}  // NOLINT

  SearchTree tree_;
  Variogram variogram_;
  std::vector<Transforms> member_transforms_;
  std::vector<Sample> samples_;
  std::vector<Bands> bands_;
  std::vector<std::vector<double>> at_data_;
  std::optional<std::vector<double>> data_trend_;
};

// ---- single fields ----------------------------------------------------------------------

struct Box {
  Point low;
  Point high;
};

// Per axis the least and greatest coordinate, NaN skipped; +inf / -inf when
// there is none.
Box bounds(std::span<const Point> points);

// The block centroids of a model, in row order: the targets of a simulation
// over its blocks.
std::vector<Point> points(const core::BlockModel& model);

// Domain codes of the data and the targets, and the trend at both.
struct FieldDomains {
  std::span<const std::uint32_t> data;
  std::span<const std::uint32_t> targets;
};
struct FieldTrend {
  std::span<const double> data;
  std::span<const double> targets;
  std::size_t classes = 10;
};

// One conditional realization (seed child(params.seed, 0)) at the targets.
SimResult<std::vector<double>> turning_bands_in(
    std::span<const Point> coords, std::span<const double> values,
    std::optional<std::span<const double>> weights,
    std::optional<std::span<const std::uint32_t>> holes, const std::optional<FieldDomains>& domains,
    const std::optional<FieldTrend>& trend, std::span<const Point> targets,
    const Variogram& variogram, const TurningBandsParams& params);
SimResult<std::vector<double>> turning_bands(std::span<const Point> coords,
                                             std::span<const double> values,
                                             std::optional<std::span<const double>> weights,
                                             std::optional<std::span<const std::uint32_t>> holes,
                                             std::span<const Point> targets,
                                             const Variogram& variogram,
                                             const TurningBandsParams& params);

// A mean-0 Gaussian field conditioned to Gaussian values at the data by
// simple kriging of residuals; the bands come from `generator`.
SimResult<std::vector<double>> conditional_gaussian_field(std::span<const Point> coords,
                                                          std::span<const double> values,
                                                          std::span<const Point> targets,
                                                          const Variogram& variogram,
                                                          const TurningBandsParams& params,
                                                          random::ChaCha12& generator);

}  // namespace gralven::simulation::turning_bands
