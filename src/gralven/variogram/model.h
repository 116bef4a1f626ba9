// Structure shapes: the unit-sill functions of lag / range that every
// variogram and covariance in the engine is built from, and the error value
// of the variogram engine.
#pragma once

#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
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

// e^x for the structure shapes. One formula serves the lag-by-lag shapes and
// the blocks of lags of Variogram::gamma_lags, so both give the same bits:
// plain arithmetic and a table, which a loop over many lags runs in vector
// registers (the math library's exp is a scalar call). x = k·ln2/128 + r with
// |r| <= ln2/256, e^x = 2^(k/128)·e^r; the table holds 2^(j/128) as the bits
// of its leading double, less j·2^45 so that adding k·2^45 sets the exponent,
// and the relative tail of the rest. Within 0.51 ulp of e^x.
struct ExpEntry {
  std::uint64_t bits;
  double tail;
};
inline constexpr std::array<std::array<double, 2>, 128> kExpTwoPowers = {{
    {0x1.0000000000000p+0, 0x0.0p+0},
    {0x1.0163da9fb3335p+0, 0x1.b61299ab8cdb7p-54},
    {0x1.02c9a3e778061p+0, -0x1.19083535b085dp-56},
    {0x1.04315e86e7f85p+0, -0x1.0a31c1977c96ep-54},
    {0x1.059b0d3158574p+0, 0x1.d73e2a475b465p-55},
    {0x1.0706b29ddf6dep+0, -0x1.c91dfe2b13c27p-55},
    {0x1.0874518759bc8p+0, 0x1.186be4bb284ffp-57},
    {0x1.09e3ecac6f383p+0, 0x1.1487818316136p-54},
    {0x1.0b5586cf9890fp+0, 0x1.8a62e4adc610bp-54},
    {0x1.0cc922b7247f7p+0, 0x1.01edc16e24f71p-54},
    {0x1.0e3ec32d3d1a2p+0, 0x1.03a1727c57b53p-59},
    {0x1.0fb66affed31bp+0, -0x1.b9bedc44ebd7bp-57},
    {0x1.11301d0125b51p+0, -0x1.6c51039449b3ap-54},
    {0x1.12abdc06c31ccp+0, -0x1.1b514b36ca5c7p-58},
    {0x1.1429aaea92de0p+0, -0x1.32fbf9af1369ep-54},
    {0x1.15a98c8a58e51p+0, 0x1.2406ab9eeab0ap-55},
    {0x1.172b83c7d517bp+0, -0x1.19041b9d78a76p-55},
    {0x1.18af9388c8deap+0, -0x1.11023d1970f6cp-54},
    {0x1.1a35beb6fcb75p+0, 0x1.e5b4c7b4968e4p-55},
    {0x1.1bbe084045cd4p+0, -0x1.95386352ef607p-54},
    {0x1.1d4873168b9aap+0, 0x1.e016e00a2643cp-54},
    {0x1.1ed5022fcd91dp+0, -0x1.1df98027bb78cp-54},
    {0x1.2063b88628cd6p+0, 0x1.dc775814a8495p-55},
    {0x1.21f49917ddc96p+0, 0x1.2a97e9494a5eep-55},
    {0x1.2387a6e756238p+0, 0x1.9b07eb6c70573p-54},
    {0x1.251ce4fb2a63fp+0, 0x1.ac155bef4f4a4p-55},
    {0x1.26b4565e27cddp+0, 0x1.2bd339940e9d9p-55},
    {0x1.284dfe1f56381p+0, -0x1.a4c3a8c3f0d7ep-54},
    {0x1.29e9df51fdee1p+0, 0x1.612e8afad1255p-55},
    {0x1.2b87fd0dad990p+0, -0x1.10adcd6381aa4p-59},
    {0x1.2d285a6e4030bp+0, 0x1.0024754db41d5p-54},
    {0x1.2ecafa93e2f56p+0, 0x1.1ca0f45d52383p-56},
    {0x1.306fe0a31b715p+0, 0x1.6f46ad23182e4p-55},
    {0x1.32170fc4cd831p+0, 0x1.a9ce78e18047cp-55},
    {0x1.33c08b26416ffp+0, 0x1.32721843659a6p-54},
    {0x1.356c55f929ff1p+0, -0x1.b5cee5c4e4628p-55},
    {0x1.371a7373aa9cbp+0, -0x1.63aeabf42eae2p-54},
    {0x1.38cae6d05d866p+0, -0x1.e958d3c9904bdp-54},
    {0x1.3a7db34e59ff7p+0, -0x1.5e436d661f5e3p-56},
    {0x1.3c32dc313a8e5p+0, -0x1.efff8375d29c3p-54},
    {0x1.3dea64c123422p+0, 0x1.ada0911f09ebcp-55},
    {0x1.3fa4504ac801cp+0, -0x1.7d023f956f9f3p-54},
    {0x1.4160a21f72e2ap+0, -0x1.ef3691c309278p-58},
    {0x1.431f5d950a897p+0, -0x1.1c7dde35f7999p-55},
    {0x1.44e086061892dp+0, 0x1.89b7a04ef80d0p-59},
    {0x1.46a41ed1d0057p+0, 0x1.c944bd1648a76p-54},
    {0x1.486a2b5c13cd0p+0, 0x1.3c1a3b69062f0p-56},
    {0x1.4a32af0d7d3dep+0, 0x1.9cb62f3d1be56p-54},
    {0x1.4bfdad5362a27p+0, 0x1.d4397afec42e2p-56},
    {0x1.4dcb299fddd0dp+0, 0x1.8ecdbbc6a7833p-54},
    {0x1.4f9b2769d2ca7p+0, -0x1.4b309d25957e3p-54},
    {0x1.516daa2cf6642p+0, -0x1.f768569bd93efp-55},
    {0x1.5342b569d4f82p+0, -0x1.07abe1db13cadp-55},
    {0x1.551a4ca5d920fp+0, -0x1.d689cefede59bp-55},
    {0x1.56f4736b527dap+0, 0x1.9bb2c011d93adp-54},
    {0x1.58d12d497c7fdp+0, 0x1.295e15b9a1de8p-55},
    {0x1.5ab07dd485429p+0, 0x1.6324c054647adp-54},
    {0x1.5c9268a5946b7p+0, 0x1.c4b1b816986a2p-60},
    {0x1.5e76f15ad2148p+0, 0x1.ba6f93080e65ep-54},
    {0x1.605e1b976dc09p+0, -0x1.3e2429b56de47p-54},
    {0x1.6247eb03a5585p+0, -0x1.383c17e40b497p-54},
    {0x1.6434634ccc320p+0, -0x1.c483c759d8933p-55},
    {0x1.6623882552225p+0, -0x1.bb60987591c34p-54},
    {0x1.68155d44ca973p+0, 0x1.038ae44f73e65p-57},
    {0x1.6a09e667f3bcdp+0, -0x1.bdd3413b26456p-54},
    {0x1.6c012750bdabfp+0, -0x1.2895667ff0b0dp-56},
    {0x1.6dfb23c651a2fp+0, -0x1.bbe3a683c88abp-57},
    {0x1.6ff7df9519484p+0, -0x1.83c0f25860ef6p-55},
    {0x1.71f75e8ec5f74p+0, -0x1.16e4786887a99p-55},
    {0x1.73f9a48a58174p+0, -0x1.0a8d96c65d53cp-54},
    {0x1.75feb564267c9p+0, -0x1.0245957316dd3p-54},
    {0x1.780694fde5d3fp+0, 0x1.866b80a02162dp-54},
    {0x1.7a11473eb0187p+0, -0x1.41577ee04992fp-55},
    {0x1.7c1ed0130c132p+0, 0x1.f124cd1164dd6p-54},
    {0x1.7e2f336cf4e62p+0, 0x1.05d02ba15797ep-56},
    {0x1.80427543e1a12p+0, -0x1.27c86626d972bp-54},
    {0x1.82589994cce13p+0, -0x1.d4c1dd41532d8p-54},
    {0x1.8471a4623c7adp+0, -0x1.8d684a341cdfbp-55},
    {0x1.868d99b4492edp+0, -0x1.fc6f89bd4f6bap-54},
    {0x1.88ac7d98a6699p+0, 0x1.994c2f37cb53ap-54},
    {0x1.8ace5422aa0dbp+0, 0x1.6e9f156864b27p-54},
    {0x1.8cf3216b5448cp+0, -0x1.0d55e32e9e3aap-56},
    {0x1.8f1ae99157736p+0, 0x1.5cc13a2e3976cp-55},
    {0x1.9145b0b91ffc6p+0, -0x1.dd6792e582524p-54},
    {0x1.93737b0cdc5e5p+0, -0x1.75fc781b57ebcp-57},
    {0x1.95a44cbc8520fp+0, -0x1.64b7c96a5f039p-56},
    {0x1.97d829fde4e50p+0, -0x1.d185b7c1b85d1p-54},
    {0x1.9a0f170ca07bap+0, -0x1.173bd91cee632p-54},
    {0x1.9c49182a3f090p+0, 0x1.c7c46b071f2bep-56},
    {0x1.9e86319e32323p+0, 0x1.824ca78e64c6ep-56},
    {0x1.a0c667b5de565p+0, -0x1.359495d1cd533p-54},
    {0x1.a309bec4a2d33p+0, 0x1.6305c7ddc36abp-54},
    {0x1.a5503b23e255dp+0, -0x1.d2f6edb8d41e1p-54},
    {0x1.a799e1330b358p+0, 0x1.bcb7ecac563c7p-54},
    {0x1.a9e6b5579fdbfp+0, 0x1.0fac90ef7fd31p-54},
    {0x1.ac36bbfd3f37ap+0, -0x1.f9234cae76cd0p-55},
    {0x1.ae89f995ad3adp+0, 0x1.7a1cd345dcc81p-54},
    {0x1.b0e07298db666p+0, -0x1.bdef54c80e425p-54},
    {0x1.b33a2b84f15fbp+0, -0x1.2805e3084d708p-57},
    {0x1.b59728de5593ap+0, -0x1.c71dfbbba6de3p-54},
    {0x1.b7f76f2fb5e47p+0, -0x1.5584f7e54ac3bp-56},
    {0x1.ba5b030a1064ap+0, -0x1.efcd30e54292ep-54},
    {0x1.bcc1e904bc1d2p+0, 0x1.23dd07a2d9e84p-55},
    {0x1.bf2c25bd71e09p+0, -0x1.efdca3f6b9c73p-54},
    {0x1.c199bdd85529cp+0, 0x1.11065895048ddp-55},
    {0x1.c40ab5fffd07ap+0, 0x1.b4537e083c60ap-54},
    {0x1.c67f12e57d14bp+0, 0x1.2884dff483cadp-54},
    {0x1.c8f6d9406e7b5p+0, 0x1.1acbc48805c44p-56},
    {0x1.cb720dcef9069p+0, 0x1.503cbd1e949dbp-56},
    {0x1.cdf0b555dc3fap+0, -0x1.dd83b53829d72p-55},
    {0x1.d072d4a07897cp+0, -0x1.cbc3743797a9cp-54},
    {0x1.d2f87080d89f2p+0, -0x1.d487b719d8578p-54},
    {0x1.d5818dcfba487p+0, 0x1.2ed02d75b3707p-55},
    {0x1.d80e316c98398p+0, -0x1.11ec18beddfe8p-54},
    {0x1.da9e603db3285p+0, 0x1.c2300696db532p-54},
    {0x1.dd321f301b460p+0, 0x1.2da5778f018c3p-54},
    {0x1.dfc97337b9b5fp+0, -0x1.1a5cd4f184b5cp-54},
    {0x1.e264614f5a129p+0, -0x1.7b627817a1496p-54},
    {0x1.e502ee78b3ff6p+0, 0x1.39e8980a9cc8fp-55},
    {0x1.e7a51fbc74c83p+0, 0x1.2d522ca0c8de2p-54},
    {0x1.ea4afa2a490dap+0, -0x1.e9c23179c2893p-54},
    {0x1.ecf482d8e67f1p+0, -0x1.c93f3b411ad8cp-54},
    {0x1.efa1bee615a27p+0, 0x1.dc7f486a4b6b0p-54},
    {0x1.f252b376bba97p+0, 0x1.3a1a5bf0d8e43p-54},
    {0x1.f50765b6e4540p+0, 0x1.9d3e12dd8a18bp-54},
    {0x1.f7bfdad9cbe14p+0, -0x1.dbb12d006350ap-54},
    {0x1.fa7c1819e90d8p+0, 0x1.74853f3a5931ep-55},
    {0x1.fd3c22b8f71f1p+0, 0x1.2eb74966579e7p-57},
}};
inline constexpr std::array<ExpEntry, 128> kExpTable = [] {
  std::array<ExpEntry, 128> t{};
  for (std::size_t j = 0; j < 128; ++j) {
    const double hi = kExpTwoPowers[j][0], lo = kExpTwoPowers[j][1];
    t[j] = {std::bit_cast<std::uint64_t>(hi) - (static_cast<std::uint64_t>(j) << 45), lo / hi};
  }
  return t;
}();
inline constexpr double kExpInvLn2N = 0x1.71547652b82fep+7;     // 128 / ln 2
inline constexpr double kExpShift = 0x1.8p52;                    // rounds to an integer
inline constexpr double kExpNegLn2HiN = -0x1.62e42fef80000p-8;  // ln2/128, 35 bits: k·hi is exact
inline constexpr double kExpNegLn2LoN = -0x1.1cf79abc9e3b4p-43;
// [-708, 709]: 2^(k/128) is a normal double.
inline constexpr double kExpFastLow = -708.0, kExpFastHigh = 709.0;

// e^x for x in [kExpFastLow, kExpFastHigh]; any x gives some double without
// reading outside the table.
inline double exp_in_range(double x) {
  const double shifted = x * kExpInvLn2N + kExpShift;
  const std::uint64_t ki = std::bit_cast<std::uint64_t>(shifted);
  const double kd = shifted - kExpShift;
  const double r = x + kd * kExpNegLn2HiN + kd * kExpNegLn2LoN;
  const ExpEntry& e = kExpTable[ki & 127];
  const double scale = std::bit_cast<double>(e.bits + (ki << 45));
  const double r2 = r * r;
  const double tmp = e.tail + r + r2 * (0.5 + r * 0x1.5555555555555p-3) +
                     r2 * r2 * (0x1.5555555555555p-5 + r * 0x1.1111111111111p-7);
  return scale + scale * tmp;
}

// e^x: the formula above in its range, 0 far below it (where e^x is below
// half the least subnormal), the library elsewhere (NaN, subnormal results,
// overflow).
inline double shape_exp(double x) {
  if (x >= kExpFastLow && x <= kExpFastHigh) return exp_in_range(x);
  if (x < -746.0) return 0.0;
  return std::exp(x);
}

// g(x) for x > 0 (finite).
inline double normalized_shape(const Model& m, double x) {
  switch (m.kind()) {
    case ModelKind::Spherical:
      return x < 1.0 ? 1.5 * x - 0.5 * (x * x * x) : 1.0;
    case ModelKind::Exponential:
      return 1.0 - shape_exp(-3.0 * x);
    case ModelKind::Gaussian:
      return 1.0 - shape_exp(-3.0 * (x * x));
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
      if (std::abs(nu - 0.5) < 0.25) return 1.0 - shape_exp(-3.0 * x);
      if (std::abs(nu - 1.5) < 0.5) {
        const double u = 5.196152422706632 * x;
        return 1.0 - (1.0 + u) * shape_exp(-u);
      }
      const double u = 6.708203932499369 * x;
      return 1.0 - (1.0 + u + u * u / 3.0) * shape_exp(-u);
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
