/*
 * Builds and names the variogram shapes, differentiates them, and moves them to and from JSON. The
 * factories refuse parameters outside their limits, and the JSON reader builds its shapes through
 * the same factories, so a loaded Model obeys the same limits as a constructed one. d_shape works
 * on the ratio x = h / range; shape_d1 and shape_d2 bring its results back to lag units. The name
 * tables are indexed by the numeric value of an enum, so their order has to follow the enum
 * declarations.
 */
#include "gralven/variogram/model.h"

#include <cmath>
#include <cstdlib>

#include "gralven/util/text.h"
#include "gralven/variogram/model_internal.h"

namespace gralven::variogram {


std::string VarioError::message() const {
  switch (kind_) {
    case ErrorKind::InsufficientData:
      return "insufficient data: " + detail_;
    case ErrorKind::InvalidParameters:
      return "invalid parameters: " + detail_;
    case ErrorKind::FittingFailed:
      return "model fitting failed: " + detail_;
    case ErrorKind::InvalidAnisotropy:
      return "invalid anisotropy: " + detail_;
  }
  return detail_;
}

// Quotes, backslashes, newlines, tabs and carriage returns in the detail are escaped; other bytes
// are copied as they are. A detail of a"b comes out as InsufficientData("a\"b") for that kind.
std::string VarioError::debug() const {
  static const char* const names[] = {"InsufficientData", "InvalidParameters", "FittingFailed",
                                      "InvalidAnisotropy"};
  std::string out = names[static_cast<int>(kind_)];
  out += "(\"";
  for (const char c : detail_) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  out += "\")";
  return out;
}

std::string_view kind_name(ModelKind kind) {
  static constexpr std::string_view names[kModelKinds] = {
      "Spherical", "Exponential", "Gaussian", "Cubic", "PentaSpherical",
      "Circular",  "SineHole",    "Matern",   "Power"};
  return names[static_cast<int>(kind)];
}

VarioResult<Model> Model::matern(double order) {
  if (order != 0.5 && order != 1.5 && order != 2.5)
    return std::unexpected(VarioError::invalid_parameters(
        "matern order " + util::message_number(order) + " is not supported; use 0.5, 1.5 or 2.5"));
  Model m(ModelKind::Matern);
  m.param_ = order;
  return m;
}

VarioResult<Model> Model::power(double exponent) {
  // Written as a negated range test so that NaN, which fails both comparisons, is refused along
  // with 0 and 2.5.
  if (!(exponent > 0.0 && exponent <= 2.0))
    return std::unexpected(VarioError::invalid_parameters(
        "power exponent " + util::message_number(exponent) + " must be in (0, 2]"));
  Model m(ModelKind::Power);
  m.param_ = exponent;
  return m;
}

VarioResult<Model> Model::make(ModelKind kind, double param) {
  if (kind == ModelKind::Matern) return matern(param);
  if (kind == ModelKind::Power) return power(param);
  return Model(kind);
}

// True where d_shape gives a zero slope and a finite curvature at x = 0. Spherical starts with
// slope 1.5, so it is false; Power with exponent 1.5 starts with slope 0 but infinite curvature,
// so it is false as well.
bool Model::smooth_at_origin() const {
  switch (kind_) {
    case ModelKind::Gaussian:
    case ModelKind::Cubic:
    case ModelKind::SineHole:
      return true;
    case ModelKind::Matern:
      return param_ >= 1.0;
    case ModelKind::Power:
      return param_ >= 2.0;
    default:
      return false;
  }
}

std::string Model::display() const {
  std::string out(kind_name(kind_));
  if (kind_ == ModelKind::Matern) out += " { order: " + util::repr_number(param_) + " }";
  if (kind_ == ModelKind::Power) out += " { exponent: " + util::repr_number(param_) + " }";
  return out;
}

// Each branch is the analytic derivative of the matching branch in detail::normalized_shape, so a
// change to one formula has to be made in both. The shapes that reach their sill at x = 1 return
// zeros from there on, and their test is negated so that NaN takes that exit too.
std::pair<double, double> d_shape(const Model& m, double x) {
  constexpr double kPi = 3.141592653589793;
  switch (m.kind()) {
    case ModelKind::Spherical:
      if (!(x < 1.0)) return {0.0, 0.0};
      return {1.5 - 1.5 * (x * x), -3.0 * x};
    case ModelKind::Exponential: {
      const double e = std::exp(-3.0 * x);
      return {3.0 * e, -9.0 * e};
    }
    case ModelKind::Gaussian: {
      const double x2 = x * x, e = std::exp(-3.0 * x2);
      return {6.0 * x * e, (6.0 - 36.0 * x2) * e};
    }
    case ModelKind::Cubic: {
      if (!(x < 1.0)) return {0.0, 0.0};
      const double x2 = x * x, x3 = x2 * x, x4 = x2 * x2, x5 = x4 * x, x6 = x3 * x3;
      return {14.0 * x - 26.25 * x2 + 17.5 * x4 - 5.25 * x6, 14.0 - 52.5 * x + 70.0 * x3 - 31.5 * x5};
    }
    case ModelKind::PentaSpherical: {
      if (!(x < 1.0)) return {0.0, 0.0};
      const double x2 = x * x, x3 = x2 * x, x4 = x2 * x2;
      return {1.875 - 3.75 * x2 + 1.875 * x4, -7.5 * x + 7.5 * x3};
    }
    case ModelKind::Circular: {
      if (!(x < 1.0)) return {0.0, 0.0};
      const double one = 1.0 - x * x;
      const double d1 = 1.2732395447351628 * std::sqrt(std::max(one, 0.0));
      const double d2 = one > 0.0 ? -1.2732395447351628 * x / std::sqrt(one) : -HUGE_VAL;
      return {d1, d2};
    }
    case ModelKind::SineHole: {
      const double t = kPi * x;
      // Near the origin s - t * c subtracts nearly equal numbers (at t = 1e-4 the difference is
      // about 3e-13), and x = 0 would divide 0 by 0. The leading series term, 1 - sin(t)/t =
      // t^2/6, gives slope pi^2 x / 3 and curvature pi^2 / 3 instead.
      if (std::abs(t) < 1e-4) return {kPi * kPi * x / 3.0, 3.289868133696453};
      const double s = std::sin(t), c = std::cos(t);
      return {kPi * (s - t * c) / (t * t), kPi * kPi * (2.0 * t * c + t * t * s - 2.0 * s) / (t * t * t)};
    }
    case ModelKind::Matern: {
      const double nu = m.param();
      if (std::abs(nu - 0.5) < 0.25) {
        const double e = std::exp(-3.0 * x);
        return {3.0 * e, -9.0 * e};
      }
      if (std::abs(nu - 1.5) < 0.5) {
        const double u = 5.196152422706632 * x, e = std::exp(-u);
        // With g = 1 - (1 + u) e^-u, dg/du is u e^-u; the factor 5.196 comes in once for the slope
        // and squared, as 27, for the curvature.
        return {5.196152422706632 * u * e, 27.0 * (1.0 - u) * e};
      }
      const double u = 6.708203932499369 * x, e = std::exp(-u);
      return {6.708203932499369 * u * (1.0 + u) / 3.0 * e, 45.0 * (1.0 + u - u * u) / 3.0 * e};
    }
    case ModelKind::Power: {
      const double a = m.param();
      if (x > 0.0) return {a * std::pow(x, a - 1.0), a * (a - 1.0) * std::pow(x, a - 2.0)};
      const double d1 = (a <= 1.0 || std::isnan(a)) ? HUGE_VAL : 0.0;
      const double d2 = a == 2.0 ? 2.0 : (a < 2.0 || std::isnan(a)) ? HUGE_VAL : 0.0;
      return {d1, d2};
    }
  }
  return {0.0, 0.0};
}

namespace {
bool derivative_lag(double h) { return h >= 0.0 && h != HUGE_VAL; }
}  // namespace

double shape_d1(const Model& m, double h, double range) {
  if (!derivative_lag(h)) return 0.0;
  const double r = detail::guarded_range(range);
  // Chain rule: each derivative in h brings one division by the range. Spherical with h = 5 and
  // range 10 has x = 0.5 and slope 1.125, so 0.1125 per unit of lag.
  return d_shape(m, h / r).first / r;
}

double shape_d2(const Model& m, double h, double range) {
  if (!derivative_lag(h)) return 0.0;
  const double r = detail::guarded_range(range);
  return d_shape(m, h / r).second / (r * r);
}

// ---- JSON -------------------------------------------------------------------

namespace json = util::json;

namespace {

// read_model casts the position found in this list straight to ModelKind, so the order must match
// the enum, and the spelling must match kind_name for saved shapes to load again.
constexpr std::string_view kNames[kModelKinds] = {"Spherical", "Exponential", "Gaussian",
                                                  "Cubic",     "PentaSpherical", "Circular",
                                                  "SineHole",  "Matern",      "Power"};

}  // namespace

void write_json(json::Writer& w, const Model& m) {
  if (m.kind() == ModelKind::Matern) {
    w.begin_object().key("Matern").begin_object().field("order", m.param()).end_object().end_object();
  } else if (m.kind() == ModelKind::Power) {
    w.begin_object().key("Power").begin_object().field("exponent", m.param()).end_object().end_object();
  } else {
    w.string(kind_name(m.kind()));
  }
}

namespace detail {

// out is assigned only once everything has been accepted, so a failed read leaves it untouched.
json::Expected<void> read_model(const json::Value& v, Model& out, bool embedded) {
  auto tagged = json::read_tagged(v, kNames);
  if (!tagged) return std::unexpected(std::move(tagged).error());
  const auto kind = static_cast<ModelKind>(tagged->index);
  const json::Value* payload = tagged->payload;
  if (kind != ModelKind::Matern && kind != ModelKind::Power) {
    const bool unit = !payload || payload->is_null() || (embedded && payload->is_object() && payload->size() == 0);
    if (!unit) return std::unexpected(json::invalid_type(*payload, "unit variant"));
    out = Model(kind);
    return {};
  }
  const bool matern = kind == ModelKind::Matern;
  const std::string name = matern ? "Matern" : "Power";
  if (!payload) return std::unexpected(json::invalid_type("unit variant", v, "struct variant " + name));
  double param = 0.0;
  auto rec = json::record(*payload, name).required(matern ? "order" : "exponent", param);
  if (!embedded) rec.object_only();
  if (auto r = rec.read(); !r) return r;
  // Going through make applies the factory limits to saved data: an order of 2.0 becomes a JSON
  // error carrying the factory's message.
  auto m = Model::make(kind, param);
  if (!m) return std::unexpected(json::custom(m.error().message(), *payload));
  out = *m;
  return {};
}

// The model is read straight into s, so a later failure, such as a negative sill, leaves s partly
// overwritten; use it only when the read succeeded.
json::Expected<void> read_structure(const json::Value& v, Structure& s, bool embedded) {
  auto r = json::record(v, "Structure")
               .field("model", json::RecordReader::Absent::Required,
                      [&](const json::Value& m) { return read_model(m, s.model, embedded); })
               .required("sill", s.sill)
               .required("range", s.range)
               .read();
  if (!r) return r;
  // Saved state meets the constructor's checks.
  if (!(s.sill >= 0.0 && s.range > 0.0)) return std::unexpected(json::custom("need sill >= 0 and range > 0", v));
  // Infinity passes the comparisons above, while NaN already failed them.
  if (!std::isfinite(s.sill) || !std::isfinite(s.range))
    return std::unexpected(json::custom("sill and range must be finite", v));
  return {};
}

}  // namespace detail

json::Expected<void> read_json(const json::Value& v, Model& m) { return detail::read_model(v, m, false); }

void write_json(json::Writer& w, const Structure& s) {
  w.begin_object().field("model", s.model).field("sill", s.sill).field("range", s.range).end_object();
}

json::Expected<void> read_json(const json::Value& v, Structure& s) { return detail::read_structure(v, s, false); }

}  // namespace gralven::variogram
