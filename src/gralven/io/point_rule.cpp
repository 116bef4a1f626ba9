#include "gralven/io/point_rule.h"

#include <cmath>
#include <cstddef>

#include "gralven/util/interrupt.h"
#include "gralven/util/text.h"

namespace gralven::io {

bool point_taken(const core::Point3& p, PointRule rule) {
  const bool plan = std::isfinite(p[0]) && std::isfinite(p[1]);
  switch (rule) {
    case PointRule::Finite: return plan && std::isfinite(p[2]);
    case PointRule::NanZ: return plan && !std::isinf(p[2]);
    case PointRule::EmptyPoint:
      return (plan && std::isfinite(p[2])) || (std::isnan(p[0]) && std::isnan(p[1]));
  }
  return false;
}

namespace {

// A mask over `data`, the writers' argument, that drops every point the rule
// refuses (and, for GeoPackage, the empty points too: a mask for those would
// be longer than the advice is worth).
const char* keep_mask(PointRule rule) {
  if (rule == PointRule::NanZ)
    return "`data.filter(numpy.isfinite(data.coords[:, :2]).all(axis=1) & "
           "~numpy.isinf(data.coords[:, 2]))`";
  return "`data.filter(numpy.isfinite(data.coords).all(axis=1))`";
}

}  // namespace

IoResult<void> check_points(std::span<const core::Point3> points, PointRule rule,
                            Error (*fail)(std::string)) {
  util::InterruptPoll poll(1 << 16);
  for (std::size_t i = 0; i < points.size(); ++i) {
    if (poll()) return std::unexpected(fail("interrupted"));
    const core::Point3& p = points[i];
    if (point_taken(p, rule)) continue;
    // Name the first coordinate the format cannot hold.
    int axis = 0;
    while (axis < 2 && std::isfinite(p[axis])) ++axis;
    if (rule == PointRule::NanZ && std::isfinite(p[0]) && std::isfinite(p[1])) axis = 2;
    std::string text = "point " + std::to_string(i) + " has " + "xyz"[axis] + " = " +
                       util::message_number(p[axis]) + "; keep the others with " + keep_mask(rule);
    return std::unexpected(fail(std::move(text)));
  }
  return {};
}

}  // namespace gralven::io
