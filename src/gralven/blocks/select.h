// Selection of points inside plan-view polygons and an elevation window.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "gralven/blocks/error.h"
#include "gralven/core/geometry.h"
#include "gralven/core/polylines.h"
#include "gralven/util/json.h"

namespace gralven::core {
class Polylines;
}

namespace gralven::blocks::select {

using Vertex = std::array<double, 2>;
// Closed implicitly, last vertex to first.
using Ring = std::vector<Vertex>;
// Its rings bound an area by even-odd counting, so a ring inside another is a hole.
using Feature = std::vector<Ring>;

// Plan box of every vertex, NaN ignored; min > max when nothing counted.
struct PlanBounds {
  Vertex min{};
  Vertex max{};
};

// The form read from JSON, before validation.
struct Unchecked {
  std::vector<Feature> features;
  std::optional<double> rl_min;
  std::optional<double> rl_max;
};

// Plan features with an inclusive elevation (RL) window. Immutable once
// built; queried from many threads at once.
class PolygonSelector {
 public:
  // Fails with InvalidGrid "RL window is inverted ({} > {})" or "no ring with
  // three or more vertices to select with". Features are kept as given.
  [[nodiscard]] static BlockResult<PolygonSelector> with_features(std::vector<Feature> features,
                                                                  std::optional<double> rl_min,
                                                                  std::optional<double> rl_max);
  // One feature from raw rings (z ignored): rings under 3 vertices are
  // skipped; unless `closed`, each ring must already close in plan
  // (InvalidGrid "the string is not closed — its ends do not meet in plan
  // view"); a repeated closing vertex is dropped from rings over 3 vertices.
  [[nodiscard]] static BlockResult<PolygonSelector> create(
      std::span<const std::vector<core::Point3>> rings, bool closed,
      std::optional<double> rl_min, std::optional<double> rl_max);
  // One feature per polylines feature, its closed parts as rings.
  [[nodiscard]] static BlockResult<PolygonSelector> from_polylines(
      const core::Polylines& lines, std::optional<double> rl_min, std::optional<double> rl_max);
  [[nodiscard]] static BlockResult<PolygonSelector> try_from(Unchecked unchecked);

  // Within the window (a NaN z passes) and held by an odd number of the
  // rings of some feature.
  bool contains(const core::Point3& p) const;

  const std::vector<Feature>& features() const { return features_; }
  const std::optional<double>& rl_min() const { return rl_min_; }
  const std::optional<double>& rl_max() const { return rl_max_; }
  const PlanBounds& bounds() const { return bounds_; }

 private:
  PolygonSelector() = default;

  std::vector<Feature> features_;
  std::optional<double> rl_min_;
  std::optional<double> rl_max_;
  PlanBounds bounds_;
  // The rings of 3 or more vertices, flattened for the crossing test:
  // feature f owns rings [feature_rings_[f], feature_rings_[f + 1]) and ring
  // r the vertices [ring_vertices_[r], ring_vertices_[r + 1]).
  std::vector<core::Point3> vertices_;
  std::vector<std::size_t> ring_vertices_{0};
  std::vector<std::size_t> feature_rings_{0};
  std::vector<core::RingIndex> ring_index_;  // by ring
};

// The fields as a compact JSON object: "features", "rl_min", "rl_max", every
// non-finite number as null.
void write_json(util::json::Writer& w, const PolygonSelector& s);
// Keys "features", "rl_min" and "rl_max"; others are ignored.
util::json::Expected<void> read_json(const util::json::Value& v, Unchecked& out);

// The saved form in the persistence envelope, type "PolygonSelector".
std::string to_json(const PolygonSelector& s);
// Reads the saved form; envelope and JSON failures come back as Message
// errors with the reader's text.
[[nodiscard]] BlockResult<PolygonSelector> from_json(std::string_view text);

}  // namespace gralven::blocks::select
