/*
 * Builds and checks models of several variables, in which the nugget and each structure carry an n
 * x n matrix of sills. check_psd is the gate: make runs it on every matrix before storing
 * anything, and intrinsic, from_unchecked and the JSON reader all pass through make. make takes no
 * anisotropy, so those callers attach it to the finished model. Alongside the matrices make keeps
 * a flat copy of all sills, which must hold the same values in the same order.
 */
#include "gralven/variogram/coreg.h"

#include <Eigen/Dense>
#include <cmath>
#include <string>

#include "gralven/util/text.h"

namespace gralven::variogram {

namespace {

VarioError psd_error(std::string_view name, const std::string& detail) {
  return VarioError::invalid_parameters(std::string(name) + " " + detail +
                                        "; use Coregionalization.fit for a valid model");
}

}  // namespace

// Tests shape, finiteness, symmetry and eigenvalues in that order. Each step relies on the one
// before: the symmetry test indexes a[j][i] and needs full rows, and the solver needs finite
// numbers.
VarioResult<void> check_psd(std::string_view name, const Matrix& a, std::size_t n) {
  const std::string ns = std::to_string(n);
  if (a.size() != n) return std::unexpected(psd_error(name, "is not " + ns + " x " + ns));
  for (const auto& row : a)
    if (row.size() != n) return std::unexpected(psd_error(name, "is not " + ns + " x " + ns));
  // The largest magnitude sets the scale of the symmetry tolerance: with entries up to 100,
  // mirrored entries may differ by 1e-8. An all-zero matrix has m = 0 and still passes, because
  // the comparison is <=.
  double m = 0.0;
  for (const auto& row : a)
    for (const double v : row) {
      if (!std::isfinite(v)) return std::unexpected(psd_error(name, "has a non-finite entry"));
      m = std::max(m, std::abs(v));
    }
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < i; ++j)
      if (!(std::abs(a[i][j] - a[j][i]) <= 1e-10 * m)) return std::unexpected(psd_error(name, "is not symmetric"));
  // An empty matrix is accepted here, before ev[0] would read from an empty vector.
  if (n == 0) return {};
  Eigen::MatrixXd e(n, n);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) e(i, j) = a[i][j];
  // Eigen's solver reads only the lower triangle, so a mirrored difference within the tolerance
  // has no effect on the result.
  Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> solver(e, Eigen::EigenvaluesOnly);
  const Eigen::VectorXd& ev = solver.eigenvalues();
  double lmin = ev[0], labs = 0.0;
  for (Eigen::Index k = 0; k < ev.size(); ++k) {
    lmin = std::min(lmin, ev[k]);
    labs = std::max(labs, std::abs(ev[k]));
  }
  if (solver.info() != Eigen::Success || !std::isfinite(lmin))
    return std::unexpected(psd_error(name, "is not positive semi-definite: no eigenvalues"));
  // The limit is relative to the largest eigenvalue magnitude, so rounding does not reject a
  // singular matrix. Rows (1, 2) and (2, 1) have the eigenvalues 3 and -1 and are refused; rows
  // (1, 1) and (1, 1) have 2 and 0 and pass even if the 0 comes out slightly negative.
  if (lmin < -1e-10 * labs)
    return std::unexpected(
        psd_error(name, "is not positive semi-definite: smallest eigenvalue " + util::scientific_number(lmin, 3)));
  return {};
}

VarioResult<Coregionalization> Coregionalization::make(Matrix nugget, std::vector<CoregStructure> structures) {
  // The nugget's row count fixes the number of variables, and each structure's matrix must match
  // it.
  const std::size_t n = nugget.size();
  if (auto ok = check_psd("nugget", nugget, n); !ok) return std::unexpected(ok.error());
  for (std::size_t k = 0; k < structures.size(); ++k) {
    const std::string name = "structure " + std::to_string(k) + " sills";
    if (auto ok = check_psd(name, structures[k].sills, n); !ok) return std::unexpected(ok.error());
    // A range that could not be written would not load back.
    if (!std::isfinite(structures[k].range))
      return std::unexpected(VarioError::invalid_parameters("structure " + std::to_string(k) +
                                                            " range must be finite, got " +
                                                            util::message_number(structures[k].range)));
    // A range of 0 or less divides every lag into a NaN or a step.
    if (!(structures[k].range > 0.0))
      return std::unexpected(VarioError::invalid_parameters("structure " + std::to_string(k) +
                                                            " range must be > 0, got " +
                                                            util::message_number(structures[k].range)));
  }
  Coregionalization c;
  c.nvar_ = n;
  // Layout is the nugget first, then the structures in order, each row by row. Entry (i, j) of
  // structure k sits at ((k + 1)·n + i)·n + j: for n = 2, entry (1, 0) of structure 0 is at index
  // 6. The copying has to come before the moves below, which empty the sources.
  c.flat_.reserve((structures.size() + 1) * n * n);
  for (const auto& row : nugget) c.flat_.insert(c.flat_.end(), row.begin(), row.end());
  for (const auto& s : structures)
    for (const auto& row : s.sills) c.flat_.insert(c.flat_.end(), row.begin(), row.end());
  c.nugget_ = std::move(nugget);
  c.structures_ = std::move(structures);
  return c;
}

// Spreads one covariance matrix over the nugget and structures of a single variogram, in
// proportion to their sills.
VarioResult<Coregionalization> Coregionalization::intrinsic(const Variogram& variogram, const Matrix& covariance,
                                                            std::size_t nvar) {
  double sills = 0.0;
  bool power = false;
  for (const Structure& st : variogram.structures()) {
    sills += st.sill;
    power = power || st.model.kind() == ModelKind::Power;
  }
  const double s = sills + variogram.nugget();
  // The total is the divisor in scaled, so it must be finite and positive; a Power structure is
  // refused whatever its sill.
  if (power || !(std::isfinite(s) && s > 0.0))
    return std::unexpected(
        VarioError::invalid_parameters("an intrinsic model needs a variogram with a finite positive sill"));
  // Has to run before scaled, which indexes nvar rows and columns unchecked.
  if (auto ok = check_psd("covariance", covariance, nvar); !ok) return std::unexpected(ok.error());
  auto scaled = [&](double f) {
    Matrix m(nvar, std::vector<double>(nvar));
    // With nugget 1 and one sill of 3, s is 4 and a covariance entry of 8 splits into 2 and 6,
    // which add up to 8 again. A negative sill flips the signs of its matrix, which the check in
    // make then refuses unless the matrix is zero.
    for (std::size_t i = 0; i < nvar; ++i)
      for (std::size_t j = 0; j < nvar; ++j) m[i][j] = covariance[i][j] * f / s;
    return m;
  };
  std::vector<CoregStructure> structures;
  for (const Structure& st : variogram.structures()) structures.push_back({st.model, st.range, scaled(st.sill)});
  auto made = make(scaled(variogram.nugget()), std::move(structures));
  if (!made) return made;
  made->anisotropy_ = variogram.anisotropy();
  return made;
}

VarioResult<Coregionalization> from_unchecked(UncheckedCoreg raw) {
  // nvar repeats what the nugget's size already says, so a mismatch is reported here; make would
  // take its size from the nugget alone.
  if (raw.nugget.size() != raw.nvar)
    return std::unexpected(VarioError::invalid_parameters("nvar " + std::to_string(raw.nvar) + " but a " +
                                                          std::to_string(raw.nugget.size()) + "-row nugget"));
  auto made = Coregionalization::make(std::move(raw.nugget), std::move(raw.structures));
  if (!made) return made;
  return made->with_anisotropy(std::move(raw.anisotropy));
}

namespace json = util::json;

void write_json(json::Writer& w, const CoregStructure& s) {
  w.begin_object().field("model", s.model).field("range", s.range).field("sills", s.sills).end_object();
}

// Checks only the form of the data. Matrix size, definiteness and range are tested once make sees
// the structure together with the nugget.
json::Expected<void> read_json(const json::Value& v, CoregStructure& s) {
  return json::record(v, "CoregStructure")
      .required("model", s.model)
      .required("range", s.range)
      .required("sills", s.sills)
      .read();
}

void write_json(json::Writer& w, const Coregionalization& c) {
  w.begin_object().field("nvar", static_cast<std::uint64_t>(c.nvar())).field("nugget", c.nugget());
  w.key("structures").begin_array();
  for (const CoregStructure& s : c.structures()) write_json(w, s);
  w.end_array();
  w.field("anisotropy", c.anisotropy()).end_object();
}

json::Expected<void> read_json(const json::Value& v, Coregionalization& c) {
  // Everything is read into raw and replaces c only after from_unchecked accepts it, so a refused
  // model leaves c unchanged.
  UncheckedCoreg raw;
  std::uint64_t nvar = 0;
  auto r = json::record(v, "Unchecked")
               .required("nvar", nvar)
               .required("nugget", raw.nugget)
               .required("structures", raw.structures)
               .defaulted("anisotropy", raw.anisotropy)
               .read();
  if (!r) return r;
  raw.nvar = static_cast<std::size_t>(nvar);
  auto made = from_unchecked(std::move(raw));
  if (!made) return std::unexpected(json::custom(made.error().message(), v));
  c = std::move(*made);
  return {};
}

}  // namespace gralven::variogram
