// Multiple-point simulation by single normal equation: the simulator copies
// the patterns of one categorical training image per zone (or of continuous
// images cut into classes) through search trees, level by level of a
// multigrid.
//
// `Snesim::zoned` validates the parameters, unifies the images and makes the
// templates. Every simulation call then snaps its hard data to the target
// nodes, sorts the nodes into template classes (zone and rounded local
// anisotropy), builds or reuses the search trees of those classes under a
// memory budget, and draws the realizations.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "gralven/core/geometry.h"
#include "gralven/simulation/error.h"
#include "gralven/simulation/lattice.h"
#include "gralven/simulation/post.h"
#include "gralven/simulation/snesim_tree.h"
#include "gralven/simulation/training_image.h"
#include "gralven/util/json.h"

namespace gralven::estimation {
class LocalAnisotropy;
}

namespace gralven::simulation::snesim {

// ---- parameters ------------------------------------------------------------------

struct SnesimParams {
  // Proportion of each code 0 .. k − 1 the servosystem steers towards.
  std::optional<std::vector<double>> target_proportions;
  // Class boundaries of continuous images; absent: the quartiles.
  std::optional<std::vector<double>> cutoffs;
  std::size_t template_size = 0;  // template cells per node, nearest first
  std::size_t n_levels = 0;       // coarse multigrid levels above the finest
  double servo = 0.0;             // servosystem strength in [0, 1)
  // Degrees to which local angles are rounded; also the step, in radians, of
  // the rounded logarithms of the affinities.
  double angle_step = 10.0;
  std::uint32_t min_replicates = 0;  // fewest replicates a lookup accepts

  friend bool operator==(const SnesimParams&, const SnesimParams&) = default;
};

// The parameters are saved flattened into the simulator's state object: the
// keys are written into an object the caller has opened (and closes), and
// read back from an object whose other keys are left to the caller.
void write_fields(util::json::Writer& w, const SnesimParams& p);
util::json::Expected<SnesimParams> read_fields(const util::json::Value& object);

// ---- data model ---------------------------------------------------------------------

// The grid offsets of one template, nearest first.
using TemplateOffsets = std::vector<GridOffset>;

// An informed training-image cell of a pool.
struct PoolCell {
  std::uint32_t image = 0;  // index of the image
  std::uint32_t cell = 0;   // cell index in that image
  friend bool operator==(const PoolCell&, const PoolCell&) = default;
};
// Per class 0 .. q, the informed cells whose value falls in that class.
using Pool = std::vector<std::vector<PoolCell>>;

// A 3 × 3 matrix, row-major (entry r·3 + c).
using Matrix3 = std::array<double, 9>;

// The search trees of one template class, one per multigrid level.
using TreeSet = std::shared_ptr<const std::vector<SearchTree>>;

// The trees kept from the last simulation, one entry per template class.
struct CacheEntry {
  std::size_t zone = 0;
  Matrix3 matrix{};
  TreeSet trees;
};
struct TreeCache {
  std::mutex mutex;
  std::vector<CacheEntry> entries;
};

// The target nodes sorted into template classes.
struct Classes {
  std::vector<std::uint32_t> node_class;  // per node, in lattice node order
  // Per class: the matrix mapping a target grid offset to the image offset
  // read for it.
  std::vector<Matrix3> matrices;
  std::vector<std::size_t> zones;  // per class: the index of its image
  std::vector<TreeSet> trees;      // per class (empty until the trees are made)
};

// One flag per target node, set where a hard datum sits.
class HardMask {
 public:
  HardMask() = default;
  explicit HardMask(std::size_t n) : flags_(std::make_unique<bool[]>(n)), size_(n) {}

  std::size_t size() const { return size_; }
  bool operator[](std::size_t node) const { return flags_[node]; }
  void set(std::size_t node) { flags_[node] = true; }
  std::span<const bool> span() const { return {flags_.get(), size_}; }

 private:
  std::unique_ptr<bool[]> flags_;
  std::size_t size_ = 0;
};

// What a simulation call prepares once for all its realizations.
struct Preparation {
  Classes classes;
  HardMask hard;
};

// Hard data as given: category codes (or values) at world points.
struct HardCodes {
  std::span<const core::Point3> points;
  std::span<const std::size_t> codes;
};
struct HardValues {
  std::span<const core::Point3> points;
  std::span<const double> values;
};

// A hard datum snapped to its node.
struct HardDatum {
  std::size_t node = 0;
  std::uint8_t code = 0;
  friend bool operator==(const HardDatum&, const HardDatum&) = default;
};

// Soft probabilities of one node: absent, or k values (summing to 1 once
// prepared).
using SoftRow = std::optional<std::vector<double>>;

// ---- the simulator ----------------------------------------------------------------------

// Immutable after construction apart from the tree cache; simulation calls
// share it read-only between their worker threads.
struct Snesim {
  // The categorical images, one per zone, after unification (for continuous
  // input, the class images).
  std::vector<TrainingImage> images;
  // n_levels + 1 templates, index = multigrid level.
  std::vector<TemplateOffsets> templates;
  // Continuous input only: one pool per image, then one for all images.
  std::vector<Pool> pools;
  // As passed in; for continuous input `cutoffs` holds the cutoffs in force.
  SnesimParams params;
  // The target proportions when the servosystem is on.
  std::optional<std::vector<double>> targets;
  double servo_gain = 0.0;  // servo / (1 − servo) when `targets` is present
  // Continuous input only: the continuous images, after unification.
  std::optional<std::vector<TrainingImage>> value_images;
  std::unique_ptr<TreeCache> tree_cache = std::make_unique<TreeCache>();

  // Image i serves zone i.
  static SimResult<Snesim> zoned(std::vector<TrainingImage> images, SnesimParams params);

  // The number of codes (categories or classes).
  std::size_t n_codes() const { return images.front().proportions.size(); }
  // The number of template classes of the last simulation (0 before any).
  std::size_t n_classes() const;

  // ---- preparation of a simulation call

  // Sorts the nodes into classes, builds the trees not already cached within
  // `budget` bytes (0: no limit) and marks the nodes of `hard`. `zones` holds
  // one zone per node, `anisotropy` (may be null) one entry per node.
  SimResult<Preparation> prepare(const Lattice& lattice,
                                 std::optional<std::span<const std::size_t>> zones,
                                 const estimation::LocalAnisotropy* anisotropy,
                                 std::uint64_t budget, std::span<const HardDatum> hard) const;
  // The class step of `prepare`: classes without trees.
  SimResult<Classes> classes(const Lattice& lattice,
                             std::optional<std::span<const std::size_t>> zones,
                             const estimation::LocalAnisotropy* anisotropy) const;
  // The estimate, budget and build steps of `prepare`: the tree set of every
  // class, the cache then holding exactly these classes.
  SimResult<std::vector<TreeSet>> trees(const Classes& classes, bool anisotropy,
                                        std::uint64_t budget) const;

  // ---- conditioning data

  // Hard codes snapped to the nodes holding them, ascending by node, one per
  // node; data outside the lattice are dropped.
  SimResult<std::vector<HardDatum>> snap(const Lattice& lattice,
                                         std::optional<HardCodes> hard) const;
  // Each present row checked and divided by its sum.
  static SimResult<std::vector<SoftRow>> soft(std::span<const SoftRow> rows, std::size_t k);

  // ---- categorical simulation

  SimResult<CategoricalSummary> simulate(const Lattice& lattice, std::optional<HardCodes> hard,
                                         std::optional<std::span<const SoftRow>> soft,
                                         std::optional<std::span<const std::size_t>> zones,
                                         const estimation::LocalAnisotropy* anisotropy,
                                         std::size_t n, std::uint64_t seed, const Keep& keep,
                                         std::uint64_t budget) const;
  // One realization from its own seed: one code per node.
  SimResult<std::vector<std::size_t>> realization(const Lattice& lattice,
                                                  std::span<const HardDatum> hard,
                                                  const HardMask& mask,
                                                  std::optional<std::span<const SoftRow>> soft,
                                                  const Classes& classes,
                                                  std::uint64_t seed) const;

  // ---- continuous simulation

  SimResult<ContinuousSummary> simulate_values(const Lattice& lattice,
                                               std::optional<HardValues> hard,
                                               std::optional<std::span<const std::size_t>> zones,
                                               const estimation::LocalAnisotropy* anisotropy,
                                               std::size_t n, std::uint64_t seed,
                                               const Keep& keep, std::uint64_t budget) const;
  // The value stage of one realization, on the class codes of its
  // categorical stage: one value per node.
  SimResult<std::vector<double>> values(const Lattice& lattice, std::span<const std::size_t> codes,
                                        std::span<const double> hard_values, const HardMask& mask,
                                        const Classes& classes, std::uint64_t seed) const;
};

// ---- helpers ---------------------------------------------------------------------------

// `n_levels` + 1 templates of up to `template_size` offsets over images of
// `dims` cells: level 0 the nearest offsets, level l half of them near the
// node and the rest spread 2^l cells apart.
SimResult<std::vector<TemplateOffsets>> templates(const std::array<std::uint64_t, 3>& dims,
                                                  std::size_t template_size, std::size_t n_levels);

// Per class 0 .. q, the (image, cell) pairs of the informed cells of a
// continuous image whose value falls in that class.
Pool pool(std::uint32_t image_index, const TrainingImage& image, std::span<const double> cutoffs);

// The default cutoffs of continuous images: the quartiles of all their
// values above the smallest, without repeats (0 to 3 values).
std::vector<double> quartiles(std::span<const TrainingImage> images);

// Each template offset g mapped to round(M·g), order kept.
std::vector<GridOffset> image_offsets(std::span<const GridOffset> offsets, const Matrix3& m);

// The unnormalised probabilities of one accepted depth into `p` (resized to
// k): counts[j] scaled by depth_counts row 0 over row d, code by code; 0
// where counts[j] is 0.
void probabilities(std::span<const std::uint32_t> counts, std::span<const std::uint32_t> row0,
                   std::span<const std::uint32_t> row_d, std::vector<double>& p);

}  // namespace gralven::simulation::snesim
