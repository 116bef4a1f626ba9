// The preparation of a simulation call: template classes of the target nodes,
// the size of their search trees against the memory budget, the trees
// themselves (built once and kept in the simulator's cache) and the mask of
// hard-data nodes.

#include <Eigen/Core>
#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <unordered_map>
#include <utility>

#include "gralven/core/rotation.h"
#include "gralven/estimation/lva.h"
#include "gralven/simulation/snesim.h"
#include "gralven/util/interrupt.h"
#include "gralven/util/parallel.h"
#include "gralven/util/text.h"

namespace gralven::simulation::snesim {

namespace {

SimError invalid(std::string message) { return SimError::invalid_parameters(std::move(message)); }

constexpr Matrix3 kIdentity{1, 0, 0, 0, 1, 0, 0, 0, 1};
constexpr std::uint64_t kMaxTreeNodes = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint64_t kSaturated = std::numeric_limits<std::uint64_t>::max();

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > kSaturated - b ? kSaturated : a + b;
}
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  return b != 0 && a > kSaturated / b ? kSaturated : a * b;
}

std::int32_t saturate_i32(double v) {
  if (std::isnan(v)) return 0;
  if (v <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
  if (v >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(v);
}

// "[1.0, 2.5]"
std::string number_list(std::span<const double> xs) {
  std::string out = "[";
  for (std::size_t i = 0; i < xs.size(); ++i) {
    if (i) out += ", ";
    util::append_repr_number(out, xs[i]);
  }
  return out + "]";
}

// The rounded anisotropy of one node: angles in degrees, then the affinities
// along the image's x, y and z axes.
using Key = std::array<double, 6>;

// The zone and the six numbers compared bit for bit.
struct ClassKey {
  std::size_t zone = 0;
  std::array<std::uint64_t, 6> bits{};
  bool operator==(const ClassKey&) const = default;
};
struct ClassKeyHash {
  std::size_t operator()(const ClassKey& k) const {
    std::uint64_t h = 0x9E3779B97F4A7C15ull ^ k.zone;
    for (std::uint64_t b : k.bits) h = (h ^ b) * 0xBF58476D1CE4E5B9ull + (h >> 29);
    return static_cast<std::size_t>(h);
  }
};

// round(x / step) · step, halves away from zero.
double snapped(double x, double step) { return std::round(x / step) * step; }

// An angle rounded to the step and wrapped into [0, 360).
double wrapped(double angle, double step) {
  const double r = std::fmod(snapped(angle, step), 360.0);
  return (r < 0.0 ? 360.0 : 0.0) + r;
}

// exp of ln(x) rounded to a multiple of `step`.
double affinity(double x, double step) { return std::exp(std::round(std::log(x) / step) * step); }

// M = S⁻¹ · F⁻¹ · B(rounded angles)ᵀ · B(grid) · S, tiny entries cleared.
Matrix3 class_matrix(const Key& key, const core::Geometry& grid) {
  const Eigen::Matrix3d local = core::block_frame({key[0], key[1], key[2]});
  Eigen::Matrix3d m = local.transpose() * grid.frame();
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) m(r, c) = m(r, c) * grid.size[c] / (key[3 + r] * grid.size[r]);
  Matrix3 out{};
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) {
      const double v = m(r, c);
      out[static_cast<std::size_t>(r * 3 + c)] = std::abs(v) < 1e-9 ? 0.0 : v;
    }
  return out;
}

}  // namespace

namespace {

GridOffset image_offset(const GridOffset& g, const Matrix3& m) {
  GridOffset o{};
  for (int r = 0; r < 3; ++r) {
    const double v = (m[static_cast<std::size_t>(r * 3)] * g[0] +
                      m[static_cast<std::size_t>(r * 3 + 1)] * g[1]) +
                     m[static_cast<std::size_t>(r * 3 + 2)] * g[2];
    o[r] = saturate_i32(std::floor(v + 0.5));
  }
  return o;
}

// The most nodes a search tree of the template `offsets`, turned by `m`, can
// have over an image of `dims` with `informed` informed cells: at depth d no
// more than there are events of d codes, positions where the first d offsets
// fit, or informed cells. Offsets are turned one at a time; once the
// template no longer fits in the image, deeper offsets add nothing.
std::uint64_t tree_bound(std::span<const GridOffset> offsets, const Matrix3& m,
                         const std::array<std::uint64_t, 3>& dims, std::uint64_t k,
                         std::uint64_t informed) {
  std::uint64_t nodes = 1, events = 1;
  std::array<std::int64_t, 3> lo{0, 0, 0}, hi{0, 0, 0};
  for (const GridOffset& g : offsets) {
    const GridOffset o = image_offset(g, m);
    events = saturating_mul(events, k);
    std::uint64_t fits = 1;
    for (int a = 0; a < 3; ++a) {
      lo[a] = std::min<std::int64_t>(lo[a], o[a]);
      hi[a] = std::max<std::int64_t>(hi[a], o[a]);
      const std::int64_t span = static_cast<std::int64_t>(dims[a]) + lo[a] - hi[a];
      fits = span < 1 ? 0 : saturating_mul(fits, static_cast<std::uint64_t>(span));
    }
    if (fits == 0) break;
    nodes = saturating_add(nodes, std::min({events, fits, informed}));
  }
  return nodes;
}

}  // namespace

std::vector<GridOffset> image_offsets(std::span<const GridOffset> offsets, const Matrix3& m) {
  std::vector<GridOffset> out;
  out.reserve(offsets.size());
  for (const GridOffset& g : offsets) out.push_back(image_offset(g, m));
  return out;
}

// ---- classes ---------------------------------------------------------------------------

SimResult<Classes> Snesim::classes(const Lattice& lattice,
                                   std::optional<std::span<const std::size_t>> zones,
                                   const estimation::LocalAnisotropy* anisotropy) const {
  const std::size_t n = lattice.len();
  if (zones) {
    if (zones->size() != n)
      return std::unexpected(invalid("give one zone per target, " + std::to_string(n) + ", got " +
                                     std::to_string(zones->size())));
    for (std::size_t z : *zones)
      if (z >= images.size())
        return std::unexpected(invalid("zone " + std::to_string(z) +
                                       " has no training image; there are " +
                                       std::to_string(images.size()) + " (zones 0 to " +
                                       std::to_string(images.size() - 1) + ")"));
  }
  if (anisotropy && anisotropy->size() != n)
    return std::unexpected(invalid("give one local anisotropy per target, " + std::to_string(n) +
                                   ", got " + std::to_string(anisotropy->size())));
  const auto zone_of = [&](std::size_t node) { return zones ? (*zones)[node] : std::size_t{0}; };

  Classes out;
  out.node_class.resize(n);
  if (!anisotropy) {
    std::vector<std::uint32_t> class_of_zone(images.size(), kOffPath);
    for (std::size_t v = 0; v < n; ++v) {
      const std::size_t z = zone_of(v);
      if (class_of_zone[z] == kOffPath) {
        class_of_zone[z] = static_cast<std::uint32_t>(out.zones.size());
        out.zones.push_back(z);
        out.matrices.push_back(kIdentity);
      }
      out.node_class[v] = class_of_zone[z];
    }
    return out;
  }

  const double step = params.angle_step;
  const double log_step = step * 0.017453292519943295;
  const bool thin = lattice.geometry().count[2] == 1;
  const auto& angles = anisotropy->angles();
  const auto& ratios = anisotropy->ratios();
  const auto& scales = anisotropy->scales();
  std::vector<Key> keys(n);
  std::unique_ptr<bool[]> bad(new bool[n]());
  parallel::for_each(
      n,
      [&](std::size_t v) {
        const auto& a = angles[v];
        const auto& r = ratios[v];
        const double s = scales[v];
        const bool finite = std::isfinite(a[0]) && std::isfinite(a[1]) && std::isfinite(a[2]) &&
                            std::isfinite(r[0]) && std::isfinite(r[1]) && std::isfinite(s);
        if (!(finite && s > 0.0 && r[0] > 0.0 && r[1] > 0.0)) {
          bad[v] = true;
          return;
        }
        Key& k = keys[v];
        k[0] = wrapped(a[0], step);
        k[1] = thin ? 0.0 : 0.0 + snapped(a[1], step);
        k[2] = thin ? 0.0 : wrapped(a[2], step);
        k[3] = affinity(s * r[0], log_step);
        k[4] = affinity(s, log_step);
        k[5] = thin ? 1.0 : affinity(s * r[1], log_step);
      },
      4096);
  for (std::size_t v = 0; v < n; ++v) {
    if (!bad[v]) continue;
    return std::unexpected(
        invalid("the anisotropy of target " + std::to_string(v) + " is angles " +
                number_list(angles[v]) + ", ratios " + number_list(ratios[v]) + ", scale " +
                util::message_number(scales[v]) +
                "; give finite angles and ratios and scales above 0"));
  }

  std::unordered_map<ClassKey, std::uint32_t, ClassKeyHash> seen;
  for (std::size_t v = 0; v < n; ++v) {
    ClassKey key{zone_of(v), {}};
    for (int i = 0; i < 6; ++i) key.bits[i] = std::bit_cast<std::uint64_t>(keys[v][i]);
    const auto [it, fresh] = seen.try_emplace(key, static_cast<std::uint32_t>(out.zones.size()));
    if (fresh) {
      out.zones.push_back(key.zone);
      out.matrices.push_back(class_matrix(keys[v], lattice.geometry()));
    }
    out.node_class[v] = it->second;
  }
  return out;
}

// ---- trees -------------------------------------------------------------------------------

SimResult<std::vector<TreeSet>> Snesim::trees(const Classes& classes, bool anisotropy,
                                              std::uint64_t budget) const {
  const std::size_t k = n_codes();
  const std::size_t levels = templates.size();
  const std::size_t n_classes = classes.zones.size();
  const auto wrapped_error = [&](const std::string& cause) {
    std::string advice;
    if (anisotropy)
      advice = "widen angle_step (now " + util::message_number(params.angle_step) +
               ") for fewer template classes, ";
    return invalid(cause + "; " + advice + "lower template_size (now " +
                   std::to_string(params.template_size) + ") or n_levels (now " +
                   std::to_string(params.n_levels) + "), or use a smaller training image");
  };

  const auto over_budget = [&](std::uint64_t bytes) {
    return wrapped_error(
        "the search trees of " + std::to_string(n_classes) + " template classes may need " +
        util::fixed_number(static_cast<double>(bytes) / 1e9, 2) + " GB of memory but " +
        util::fixed_number(static_cast<double>(budget) / 1e9, 2) + " GB is available");
  };

  // A floor of the estimate below, known before any offset is mapped: every
  // tree keeps its root and the position bits of all its depths. Above the
  // budget, no offset list is kept: the trees are only sized, to report the
  // run's need.
  bool over_floor = false;
  if (budget != 0) {
    std::uint64_t floor = 0;
    for (std::size_t c = 0; c < n_classes; ++c) {
      const std::uint64_t informed = images[classes.zones[c]].positions.size();
      for (std::size_t l = 0; l < levels; ++l) {
        floor = saturating_add(floor, saturating_mul(k, 8));
        floor = saturating_add(floor, SearchTree::position_bytes(informed, k, templates[l].size()));
      }
    }
    over_floor = floor > budget;
  }

  std::unique_lock lock(tree_cache->mutex);

  // Bound every tree before building any; each tree also keeps its position
  // bits.
  std::vector<std::vector<GridOffset>> offsets(n_classes * levels);
  std::vector<std::uint64_t> bounds(n_classes * levels);
  parallel::for_each(bounds.size(), [&](std::size_t i) {
    const std::size_t c = i / levels, l = i % levels;
    const TrainingImage& image = images[classes.zones[c]];
    if (!over_floor) offsets[i] = image_offsets(templates[l], classes.matrices[c]);
    bounds[i] = tree_bound(templates[l], classes.matrices[c], image.dims, k,
                           image.positions.size());
  });
  if (util::interrupt_requested()) return std::unexpected(invalid("interrupted"));
  std::uint64_t bytes = 0;
  for (std::size_t i = 0; i < bounds.size(); ++i) {
    const std::uint64_t informed = images[classes.zones[i / levels]].positions.size();
    if (bounds[i] > kMaxTreeNodes && !over_floor)
      return std::unexpected(wrapped_error("a search tree may need " + std::to_string(bounds[i]) +
                                           " nodes, more than the 4294967295 it can hold"));
    bytes = saturating_add(bytes, saturating_mul(saturating_mul(bounds[i], k), 8));
    bytes = saturating_add(bytes,
                           SearchTree::position_bytes(informed, k, templates[i % levels].size()));
  }
  if (budget != 0 && bytes > budget) return std::unexpected(over_budget(bytes));

  std::vector<TreeSet> sets(n_classes);
  std::vector<std::size_t> queued;  // classes to build, in class order
  for (std::size_t c = 0; c < n_classes; ++c) {
    for (const CacheEntry& e : tree_cache->entries) {
      if (e.zone == classes.zones[c] &&
          std::ranges::equal(e.matrix, classes.matrices[c])) {
        sets[c] = e.trees;
        break;
      }
    }
    if (!sets[c]) queued.push_back(c);
  }
  std::vector<SearchTree> built(queued.size() * levels);
  // The pool's loops are isolated, so a thread waiting here for its trees
  // never picks up outside work that could come back for this cache's lock.
  parallel::for_each(built.size(), [&](std::size_t i) {
    const std::size_t c = queued[i / levels], l = i % levels;
    const TrainingImage& image = images[classes.zones[c]];
    built[i] = SearchTree::build(*image.codes(), image.dims, k, offsets[c * levels + l],
                                 bounds[c * levels + l]);
  });
  if (util::interrupt_requested()) return std::unexpected(invalid("interrupted"));
  for (std::size_t q = 0; q < queued.size(); ++q) {
    auto set = std::make_shared<std::vector<SearchTree>>();
    set->reserve(levels);
    for (std::size_t l = 0; l < levels; ++l) set->push_back(std::move(built[q * levels + l]));
    sets[queued[q]] = std::move(set);
  }

  std::vector<CacheEntry> entries;
  entries.reserve(n_classes);
  for (std::size_t c = 0; c < n_classes; ++c)
    entries.push_back({classes.zones[c], classes.matrices[c], sets[c]});
  tree_cache->entries = std::move(entries);
  return sets;
}

// ---- preparation -------------------------------------------------------------------------

SimResult<Preparation> Snesim::prepare(const Lattice& lattice,
                                       std::optional<std::span<const std::size_t>> zones,
                                       const estimation::LocalAnisotropy* anisotropy,
                                       std::uint64_t budget,
                                       std::span<const HardDatum> hard) const {
  GRALVEN_ASSIGN_OR_RETURN(Classes made, classes(lattice, zones, anisotropy));
  GRALVEN_ASSIGN_OR_RETURN(made.trees, trees(made, anisotropy != nullptr, budget));
  const std::size_t n = lattice.len();
  Preparation out{std::move(made), HardMask(n)};
  for (const HardDatum& d : hard)
    if (d.node < n) out.hard.set(d.node);
  return out;
}

}  // namespace gralven::simulation::snesim
