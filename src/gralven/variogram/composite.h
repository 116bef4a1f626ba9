// The nested variogram: a nugget, nested structures and one optional
// anisotropy shared by all structures. Read concurrently by kriging and
// simulation loops; the point evaluations allocate nothing.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "gralven/variogram/aniso.h"
#include "gralven/variogram/model.h"

namespace gralven::variogram {

class Variogram {
 public:
  Variogram() = default;  // nugget 0, no structures, isotropic

  // Refuses a non-finite nugget, sill or range (they could not be saved).
  static VarioResult<Variogram> make(double nugget, std::vector<Structure> structures,
                                     std::optional<Anisotropy> anisotropy = std::nullopt);
  // One structure, nugget 0, isotropic.
  static VarioResult<Variogram> single(const Model& model, double sill, double range);

  double nugget() const { return nugget_; }
  std::span<const Structure> structures() const { return structures_; }
  const std::optional<Anisotropy>& anisotropy() const { return anisotropy_; }
  // A copy with another anisotropy.
  Variogram with_anisotropy(std::optional<Anisotropy> anisotropy) const {
    Variogram v = *this;
    v.anisotropy_ = std::move(anisotropy);
    return v;
  }

  // Squared model distance between two points.
  double lag2(const Point& a, const Point& b) const {
    const double dx = b[0] - a[0], dy = b[1] - a[1], dz = b[2] - a[2];
    if (anisotropy_) return anisotropy_->lag2(dx, dy, dz);
    return dx * dx + dy * dy + dz * dz;
  }
  double lag(const Point& a, const Point& b) const { return std::sqrt(lag2(a, b)); }

  // Σ sill·shape over the structures, in stored order.
  double structures_gamma(double h) const {
    double s = 0.0;
    for (const Structure& st : structures_) s += st.sill * shape(st.model, h, st.range);
    return s;
  }
  // γ at a model distance; 0 at h <= 0 and NaN, the whole nugget at any h > 0.
  double gamma(double h) const { return 0.0 < h ? nugget_ + structures_gamma(h) : 0.0; }
  double gamma_points(const Point& a, const Point& b) const {
    const double q = lag2(a, b);
    return 0.0 < q ? nugget_ + structures_gamma(std::sqrt(q)) : 0.0;
  }
  double cov(double h) const { return h <= 0.0 ? total_sill_ : total_sill_ - gamma(h); }
  // Nugget included at coincident points.
  double cov_points(const Point& a, const Point& b) const {
    const double q = lag2(a, b);
    if (q == 0.0) return total_sill_;
    return total_sill_ - (0.0 < q ? nugget_ + structures_gamma(std::sqrt(q)) : 0.0);
  }
  // Between discretisation points of blocks: the nugget never enters.
  double block_cov_points(const Point& a, const Point& b) const {
    const double q = lag2(a, b);
    double g = 0.0;
    if (0.0 < q)
      g = nugget_ + structures_gamma(std::sqrt(q));
    else if (q == 0.0)
      g = nugget_;
    return total_sill_ - g;
  }

  // gamma(h[i·stride]) into out[i] for i < n, or cov() with `covariance`;
  // the same values as the scalar calls, bit for bit. The structures are
  // walked over blocks of lags, so their arithmetic runs in vector registers.
  void gamma_lags(const double* h, std::ptrdiff_t stride, std::size_t n, double* out,
                  bool covariance = false) const;
  // cov(√h2[i]) into out[i] for i < n, the roots taken in vector code: the
  // same numbers as gamma_lags of the roots with `covariance`.
  void covariance_of_squared(const double* h2, std::size_t n, double* out) const;

  // Nugget + Σ sills (the sills summed first).
  double total_sill() const { return total_sill_; }
  // A copy whose total sill is `sill`; refuses a total sill that is not
  // finite and positive.
  VarioResult<Variogram> standardized(double sill) const;
  bool is_stationary() const;
  bool is_differentiable() const;
  std::vector<Model> non_differentiable_models() const;
  // Derivatives of the covariance with respect to the model distance.
  double cov_d1(double r) const;
  double cov_d2(double r) const;

  friend bool operator==(const Variogram& a, const Variogram& b) {
    return a.nugget_ == b.nugget_ && a.structures_ == b.structures_ && a.anisotropy_ == b.anisotropy_;
  }

 private:
  double nugget_ = 0.0;
  std::vector<Structure> structures_;
  std::optional<Anisotropy> anisotropy_;
  double total_sill_ = 0.0;
};

// JSON: {"nugget":..,"structures":[..],"anisotropy":..|null}. Reading makes the
// model as `make` does; a missing or null anisotropy is isotropic.
void write_json(util::json::Writer& w, const Variogram& v);
util::json::Expected<void> read_json(const util::json::Value& v, Variogram& out);
// The embedded form: the three keys written into an enclosing object that the
// caller has opened, and read back from it (other keys are left alone).
void write_fields(util::json::Writer& w, const Variogram& v);
util::json::Expected<Variogram> read_embedded(const util::json::Value& object);

}  // namespace gralven::variogram
