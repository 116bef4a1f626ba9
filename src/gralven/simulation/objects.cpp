/*
 * Builds a categorical image by dropping random channels or ellipsoids on a grid until each object
 * set covers its wanted share of cells. object_codes validates the input, fills the image with the
 * background and works through the sets in order, asking Grid to draw and paint one object at a
 * time. Each paint call returns how many cells it changed, and that running count decides when a
 * set is done. Sets share one code array, so a later set can paint over an earlier one, whose
 * count is not taken again. object_training_image wraps the finished codes in a block model
 * column.
 */
#include "gralven/simulation/objects.h"

#include <arrow/api.h>

#include <Eigen/Core>
#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

#include "gralven/core/rotation.h"
#include "gralven/util/arrow.h"
#include "gralven/util/interrupt.h"
#include "gralven/util/parallel.h"
#include "gralven/util/random.h"
#include "gralven/util/text.h"

namespace gralven::simulation::objects {

namespace {

constexpr std::uint8_t kLargestCode = 254;
constexpr std::uint64_t kMaxCells = 4294967295ull;
constexpr double kTwoPi = 2.0 * std::numbers::pi;

SimError invalid(std::string message) { return SimError::invalid_parameters(std::move(message)); }

std::string number(double x) { return util::message_number(x); }

// A fixed parameter reports its value as both ends, so check_param can treat it as a range of zero
// width.
double lo_of(const Param& p) {
  return std::visit([](const auto& v) {
    if constexpr (requires { v.value; }) return v.value; else return v.lo;
  }, p);
}
double hi_of(const Param& p) {
  return std::visit([](const auto& v) {
    if constexpr (requires { v.value; }) return v.value; else return v.hi;
  }, p);
}

enum class Rule { AboveZero, ZeroOrMore, Finite };

bool passes(Rule rule, double x) {
  switch (rule) {
    case Rule::AboveZero: return x > 0.0;
    case Rule::ZeroOrMore: return x >= 0.0;
    case Rule::Finite: return true;
  }
  return true;
}

const char* rule_text(Rule rule) {
  switch (rule) {
    case Rule::AboveZero: return "above 0";
    case Rule::ZeroOrMore: return "0 or more";
    case Rule::Finite: return "finite";
  }
  return "";
}

// Tests both ends against the rule first and their order second. Uniform(3, 1) under AboveZero
// passes the rule and is then refused as a reversed range; a NaN has already failed the finiteness
// test, so the order comparison is meaningful.
SimResult<void> check_param(const Param& p, std::size_t set, const char* key, Rule rule) {
  const double lo = lo_of(p);
  const double hi = hi_of(p);
  if (!std::isfinite(lo) || !std::isfinite(hi) || !passes(rule, lo) || !passes(rule, hi))
    return std::unexpected(invalid(std::string(key) + " of object set " + std::to_string(set) +
                                   " must be " + rule_text(rule) + ", got " + param_text(p)));
  if (lo > hi)
    return std::unexpected(invalid(std::string(key) + " of object set " + std::to_string(set) +
                                   " is the range (" + number(lo) + ", " + number(hi) +
                                   "); give it as (min, max)"));
  return {};
}

// A fixed parameter takes nothing from the generator, while a uniform one takes one number even if
// its ends are equal. Changing a parameter from one kind to the other therefore shifts the later
// draws of the same object. Uniform(10, 30) with a draw of 0.25 gives 15.
double draw(const Param& p, random::ChaCha12& rng) {
  if (const auto* f = std::get_if<Fixed>(&p)) return f->value;
  const auto& u = std::get<Uniform>(p);
  return u.lo + rng.uniform() * (u.hi - u.lo);
}

// The working view of the grid: its axes as world vectors and the cell
// centres measured from the centre of the grid box.
struct Grid {
  core::Geometry geometry;
  std::array<Eigen::Vector3d, 3> axes;  // e_x, e_y, e_z
  std::array<double, 3> half{};
  bool flat = false;

  explicit Grid(const core::Geometry& g) : geometry(g) {
    const Eigen::Matrix3d frame = g.frame();
    for (int a = 0; a < 3; ++a) {
      axes[a] = frame.col(a);
      half[a] = static_cast<double>(g.count[a]) * g.size[a] / 2.0;
    }
    // With a single layer, objects are painted in plan only: thickness, third radius, dip and rake
    // are still drawn but do not affect the cells.
    flat = g.count[2] == 1;
  }

  // Offset of the centre of cell index i along grid axis a from the box centre.
  double centre(int a, std::uint64_t i) const {
    // Ten cells of size 1 have half = 5, so their centres run from -4.5 to 4.5.
    return (static_cast<double>(i) + 0.5) * geometry.size[a] - half[a];
  }

  // Per object axis (rows of `rotation`), its dot products with the grid axes.
  Eigen::Matrix3d projection(const Eigen::Matrix3d& rotation) const {
    // Taking these nine dot products once per object lets the cell loops get object coordinates
    // from plain multiplications, whatever the rotation of the grid.
    Eigen::Matrix3d m;
    for (int o = 0; o < 3; ++o)
      for (int g = 0; g < 3; ++g) m(o, g) = axes[g].dot(rotation.row(o).transpose());
    return m;
  }

  struct ChannelShape {
    Eigen::Matrix3d proj;
    double width, thickness, wavelength, amplitude, phase, offset, top;
  };

  // Paints the channel in parallel; returns the number of cells it changed.
  std::uint64_t channel(const ChannelShape& c, std::vector<std::uint8_t>& codes,
                        std::uint8_t code) const {
    const std::uint64_t nx = geometry.count[0], ny = geometry.count[1];
    const double kappa = kTwoPi * c.amplitude / c.wavelength;
    const double half_width = c.width / 2.0;
    // Each range writes only its own cells of codes, and the partial counts are integers, so the
    // total does not depend on how the work is split.
    return parallel::fold(
        codes.size(), std::uint64_t{0},
        [&](std::size_t begin, std::size_t end) {
          std::uint64_t changed = 0;
          for (std::size_t n = begin; n < end; ++n) {
            // The first axis runs fastest. With nx = 4 and ny = 3, n = 17 is cell (1, 1, 1).
            const double x = centre(0, n % nx);
            const double y = centre(1, (n / nx) % ny);
            const double z = centre(2, n / (nx * ny));
            // Position along the channel (a) and across it (s), both measured from the box centre.
            const double a = x * c.proj(0, 0) + y * c.proj(0, 1) + z * c.proj(0, 2);
            const double s = x * c.proj(1, 0) + y * c.proj(1, 1) + z * c.proj(1, 2);
            const double theta = kTwoPi * a / c.wavelength + c.phase;
            // Derivative of the sinusoidal centre line at this position. Dividing the sideways
            // distance by sqrt(slope² + 1) approximates the distance at right angles to the line,
            // so bends do not pinch the channel; r then runs from -1 to 1 between the banks.
            const double slope = kappa * std::cos(theta);
            const double r = (s - c.offset - c.amplitude * std::sin(theta)) /
                             (std::sqrt(slope * slope + 1.0) * half_width);
            if (!(std::abs(r) <= 1.0)) continue;
            if (!flat) {
              // The cross-section has a flat top and a parabolic base: full thickness on the
              // centre line and none at the banks. With thickness 4 and r = 0.5, the channel
              // reaches 3 below its top.
              const double v = x * c.proj(2, 0) + y * c.proj(2, 1) + z * c.proj(2, 2);
              if (!(v <= c.top && v >= c.top - (1.0 - r * r) * c.thickness)) continue;
            }
            // Cells that already carry the code are not counted, which keeps the caller's running
            // total equal to the number of cells with that code when objects overlap.
            if (codes[n] != code) {
              codes[n] = code;
              ++changed;
            }
          }
          return changed;
        },
        [](std::uint64_t acc, std::uint64_t part) { return acc + part; }, 4096);
  }

  std::uint64_t draw_channel(const Channel& ch, random::ChaCha12& rng,
                             std::vector<std::uint8_t>& codes, std::uint8_t code) const {
    // The order of the draws is part of the result: reordering these lines gives a different image
    // for the same seed.
    ChannelShape c;
    c.width = draw(ch.width, rng);
    c.thickness = draw(ch.thickness, rng);
    const double azimuth = draw(ch.azimuth, rng);
    c.wavelength = draw(ch.wavelength, rng);
    c.amplitude = draw(ch.amplitude, rng);
    c.phase = kTwoPi * rng.uniform();
    const double reach = std::sqrt(half[0] * half[0] + half[1] * half[1] + half[2] * half[2]);
    // Centre lines may fall outside the grid so that channels can also clip its edges. With half
    // extents 2, 3 and 6 the reach is 7; amplitude 1 and width 4 then give offsets from -10 to 10.
    c.offset = (2.0 * rng.uniform() - 1.0) * (c.amplitude + c.width / 2.0 + reach);
    c.proj = projection(core::rotation_matrix(azimuth, 0.0, 0.0));
    double depth = 0.0;  // half extent of the cell-centre box along the vertical
    for (int g = 0; g < 3; ++g) depth += std::abs(c.proj(2, g)) * (half[g] - geometry.size[g] / 2.0);
    // Ranges from a top level with the lowest cell centre to a base level with the highest. For
    // ten unrotated layers of size 1 depth is 4.5, so a thickness of 3 puts the top between -4.5
    // and 7.5.
    c.top = rng.uniform() * (c.thickness + 2.0 * depth) - depth;
    return channel(c, codes, code);
  }

  std::uint64_t draw_ellipsoid(const Ellipsoid& el, random::ChaCha12& rng,
                               std::vector<std::uint8_t>& codes, std::uint8_t code) const {
    const double r1 = draw(el.radii[0], rng);
    const double r2 = draw(el.radii[1], rng);
    const double r3 = draw(el.radii[2], rng);
    const double azimuth = draw(el.azimuth, rng);
    const double dip = draw(el.dip, rng);
    const double rake = draw(el.rake, rng);
    // The largest radius in use bounds the ellipsoid under any rotation, so the cell search needs
    // no rotated box.
    const double bound = flat ? std::max(r1, r2) : std::max({r1, r2, r3});
    const Eigen::Matrix3d proj =
        projection(flat ? core::rotation_matrix(azimuth, 0.0, 0.0)
                        : core::rotation_matrix(azimuth, dip, rake));
    std::array<double, 3> c{};
    // The centre may lie up to one bound outside the box, letting ellipsoids enter from the edges.
    // In a flat grid the third coordinate stays 0, the level of the only layer.
    c[0] = (2.0 * rng.uniform() - 1.0) * (bound + half[0]);
    c[1] = (2.0 * rng.uniform() - 1.0) * (bound + half[1]);
    if (!flat) c[2] = (2.0 * rng.uniform() - 1.0) * (bound + half[2]);

    std::array<std::uint64_t, 3> first{}, last{};
    for (int g = 0; g < 3; ++g) {
      const double d = geometry.size[g];
      // First and last cell whose centre lies within bound of the ellipsoid's centre, clipped to
      // the grid. With half = 5, size 1, centre 0 and bound 2, these are cells 3 and 6, centred at
      // -1.5 and 1.5.
      const double f = std::max(std::ceil((half[g] + c[g] - bound) / d - 0.5), 0.0);
      const double l = std::min(std::floor((half[g] + c[g] + bound) / d - 0.5),
                                static_cast<double>(geometry.count[g] - 1));
      // An empty range means that the object misses every cell centre. A negative last index must
      // be caught here, before the conversion to unsigned.
      if (l < 0.0 || f > l) return 0;
      first[g] = static_cast<std::uint64_t>(f);
      last[g] = static_cast<std::uint64_t>(l);
    }
    const std::uint64_t nx = geometry.count[0], ny = geometry.count[1];
    std::uint64_t changed = 0;
    for (std::uint64_t k = first[2]; k <= last[2]; ++k) {
      const double qz = centre(2, k) - c[2];
      for (std::uint64_t j = first[1]; j <= last[1]; ++j) {
        const double qy = centre(1, j) - c[1];
        for (std::uint64_t i = first[0]; i <= last[0]; ++i) {
          const double qx = centre(0, i) - c[0];
          const double alpha = (qx * proj(0, 0) + qy * proj(0, 1) + qz * proj(0, 2)) / r1;
          const double beta = (qx * proj(1, 0) + qy * proj(1, 1) + qz * proj(1, 2)) / r2;
          const double gamma =
              flat ? 0.0 : (qx * proj(2, 0) + qy * proj(2, 1) + qz * proj(2, 2)) / r3;
          if (!(alpha * alpha + beta * beta + gamma * gamma <= 1.0)) continue;
          const std::uint64_t n = i + nx * (j + ny * k);
          if (codes[n] != code) {
            codes[n] = code;
            ++changed;
          }
        }
      }
    }
    return changed;
  }
};

}  // namespace

std::string param_text(const Param& param) {
  if (const auto* f = std::get_if<Fixed>(&param)) return "Fixed(" + util::repr_number(f->value) + ")";
  const auto& u = std::get<Uniform>(param);
  return "Uniform(" + util::repr_number(u.lo) + ", " + util::repr_number(u.hi) + ")";
}

SimResult<void> check(const core::Geometry& geometry, std::span<const ObjectSet> sets,
                      std::uint8_t background) {
  if (auto valid = geometry.validate(); !valid) return std::unexpected(invalid(valid.error().message()));
  // The image is one byte per cell and the result eight; a grid beyond the
  // training-image limit is refused before anything is allocated.
  if (geometry.cells() > kMaxCells)
    return std::unexpected(invalid("a training image holds at most 4294967295 cells, got " +
                                   std::to_string(geometry.cells())));
  if (background > kLargestCode)
    return std::unexpected(invalid("the background code must be 0 to 254, got " +
                                   std::to_string(background)));
  for (std::size_t i = 0; i < sets.size(); ++i) {
    const ObjectSet& set = sets[i];
    const std::string index = std::to_string(i);
    if (set.code > kLargestCode)
      return std::unexpected(invalid("object set " + index + " has code " +
                                     std::to_string(set.code) + "; codes are 0 to 254"));
    // Written as a negated test so that a NaN proportion is refused too.
    if (!(set.proportion > 0.0 && set.proportion < 1.0))
      return std::unexpected(invalid("the proportion of object set " + index +
                                     " must be above 0 and below 1, got " +
                                     number(set.proportion)));
    if (const auto* ch = std::get_if<Channel>(&set.shape)) {
      GRALVEN_TRY(check_param(ch->width, i, "width", Rule::AboveZero));
      GRALVEN_TRY(check_param(ch->thickness, i, "thickness", Rule::AboveZero));
      GRALVEN_TRY(check_param(ch->azimuth, i, "azimuth", Rule::Finite));
      GRALVEN_TRY(check_param(ch->wavelength, i, "wavelength", Rule::AboveZero));
      GRALVEN_TRY(check_param(ch->amplitude, i, "amplitude", Rule::ZeroOrMore));
    } else {
      const auto& el = std::get<Ellipsoid>(set.shape);
      for (const Param& r : el.radii) GRALVEN_TRY(check_param(r, i, "radius", Rule::AboveZero));
      GRALVEN_TRY(check_param(el.azimuth, i, "azimuth", Rule::Finite));
      GRALVEN_TRY(check_param(el.dip, i, "dip", Rule::Finite));
      GRALVEN_TRY(check_param(el.rake, i, "rake", Rule::Finite));
    }
  }
  return {};
}

SimResult<std::vector<std::uint8_t>> object_codes(const core::Geometry& geometry,
                                                  std::span<const ObjectSet> sets,
                                                  std::uint8_t background, std::uint64_t seed) {
  GRALVEN_TRY(check(geometry, sets, background));
  const Grid grid(geometry);
  const std::uint64_t n = geometry.cells();
  std::vector<std::uint8_t> codes(n, background);
  for (std::size_t i = 0; i < sets.size(); ++i) {
    const ObjectSet& set = sets[i];
    // Rounded up, so the share is met rather than approached: 0.25 of 10 cells asks for 3.
    const double wanted = std::ceil(set.proportion * static_cast<double>(n));
    const std::uint64_t target =
        wanted >= 18446744073709551616.0 ? std::numeric_limits<std::uint64_t>::max()
                                         : static_cast<std::uint64_t>(wanted);
    // Cells may already carry this code, from the background or an earlier set with the same code.
    // They count towards the target, and a set that is already satisfied draws nothing.
    auto count = static_cast<std::uint64_t>(std::count(codes.begin(), codes.end(), set.code));
    if (count >= target) continue;
    const std::uint64_t set_seed = random::child(seed, i);
    for (std::uint64_t k = 0;; ++k) {
      // Bounds the loop for objects that are too small, or that miss cell centres too often, to
      // reach the target.
      if (k == kMaxObjects)
        return std::unexpected(invalid(
            "object set " + std::to_string(i) + " (code " + std::to_string(set.code) + ") covers " +
            util::fixed_number(static_cast<double>(count) / static_cast<double>(n), 3) +
            " of the grid after " + std::to_string(kMaxObjects) +
            " objects, short of its proportion " + number(set.proportion) +
            "; lower the proportion or enlarge the objects"));
      if (util::interrupt_requested()) return std::unexpected(invalid("interrupted"));
      // Every object has its own stream, derived from the seed, the set index and k, so the number
      // of draws one object takes never shifts the next.
      random::ChaCha12 rng(random::child(set_seed, k));
      if (const auto* ch = std::get_if<Channel>(&set.shape))
        count += grid.draw_channel(*ch, rng, codes, set.code);
      else
        count += grid.draw_ellipsoid(std::get<Ellipsoid>(set.shape), rng, codes, set.code);
      if (count >= target) break;
    }
  }
  return codes;
}

SimResult<core::BlockModel> object_training_image(const core::Geometry& geometry,
                                                  std::span<const ObjectSet> sets,
                                                  std::uint8_t background,
                                                  const std::string& column, std::uint64_t seed) {
  GRALVEN_ASSIGN_OR_RETURN(auto codes, object_codes(geometry, sets, background, seed));
  // The codes are widened to doubles for the float64 column; each is at most 254, so none loses
  // precision.
  std::vector<double> values(codes.begin(), codes.end());
  auto array = util::make_float64(std::move(values), false);
  auto batch = util::set_column(*util::empty(static_cast<std::int64_t>(codes.size())), column,
                                std::move(array));
  if (!batch) return std::unexpected(invalid(batch.error().message()));
  auto model = core::BlockModel::regular(geometry, std::move(*batch));
  if (!model) return std::unexpected(invalid(model.error().message()));
  return std::move(*model);
}

}  // namespace gralven::simulation::objects
