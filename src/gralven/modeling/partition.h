// The fitted field of the RBF engine: one dense interpolant, or a partition
// of unity that fits a small interpolant per octree leaf on the constraints
// in a ball around the leaf and blends them with Wendland weights.
#pragma once

#include <Eigen/Core>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "gralven/modeling/rbf.h"

namespace gralven::modeling {

// Fields of at most this many rows are solved densely when no patch size is
// given; larger ones in local systems of kDefaultPatch rows.
inline constexpr std::size_t kDenseRows = 2000;
inline constexpr std::uint64_t kDefaultPatch = 400;
inline constexpr std::uint64_t kMinPatch = 10;

struct Patch {
  Rbf rbf;      // fitted on world coordinates
  Vec3 centre;  // leaf centre, global normalised coordinates
  double radius = 0.0;
  // How the local system came to be: its leaf's own, or rebuilt from a
  // failing one (from the children of its cell, with fewer rows, or with a
  // drift along the axes its rows resolve); and whether rows from beyond
  // its ball joined to determine the drift.
  enum class Origin : std::uint8_t { Own, Children, Fewer, Along, Relaxed } origin = Origin::Own;
  bool grown = false;
  // Value rows of the whole set, ascending, that this local system smoothed.
  std::vector<std::uint32_t> smoothed;
  // The value row nearest the mean of its value rows, in world coordinates:
  // where a message places the system, whose centre may lie far from its
  // rows, in empty ground.
  Vec3 site{};
};

struct Band;

namespace detail {
struct Frame;
}

// One weight of the blend at a point.
struct PatchWeight {
  std::size_t patch;
  double weight;
  Vec3 gradient;  // in normalised coordinates
};

class PartitionRbf {
 public:
  [[nodiscard]] static ModelResult<PartitionRbf> fit(const ConstraintSet& constraints,
                                                     const RbfOptions& options,
                                                     std::uint64_t rows_per_patch);
  double value(const Vec3& p) const;
  Vec3 gradient(const Vec3& p) const;
  std::vector<PatchWeight> weights(const Vec3& p) const;
  std::size_t patches() const { return patches_.size(); }
  const Patch& patch(std::size_t i) const { return patches_[i]; }
  // A point of the global normalised frame back in world coordinates.
  Vec3 world(const Vec3& normalised) const;
  double scale() const { return scale_; }
  // See RbfField::note.
  const std::string& note() const { return note_; }

  PartitionRbf();
  ~PartitionRbf();
  PartitionRbf(PartitionRbf&&) noexcept;
  PartitionRbf& operator=(PartitionRbf&&) noexcept;

 private:
  Vec3 normalized(const Vec3& p) const;
  // The point in the global normalised frame, held to its cube: `outside`
  // says along which axes it was moved.
  Vec3 clamped(const Vec3& p, std::array<bool, 3>& outside) const;

  std::optional<AnisoTransform> transform_;
  std::vector<Patch> patches_;
  std::vector<std::shared_ptr<const Band>> bands_;
  Vec3 centre_{};
  double scale_ = 1.0;
  Eigen::Matrix3d direction_matrix_ = Eigen::Matrix3d::Identity();
  std::string note_;
};

class RbfField {
 public:
  [[nodiscard]] static ModelResult<RbfField> fit(const ConstraintSet& constraints,
                                                 const RbfOptions& options);
  double value(const Vec3& p) const;
  Vec3 gradient(const Vec3& p) const;
  bool dense() const { return std::holds_alternative<Rbf>(field_); }
  // What the fit did that the options did not ask for, naming the rows:
  // samples it smoothed, local systems whose drift it narrowed. Empty when
  // it fitted as asked.
  const std::string& note() const;
  // 1 for a dense field.
  std::size_t patches() const;
  const PartitionRbf* partition() const { return std::get_if<PartitionRbf>(&field_); }

 private:
  // The field the options ask for, without looking for a way on.
  [[nodiscard]] static ModelResult<RbfField> fit_as_asked(const ConstraintSet& constraints,
                                                          const RbfOptions& options);
  // The one system of a set whose samples lie beside contacts much closer
  // than their spacing, smoothed beside them; none where it has no such
  // samples or its smoothed fit fails.
  [[nodiscard]] static ModelResult<std::optional<RbfField>> smoothed_dense(
      const ConstraintSet& constraints, const RbfOptions& options, const detail::Frame& frame);

  std::variant<Rbf, PartitionRbf> field_;
  // The note of a dense field smoothed beside steps (see note()).
  std::string note_;
};

}  // namespace gralven::modeling
