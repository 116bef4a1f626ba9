/*
 * Decides whether a point lies within plan polygons and an elevation window. The ways of building
 * a selector (raw rings, polylines, JSON) meet in with_features, which checks the input, takes the
 * plan box and flattens the usable rings into offset arrays with one index per ring. Queries then
 * read that derived state without changing it. Saving writes just the features and the window, so
 * loading runs with_features again to rebuild the rest.
 */
#include "gralven/blocks/select.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "gralven/core/envelope.h"
#include "gralven/core/polylines.h"
#include "gralven/util/text.h"

namespace gralven::blocks::select {

namespace json = util::json;

namespace {

constexpr const char* kTypeName = "PolygonSelector";

// Starts inverted, so with nothing counted an overlap test against the box fails. Rings too short
// to select with still widen it, which leaves it a valid outer box.
PlanBounds plan_bounds(const std::vector<Feature>& features) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  PlanBounds b{{inf, inf}, {-inf, -inf}};
  for (const Feature& feature : features)
    for (const Ring& ring : feature)
      for (const Vertex& v : ring)
        for (int a = 0; a < 2; ++a) {
          if (std::isnan(v[a])) continue;
          b.min[a] = std::min(b.min[a], v[a]);
          b.max[a] = std::max(b.max[a], v[a]);
        }
  return b;
}

// Whether a raw ring's ends meet in plan, within 1e-4 of its plan diagonal.
bool closes_in_plan(std::span<const core::Point3> ring) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  double lo[2] = {inf, inf}, hi[2] = {-inf, -inf};
  for (const core::Point3& p : ring)
    for (int a = 0; a < 2; ++a) {
      if (std::isnan(p[a])) continue;
      lo[a] = std::min(lo[a], p[a]);
      hi[a] = std::max(hi[a], p[a]);
    }
  // A ring 300 by 400 has a diagonal of 500, so its ends may lie up to 0.05 apart. Points that all
  // coincide in plan give a diagonal of 0 and are refused.
  const double diagonal = std::hypot(hi[0] - lo[0], hi[1] - lo[1]);
  const core::Point3& first = ring.front();
  const core::Point3& last = ring.back();
  const double gap = std::hypot(last[0] - first[0], last[1] - first[1]);
  // Written so that a NaN gap or extent refuses the ring.
  return diagonal > 0.0 && gap <= 1e-4 * diagonal;
}

}  // namespace

BlockResult<PolygonSelector> PolygonSelector::with_features(std::vector<Feature> features,
                                                            std::optional<double> rl_min,
                                                            std::optional<double> rl_max) {
  // Equal limits pass and select a single elevation. A NaN limit passes too and then rejects
  // nothing in contains, as comparisons with NaN are false.
  if (rl_min && rl_max && *rl_min > *rl_max)
    return std::unexpected(BlockModelError::invalid_grid(
        "RL window is inverted (" + util::message_number(*rl_min) + " > " +
        util::message_number(*rl_max) + ")"));
  PolygonSelector s;
  s.bounds_ = plan_bounds(features);
  for (const Feature& feature : features) {
    for (const Ring& ring : feature) {
      if (ring.size() < 3) continue;
      for (const Vertex& v : ring) s.vertices_.push_back({v[0], v[1], 0.0});
      // Both offset arrays start with 0: rings of 4, 2 and 5 vertices in one feature leave
      // ring_vertices_ at {0, 4, 9} and feature_rings_ at {0, 2}.
      s.ring_vertices_.push_back(s.vertices_.size());
    }
    // A feature with no usable ring still gets an entry, an empty range, so the offsets stay in
    // step with features_.
    s.feature_rings_.push_back(s.ring_vertices_.size() - 1);
  }
  if (s.ring_vertices_.size() == 1)
    return std::unexpected(
        BlockModelError::invalid_grid("no ring with three or more vertices to select with"));
  // Taken after the last push_back, since growing vertices_ could move the storage these spans
  // point into.
  const std::span<const core::Point3> all(s.vertices_);
  for (std::size_t r = 0; r + 1 < s.ring_vertices_.size(); ++r)
    s.ring_index_.emplace_back(
        all.subspan(s.ring_vertices_[r], s.ring_vertices_[r + 1] - s.ring_vertices_[r]));
  s.features_ = std::move(features);
  s.rl_min_ = rl_min;
  s.rl_max_ = rl_max;
  return s;
}

BlockResult<PolygonSelector> PolygonSelector::create(std::span<const std::vector<core::Point3>> rings,
                                                     bool closed, std::optional<double> rl_min,
                                                     std::optional<double> rl_max) {
  Feature feature;
  for (const std::vector<core::Point3>& raw : rings) {
    // Skipped before the closure test, so a short open string is passed over instead of failing
    // the call.
    if (raw.size() < 3) continue;
    if (!closed && !closes_in_plan(raw))
      return std::unexpected(BlockModelError::invalid_grid(
          "the string is not closed — its ends do not meet in plan view"));
    Ring ring;
    ring.reserve(raw.size());
    for (const core::Point3& p : raw) ring.push_back({p[0], p[1]});
    // The match is exact, so ends that meet merely within tolerance are both kept. Triangle a, b,
    // c, a shrinks to a, b, c, while a, b, a stays whole because with_features needs three
    // vertices.
    if (ring.size() > 3 && ring.back() == ring.front()) ring.pop_back();
    feature.push_back(std::move(ring));
  }
  std::vector<Feature> features;
  features.push_back(std::move(feature));
  return with_features(std::move(features), rl_min, rl_max);
}

BlockResult<PolygonSelector> PolygonSelector::from_polylines(const core::Polylines& lines,
                                                             std::optional<double> rl_min,
                                                             std::optional<double> rl_max) {
  std::vector<Feature> features(lines.features());
  for (std::size_t f = 0; f < lines.features(); ++f) {
    for (std::uint32_t p : lines.rings(f)) {
      Ring ring;
      for (const core::Point3& v : lines.part(p)) ring.push_back({v[0], v[1]});
      features[f].push_back(std::move(ring));
    }
  }
  return with_features(std::move(features), rl_min, rl_max);
}

BlockResult<PolygonSelector> PolygonSelector::try_from(Unchecked unchecked) {
  return with_features(std::move(unchecked.features), unchecked.rl_min, unchecked.rl_max);
}

bool PolygonSelector::contains(const core::Point3& p) const {
  const double z = p[2];
  if ((rl_min_ && *rl_min_ > z) || (rl_max_ && z > *rl_max_)) return false;
  // Rings toggle within a feature, but features are joined by OR: a point in two overlapping rings
  // of one feature is out, in two overlapping features it is in.
  for (std::size_t f = 0; f + 1 < feature_rings_.size(); ++f) {
    bool inside = false;
    for (std::size_t r = feature_rings_[f]; r < feature_rings_[f + 1]; ++r) {
      if (ring_index_[r].holds(p[0], p[1])) inside = !inside;
    }
    if (inside) return true;
  }
  return false;
}

void write_json(json::Writer& w, const PolygonSelector& s) {
  w.begin_object()
      .field("features", s.features())
      .field("rl_min", s.rl_min())
      .field("rl_max", s.rl_max())
      .end_object();
}

json::Expected<void> read_json(const json::Value& v, Unchecked& out) {
  return json::record(v, "Unchecked")
      .required("features", out.features)
      .optional("rl_min", out.rl_min)
      .optional("rl_max", out.rl_max)
      .read();
}

std::string to_json(const PolygonSelector& s) {
  // The fields always form an object, so the envelope cannot fail.
  return *core::persist::save(kTypeName, s);
}

BlockResult<PolygonSelector> from_json(std::string_view text) {
  auto unchecked = core::persist::load<Unchecked>(kTypeName, text);
  // Load errors become Message errors, while a readable but invalid selector keeps the InvalidGrid
  // error from with_features.
  if (!unchecked) return std::unexpected(BlockModelError::message(unchecked.error().message()));
  return PolygonSelector::try_from(std::move(*unchecked));
}

}  // namespace gralven::blocks::select
