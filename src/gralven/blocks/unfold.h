// Stratigraphic unfolding: coordinates in the frame of a layer between a
// footwall and a hanging-wall surface, (u, v) along the layer and w across
// it, and back. A row of NaN marks a point that cannot be mapped.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "gralven/blocks/distance.h"
#include "gralven/blocks/error.h"
#include "gralven/core/mesh.h"
#include "gralven/util/json.h"

namespace gralven::blocks {

enum class UnfoldMode { Proportional, Footwall, Hangingwall };
enum class Reference { Footwall, Hangingwall };

std::string_view mode_text(UnfoldMode m);
std::string_view reference_text(Reference r);

// The geometry of one wall, kept for saving.
struct Wall {
  std::vector<core::Point3> vertices;
  std::vector<core::Triangle> triangles;
  static Wall of(const core::Mesh& mesh) { return {mesh.vertices(), mesh.triangles()}; }
  friend bool operator==(const Wall&, const Wall&) = default;
};

// Arc lengths along x (u) and y (v) over a plan grid of the reference wall,
// from its south-west corner, so that a flat wall keeps u = x and v = y.
struct ArcLength {
  std::vector<double> u, v;  // n x n nodes, x fastest
  std::array<double, 2> origin{};
  std::array<double, 2> step{};
  std::array<std::uint64_t, 2> count{};

  static ArcLength of(const Surface& surface);
  // Bilinear inside the grid, continued with slope 1 beyond it.
  std::array<double, 2> at(double x, double y) const;
};

class Unfold {
 public:
  // Fails only when a wall has no triangles ("mesh has no triangles",
  // footwall first).
  [[nodiscard]] static BlockResult<Unfold> create(const core::Mesh& footwall,
                                                  const core::Mesh& hangingwall, UnfoldMode mode,
                                                  std::optional<Reference> reference,
                                                  bool extrapolate);
  // From saved walls: each becomes an engine mesh first (its error passed on).
  [[nodiscard]] static BlockResult<Unfold> from_walls(Wall footwall, Wall hangingwall,
                                                      UnfoldMode mode,
                                                      std::optional<Reference> reference,
                                                      bool extrapolate);

  // (x, y, z) to (u, v, w) and back, in parallel, rows in input order.
  std::vector<core::Point3> transform(std::span<const core::Point3> points) const;
  std::vector<core::Point3> inverse(std::span<const core::Point3> points) const;
  // The same into `xyz`, three values per point, which is neither read nor
  // needed initialised: the workers touch its pages first. Once an interrupt
  // is requested the rows not yet written stay unset; the caller discards them.
  void transform_into(std::span<const core::Point3> points, std::span<double> xyz) const;
  void inverse_into(std::span<const core::Point3> points, std::span<double> xyz) const;

  UnfoldMode mode() const { return mode_; }
  const std::optional<Reference>& reference() const { return reference_; }
  bool extrapolate() const { return extrapolate_; }
  const Wall& footwall() const { return footwall_wall_; }
  const Wall& hangingwall() const { return hangingwall_wall_; }
  const std::optional<ArcLength>& arc_length() const { return arc_; }

 private:
  Unfold(Surface fw, Surface hw) : fw_(std::move(fw)), hw_(std::move(hw)) {}
  // The wall elevations at (x, y) when the layer is accepted there.
  std::optional<std::pair<double, double>> walls_at(double x, double y) const;
  core::Point3 forward(const core::Point3& p) const;
  core::Point3 backward(const core::Point3& p) const;

  Surface fw_, hw_;
  Wall footwall_wall_, hangingwall_wall_;
  std::optional<ArcLength> arc_;
  UnfoldMode mode_ = UnfoldMode::Proportional;
  std::optional<Reference> reference_;
  bool extrapolate_ = false;
};

// The saved fields: "mode", "extrapolate", "reference", "footwall",
// "hangingwall"; walls as {"vertices":[[x,y,z],..],"triangles":[[a,b,c],..]}.
void write_json(util::json::Writer& w, const Unfold& u);
// The saved form in the persistence envelope, type "Unfold".
std::string to_json(const Unfold& u);
// Reads and re-validates the saved form; reader and validation failures come
// back as Message errors with the reader's text.
[[nodiscard]] BlockResult<Unfold> unfold_from_json(std::string_view text);

}  // namespace gralven::blocks
