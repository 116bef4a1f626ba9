#include "gralven/variogram/composite.h"

#include <cmath>
#include <string>

#include "gralven/util/text.h"
#include "gralven/variogram/model_internal.h"

namespace gralven::variogram {

VarioResult<Variogram> Variogram::make(double nugget, std::vector<Structure> structures,
                                       std::optional<Anisotropy> anisotropy) {
  if (!std::isfinite(nugget))
    return std::unexpected(VarioError::invalid_parameters("nugget must be finite, got " + util::message_number(nugget)));
  for (std::size_t k = 0; k < structures.size(); ++k) {
    if (!std::isfinite(structures[k].sill))
      return std::unexpected(VarioError::invalid_parameters("structure " + std::to_string(k) +
                                                            " sill must be finite, got " +
                                                            util::message_number(structures[k].sill)));
    if (!std::isfinite(structures[k].range))
      return std::unexpected(VarioError::invalid_parameters("structure " + std::to_string(k) +
                                                            " range must be finite, got " +
                                                            util::message_number(structures[k].range)));
  }
  Variogram v;
  v.nugget_ = nugget;
  v.structures_ = std::move(structures);
  v.anisotropy_ = std::move(anisotropy);
  double sills = 0.0;
  for (const Structure& s : v.structures_) sills += s.sill;
  v.total_sill_ = sills + nugget;
  return v;
}

VarioResult<Variogram> Variogram::single(const Model& model, double sill, double range) {
  return make(0.0, {Structure{model, sill, range}});
}

VarioResult<Variogram> Variogram::standardized(double sill) const {
  if (!(std::isfinite(total_sill_) && total_sill_ > 0.0))
    return std::unexpected(VarioError::invalid_parameters(
        "standardizing needs a finite positive total sill, got " + util::message_number(total_sill_)));
  double sills = 0.0;
  for (const Structure& s : structures_) sills += s.sill;
  const double f = sill / (sills + nugget_);
  std::vector<Structure> out = structures_;
  for (Structure& s : out) s.sill *= f;
  return make(nugget_ * f, std::move(out), anisotropy_);
}

bool Variogram::is_stationary() const {
  for (const Structure& s : structures_)
    if (s.model.kind() == ModelKind::Power) return false;
  return true;
}

bool Variogram::is_differentiable() const {
  if (structures_.empty()) return false;
  for (const Structure& s : structures_)
    if (!s.model.smooth_at_origin()) return false;
  return true;
}

std::vector<Model> Variogram::non_differentiable_models() const {
  std::vector<Model> out;
  for (const Structure& s : structures_)
    if (!s.model.smooth_at_origin()) out.push_back(s.model);
  return out;
}

double Variogram::cov_d1(double r) const {
  if (!(r >= 0.0) || r == HUGE_VAL) return 0.0;
  double s = 0.0;
  for (const Structure& st : structures_) {
    const double rk = detail::guarded_range(st.range);
    s += st.sill * d_shape(st.model, r / rk).first / rk;
  }
  return -s;
}

double Variogram::cov_d2(double r) const {
  if (!(r >= 0.0) || r == HUGE_VAL) return 0.0;
  double s = 0.0;
  for (const Structure& st : structures_) {
    const double rk = detail::guarded_range(st.range);
    s += st.sill * d_shape(st.model, r / rk).second / (rk * rk);
  }
  return -s;
}

namespace json = util::json;

void write_fields(json::Writer& w, const Variogram& v) {
  w.field("nugget", v.nugget());
  w.key("structures").begin_array();
  for (const Structure& s : v.structures()) write_json(w, s);
  w.end_array();
  w.field("anisotropy", v.anisotropy());
}

void write_json(json::Writer& w, const Variogram& v) {
  w.begin_object();
  write_fields(w, v);
  w.end_object();
}

namespace {

json::Expected<Variogram> read_variogram(const json::Value& v, bool embedded) {
  double nugget = 0.0;
  std::vector<Structure> structures;
  std::optional<Anisotropy> anisotropy;
  auto rec = json::record(v, "Variogram")
                 .required("nugget", nugget)
                 .field("structures", json::RecordReader::Absent::Required,
                        [&](const json::Value& items) -> json::Expected<void> {
                          if (!items.is_array()) return std::unexpected(json::invalid_type(items, "a sequence"));
                          for (const json::Value& item : items.items()) {
                            Structure s;
                            if (auto r = detail::read_structure(item, s, embedded); !r) return r;
                            structures.push_back(s);
                          }
                          return {};
                        })
                 .defaulted("anisotropy", anisotropy);
  if (embedded) rec.object_only();
  if (auto r = rec.read(); !r) return std::unexpected(std::move(r).error());
  if (!(nugget >= 0.0)) return std::unexpected(json::custom("nugget must be >= 0", v));
  auto made = Variogram::make(nugget, std::move(structures), std::move(anisotropy));
  if (!made) return std::unexpected(json::custom(made.error().message(), v));
  return std::move(*made);
}

}  // namespace

json::Expected<void> read_json(const json::Value& v, Variogram& out) {
  auto r = read_variogram(v, false);
  if (!r) return std::unexpected(std::move(r).error());
  out = std::move(*r);
  return {};
}

json::Expected<Variogram> read_embedded(const json::Value& object) { return read_variogram(object, true); }

}  // namespace gralven::variogram
