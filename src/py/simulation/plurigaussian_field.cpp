// The latent fields of plurigaussian simulation: conditional turning-bands
// fields with 300 bands, the default line step and the 32 nearest data.
#include "py/simulation/categorical_common.h"

#include "gralven/simulation/turning_bands.h"

namespace gralven::py {

simulation::SimResult<std::vector<double>> plurigaussian_field(
    std::span<const simulation::pgs::Point> coords, std::span<const double> values,
    std::span<const simulation::pgs::Point> targets, const variogram::Variogram& variogram,
    random::ChaCha12& generator) {
  namespace tb = simulation::turning_bands;
  static const tb::TurningBandsParams params = [] {
    tb::TurningBandsParams p;
    p.n_bands = 300;
    p.search = tb::default_search();
    p.seed = 1;
    return p;
  }();
  return tb::conditional_gaussian_field(coords, values, targets, variogram, params, generator);
}

}  // namespace gralven::py
