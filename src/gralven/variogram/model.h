// Structure shapes: the unit-sill functions of lag / range that every
// variogram and covariance in the engine is built from, and the error value
// of the variogram engine.
#pragma once

#include <cmath>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "gralven/util/json.h"

namespace gralven::variogram {

enum class ErrorKind : std::uint8_t {
  InsufficientData,
  InvalidParameters,
  FittingFailed,
  InvalidAnisotropy,
};

class VarioError {
 public:
  VarioError(ErrorKind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  static VarioError insufficient_data(std::string m) { return {ErrorKind::InsufficientData, std::move(m)}; }
  static VarioError invalid_parameters(std::string m) { return {ErrorKind::InvalidParameters, std::move(m)}; }
  static VarioError fitting_failed(std::string m) { return {ErrorKind::FittingFailed, std::move(m)}; }
  static VarioError invalid_anisotropy(std::string m) { return {ErrorKind::InvalidAnisotropy, std::move(m)}; }

  ErrorKind kind() const { return kind_; }
  // The message without the kind's prefix.
  const std::string& detail() const { return detail_; }
  // The display text: "invalid parameters: ..." and so on.
  std::string message() const;
  // Developer text: the kind name and the quoted message, InvalidParameters("...").
  std::string debug() const;

  friend bool operator==(const VarioError&, const VarioError&) = default;

 private:
  ErrorKind kind_;
  std::string detail_;
};

template <class T>
using VarioResult = std::expected<T, VarioError>;

enum class ModelKind : std::uint8_t {
  Spherical,
  Exponential,
  Gaussian,
  Cubic,
  PentaSpherical,
  Circular,
  SineHole,
  Matern,
  Power,
};

inline constexpr int kModelKinds = 9;

// The shape with its parameter (Matérn order or power exponent). Only orders
// with an exact closed form and valid power exponents can be held, so every
// Model evaluates with its own formula and saves and loads back.
class Model {
 public:
  constexpr Model() = default;  // Spherical
  // Matern gets order 1.5 and Power exponent 1 when built from the kind alone.
  constexpr Model(ModelKind kind)  // NOLINT: implicit by design
      : kind_(kind), param_(kind == ModelKind::Matern ? 1.5 : kind == ModelKind::Power ? 1.0 : 0.0) {}
  // Orders 0.5, 1.5 and 2.5 only.
  static VarioResult<Model> matern(double order);
  // Exponents in (0, 2]: larger ones do not give a valid variogram.
  static VarioResult<Model> power(double exponent);
  // The parameter is ignored by the shapes that take none.
  static VarioResult<Model> make(ModelKind kind, double param);

  constexpr ModelKind kind() const { return kind_; }
  // Matérn order, power exponent, 0 for the other shapes.
  constexpr double param() const { return param_; }

  // A finite sill, so a covariance exists: every shape but Power.
  constexpr bool bounded() const { return kind_ != ModelKind::Power; }
  bool smooth_at_origin() const;
  // "Spherical", "Matern { order: 1.5 }", "Power { exponent: 1.0 }".
  std::string display() const;

  friend constexpr bool operator==(const Model&, const Model&) = default;

 private:
  ModelKind kind_ = ModelKind::Spherical;
  double param_ = 0.0;
};

// The variant name, as in JSON ("Spherical", "Matern").
std::string_view kind_name(ModelKind kind);

struct Structure {
  Model model;
  double sill = 0.0;   // partial sill; the coefficient of (h/range)^exponent for Power
  double range = 0.0;  // practical range along the major axis
  friend bool operator==(const Structure&, const Structure&) = default;
};

inline constexpr double kMinNormal = 2.2250738585072014e-308;

namespace detail {

inline double guarded_range(double range) { return range > kMinNormal ? range : kMinNormal; }

// g(x) for x > 0 (finite).
inline double normalized_shape(const Model& m, double x) {
  switch (m.kind()) {
    case ModelKind::Spherical:
      return x < 1.0 ? 1.5 * x - 0.5 * (x * x * x) : 1.0;
    case ModelKind::Exponential:
      return 1.0 - std::exp(-3.0 * x);
    case ModelKind::Gaussian:
      return 1.0 - std::exp(-3.0 * (x * x));
    case ModelKind::Cubic: {
      if (!(x < 1.0)) return 1.0;
      const double x2 = x * x, x3 = x2 * x, x5 = x3 * x2, x7 = x5 * x2;
      return 7.0 * x2 - 8.75 * x3 + 3.5 * x5 - 0.75 * x7;
    }
    case ModelKind::PentaSpherical: {
      if (!(x < 1.0)) return 1.0;
      const double x3 = x * x * x, x5 = x3 * x * x;
      return 1.875 * x - 1.25 * x3 + 0.375 * x5;
    }
    case ModelKind::Circular:
      if (!(x < 1.0)) return 1.0;
      return 1.0 - 0.6366197723675814 * std::acos(x) +
             0.6366197723675814 * x * std::sqrt(1.0 - x * x);
    case ModelKind::SineHole: {
      const double t = 3.141592653589793 * x;
      return 1.0 - std::sin(t) / t;
    }
    case ModelKind::Matern: {
      const double nu = m.param();
      if (std::abs(nu - 0.5) < 0.25) return 1.0 - std::exp(-3.0 * x);
      if (std::abs(nu - 1.5) < 0.5) {
        const double u = 5.196152422706632 * x;
        return 1.0 - (1.0 + u) * std::exp(-u);
      }
      const double u = 6.708203932499369 * x;
      return 1.0 - (1.0 + u + u * u / 3.0) * std::exp(-u);
    }
    case ModelKind::Power:
      return std::pow(x, m.param());
  }
  return 0.0;
}

}  // namespace detail

// Unit-sill semivariogram shape at lag h; 0 unless h is finite and > 0.
inline double shape(const Model& m, double h, double range) {
  if (!(h > 0.0) || h == HUGE_VAL) return 0.0;
  return detail::normalized_shape(m, h / detail::guarded_range(range));
}

// JSON: the shapes without a parameter as their name ("Spherical"), Matern
// and Power as {"Matern":{"order":1.5}} and {"Power":{"exponent":1.0}}.
void write_json(util::json::Writer& w, const Model& m);
util::json::Expected<void> read_json(const util::json::Value& v, Model& m);
// {"model":...,"sill":...,"range":...}
void write_json(util::json::Writer& w, const Structure& s);
util::json::Expected<void> read_json(const util::json::Value& v, Structure& s);

// g'(x) and g''(x) of the normalised shape, x >= 0.
std::pair<double, double> d_shape(const Model& m, double x);
// dg/dh and d2g/dh2; 0 for NaN, infinite or negative h, h = 0 evaluated.
double shape_d1(const Model& m, double h, double range);
double shape_d2(const Model& m, double h, double range);

}  // namespace gralven::variogram
