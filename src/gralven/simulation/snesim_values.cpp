// Continuous realizations of the single-normal-equation simulator: a
// categorical realization of the classes, then per node the training value of
// its class whose neighbourhood in the image best matches the values already
// placed around the node.
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "gralven/simulation/snesim.h"
#include "gralven/simulation/snesim_sim_internal.h"
#include "gralven/util/interrupt.h"
#include "gralven/util/random.h"
#include "gralven/util/text.h"

namespace gralven::simulation::snesim {

namespace {

SimError invalid(std::string m) { return SimError::invalid_parameters(std::move(m)); }

// The nearest template cells a node compares, and the cells of its class
// drawn as candidates.
constexpr std::size_t kNeighbours = 8;
constexpr std::size_t kCandidates = 32;

bool is_identity(const Matrix3& m) {
  for (std::size_t r = 0; r < 3; ++r)
    for (std::size_t c = 0; c < 3; ++c)
      if (m[r * 3 + c] != (r == c ? 1.0 : 0.0)) return false;
  return true;
}

// A value placed around the node, and where it is read in the image.
struct Neighbour {
  GridOffset offset;
  double value;
};

// How far the neighbourhood of image cell `cell` is from the placed values:
// squared differences, and the squared range of the training values for a
// neighbour that leaves the image or meets an empty cell.
double mismatch(const TrainingImage& image, std::uint32_t cell,
                const std::vector<Neighbour>& around) {
  const auto& values = *image.values();
  const auto [nx, ny, nz] = image.dims;
  const std::int64_t i = static_cast<std::int64_t>(cell % nx);
  const std::int64_t j = static_cast<std::int64_t>((cell / nx) % ny);
  const std::int64_t l = static_cast<std::int64_t>(cell / (nx * ny));
  const double range = image.max - image.min;
  double cost = 0.0;
  for (const Neighbour& n : around) {
    const std::int64_t x = i + n.offset[0], y = j + n.offset[1], z = l + n.offset[2];
    double term = range * range;
    if (x >= 0 && y >= 0 && z >= 0 && static_cast<std::uint64_t>(x) < nx &&
        static_cast<std::uint64_t>(y) < ny && static_cast<std::uint64_t>(z) < nz) {
      const float v = values[static_cast<std::uint64_t>(x) +
                             nx * (static_cast<std::uint64_t>(y) +
                                   ny * static_cast<std::uint64_t>(z))];
      if (!std::isnan(v)) {
        const double d = static_cast<double>(v) - n.value;
        term = d * d;
      }
    }
    cost += term;
  }
  return cost;
}

}  // namespace

SimResult<std::vector<double>> Snesim::values(const Lattice& lattice,
                                              std::span<const std::size_t> codes,
                                              std::span<const double> hard_values,
                                              const HardMask& mask, const Classes& classes,
                                              std::uint64_t seed) const {
  GRALVEN_ASSIGN_OR_RETURN(MultigridPath path,
                           multigrid_path(lattice, params.n_levels, seed, mask.span()));
  std::vector<double> out(hard_values.begin(), hard_values.end());
  random::ChaCha12 rng(random::child(seed, 2));

  const TemplateOffsets& finest = templates.front();
  const std::vector<GridOffset> near(
      finest.begin(), finest.begin() + static_cast<std::ptrdiff_t>(std::min(kNeighbours, finest.size())));
  // Per template class, where the neighbour offsets fall in its image.
  std::vector<std::vector<GridOffset>> reads(classes.matrices.size());
  for (std::size_t c = 0; c < reads.size(); ++c)
    reads[c] = is_identity(classes.matrices[c]) ? near : image_offsets(near, classes.matrices[c]);

  const std::vector<TrainingImage>& images = *value_images;
  const Pool& combined = pools.back();
  std::vector<Neighbour> around;
  around.reserve(near.size());
  const core::Geometry& grid = lattice.geometry();
  util::InterruptPoll poll(1024);
  for (const std::uint32_t v : path.order) {
    if (poll()) return std::unexpected(invalid("interrupted"));
    const std::size_t code = codes[v];
    const std::size_t tc = classes.node_class[v];
    // A zone whose image has no cell of the class borrows from all images.
    const std::vector<PoolCell>* cells = &pools[classes.zones[tc]][code];
    if (cells->empty()) cells = &combined[code];

    const core::Ijk ijk = grid.ijk(lattice.cell(v));
    around.clear();
    for (std::size_t i = 0; i < near.size(); ++i) {
      const auto w = detail::shifted_from(lattice, ijk, near[i]);
      if (w && !std::isnan(out[*w])) around.push_back({reads[tc][i], out[*w]});
    }

    const std::size_t draws = std::min(cells->size(), kCandidates);
    PoolCell best{};
    double best_cost = std::numeric_limits<double>::infinity();
    for (std::size_t d = 0; d < draws; ++d) {
      const PoolCell candidate = (*cells)[rng.below(cells->size())];
      if (around.empty()) {
        best = candidate;
        break;
      }
      // Strictly lower: among equal costs the earliest draw stays.
      const double cost = mismatch(images[candidate.image], candidate.cell, around);
      if (d == 0 || cost < best_cost) {
        best_cost = cost;
        best = candidate;
      }
    }
    out[v] = static_cast<double>((*images[best.image].values())[best.cell]);
  }
  return out;
}

SimResult<ContinuousSummary> Snesim::simulate_values(
    const Lattice& lattice, std::optional<HardValues> hard,
    std::optional<std::span<const std::size_t>> zones,
    const estimation::LocalAnisotropy* anisotropy, std::size_t n, std::uint64_t seed,
    const Keep& keep, std::uint64_t budget) const {
  if (!value_images || !params.cutoffs)
    return std::unexpected(
        invalid("the training images are categorical; simulate categories instead"));
  const std::vector<double>& cutoffs = *params.cutoffs;
  std::span<const core::Point3> points;
  std::span<const double> data;
  if (hard) {
    points = hard->points;
    data = hard->values;
    if (points.size() != data.size()) return std::unexpected(invalid("one value per location"));
    for (double x : data)
      if (!std::isfinite(x))
        return std::unexpected(invalid("data value " + util::message_number(x) + " is not finite"));
  }
  std::vector<std::size_t> data_classes(data.size());
  for (std::size_t i = 0; i < data.size(); ++i) data_classes[i] = training_image::class_of(cutoffs, data[i]);
  std::optional<HardCodes> hard_classes;
  if (hard) hard_classes = HardCodes{points, data_classes};
  GRALVEN_ASSIGN_OR_RETURN(std::vector<HardDatum> snapped, snap(lattice, hard_classes));

  // Each hard node takes the mean of its data of the class it was given.
  const std::size_t nodes = lattice.len();
  std::vector<double> hard_values(nodes, std::numeric_limits<double>::quiet_NaN());
  if (!snapped.empty()) {
    // Sums per snapped node, so the extra memory follows the data, not the grid.
    std::vector<double> sum(snapped.size(), 0.0);
    std::vector<std::size_t> count(snapped.size(), 0);
    const Eigen::Matrix3d frame = lattice.geometry().frame();
    for (std::size_t i = 0; i < points.size(); ++i) {
      const auto at = detail::place(lattice, frame, points[i]);
      if (!at) continue;
      const auto it = std::lower_bound(
          snapped.begin(), snapped.end(), at->node,
          [](const HardDatum& d, std::size_t node) { return d.node < node; });
      if (it == snapped.end() || it->node != at->node || it->code != data_classes[i]) continue;
      const auto h = static_cast<std::size_t>(it - snapped.begin());
      sum[h] += data[i];
      ++count[h];
    }
    for (std::size_t h = 0; h < snapped.size(); ++h)
      hard_values[snapped[h].node] = sum[h] / static_cast<double>(count[h]);
  }

  GRALVEN_ASSIGN_OR_RETURN(Preparation prepared,
                           prepare(lattice, zones, anisotropy, budget, snapped));
  ContinuousOptions options;
  options.keep = keep;
  return continuous(n, options, [&](std::size_t i) -> SimResult<std::vector<double>> {
    const std::uint64_t s = random::child(seed, i);
    GRALVEN_ASSIGN_OR_RETURN(std::vector<std::size_t> codes,
                             realization(lattice, snapped, prepared.hard, std::nullopt,
                                         prepared.classes, s));
    return values(lattice, codes, hard_values, prepared.hard, prepared.classes, s);
  });
}

}  // namespace gralven::simulation::snesim
