// Cokriging of one variable at a point from samples of several variables
// under a linear model of coregionalisation: ordinary (each variable's
// weights constrained) or simple about known means, optionally with values
// of secondary variables known at the target itself (collocated).
// Pure functions of their arguments, called concurrently.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "gralven/estimation/error.h"
#include "gralven/estimation/kriging_algebra.h"
#include "gralven/util/json.h"
#include "gralven/variogram/coreg.h"

namespace gralven::estimation {

// One datum of one variable of the model.
struct CoSample {
  double x = 0.0;
  double y = 0.0;
  double z = 0.0;
  std::uint64_t variable = 0;  // index into the coregionalisation, < nvar
  double value = 0.0;

  Point point() const { return {x, y, z}; }
  friend bool operator==(const CoSample&, const CoSample&) = default;
};

// A value of a variable known at the target: (variable index, value).
using Collocated = std::pair<std::uint64_t, double>;

// Simple cokriging with one known mean per variable, or ordinary cokriging.
class CoKind {
 public:
  enum Tag : std::uint8_t { Simple, Ordinary };

  CoKind() = default;  // Ordinary
  static CoKind ordinary() { return CoKind(); }
  static CoKind simple(std::vector<double> means) {
    CoKind k;
    k.tag_ = Simple;
    k.means_ = std::move(means);
    return k;
  }

  Tag tag() const { return tag_; }
  bool is_simple() const { return tag_ == Simple; }
  // Indexed by variable; empty for Ordinary.
  const std::vector<double>& means() const { return means_; }

  friend bool operator==(const CoKind&, const CoKind&) = default;

 private:
  Tag tag_ = Ordinary;
  std::vector<double> means_;
};

// JSON: "Ordinary" (or {"Ordinary":null}) and {"Simple":{"means":[...]}};
// a non-finite mean is written as null, which does not read back.
void write_json(util::json::Writer& w, const CoKind& kind);
util::json::Expected<void> read_json(const util::json::Value& v, CoKind& kind);

// Estimate of `target_variable` at `target` from `samples` (weights in their
// order). `lagrange` and `sill` of the result are NaN.
EstimResult<Estimate> cokrige(const Point& target, std::uint64_t target_variable,
                              std::span<const CoSample> samples,
                              const variogram::Coregionalization& model, const CoKind& kind);

// Cokriging of several targets from one sample set: for each target what
// `cokrige` gives, up to round-off. The system is factorised once and solved
// for the targets together.
std::vector<EstimResult<Estimate>> cokrige_targets(std::span<const Point> targets,
                                                   std::uint64_t target_variable,
                                                   std::span<const CoSample> samples,
                                                   const variogram::Coregionalization& model,
                                                   const CoKind& kind);

// `cokrige` of the samples followed by one co-sample at the target per
// collocated value, in order; the weights cover both, in that order.
EstimResult<Estimate> collocated_cokrige(const Point& target, std::uint64_t target_variable,
                                         std::span<const CoSample> samples,
                                         std::span<const Collocated> collocated,
                                         const variogram::Coregionalization& model,
                                         const CoKind& kind);

}  // namespace gralven::estimation
