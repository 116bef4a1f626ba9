// The implicit model: its parameters and their checks, the readings a fit
// turns into constraints, and the fitted field of whichever engine ran.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "gralven/modeling/constraint.h"
#include "gralven/modeling/error.h"
#include "gralven/modeling/partition.h"
#include "gralven/variogram/composite.h"

namespace gralven::modeling {

class HermiteKriging;
class Svgp;

// An evenly spaced selection of `target` items (every item when target is 0
// or at least the item count): item min(⌊k·n/target⌋, n − 1) for each k.
template <class T>
std::vector<T> decimate(std::span<const T> items, std::size_t target) {
  const std::size_t n = items.size();
  if (target == 0 || target >= n) return std::vector<T>(items.begin(), items.end());
  const double step = static_cast<double>(n) / static_cast<double>(target);
  std::vector<T> out;
  out.reserve(target);
  for (std::size_t k = 0; k < target; ++k) {
    const auto at = static_cast<std::size_t>(std::floor(static_cast<double>(k) * step));
    out.push_back(items[std::min(at, n - 1)]);
  }
  return out;
}

// One fit input at a point.
struct ValueReading {
  double value;
};
struct BoundaryReading {};
struct PlaneReading {
  double dip;
  double dip_direction;
};
struct LineationReading {
  double plunge;
  double trend;
};
using Reading = std::variant<ValueReading, BoundaryReading, PlaneReading, LineationReading>;

struct Input {
  Vec3 point;
  Reading reading;
};

struct ImplicitParams {
  std::string engine = "rbf";
  std::string kernel = "biharmonic";
  std::optional<variogram::Variogram> variogram;
  std::uint64_t degree = 1;
  double smoothing = 0.0;
  std::optional<std::array<double, 3>> rotation;
  std::optional<std::array<double, 2>> ratios;
  std::optional<std::uint64_t> patch;
};

// The first failing parameter check, as a plain message.
std::optional<std::string> check(const ImplicitParams& params);

// The fitted field of one engine.
class Fitted {
 public:
  enum class Kind : std::uint8_t { Rbf, Kriging, Gp };
  explicit Fitted(RbfField field);
  explicit Fitted(HermiteKriging field);
  explicit Fitted(Svgp field);
  Fitted(Fitted&&) noexcept;
  Fitted& operator=(Fitted&&) noexcept;
  ~Fitted();

  Kind kind() const { return kind_; }
  double value(const Vec3& p) const;
  // Not for Gp.
  Vec3 gradient(const Vec3& p) const;
  // Gp only.
  double variance(const Vec3& p) const;
  // What the engine says of its fit beyond the field itself (see
  // RbfField::note and Svgp::note); empty when it fitted as asked.
  const std::string& note() const;

  const RbfField* rbf() const { return rbf_.get(); }
  const HermiteKriging* kriging() const { return kriging_.get(); }
  const Svgp* gp() const { return gp_.get(); }

 private:
  Kind kind_;
  std::unique_ptr<RbfField> rbf_;
  std::unique_ptr<HermiteKriging> kriging_;
  std::unique_ptr<Svgp> gp_;
};

// Extra settings of a fit that the parameters do not hold.
struct FitSettings {
  // Bytes one dense system may take; absent means no limit.
  std::optional<std::uint64_t> memory_budget;
  // The unit of the points' coordinates, for the distances messages give;
  // empty when unknown.
  std::string length_unit;
};

// Builds the constraint set from the readings, in order, and runs the engine
// the parameters name.
[[nodiscard]] ModelResult<Fitted> fit_inputs(const ImplicitParams& params,
                                             std::span<const Input> inputs,
                                             const FitSettings& settings);

}  // namespace gralven::modeling
