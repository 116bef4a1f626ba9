// Geometric anisotropy: a coordinate difference becomes the model distance
// along the major axis of the continuity ellipsoid.
#pragma once

#include <Eigen/Core>
#include <array>
#include <span>
#include <utility>
#include <vector>

#include "gralven/variogram/model.h"

namespace gralven::variogram {

using Point = std::array<double, 3>;

// The plain description: angles in degrees (azimuth clockwise from north, dip
// positive down, rake about the major axis) and the axis scales.
struct Angles {
  double azimuth = 0.0;
  double dip = 0.0;
  double rake = 0.0;
  double major = 1.0;
  double semi = 1.0;
  double minor = 1.0;

  // Scales must be positive and finite, angles finite, so that every
  // anisotropy saves and loads back.
  VarioResult<void> validate() const;
  friend bool operator==(const Angles&, const Angles&) = default;
};

class Anisotropy {
 public:
  static VarioResult<Anisotropy> make(const Angles& angles);

  const Angles& angles() const { return angles_; }
  // Rows: the major, semi-major and minor unit vectors in world coordinates.
  Eigen::Matrix3d rotation() const;
  // diag(1/major, 1/semi, 1/minor)·R.
  Eigen::Matrix3d matrix() const;

  // Squared model distance of the difference (dx, dy, dz).
  double lag2(double dx, double dy, double dz) const {
    const double u0 = r_[0] * dx + r_[1] * dy + r_[2] * dz;
    const double u1 = r_[3] * dx + r_[4] * dy + r_[5] * dz;
    const double u2 = r_[6] * dx + r_[7] * dy + r_[8] * dz;
    const double a = u0 / angles_.major, b = u1 / angles_.semi, c = u2 / angles_.minor;
    return a * a + b * b + c * c;
  }
  double lag2(const Point& a, const Point& b) const {
    return lag2(b[0] - a[0], b[1] - a[1], b[2] - a[2]);
  }
  double lag(const Point& a, const Point& b) const { return std::sqrt(lag2(a, b)); }

  friend bool operator==(const Anisotropy& a, const Anisotropy& b) { return a.angles_ == b.angles_; }

 // Isotropic: angles 0, scales 1.
  Anisotropy();

 private:
  Angles angles_;
  double r_[9] = {};  // rotation, row-major
};

// JSON: the six numbers of the angles; reading validates them as `make` does.
void write_json(util::json::Writer& w, const Angles& a);
util::json::Expected<void> read_json(const util::json::Value& v, Angles& a);
void write_json(util::json::Writer& w, const Anisotropy& a);
util::json::Expected<void> read_json(const util::json::Value& v, Anisotropy& a);

// Unit vector (cos dip·sin az, cos dip·cos az, −sin dip) of each
// (azimuth, dip) pair in degrees.
std::vector<Point> units(std::span<const std::pair<double, double>> directions);

}  // namespace gralven::variogram
