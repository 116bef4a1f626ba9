// Local mine grids: a plan similarity (scale, rotation, shift) plus a vertical
// shift between local and projected coordinates.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "gralven/core/block_model.h"
#include "gralven/core/geometry.h"
#include "gralven/core/mesh.h"
#include "gralven/core/points.h"
#include "gralven/core/polylines.h"
#include "gralven/util/error.h"
#include "gralven/util/json.h"

namespace gralven::core {

struct LocalGrid {
  double scale = 1.0;
  double rotation = 0.0;  // azimuth of local north in projected coordinates, degrees clockwise
  std::array<double, 2> shift{0.0, 0.0};
  double z_shift = 0.0;
  std::optional<std::string> crs;  // of the projected coordinates

  friend bool operator==(const LocalGrid&, const LocalGrid&) = default;

  // A grid from its values: scale finite and > 0 ("scale must be positive"),
  // the others finite ("rotation, shift and z_shift must be finite").
  [[nodiscard]] static Result<LocalGrid> create(double scale, double rotation,
                                                std::array<double, 2> shift, double z_shift,
                                                std::optional<std::string> crs);
  [[nodiscard]] Result<void> validate() const;

  // Least-squares similarity in plan from control point pairs; z_shift is the
  // mean elevation difference when `z` is set, else 0.
  [[nodiscard]] static Result<LocalGrid> fit(std::span<const Point3> local,
                                             std::span<const Point3> projected, bool z,
                                             std::optional<std::string> crs);

  // Local to projected (forward) or back.
  Point3 map(const Point3& p, bool forward) const;
  // Refuses a mapped point with a coordinate that is not finite although
  // the coordinates it came from are (x and y come from x and y, z from z):
  // a grid that carries the point beyond the largest number. NaN in stays
  // NaN out and passes.
  [[nodiscard]] static Result<void> check_mapped(const Point3& from, const Point3& to);
  [[nodiscard]] static Result<void> check_mapped(std::span<const Point3> from, std::span<const Point3> to);
  // Refuses data already in the grid's system (forward) or in another system
  // than the grid's (inverse); data or grid without a system pass.
  [[nodiscard]] Result<void> check(const std::optional<std::string>& data_crs, bool forward) const;
  // The CRS of moved data: the grid's going forward, none going back.
  std::optional<std::string> result_crs(bool forward) const {
    return forward ? crs : std::nullopt;
  }

  [[nodiscard]] Result<PointSet> points(const PointSet& points, bool forward) const;
  [[nodiscard]] Result<Polylines> polylines(const Polylines& lines, bool forward) const;
  [[nodiscard]] Result<Mesh> mesh(const Mesh& mesh, bool forward) const;
  [[nodiscard]] Result<BlockModel> block_model(const BlockModel& model, bool forward) const;

  // projected[i] − forward map of local[i], over the shorter of the lists;
  // a residual beyond the largest number is refused, as is a local point
  // the map carries there.
  [[nodiscard]] Result<std::vector<Point3>> residuals(std::span<const Point3> local,
                                                      std::span<const Point3> projected) const;

  // {"scale":..,"rotation":..,"shift":[x,y],"z_shift":..,"crs":..}; non-finite
  // numbers are written as null.
  std::string to_json() const;
  // Reads the object or the five-element array form; the values must pass
  // `validate`.
  [[nodiscard]] static util::json::Expected<LocalGrid> from_json(std::string_view text);
};

void write_json(util::json::Writer& w, const LocalGrid& g);
util::json::Expected<void> read_json(const util::json::Value& v, LocalGrid& g);

}  // namespace gralven::core
