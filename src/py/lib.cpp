// The module entry: sets the version, then runs every registration routine in
// the fixed order. Nothing else runs at import.
#include <nanobind/nanobind.h>

#include "bind.h"
#include "module.h"

namespace nb = nanobind;

NB_MODULE(_gralven, m) {
  using namespace gralven::py;
  m.attr("__doc__") = "";
  m.attr("__all__") = nb::list();
  m.attr("__version__") = "0.6.0";
  add_name(m, "__version__");
  for (auto* routine :
       {bind_table, bind_points, bind_polylines, bind_block_model, bind_io, bind_io_tables,
        bind_io_formats, bind_transforms, bind_variogram, bind_estimation, bind_cokriging,
        bind_indicator, bind_drillholes, bind_coda, bind_blocks, bind_local_grid, bind_lva,
        bind_implicit, bind_simulation, bind_snesim, bind_eda, bind_categories, bind_categorical,
        bind_multigaussian, bind_consistency}) {
    if (routine) routine(m);
  }
  bind_testing(m);
}
