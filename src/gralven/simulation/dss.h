// Direct sequential simulation: sequential simulation in data units. Each
// node is simple kriged from the raw values of its neighbours with its
// domain's declustered mean and a variogram rescaled to the domain's
// declustered variance, then drawn from the domain's declustered histogram as
// the back-transform of a Gaussian whose back-transformed mean and variance
// are the kriged ones (found through a per-domain lookup table).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "gralven/simulation/sgs.h"
#include "gralven/simulation/trend.h"

namespace gralven::simulation {

// The mean and variance in data units of the back-transform of a Gaussian,
// over 41 standard deviations (0 to 2) by 161 means (−4 to 4).
class Lookup {
 public:
  static constexpr std::size_t kRows = 41;
  static constexpr std::size_t kColumns = 161;

  static Lookup make(const transforms::NormalScoreTable& table);
  // The Gaussian mean that reaches the data-unit mean x in row `row`, with
  // the variance that comes with it; none when x lies outside the row.
  std::optional<std::pair<double, double>> hit(std::size_t row, double x) const;

  std::vector<double> means;      // row-major, kRows × kColumns
  std::vector<double> variances;  // row-major, kRows × kColumns
};

struct DssDomain {
  Variogram variogram;  // nugget and sills scaled to the domain's variance
  Transform transform;
  Lookup lookup;
  double mean = 0.0;
};

// The collocated secondary of co-DSS: its declustered mean, standard
// deviation and correlation with the standardized primary.
struct DssSecondary {
  double mean = 0.0;
  double sd = 0.0;
  double correlation = 0.0;
};

// One realization's values at the nodes and the number of nodes whose
// kriged mean and variance no draw reached.
struct DssRun {
  std::vector<double> values;
  std::uint64_t clamped = 0;
};

class Dss {
 public:
  // Views the data, which must outlive the simulator.
  [[nodiscard]] static SimResult<Dss> make(std::span<const Point> coords,
                                           std::span<const double> values,
                                           std::optional<std::span<const double>> weights,
                                           std::optional<std::span<const std::uint32_t>> holes,
                                           std::optional<std::span<const std::uint32_t>> domains,
                                           const Variogram& variogram);

  [[nodiscard]] SimResult<DssSecondary> secondary(std::span<const double> values,
                                                  std::optional<double> correlation) const;

  [[nodiscard]] SimResult<DssRun> simulate(std::optional<std::span<const std::uint32_t>> node_domains,
                                           std::span<const Point> targets, const SgsParams& params,
                                           const AnisotropyField* local) const;
  [[nodiscard]] SimResult<DssRun> cosimulate(
      std::optional<std::span<const std::uint32_t>> node_domains, std::span<const Point> targets,
      const SgsParams& params, const AnisotropyField* local, const DssSecondary& secondary,
      std::span<const double> secondary_values) const;

  const std::vector<std::optional<DssDomain>>& domains() const { return domains_; }

 private:
  SimResult<DssRun> realization(std::optional<std::span<const std::uint32_t>> node_domains,
                                std::span<const Point> targets, const SgsParams& params,
                                const AnisotropyField* local,
                                std::optional<std::pair<std::span<const double>, double>>
                                    standardized) const;

  std::vector<std::optional<DssDomain>> domains_;
  std::span<const Point> coords_;
  std::span<const double> values_;
  std::optional<std::span<const double>> weights_;
  std::optional<std::span<const std::uint32_t>> holes_;
  std::optional<std::span<const std::uint32_t>> codes_;
  const Variogram* variogram_ = nullptr;
};

}  // namespace gralven::simulation
