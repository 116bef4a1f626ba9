/*
 * Builds nested variograms, evaluates them over arrays of lags, and reads and writes them as JSON.
 * The factories and the JSON readers end in make, which derives the total sill from the parts. The
 * array evaluators cut their input into blocks: the lags go into a stack buffer, add_structure
 * sums each structure into a second one, and finish_lags adds the nugget or turns the sum into a
 * covariance. Operations and their order mirror the scalar gamma and cov, because the results must
 * agree bit for bit. The lags are model distances already, so these loops apply no anisotropy.
 */
#include "gralven/variogram/composite.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cmath>
#include <string>

#include <immintrin.h>

#include "gralven/util/text.h"
#include "gralven/variogram/model_internal.h"

namespace gralven::variogram {

VarioResult<Variogram> Variogram::make(double nugget, std::vector<Structure> structures,
                                       std::optional<Anisotropy> anisotropy) {
  // Only finiteness is checked here; a negative nugget passes, and the JSON reader adds its own
  // stricter test.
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
  // The sills are summed before the nugget is added. Floating-point addition depends on order, so
  // standardized repeats the same one.
  for (const Structure& s : v.structures_) sills += s.sill;
  v.total_sill_ = sills + nugget;
  return v;
}

VarioResult<Variogram> Variogram::single(const Model& model, double sill, double range) {
  return make(0.0, {Structure{model, sill, range}});
}

VarioResult<Variogram> Variogram::standardized(double sill) const {
  // Finite parts can still add up to infinity, so the total is tested again. The negated condition
  // also refuses NaN.
  if (!(std::isfinite(total_sill_) && total_sill_ > 0.0))
    return std::unexpected(VarioError::invalid_parameters(
        "standardizing needs a finite positive total sill, got " + util::message_number(total_sill_)));
  double sills = 0.0;
  for (const Structure& s : structures_) sills += s.sill;
  // One factor scales nugget and sills alike, which keeps their proportions: nugget 1 with sills 3
  // and 4, brought to a total of 1, gives f = 0.125 and the parts 0.125, 0.375 and 0.5. The result
  // passes through make, so a non-finite target is refused there.
  const double f = sill / (sills + nugget_);
  std::vector<Structure> out = structures_;
  for (Structure& s : out) s.sill *= f;
  return make(nugget_ * f, std::move(out), anisotropy_);
}

namespace {

// Upper bound for m in add_structure, whose local arrays have this length; its callers must cut
// their input accordingly.
constexpr std::size_t kLagBlock = 256;

// detail::exp_in_range with the table split into two arrays of numbers, so
// that the lookups become vector gathers; the arithmetic is the same, term
// for term.
constexpr std::array<std::uint64_t, 128> kExpBits = [] {
  std::array<std::uint64_t, 128> t{};
  for (std::size_t j = 0; j < 128; ++j) t[j] = detail::kExpTable[j].bits;
  return t;
}();
constexpr std::array<double, 128> kExpTail = [] {
  std::array<double, 128> t{};
  for (std::size_t j = 0; j < 128; ++j) t[j] = detail::kExpTable[j].tail;
  return t;
}();

// Splits the exponent into a table step and a small remainder r. Adding and subtracting kExpShift
// rounds the step to a whole number, whose low seven bits pick the table entry. The shift by 45
// moves bit 7 to bit 52, the lowest exponent bit of a double: ki = 130 selects entry 2 and raises
// the exponent field by one. There is no handling of overflow or underflow, so the caller must
// replace results for exponents outside the fast range.
inline double exp_lanes(double x) {
  using namespace detail;
  const double shifted = x * kExpInvLn2N + kExpShift;
  const std::uint64_t ki = std::bit_cast<std::uint64_t>(shifted);
  const double kd = shifted - kExpShift;
  const double r = x + kd * kExpNegLn2HiN + kd * kExpNegLn2LoN;
  const std::size_t j = static_cast<std::size_t>(ki & 127);
  const double scale = std::bit_cast<double>(kExpBits[j] + (ki << 45));
  const double r2 = r * r;
  // The coefficients are those of the series of e^r: 1/2, 1/6, 1/24 and 1/120. Regrouping the
  // terms would change the rounding and break the match with the scalar function.
  const double tmp = kExpTail[j] + r + r2 * (0.5 + r * 0x1.5555555555555p-3) +
                     r2 * r2 * (0x1.5555555555555p-5 + r * 0x1.1111111111111p-7);
  return scale + scale * tmp;
}

// acc[k] += sill · shape(model, h[k], range) for k < m, as Variogram::gamma
// adds one structure: shape() is 0 unless h is finite and > 0. The shapes
// made of arithmetic alone are written as plain loops over the block, which
// the compiler turns into vector code for each instruction set; with
// -ffp-contract=off every lane rounds as the scalar expression does.
__attribute__((target_clones("avx512f", "avx2", "default"), optimize("O3"))) void add_structure(
    const Model& model, double range, double sill, const double* __restrict h, std::size_t m,
    double* __restrict acc) {
  const double r = detail::guarded_range(range);
  switch (model.kind()) {
    case ModelKind::Spherical:
      for (std::size_t k = 0; k < m; ++k) {
        // Half the range gives 0.75 - 0.0625 = 0.6875. At x = 1 the polynomial reaches 1, so it
        // joins the flat part without a step.
        const double x = h[k] / r;
        const double g = x < 1.0 ? 1.5 * x - 0.5 * (x * x * x) : 1.0;
        // The mask gives 0 for zero, negative, NaN and infinite lags, whatever g holds. The
        // bitwise & evaluates both tests, so no short-circuit branch stands in the way of vector
        // code.
        acc[k] += sill * ((h[k] > 0.0) & (h[k] != HUGE_VAL) ? g : 0.0);
      }
      return;
    case ModelKind::Cubic:
      for (std::size_t k = 0; k < m; ++k) {
        const double x = h[k] / r;
        // The powers are built once and reused. At x = 1 the coefficients add up to 7 - 8.75 + 3.5
        // - 0.75 = 1, which meets the flat part.
        const double x2 = x * x, x3 = x2 * x, x5 = x3 * x2, x7 = x5 * x2;
        const double g = x < 1.0 ? 7.0 * x2 - 8.75 * x3 + 3.5 * x5 - 0.75 * x7 : 1.0;
        acc[k] += sill * ((h[k] > 0.0) & (h[k] != HUGE_VAL) ? g : 0.0);
      }
      return;
    case ModelKind::PentaSpherical:
      for (std::size_t k = 0; k < m; ++k) {
        const double x = h[k] / r;
        // At x = 0.5 the terms are 0.9375 - 0.15625 + 0.01171875 = 0.79296875, and at x = 1 they
        // sum to 1.
        const double x3 = x * x * x, x5 = x3 * x * x;
        const double g = x < 1.0 ? 1.875 * x - 1.25 * x3 + 0.375 * x5 : 1.0;
        acc[k] += sill * ((h[k] > 0.0) & (h[k] != HUGE_VAL) ? g : 0.0);
      }
      return;
    case ModelKind::Exponential:
    case ModelKind::Gaussian:
    case ModelKind::Matern: {
      // 1 − P(u)·e^(−u): the exponent and the factor P in vector code, e^(−u)
      // by detail::shape_exp as the scalar shape computes it.
      const double nu = model.param();
      // Picks the exponent and the factor P for the whole block: 0 and 1 use P = 1, 2 uses 1 + u,
      // and 3 uses 1 + u + u²/3. A Matern parameter of 0.5 gives form 0, 1.5 gives form 2 and 2.5
      // gives form 3. The bounds are strict, so 2.0 also goes to form 3.
      const int form = model.kind() == ModelKind::Gaussian ? 1
                       : model.kind() == ModelKind::Exponential || std::abs(nu - 0.5) < 0.25 ? 0
                       : std::abs(nu - 1.5) < 0.5 ? 2
                                                  : 3;
      double arg[kLagBlock], e[kLagBlock];
      for (std::size_t k = 0; k < m; ++k) {
        // The factors are 3, 3·√3 and 3·√5. With 3, forms 0 and 1 reach 1 - e^(-3), about 0.95 of
        // the sill, at h equal to the range.
        const double x = h[k] / r;
        arg[k] = form == 0 ? -3.0 * x : form == 1 ? -3.0 * (x * x) : form == 2 ? -(5.196152422706632 * x)
                                                                               : -(6.708203932499369 * x);
      }
      // Every lane is computed, even one outside the fast range: the table index is masked to
      // 0..127, so the lookup stays in bounds and the unusable value is overwritten below.
      for (std::size_t k = 0; k < m; ++k) e[k] = exp_lanes(arg[k]);
      // The rare exponent outside the fast range is redone by the scalar
      // function; one vector test over the block finds whether there is one.
      std::uint64_t below = 0, above = 0;
      // Both tests count a lane unless the comparison holds, so NaN is counted as well. Only
      // whether the sum is zero matters.
      for (std::size_t k = 0; k < m; ++k) below += arg[k] >= detail::kExpFastLow ? 0 : 1;
      for (std::size_t k = 0; k < m; ++k) above += arg[k] <= detail::kExpFastHigh ? 0 : 1;
      if (below + above != 0) {
        for (std::size_t k = 0; k < m; ++k) {
          // The same negated comparisons as in the counting loops; written as plain < and >, they
          // would let a NaN exponent keep its fast result.
          if (!(arg[k] >= detail::kExpFastLow) || !(arg[k] <= detail::kExpFastHigh)) e[k] = detail::shape_exp(arg[k]);
        }
      }
      for (std::size_t k = 0; k < m; ++k) {
        const double u = -arg[k];
        const double g = form < 2    ? 1.0 - e[k]
                         : form == 2 ? 1.0 - (1.0 + u) * e[k]
                                     : 1.0 - (1.0 + u + u * u / 3.0) * e[k];
        acc[k] += sill * ((h[k] > 0.0) & (h[k] != HUGE_VAL) ? g : 0.0);
      }
      return;
    }
    default: {
      // Shapes that call the math library: the library's scalar functions,
      // as the scalar path calls them.
      double g[kLagBlock];
      // The range goes in as stored, not as r, because structures_gamma calls shape the same way.
      for (std::size_t k = 0; k < m; ++k) g[k] = shape(model, h[k], range);
      for (std::size_t k = 0; k < m; ++k) acc[k] += sill * g[k];
      return;
    }
  }
}

__attribute__((target_clones("avx512f", "avx2", "default"), optimize("O3"))) void finish_lags(
    const double* __restrict h, const double* __restrict acc, std::size_t m, double nugget, double total,
    bool covariance, double* __restrict out) {
  if (covariance) {
    // cov(h) = total − gamma(h), the whole sill at h <= 0.
    for (std::size_t k = 0; k < m; ++k) {
      // Nugget 1 and a spherical structure of sill 4 at half its range give acc = 2.75 and gamma =
      // 3.75; with a total of 5 the covariance is 1.25. A NaN lag has gamma 0 and so yields the
      // whole total, as cov does.
      const double gamma = 0.0 < h[k] ? nugget + acc[k] : 0.0;
      out[k] = h[k] <= 0.0 ? total : total - gamma;
    }
  } else {
    for (std::size_t k = 0; k < m; ++k) out[k] = 0.0 < h[k] ? nugget + acc[k] : 0.0;
  }
}

}  // namespace

namespace {

// One version per instruction set, chosen once at load time. The vector
// square root rounds correctly, as the scalar one does.
__attribute__((target("default"))) void sqrt_lanes(const double* in, std::size_t n, double* out) {
  for (std::size_t k = 0; k < n; ++k) out[k] = std::sqrt(in[k]);
}

__attribute__((target("avx2"))) void sqrt_lanes(const double* in, std::size_t n, double* out) {
  std::size_t k = 0;
  // Four roots at a time through unaligned loads and stores, so the buffers need no special
  // alignment. For n = 10 this loop handles eight and the scalar loop the last two.
  for (; k + 4 <= n; k += 4) _mm256_storeu_pd(out + k, _mm256_sqrt_pd(_mm256_loadu_pd(in + k)));
  for (; k < n; ++k) out[k] = std::sqrt(in[k]);
}

// GCC 12 warns inside its own header that the unused pass-through operand of
// the vector square root is uninitialised.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
__attribute__((target("avx512f"))) void sqrt_lanes(const double* in, std::size_t n, double* out) {
  std::size_t k = 0;
  for (; k + 8 <= n; k += 8) _mm512_storeu_pd(out + k, _mm512_sqrt_pd(_mm512_loadu_pd(in + k)));
  for (; k < n; ++k) out[k] = std::sqrt(in[k]);
}
#pragma GCC diagnostic pop

}  // namespace

// Gives callers elsewhere access to the file-local versions without exposing the dispatch.
void detail::square_roots(const double* in, std::size_t n, double* out) { sqrt_lanes(in, n, out); }

void Variogram::covariance_of_squared(const double* h2, std::size_t n, double* out) const {
  double lags[kLagBlock], acc[kLagBlock];
  // 600 values run as blocks of 256, 256 and 88, and n = 0 writes nothing. The structures are
  // added in stored order, since another order could change the last bits of the sum.
  for (std::size_t from = 0; from < n; from += kLagBlock) {
    const std::size_t m = std::min(kLagBlock, n - from);
    sqrt_lanes(h2 + from, m, lags);
    std::fill_n(acc, m, 0.0);
    for (const Structure& st : structures_) add_structure(st.model, st.range, st.sill, lags, m, acc);
    finish_lags(lags, acc, m, nugget_, total_sill_, true, out + from);
  }
}

void Variogram::gamma_lags(const double* h, std::ptrdiff_t stride, std::size_t n, double* out,
                           bool covariance) const {
  double lags[kLagBlock], acc[kLagBlock];
  for (std::size_t from = 0; from < n; from += kLagBlock) {
    const std::size_t m = std::min(kLagBlock, n - from);
    // The index is computed in signed arithmetic so that a negative stride walks backwards. With
    // stride 3, element 1 of the second block comes from h[771], while out stays contiguous.
    for (std::size_t k = 0; k < m; ++k)
      lags[k] = h[static_cast<std::ptrdiff_t>(from + k) * stride];
    std::fill_n(acc, m, 0.0);
    for (const Structure& st : structures_) add_structure(st.model, st.range, st.sill, lags, m, acc);
    finish_lags(lags, acc, m, nugget_, total_sill_, covariance, out + from);
  }
}

bool Variogram::is_stationary() const {
  // One Power structure is enough to make the model non-stationary; a model without structures
  // counts as stationary.
  for (const Structure& s : structures_)
    if (s.model.kind() == ModelKind::Power) return false;
  return true;
}

bool Variogram::is_differentiable() const {
  // Without this test the loop would accept an empty model. non_differentiable_models returns an
  // empty list for that model too, so an empty list alone does not mean differentiable.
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
    // The second derivative takes the inner factor 1/rk twice, hence the squared range.
    s += st.sill * d_shape(st.model, r / rk).second / (rk * rk);
  }
  return -s;
}

namespace json = util::json;

// The caller opens and closes the object. The total sill is not written, because make derives it
// again on reading.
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

// Serves both the standalone and the embedded form; the flag is handed on to each structure and
// restricts the record to objects. Values collect in locals and become a model only after the
// whole record has been read.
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
  // Stricter than make, which accepts a negative nugget. The negated test refuses NaN too, while
  // an infinite nugget passes here and is refused by make.
  if (!(nugget >= 0.0)) return std::unexpected(json::custom("nugget must be >= 0", v));
  auto made = Variogram::make(nugget, std::move(structures), std::move(anisotropy));
  if (!made) return std::unexpected(json::custom(made.error().message(), v));
  return std::move(*made);
}

}  // namespace

json::Expected<void> read_json(const json::Value& v, Variogram& out) {
  auto r = read_variogram(v, false);
  if (!r) return std::unexpected(std::move(r).error());
  // Assigned only after success, so a failed read leaves the target as it was.
  out = std::move(*r);
  return {};
}

json::Expected<Variogram> read_embedded(const json::Value& object) { return read_variogram(object, true); }

}  // namespace gralven::variogram
