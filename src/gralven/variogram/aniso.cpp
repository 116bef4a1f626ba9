/*
 * Converts the angles and scales of an ellipsoid into the rotation and scaling that lag2 applies
 * to coordinate differences. Angles::validate guards Anisotropy::make, which stores the angles
 * beside a row-major copy of the rotation. The two must stay in step, because equality and saving
 * use the angles alone while lag2 and matrix use both. Loading an Anisotropy therefore rebuilds
 * the rotation through make.
 */
#include "gralven/variogram/aniso.h"

#include <cmath>

#include "gralven/core/rotation.h"

namespace gralven::variogram {

VarioResult<void> Angles::validate() const {
  // Plus infinity passes this loop and is stopped by the next one; minus infinity already fails
  // here.
  for (const double s : {major, semi, minor}) {
    // NaN is not positive either.
    if (!(s > 0.0)) return std::unexpected(VarioError::invalid_anisotropy("all ranges must be positive"));
  }
  for (const double s : {major, semi, minor}) {
    if (!std::isfinite(s)) return std::unexpected(VarioError::invalid_anisotropy("all ranges must be finite"));
  }
  for (const double a : {azimuth, dip, rake}) {
    if (!std::isfinite(a)) return std::unexpected(VarioError::invalid_anisotropy("angles must be finite"));
  }
  return {};
}

// The major axis is (0, 1, 0) and the semi axis (-1, 0, 0), so a difference of (3, 4, 0) gives u0
// = 4, u1 = -3 and a squared distance of 25.
Anisotropy::Anisotropy() : r_{0, 1, 0, -1, 0, 0, 0, 0, 1} {}

VarioResult<Anisotropy> Anisotropy::make(const Angles& angles) {
  if (auto ok = angles.validate(); !ok) return std::unexpected(ok.error());
  Anisotropy a;
  a.angles_ = angles;
  const Eigen::Matrix3d r = core::rotation_matrix(angles.azimuth, angles.dip, angles.rake);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) a.r_[3 * i + j] = r(i, j);
  return a;
}

Eigen::Matrix3d Anisotropy::rotation() const {
  Eigen::Matrix3d r;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) r(i, j) = r_[3 * i + j];
  return r;
}

Eigen::Matrix3d Anisotropy::matrix() const {
  const double scale[3] = {angles_.major, angles_.semi, angles_.minor};
  Eigen::Matrix3d m;
  // Row i is divided by scale i: with a major scale of 100, a difference of 50 along the major
  // axis maps to 0.5, as in lag2.
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) m(i, j) = r_[3 * i + j] / scale[i];
  return m;
}

std::vector<Point> units(std::span<const std::pair<double, double>> directions) {
  std::vector<Point> out;
  out.reserve(directions.size());
  for (const auto& [az, dip] : directions) {
    const double a = az * 0.017453292519943295, d = dip * 0.017453292519943295;
    out.push_back({std::cos(d) * std::sin(a), std::cos(d) * std::cos(a), -std::sin(d)});
  }
  return out;
}

namespace json = util::json;

void write_json(json::Writer& w, const Angles& a) {
  w.begin_object()
      .field("azimuth", a.azimuth)
      .field("dip", a.dip)
      .field("rake", a.rake)
      .field("major", a.major)
      .field("semi", a.semi)
      .field("minor", a.minor)
      .end_object();
}

json::Expected<void> read_json(const json::Value& v, Angles& a) {
  return json::record(v, "Angles")
      .required("azimuth", a.azimuth)
      .required("dip", a.dip)
      .required("rake", a.rake)
      .required("major", a.major)
      .required("semi", a.semi)
      .required("minor", a.minor)
      .read();
}

void write_json(json::Writer& w, const Anisotropy& a) { write_json(w, a.angles()); }

json::Expected<void> read_json(const json::Value& v, Anisotropy& a) {
  // Parsing into a local leaves the target unchanged when reading or validation fails.
  Angles angles;
  if (auto r = read_json(v, angles); !r) return r;
  auto made = Anisotropy::make(angles);
  if (!made) return std::unexpected(json::custom(made.error().message(), v));
  a = *made;
  return {};
}

}  // namespace gralven::variogram
