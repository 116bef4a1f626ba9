/*
 * Converts between a grid's placement and a pixel transform, and holds size and layout checks for
 * readers and writers. raster_geometry undoes raster_transform up to rounding, so a sign changed
 * in one must change in the other. The functions keep no state between calls.
 */
#include "gralven/io/raster.h"

#include <cmath>
#include <variant>

#include "gralven/util/memory.h"

namespace gralven::io::raster {

double reduce_degrees(double degrees) {
  // fmod keeps the sign of its input: -450 gives -90, then 270.
  double r = std::fmod(degrees, 360.0);
  if (r < 0.0) r += 360.0;
  // A turn a hair short of zero rounds up to 360 when added: it is 0, as
  // the writers take it, and its frame has no leftover sine along the axes.
  if (r == 360.0) r = 0.0;
  return r + 0.0;  // -0.0 becomes +0.0
}

PixelTransform raster_transform(const core::Geometry& g) {
  const double a = g.rotation.azimuth * 0.017453292519943295;
  const double s = std::sin(a), c = std::cos(a);
  const double dx = g.size[0], dy = g.size[1];
  const double ny = static_cast<double>(g.count[1]);
  // Rows step against the grid's y axis, so the corner lies ny cells along it from the origin.
  return {dx * c, -dx * s, -dy * s, -dy * c, g.origin[0] + ny * dy * s,
          g.origin[1] + ny * dy * c};
}

std::optional<RasterGeometry> raster_geometry(const Pair& u, const Pair& p, const Pair& corner,
                                              std::uint64_t rows) {
  const double lc = std::hypot(u[0], u[1]);
  const double lr = std::hypot(p[0], p[1]);
  // Sine of the angle from column step to row step; a zero-length step gives NaN, which fails both
  // tests below.
  const double h = ((-u[1] / lc) * p[0] + (u[0] / lc) * p[1]) / lr;
  RasterGeometry out;
  if (h < -0.999999999) {
    out.rows_down = true;
    const double n = static_cast<double>(rows);
    // Walks back over all rows: corner (0, 50), step (0, -10) and 5 rows give (0, 0).
    out.origin = {corner[0] + n * p[0], corner[1] + n * p[1]};
  } else if (h > 0.999999999) {
    out.rows_down = false;
    out.origin = corner;
  } else {
    return std::nullopt;  // skewed, degenerate or NaN
  }
  out.azimuth = reduce_degrees(std::atan2(-u[1] / lc, u[0] / lc) * 57.29577951308232);
  out.size = {lc, lr};
  return out;
}

IoResult<void> check_writable(const core::BlockModel& model, Error (*make)(std::string)) {
  const core::Geometry& g = model.geometry();
  if (g.count[2] != 1) return std::unexpected(make("only 2D models (nz = 1) can be written"));
  if (std::holds_alternative<core::Subblocked>(model.layout()))
    return std::unexpected(make("sub-blocked models cannot be written; regularize first"));
  if (g.rotation.dip != 0.0 || g.rotation.rake != 0.0)
    return std::unexpected(make("only an azimuth rotation can be written"));
  return {};
}

bool fits_in_memory(std::uint64_t bytes) { return bytes <= util::available_memory(); }

// Lets callers chain size products, so a huge count is refused instead of wrapping to a small
// allocation.
std::optional<std::uint64_t> mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r = 0;
  if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
  return r;
}

}  // namespace gralven::io::raster
