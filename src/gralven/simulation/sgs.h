// Sequential Gaussian simulation at arbitrary targets: the seed rule, the
// conditioning inputs and their checks, the search pass of each target, the
// sequential engine on a random path and one SGS realization.
//
// The engine visits the targets in a shuffled order; each node is kriged from
// its neighbours among the data and the nodes already simulated, drawn, and
// joins the conditioning set. Nodes are kriged speculatively in parallel
// chunks and drawn one by one in path order; a speculative result is used
// only when no earlier node of its chunk lies within its reach, so a
// realization depends on its seed and inputs alone, never on the threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "gralven/estimation/search.h"
#include "gralven/simulation/error.h"
#include "gralven/simulation/trend.h"
#include "gralven/util/function_ref.h"
#include "gralven/util/random.h"
#include "gralven/variogram/composite.h"

namespace gralven::simulation {

using estimation::Point;
using estimation::Sample;
using estimation::Search;
using estimation::SearchTree;
using variogram::Anisotropy;
using variogram::Variogram;

// ---- seeds -------------------------------------------------------------------

// Realization k of run seed s is seeded with child(s, k); its random path and
// normal draws come from one ChaCha12 generator seeded with that value.
using random::child;
using random::mix;

// ---- conditioning inputs -------------------------------------------------------

// A field of local anisotropies, one per target.
class AnisotropyField {
 public:
  virtual ~AnisotropyField() = default;
  virtual std::size_t size() const = 0;
  // The anisotropy at location i (ranges already scaled).
  virtual Anisotropy anisotropy(std::size_t i) const = 0;
};

// A field held as one anisotropy per location (borrowed).
class AnisotropyList final : public AnisotropyField {
 public:
  explicit AnisotropyList(std::span<const Anisotropy> items) : items_(items) {}
  std::size_t size() const override { return items_.size(); }
  Anisotropy anisotropy(std::size_t i) const override { return items_[i]; }

 private:
  std::span<const Anisotropy> items_;
};

// The run parameters of one realization.
struct SgsParams {
  std::vector<Search> searches;  // the search passes, in order
  std::uint64_t seed = 0;        // the realization seed, child(run seed, k)
};

// Domain codes of the data and of the targets (borrowed), given together.
struct DomainCodes {
  std::span<const std::uint32_t> data;
  std::span<const std::uint32_t> targets;
};

// Trend values of the data and of the targets (borrowed), and the number of
// equal-probability trend classes.
struct TrendInput {
  std::span<const double> data;
  std::span<const double> nodes;
  std::size_t classes = 0;
};

using Holes = std::vector<std::optional<std::uint32_t>>;

// One optional hole id per datum: every id present when ids are given.
SimResult<Holes> holes(std::optional<std::span<const std::uint32_t>> ids, std::size_t n);

// The data samples, in input order: hole and domain when given, error
// variance 0.
std::vector<Sample> data(std::span<const Point> coords, std::span<const double> values,
                         std::span<const std::optional<std::uint32_t>> holes,
                         std::optional<std::span<const std::uint32_t>> domains);

// The index of one search pass: in the search's ellipsoid or the variogram's;
// with a local anisotropy field isotropic, each query bringing its own.
SearchTree tree(std::span<const Sample> samples, const Search& search, const Variogram& variogram,
                const AnisotropyField* local);

// The domain checks for n data and m targets.
SimResult<void> check(const std::optional<DomainCodes>& codes, std::size_t n, std::size_t m);

// Every argument check of a sequential run, in order; the hole ids on success.
SimResult<Holes> inputs(std::span<const Point> coords, std::span<const double> values,
                        std::optional<std::span<const std::uint32_t>> hole_ids,
                        const std::optional<DomainCodes>& codes,
                        const std::optional<TrendInput>& trend, std::size_t m,
                        const SgsParams& params, const AnisotropyField* local);

// The first pass whose query finds at least one neighbour for target i at t;
// none when no pass does. `target_domains` is empty without domain codes.
std::optional<std::size_t> first_pass(std::span<const SearchTree> trees,
                                      const AnisotropyField* local,
                                      std::span<const std::uint32_t> target_domains, std::size_t i,
                                      const Point& t);

// The pass of every target among the data alone (none where no pass serves).
SimResult<std::vector<std::optional<std::size_t>>> sgs_passes(
    std::span<const Point> coords, std::span<const double> values,
    std::optional<std::span<const std::uint32_t>> hole_ids, const std::optional<DomainCodes>& codes,
    std::span<const Point> targets, const Variogram& variogram, std::span<const Search> searches,
    const AnisotropyField* local);

// ---- the sequential engine -----------------------------------------------------

// What a draw contributes: the score for later kriging and the value in data
// units.
struct Drawn {
  double score = 0.0;
  double value = 0.0;
};

// A sampling space: how a node is kriged and how a kriged mean and variance
// and a standard normal draw become a value. Called from worker threads
// (model) and from the serial phase (draw, marginal).
class Space {
 public:
  struct Model {
    const Variogram* variogram = nullptr;
    double mean = 0.0;
  };
  virtual ~Space() = default;
  virtual Drawn draw(std::size_t node, std::optional<std::uint32_t> domain, double mean,
                     double variance, double trend, double z) const = 0;
  // A node without usable neighbours.
  virtual Drawn marginal(std::size_t node, std::optional<std::uint32_t> domain, double trend,
                         double z) const = 0;
  virtual Model model(std::optional<std::uint32_t> domain) const = 0;
};

// A value in data units, taken at a sample whose trend value is `trend`, in
// the kriging units of a node of `domain`. Called from worker threads.
using Rescore = util::FunctionRef<double(std::optional<std::uint32_t> domain, double value,
                                         double trend)>;

// The conditioning data of the engine (borrowed; n each).
struct SequentialData {
  std::span<const Point> coords;
  std::span<const double> values;  // data units
  std::span<const std::optional<std::uint32_t>> holes;
  std::optional<std::span<const std::uint32_t>> domains;
  std::span<const double> scores;  // kriging units of the space
  std::optional<std::span<const double>> trends;
};

// The simulated nodes (borrowed; m each).
struct SequentialTargets {
  std::span<const Point> points;
  std::optional<std::span<const std::uint32_t>> domains;
  std::optional<std::span<const double>> trends;
};

// One realization: a value per target, in target order. The arguments must
// have passed `inputs`. `variogram` supplies the ellipsoid of a search
// without one.
SimResult<std::vector<double>> sequential(const Space& space, Rescore rescore,
                                          const SequentialData& data,
                                          const SequentialTargets& targets,
                                          std::span<const Search> searches,
                                          const Variogram& variogram, const AnisotropyField* local,
                                          std::uint64_t seed);

// The space of sequential Gaussian simulation: simple kriging about 0 of the
// normal scores with one variogram; with a collocated secondary score per
// target, the kriged distribution is updated by the correlation.
class Gaussian final : public Space {
 public:
  Gaussian(const Transforms& transforms, const Variogram& variogram,
           std::optional<std::span<const double>> secondary = std::nullopt,
           double correlation = 0.0)
      : transforms_(&transforms),
        variogram_(&variogram),
        secondary_(secondary),
        correlation_(correlation) {}

  Drawn draw(std::size_t node, std::optional<std::uint32_t> domain, double mean, double variance,
             double trend, double z) const override;
  Drawn marginal(std::size_t node, std::optional<std::uint32_t> domain, double trend,
                 double z) const override;
  Model model(std::optional<std::uint32_t>) const override { return {variogram_, 0.0}; }

 private:
  Drawn finish(std::optional<std::uint32_t> domain, double y, double trend) const;

  const Transforms* transforms_;
  const Variogram* variogram_;
  std::optional<std::span<const double>> secondary_;
  double correlation_;
};

// ---- SGS -------------------------------------------------------------------------

// One realization of sequential Gaussian simulation at `targets`, in data
// units: the data are normal-scored by domain (weights used only there), the
// engine runs in the Gaussian space and the nodes are back-transformed
// through their domain's transform. `variogram` is the normal-score model.
SimResult<std::vector<double>> sgs_in(std::span<const Point> coords,
                                      std::span<const double> values,
                                      std::optional<std::span<const double>> weights,
                                      std::optional<std::span<const std::uint32_t>> hole_ids,
                                      const std::optional<DomainCodes>& codes,
                                      const std::optional<TrendInput>& trend,
                                      std::span<const Point> targets, const Variogram& variogram,
                                      const SgsParams& params, const AnisotropyField* local);

// ---- collocated co-simulation -------------------------------------------------------

// The fitted secondary variable: its weighted normal-score table and its
// correlation with the primary scores, within [-1, 1]. Immutable after fit.
struct Secondary {
  transforms::NormalScoreTable table;
  double correlation = 0.0;

  // Without `correlation`, it is the weighted Pearson correlation of the
  // primary scores (one per datum) with the secondary's own scores.
  [[nodiscard]] static SimResult<Secondary> fit(std::span<const double> secondary,
                                                std::optional<std::span<const double>> weights,
                                                std::span<const double> primary_scores,
                                                std::optional<double> correlation);
  double forward(double x) const { return table.forward(x); }
};

// The weighted Pearson correlation of two equally long arrays; 0 when it is
// not a finite number.
double pearson(std::span<const double> x, std::span<const double> y,
               std::optional<std::span<const double>> weights);

// One realization of sgs_in with the collocated secondary at every target
// (finite, one per target): each node's kriged distribution is updated by
// the secondary score under the Markov model.
SimResult<std::vector<double>> cosgs(std::span<const Point> coords, std::span<const double> values,
                                     std::optional<std::span<const double>> weights,
                                     std::optional<std::span<const std::uint32_t>> hole_ids,
                                     const std::optional<DomainCodes>& codes,
                                     const std::optional<TrendInput>& trend,
                                     std::span<const Point> targets, const Variogram& variogram,
                                     const SgsParams& params, const AnisotropyField* local,
                                     const Secondary& secondary,
                                     std::span<const double> secondary_values);

// sgs_in without domains and trend.
SimResult<std::vector<double>> sgs(std::span<const Point> coords, std::span<const double> values,
                                   std::optional<std::span<const double>> weights,
                                   std::optional<std::span<const std::uint32_t>> hole_ids,
                                   std::span<const Point> targets, const Variogram& variogram,
                                   const SgsParams& params, const AnisotropyField* local);

}  // namespace gralven::simulation
