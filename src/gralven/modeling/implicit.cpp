/*
 * Fits an implicit model with one of three engines and gives callers one interface to the result.
 * fit_inputs refuses bad parameters through check, turns the readings into a ConstraintSet, then
 * hands that set to the engine named in the parameters. The fitted field goes into a Fitted, whose
 * kind_ tells which of its three pointers is set; value, gradient, variance and note dispatch on
 * it. A move empties the pointer but leaves kind_ as it was, so a moved-from Fitted must not be
 * evaluated.
 */
#include "gralven/modeling/implicit.h"

#include <cmath>
#include <string>

#include "gralven/modeling/hermite.h"
#include "gralven/modeling/svgp.h"
#include "gralven/util/result.h"
#include "gralven/util/text.h"

namespace gralven::modeling {

// Stops at the first failure. The fitting code below relies on it having passed: it dereferences
// the parsed kernel and the kriging variogram without testing them again.
std::optional<std::string> check(const ImplicitParams& p) {
  if (!kernel_from(p.kernel))
    return "kernel must be biharmonic, triharmonic or thin-plate, not " + util::quoted(p.kernel);
  if (p.engine != "rbf" && p.engine != "kriging" && p.engine != "gp")
    return "engine must be rbf, kriging or gp, not " + util::quoted(p.engine);
  if (p.engine == "kriging" && !p.variogram) return "engine=\"kriging\" needs a variogram";
  // Requiring a finite value refuses NaN and infinity along with negative numbers.
  if (!(std::isfinite(p.smoothing) && p.smoothing >= 0.0)) return "smoothing must be >= 0";
  // Every engine fits a constant or a linear drift, nothing higher.
  if (p.degree > 1) return "degree must be 0 or 1";
  if (p.engine == "gp" && p.ratios) return "engine=\"gp\" learns its ranges; give rotation only";
  if (p.engine == "kriging" && (p.rotation || p.ratios))
    return "engine=\"kriging\" takes its anisotropy from the variogram";
  if (p.engine != "rbf" && p.patch) return "patch applies to engine=\"rbf\" only";
  // An absent patch leaves the choice to RbfField::fit, and 0 asks for one dense system, so only
  // the sizes from 1 to kMinPatch - 1 are refused here.
  if (p.patch && *p.patch > 0 && *p.patch < kMinPatch)
    return "patch must be 0 (dense) or at least " + std::to_string(kMinPatch);
  if (p.ratios)
    for (double r : *p.ratios)
      if (!(std::isfinite(r) && r > 0.0)) return "ratios must be > 0";
  return std::nullopt;
}

Fitted::Fitted(RbfField field) : kind_(Kind::Rbf), rbf_(std::make_unique<RbfField>(std::move(field))) {}
Fitted::Fitted(HermiteKriging field)
    : kind_(Kind::Kriging), kriging_(std::make_unique<HermiteKriging>(std::move(field))) {}
Fitted::Fitted(Svgp field) : kind_(Kind::Gp), gp_(std::make_unique<Svgp>(std::move(field))) {}
Fitted::Fitted(Fitted&&) noexcept = default;
Fitted& Fitted::operator=(Fitted&&) noexcept = default;
// The moves and the destructor are defaulted here, not in the header, because unique_ptr needs the
// complete HermiteKriging and Svgp to delete them and the header only declares those classes.
Fitted::~Fitted() = default;

double Fitted::value(const Vec3& p) const {
  switch (kind_) {
    case Kind::Rbf: return rbf_->value(p);
    case Kind::Kriging: return kriging_->value(p);
    case Kind::Gp: return gp_->value(p);
  }
  return 0.0;
}

Vec3 Fitted::gradient(const Vec3& p) const {
  switch (kind_) {
    case Kind::Rbf: return rbf_->gradient(p);
    case Kind::Kriging: return kriging_->gradient(p);
    // A Gp field yields the zero vector, which looks like a flat field; callers tell the two apart
    // by kind().
    case Kind::Gp: break;
  }
  return {0.0, 0.0, 0.0};
}

double Fitted::variance(const Vec3& p) const {
  return kind_ == Kind::Gp ? gp_->variance(p) : 0.0;
}

const std::string& Fitted::note() const {
  // Static, so that the reference returned for a kriging field outlives the call.
  static const std::string kNone;
  switch (kind_) {
    case Kind::Rbf: return rbf_->note();
    case Kind::Kriging: break;
    case Kind::Gp: return gp_->note();
  }
  return kNone;
}

namespace {

// Constraints keep the order of the inputs. The first plane or lineation that is refused ends the
// conversion with its error; the finished set is then validated as a whole.
ModelResult<ConstraintSet> constraints_of(std::span<const Input> inputs) {
  ConstraintSet set;
  for (const Input& in : inputs) {
    const Reading& r = in.reading;
    if (const auto* v = std::get_if<ValueReading>(&r)) {
      set.push_sample(in.point, v->value);
    } else if (std::holds_alternative<BoundaryReading>(r)) {
      set.push_boundary(in.point, 0.0);
    } else if (const auto* pl = std::get_if<PlaneReading>(&r)) {
      GRALVEN_TRY(set.push_plane(in.point, PlaneMode::Tangent, pl->dip, pl->dip_direction, 0.0));
    } else if (const auto* li = std::get_if<LineationReading>(&r)) {
      GRALVEN_TRY(set.push_lineation(in.point, li->plunge, li->trend));
    }
  }
  GRALVEN_TRY(set.validate());
  return set;
}

RbfOptions rbf_options(const ImplicitParams& p, const FitSettings& settings) {
  RbfOptions o;
  if (p.rotation || p.ratios) {
    variogram::Angles a;
    if (p.rotation) {
      a.azimuth = (*p.rotation)[0];
      a.dip = (*p.rotation)[1];
      a.rake = (*p.rotation)[2];
    }
    // The ratios are relative to a major range of 1: ratios of {0.5, 0.2} give semi 0.5 and minor
    // 0.2. With a rotation alone, semi and minor keep the defaults of Angles.
    a.major = 1.0;
    if (p.ratios) {
      a.semi = (*p.ratios)[0];
      a.minor = (*p.ratios)[1];
    }
    o.anisotropy = a;
  }
  o.patch = p.patch;
  o.degree = p.degree;
  o.smoothing = p.smoothing;
  o.kernel = *kernel_from(p.kernel);
  o.memory_budget = settings.memory_budget;
  o.length_unit = settings.length_unit;
  return o;
}

}  // namespace

ModelResult<Fitted> fit_inputs(const ImplicitParams& params, std::span<const Input> inputs,
                               const FitSettings& settings) {
  if (auto bad = check(params)) return std::unexpected(ModelError::parameter(*bad));
  GRALVEN_ASSIGN_OR_RETURN(const ConstraintSet set, constraints_of(inputs));
  if (params.engine == "rbf") {
    GRALVEN_ASSIGN_OR_RETURN(RbfField field, RbfField::fit(set, rbf_options(params, settings)));
    return Fitted(std::move(field));
  }
  if (params.engine == "kriging") {
    KrigingOptions o;
    o.degree = params.degree;
    o.memory_budget = settings.memory_budget;
    GRALVEN_ASSIGN_OR_RETURN(HermiteKriging field, HermiteKriging::make(set, *params.variogram, o));
    return Fitted(std::move(field));
  }
  // Only "gp" can reach this point, since check refuses other engine names and the two branches
  // above return.
  SvgpOptions o = default_svgp_options();
  if (params.rotation) {
    o.azimuth = (*params.rotation)[0];
    o.dip = (*params.rotation)[1];
    o.rake = (*params.rotation)[2];
  }
  o.degree = params.degree;
  GRALVEN_ASSIGN_OR_RETURN(Svgp field, Svgp::fit(set, o));
  return Fitted(std::move(field));
}

}  // namespace gralven::modeling
