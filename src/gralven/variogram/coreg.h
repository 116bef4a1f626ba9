// Linear model of coregionalisation: the direct and cross variograms of
// several variables as one set of nested shapes whose coefficient matrices are
// symmetric positive semi-definite.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "gralven/util/result.h"
#include "gralven/variogram/aniso.h"
#include "gralven/variogram/composite.h"
#include "gralven/variogram/model.h"

namespace gralven::variogram {

// A matrix as a list of rows (as read, possibly ragged until checked).
using Matrix = std::vector<std::vector<double>>;

struct CoregStructure {
  Model model;
  double range = 0.0;
  Matrix sills;
  friend bool operator==(const CoregStructure&, const CoregStructure&) = default;
};

// n x n, finite, symmetric within 1e-10 of the largest entry and positive
// semi-definite within 1e-10 of the largest absolute eigenvalue; the error
// message starts with `name`.
VarioResult<void> check_psd(std::string_view name, const Matrix& a, std::size_t n);

class Coregionalization {
 public:
  // nvar is the nugget's row count; no anisotropy.
  static VarioResult<Coregionalization> make(Matrix nugget, std::vector<CoregStructure> structures);
  // Every direct and cross variogram is covariance(i, j)·γ(h)/C(0).
  static VarioResult<Coregionalization> intrinsic(const Variogram& variogram, const Matrix& covariance,
                                                  std::size_t nvar);

  Coregionalization with_anisotropy(std::optional<Anisotropy> anisotropy) const {
    Coregionalization c = *this;
    c.anisotropy_ = std::move(anisotropy);
    return c;
  }

  std::size_t nvar() const { return nvar_; }
  const Matrix& nugget() const { return nugget_; }
  std::span<const CoregStructure> structures() const { return structures_; }
  const std::optional<Anisotropy>& anisotropy() const { return anisotropy_; }

  // Total sill of the pair; i, j < nvar.
  double sill(std::size_t i, std::size_t j) const {
    GRALVEN_DCHECK(i < nvar_ && j < nvar_);
    double s = 0.0;
    for (std::size_t k = 0; k < structures_.size(); ++k) s += flat_[(k + 1) * nvar_ * nvar_ + i * nvar_ + j];
    return flat_[i * nvar_ + j] + s;
  }
  // Covariance of variable i at a and variable j at b; i, j < nvar.
  double cross_cov(std::size_t i, std::size_t j, const Point& a, const Point& b) const {
    GRALVEN_DCHECK(i < nvar_ && j < nvar_);
    const double dx = b[0] - a[0], dy = b[1] - a[1], dz = b[2] - a[2];
    const double q = anisotropy_ ? anisotropy_->lag2(dx, dy, dz) : dx * dx + dy * dy + dz * dz;
    const std::size_t nn = nvar_ * nvar_, ij = i * nvar_ + j;
    double c = q == 0.0 ? flat_[ij] : 0.0;
    const double h = std::sqrt(q);
    for (std::size_t k = 0; k < structures_.size(); ++k)
      c += flat_[(k + 1) * nn + ij] * (1.0 - shape(structures_[k].model, h, structures_[k].range));
    return c;
  }

  friend bool operator==(const Coregionalization& a, const Coregionalization& b) {
    return a.nugget_ == b.nugget_ && a.structures_ == b.structures_ && a.anisotropy_ == b.anisotropy_;
  }

 private:
  std::size_t nvar_ = 0;
  Matrix nugget_;
  std::vector<CoregStructure> structures_;
  std::optional<Anisotropy> anisotropy_;
  std::vector<double> flat_;  // nugget then each structure's sills, row-major
};

// The record as read, before any test.
struct UncheckedCoreg {
  std::size_t nvar = 0;
  Matrix nugget;
  std::vector<CoregStructure> structures;
  std::optional<Anisotropy> anisotropy;
};
VarioResult<Coregionalization> from_unchecked(UncheckedCoreg raw);

// JSON: {"model":..,"range":..,"sills":[[..]]} and
// {"nvar":..,"nugget":[[..]],"structures":[..],"anisotropy":..|null}; reading
// a coregionalisation checks it as `from_unchecked` does.
void write_json(util::json::Writer& w, const CoregStructure& s);
util::json::Expected<void> read_json(const util::json::Value& v, CoregStructure& s);
void write_json(util::json::Writer& w, const Coregionalization& c);
util::json::Expected<void> read_json(const util::json::Value& v, Coregionalization& c);

}  // namespace gralven::variogram
