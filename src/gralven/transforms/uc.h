// Uniform conditioning: the recoveries of the selective blocks (SMUs) inside
// a panel from the panel's kriged grade alone, in the discrete Gaussian
// model. Given the panel's Gaussian value y_V, an SMU's Gaussian value is
// s·y_V + √(1 − s²)·U with U standard normal; the SMU grade is expanded in
// Hermite polynomials of U, from which come the recoveries at cutoffs and
// the means of equal-probability bands that localisation hands to ranked
// SMUs.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "gralven/core/block_model.h"
#include "gralven/transforms/anamorphosis.h"
#include "gralven/transforms/error.h"
#include "gralven/transforms/selectivity.h"
#include "gralven/util/json.h"

namespace gralven::transforms::uc {

// One panel: its kriged grade and, in the per-panel mode, the variance of
// its estimator (C(V, V) − kriging variance − 2·Lagrange multiplier).
struct PanelEstimate {
  double grade = 0.0;
  std::optional<double> variance;
};

// The SMU grade of one panel as Σ c_j·H_j(U); U has mean `mean` (s·y_V)
// and spread √(1 − s²) in the Gaussian of the SMUs. c_0 is the expected SMU
// grade of the panel.
struct ConditionalExpansion {
  std::vector<double> coefficients;
  double mean = 0.0;
  double spread = 0.0;
};

struct UniformConditioning {
  HermiteAnamorphosis point;
  HermiteAnamorphosis smu;                 // point blocked with r_smu
  std::optional<HermiteAnamorphosis> panel;  // with a fixed r_panel only
  double s = 0.0;                          // r_panel / r_smu capped below 1; 0 per panel
  double r_smu = 0.0;

  // Fixed r_panel: requires 0 < r_panel ≤ r_smu ≤ 1 (one plus 1e-12).
  [[nodiscard]] static TransformResult<UniformConditioning> make(HermiteAnamorphosis point,
                                                                 double r_smu, double r_panel);
  // Each panel's coefficient from its estimate variance: 0 < r_smu ≤ 1.
  [[nodiscard]] static TransformResult<UniformConditioning> per_panel(HermiteAnamorphosis point,
                                                                      double r_smu);

  // Refuses a record that no constructor makes and the operations cannot
  // use: empty or non-finite anamorphoses, s or r_smu outside their range.
  // The JSON reader runs it.
  [[nodiscard]] TransformResult<void> check() const;

  [[nodiscard]] TransformResult<ConditionalExpansion> conditional(const PanelEstimate& p) const;
  // n means of equal-probability bands of the panel's SMU grades, ascending.
  [[nodiscard]] TransformResult<std::vector<double>> band_means(const PanelEstimate& p,
                                                                std::size_t n) const;
  // One recovery per cutoff, as proportions of the panel.
  [[nodiscard]] TransformResult<std::vector<Recovery>> recoveries(
      const PanelEstimate& p, std::span<const double> cutoffs) const;
  [[nodiscard]] TransformResult<std::vector<Recovery>> panel_recovery(
      double grade, std::optional<double> variance, std::span<const double> cutoffs) const {
    return recoveries(PanelEstimate{grade, variance}, cutoffs);
  }
  // Per panel: nothing without a grade, else its recoveries. In parallel.
  [[nodiscard]] TransformResult<std::vector<std::optional<std::vector<Recovery>>>> grade_tonnage(
      std::span<const std::optional<double>> grades,
      std::optional<std::span<const std::optional<double>>> variances,
      std::span<const double> cutoffs) const;
  // The recoveries of all panels above each cutoff: each panel's recoveries
  // times its weight (volume times density), summed in panel order so the
  // result does not depend on the thread count; panels without a grade add
  // nothing. The mean grade is metal over tonnage.
  [[nodiscard]] TransformResult<std::vector<Recovery>> total_recoveries(
      std::span<const std::optional<double>> grades,
      std::optional<std::span<const std::optional<double>>> variances,
      std::span<const double> cutoffs, std::span<const double> weights) const;
  // One grade per SMU row: every graded panel's band means handed to its
  // SMUs in the order of `ranking`.
  [[nodiscard]] TransformResult<std::vector<std::optional<double>>> localize(
      const core::BlockModel& panels, std::span<const std::optional<double>> grades,
      std::optional<std::span<const std::optional<double>>> variances,
      const core::BlockModel& smus, std::span<const std::optional<double>> ranking) const;

  friend bool operator==(const UniformConditioning&, const UniformConditioning&) = default;
};

// The Gaussian value of z under `anamorphosis`: z clamped to the
// anamorphosis range, bisection as `HermiteAnamorphosis::forward`, then up
// to three Newton steps.
double gaussian(const HermiteAnamorphosis& anamorphosis, double z);

// T_0 … T_n: T_0 = 1 − Φ(y) and T_k = ∫_y^∞ H_k·g = −g(y)·H_{k−1}(y)/√k.
std::vector<double> tails(std::size_t n, double y);

// JSON: {"point":{..},"smu":{..},"panel":{..}|null,"s":..,"r_smu":..}, also
// read from the array of the values; "panel" and "r_smu" may be left out
// (r_smu then 0). Reading runs `check`.
void write_json(util::json::Writer& w, const UniformConditioning& u);
util::json::Expected<void> read_json(const util::json::Value& v, UniformConditioning& u);

}  // namespace gralven::transforms::uc
