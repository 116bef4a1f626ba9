// Top-cutting: statistics after capping at candidate caps, cap selection by
// a rule (a weighted quantile, a target fraction of metal removed or a target
// coefficient of variation), caps per domain, clipping, and the report that
// compares each domain before and after capping.
//
// A cap of +inf means "not capped". Domain codes are u32, 0 for the first
// domain; the labels live in the interface.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "gralven/eda/error.h"
#include "gralven/eda/lib.h"

namespace gralven::eda {

// The values after capping at one cap.
struct Cap {
  double cap = 0;
  double fraction = 0;       // weight strictly above the cap / total weight
  double metal_removed = 0;  // 1 - capped mean / mean
  double mean = 0;           // weighted mean after capping
  double cv = 0;             // weighted population std / mean, after capping
};

struct CapRule {
  enum Kind : std::uint8_t { Quantile, MetalRemoved, Cv };
  Kind kind = Quantile;
  double value = 0;

  static CapRule quantile(double p) { return {Quantile, p}; }
  static CapRule metal_removed(double t) { return {MetalRemoved, t}; }
  static CapRule cv(double t) { return {Cv, t}; }
};

// The probabilities of the default candidate caps.
inline constexpr double kDefaultCapProbabilities[] = {0.9, 0.95, 0.975, 0.99, 0.995, 0.999};

// One Cap per candidate, in the order given (any value, NaN included, is
// evaluated); without caps, the weighted quantiles at the default
// probabilities.
[[nodiscard]] EdaResult<std::vector<Cap>> capping(Values values, OptValues weights,
                                                  std::optional<Values> caps);

// One cap by the rule. The two targets are met by bisection between the
// smallest and largest value, run until the bracket is two adjacent doubles.
[[nodiscard]] EdaResult<double> choose_cap(Values values, OptValues weights, CapRule rule);

// choose_cap over each domain code from 0 to the largest; +inf for a domain
// without a non-NaN value.
[[nodiscard]] EdaResult<std::vector<double>> fit_caps(Values values,
                                                      std::span<const std::uint32_t> codes,
                                                      OptValues weights, CapRule rule);

// Each value clipped to the cap of its code (NaN values and NaN or +inf caps
// leave the value as it is). Every code must index `caps`.
std::vector<double> cap_values(Values values, std::span<const std::uint32_t> codes, Values caps);

struct CapReport {
  Summary before;  // no quantiles
  Summary after;
  double cap = 0;  // +inf when not capped; NaN on the row over all values
  std::uint64_t n_capped = 0;
  double metal_removed = 0;  // sum of (value - cap) × weight over capped values
};

// One row per domain holding a non-NaN value, in code order, then the row
// over all values. `caps` holds one cap per code.
[[nodiscard]] EdaResult<GroupRows<CapReport>> capping_report(Values values,
                                                             std::span<const std::uint32_t> codes,
                                                             OptValues weights, Values caps);

}  // namespace gralven::eda
