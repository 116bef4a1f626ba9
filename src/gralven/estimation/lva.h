// Locally varying anisotropy: a field of local continuity ellipsoids, its
// construction from explicit angles, axis vectors, point clouds, gridded
// values and triangle meshes, estimation where every target has its own
// ellipsoid, and moving-window fits of a variogram shape that produce a field.
//
// A consumer takes the entry nearest to each of its targets (`at`) and uses
// its angles and ratios as the anisotropy of both its variogram and its
// search, every range and the search radius multiplied by the entry's scale.
#pragma once

#include <Eigen/Core>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "gralven/core/geometry.h"
#include "gralven/estimation/batch.h"
#include "gralven/estimation/cokrige.h"
#include "gralven/estimation/error.h"
#include "gralven/estimation/kriging_algebra.h"
#include "gralven/estimation/search.h"
#include "gralven/util/function_ref.h"
#include "gralven/util/result.h"
#include "gralven/variogram/composite.h"
#include "gralven/variogram/coreg.h"

namespace gralven::estimation {

// (semi-major range / major range, minor range / major range).
using Ratios = std::array<double, 2>;
// (azimuth, dip, rake) in degrees.
using Angles3 = std::array<double, 3>;

// An orientation derived from data: two axis vectors, neither necessarily of
// unit length nor orthogonal to the other, and the ratio pair.
struct AxisTriple {
  Eigen::Vector3d major = Eigen::Vector3d::UnitY();
  Eigen::Vector3d semi = -Eigen::Vector3d::UnitX();
  Ratios ratios{1.0, 1.0};
};

class LocalAnisotropy {
 public:
  LocalAnisotropy() = default;  // the empty field

  // Every scale 1. Refuses lists of different lengths and ratios outside (0, 1].
  static EstimResult<LocalAnisotropy> make(std::vector<Point> coords, std::vector<Angles3> angles,
                                           std::vector<Ratios> ratios);
  // One positive finite scale per location; consumes the field.
  EstimResult<LocalAnisotropy> with_scales(std::vector<double> scales) &&;
  // Angles from the normalised axes of every triple; every scale 1.
  // `axes` has one triple per coordinate.
  static LocalAnisotropy from_axes(std::vector<Point> coords, std::span<const AxisTriple> axes);

  // The orientation tensors of the locations within `radius` (> 0) of every
  // location, averaged; ratios and scales are averaged likewise. Fails only
  // when interrupted. Like every search over the field's locations here, it
  // polls for interrupts per location.
  EstimResult<LocalAnisotropy> smooth(double radius) const;
  // The field resampled at `targets`: entry t is the entry of the location
  // nearest to target t. An empty field has nothing to resample at a target.
  EstimResult<LocalAnisotropy> at(std::span<const Point> targets) const;
  // The location nearest to one point at a time, as `at` finds it: an index
  // over the locations of a field that is not empty.
  class Nearest {
   public:
    explicit Nearest(const LocalAnisotropy& field);
    // The position of the entry `at` gives the point.
    std::size_t operator()(const Point& p, SearchScratch& scratch) const;

   private:
    SearchTree tree_;
  };

  // The anisotropy of location i < size(): the entry's angles with ranges
  // (scale, scale · semi ratio, scale · minor ratio).
  variogram::Anisotropy anisotropy(std::size_t i) const;
  // Whether locations i and j < size() hold the same entry, bit for bit, so
  // that anisotropy(i) is anisotropy(j).
  bool same_entry(std::size_t i, std::size_t j) const;
  // anisotropy(i) of every location, in order (for per-node consumers).
  std::vector<variogram::Anisotropy> anisotropies() const;
  // rotation_matrix of every location: rows major, semi-major, minor axes.
  std::vector<Eigen::Matrix3d> rotations() const;

  // Principal axes of the min(n, k) nearest points around every point.
  static EstimResult<LocalAnisotropy> from_points(std::span<const Point> points, std::uint64_t k,
                                                  const std::optional<Ratios>& ratios);
  // One triple per symmetric tensor: the direction of least change is the
  // major axis.
  static EstimResult<std::vector<AxisTriple>> from_tensors(std::span<const Eigen::Matrix3d> tensors,
                                                           const std::optional<Ratios>& ratios);
  // Structure tensors of the gradient of a gridded attribute (one value per
  // cell in cell order, non-finite = missing) over windows of (2·window + 1)³
  // cells; one location per cell centroid.
  static EstimResult<LocalAnisotropy> from_grid(const core::Geometry& geometry,
                                                std::span<const double> values, std::uint64_t window,
                                                const std::optional<Ratios>& ratios);
  // The normal of the triangle whose centroid is nearest to each target is
  // the minor axis; the major axis follows the strike (`strike`) or the dip.
  static EstimResult<LocalAnisotropy> from_mesh(std::span<const Point> vertices,
                                                std::span<const std::array<std::uint64_t, 3>> triangles,
                                                std::span<const Point> targets, bool strike,
                                                const Ratios& ratios);

  std::size_t size() const { return coords_.size(); }
  bool empty() const { return coords_.empty(); }
  const std::vector<Point>& coords() const { return coords_; }
  const std::vector<Angles3>& angles() const { return angles_; }
  const std::vector<Ratios>& ratios() const { return ratios_; }
  const std::vector<double>& scales() const { return scales_; }

  friend bool operator==(const LocalAnisotropy&, const LocalAnisotropy&) = default;

 private:
  std::vector<Point> coords_;
  std::vector<Angles3> angles_;
  std::vector<Ratios> ratios_;
  std::vector<double> scales_;
};

namespace lva {

using estimation::LocalAnisotropy;

// The unit major axis (never pointing up) and the unit semi-major axis made
// orthogonal to it.
std::pair<Eigen::Vector3d, Eigen::Vector3d> frame(const Eigen::Vector3d& major,
                                                  const Eigen::Vector3d& semi);
// "the anisotropy field is empty"
EstimError invalid();

// ---- estimation with a field --------------------------------------------------------

// The index for local queries: the samples under `search` without its
// ellipsoid (plain Euclidean), no fallback. `field` must hold one entry per
// target.
EstimResult<SearchTree> local_tree(std::span<const Point> targets, const LocalAnisotropy& field,
                                   std::span<const Sample> samples, const Search& search);

struct LocalSelection {
  std::vector<std::size_t> indices;  // balanced order
  variogram::Anisotropy anisotropy;
};
// The neighbours of target i inside its own ellipsoid; none when the query
// fails.
std::optional<LocalSelection> local_neighbors(const SearchTree& tree, const LocalAnisotropy& field,
                                              std::size_t i, const Point& target,
                                              std::optional<std::uint32_t> domain);

// What the local loop hands each target: its position, the target, the
// neighbour indices (balanced order), the samples taken in that order (high
// grades clamped in the local ellipsoid) and the variogram under the local
// anisotropy. Valid during the call only.
struct LocalNeighbours {
  std::size_t target_index = 0;
  Point target{};
  std::span<const std::size_t> indices;
  std::span<const Sample> samples;
  const variogram::Variogram* variogram = nullptr;
};
using LocalStep = util::FunctionRef<void(const LocalNeighbours&)>;

// Calls `step` for every target whose local query succeeds, concurrently.
// Fails on mismatched lists and when interrupted.
EstimResult<void> for_each_local(std::span<const Point> targets, TargetDomains domains,
                                 const LocalAnisotropy& field, std::span<const Sample> samples,
                                 const Search& search, const variogram::Variogram& variogram,
                                 LocalStep step);

// Point kriging (`kind`) of every target under the entry of the location of
// `field` nearest to it: what for_each_local with krige on the local samples
// and variogram gives under field.at(targets), bit for bit, with near
// targets solved side by side in vector lanes. Calls put(j, estimate) for
// every target j whose query and system succeed, concurrently; without
// `weights` the estimates may leave their weights empty. Fails on an empty
// field with targets, on mismatched lists and when interrupted.
using EstimatePut = util::FunctionRef<void(std::size_t, const Estimate&)>;
EstimResult<void> krige_each_local(const Kind& kind, std::span<const Point> targets, TargetDomains domains,
                                   const LocalAnisotropy& field, std::span<const Sample> samples,
                                   const Search& search, const variogram::Variogram& variogram, bool weights,
                                   EstimatePut put);

namespace detail {
template <class R>
struct Unwrap;
template <class T>
struct Unwrap<std::optional<T>> {
  using type = T;
};
template <class T>
struct Unwrap<EstimResult<T>> {
  using type = T;
};
}  // namespace detail

// T of a local target function f(target, samples, variogram) returning
// std::optional<T> or EstimResult<T>.
template <class F>
using LocalResult = typename detail::Unwrap<std::remove_cvref_t<std::invoke_result_t<
    F&, const Point&, std::span<const Sample>, const variogram::Variogram&>>>::type;

// One optional result per target, in target order, from f(target, local
// samples, local variogram), called concurrently (f must not mutate shared
// state). Only the list checks of `local_tree` and an interrupt fail the
// call.
template <class F>
EstimResult<PassResults<LocalResult<F>>> estimate_many_local(
    std::span<const Point> targets, TargetDomains domains, const LocalAnisotropy& field,
    std::span<const Sample> samples, const Search& search, const variogram::Variogram& variogram,
    F&& f) {
  PassResults<LocalResult<F>> out(targets.size());
  auto step = [&](const LocalNeighbours& nb) {
    auto r = f(nb.target, nb.samples, *nb.variogram);
    if (r) out[nb.target_index].emplace(std::move(*r));
  };
  GRALVEN_TRY(for_each_local(targets, domains, field, samples, search, variogram, step));
  return out;
}

// The local-anisotropy predict pass for `by_pass`: the remaining slots of
// `targets`, the field resampled at them, then `estimate_many_local`.
template <class F>
EstimResult<PassResults<LocalResult<F>>> estimate_local_at(
    std::span<const Sample> samples, const Search& search, const LocalAnisotropy& field,
    const variogram::Variogram& variogram, std::span<const Point> targets, TargetDomains domains,
    std::span<const std::size_t> remaining, F&& f) {
  GRALVEN_ASSIGN_OR_RETURN(const Picked picked, pick_targets(targets, domains, remaining));
  GRALVEN_ASSIGN_OR_RETURN(const LocalAnisotropy local, field.at(picked.targets));
  return estimate_many_local(picked.targets, picked.domain_view(), local, samples, search,
                             variogram, f);
}

// Collocated cokriging of `variable` at every target, each searched and
// kriged under its own entry of `field` (one per target): the model's
// anisotropy is replaced by the entry's, nugget and sills unchanged.
// `collocated` holds (variable, one value per target) lists. Fails when the
// search clamps high grades, on a collocated list of another length or on a
// field of another length; a target whose query or system fails is absent.
EstimResult<std::vector<std::optional<Estimate>>> cokrige_many_local(
    std::span<const Point> targets, std::uint64_t variable, const LocalAnisotropy& field,
    std::span<const CoSample> co_samples,
    std::span<const std::pair<std::uint64_t, std::vector<double>>> collocated,
    const Search& search, const variogram::Coregionalization& model, const CoKind& kind);

// ---- moving-window fits ---------------------------------------------------------------

struct LocalFitSettings {
  double window = 0.0;         // radius of the window
  double lag = 0.0;            // lag-bin width
  double max_lag = 0.0;        // largest pair distance
  std::uint64_t sectors = 8;   // direction sectors over 180 degrees
  std::uint64_t min_pairs = 100;  // fewest pairs for a fit
};

// Fits, at every node, the rotation within the major / semi-major plane, the
// semi-major ratio and a range scale of `variogram`'s shape to the sample
// pairs within the window; with a reference field only the ratio and the
// scale. Nodes with fewer than min_pairs pairs keep their reference frame.
EstimResult<LocalAnisotropy> local_parameters(std::span<const Point> nodes,
                                              std::span<const Point> coords,
                                              std::span<const double> values,
                                              const variogram::Variogram& variogram,
                                              const LocalAnisotropy* anisotropy,
                                              const LocalFitSettings& settings);

}  // namespace lva

}  // namespace gralven::estimation
