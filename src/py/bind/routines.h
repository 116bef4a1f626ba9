// Registration routines of the interface files, called by the module entry
// in the order that fixes the module's __all__. A routine whose interface
// file is not part of the build is left out (weak symbol, null when absent).
#pragma once

#include "py/bind/nb.h"

namespace gralven::py {

namespace nb = nanobind;

#define GRALVEN_REGISTRATION(name) void name(nb::module_& m) __attribute__((weak))

GRALVEN_REGISTRATION(bind_table);            // Table and the unit functions
GRALVEN_REGISTRATION(bind_points);           // PointSet
GRALVEN_REGISTRATION(bind_polylines);        // Polylines
GRALVEN_REGISTRATION(bind_block_model);      // BlockModel
GRALVEN_REGISTRATION(bind_io);               // BlockModelFile, map_blocks, write/read_parquet
GRALVEN_REGISTRATION(bind_io_tables);        // read/write_csv, read/write_gslib
GRALVEN_REGISTRATION(bind_io_formats);       // mesh, GIS, VTK, raster and seismic files
GRALVEN_REGISTRATION(bind_transforms);
GRALVEN_REGISTRATION(bind_variogram);
GRALVEN_REGISTRATION(bind_estimation);
GRALVEN_REGISTRATION(bind_cokriging);
GRALVEN_REGISTRATION(bind_indicator);
GRALVEN_REGISTRATION(bind_drillholes);
GRALVEN_REGISTRATION(bind_coda);
GRALVEN_REGISTRATION(bind_blocks);
GRALVEN_REGISTRATION(bind_local_grid);       // LocalGrid
GRALVEN_REGISTRATION(bind_lva);
GRALVEN_REGISTRATION(bind_implicit);         // ImplicitModel
GRALVEN_REGISTRATION(bind_simulation);
GRALVEN_REGISTRATION(bind_snesim);           // SNESIM
GRALVEN_REGISTRATION(bind_eda);
GRALVEN_REGISTRATION(bind_categories);       // Categories and the proportion functions
GRALVEN_REGISTRATION(bind_categorical);
GRALVEN_REGISTRATION(bind_multigaussian);    // MultigaussianKriging
GRALVEN_REGISTRATION(bind_consistency);      // training_image_consistency

// Parts of a row that live in their own interface file, called by the row's
// routine at their place in its order.
GRALVEN_REGISTRATION(bind_io_vector);           // read/write_shapefile, read/write_geojson
GRALVEN_REGISTRATION(bind_io_vtk);              // read_vtk, write_vtk
GRALVEN_REGISTRATION(bind_io_geometry_blobs);   // _decode_geometries, _encode_geometries
GRALVEN_REGISTRATION(bind_io_raster);           // GeoTIFF, JPEG and SEG-Y functions
GRALVEN_REGISTRATION(bind_transforms_ppmt);     // PPMT, GaussianImputer
GRALVEN_REGISTRATION(bind_transforms_multivariate);  // GaussianMixture, PCA, MAF, StepwiseConditional
GRALVEN_REGISTRATION(bind_uniform_conditioning);     // UniformConditioning
// The simulation row, in its order around SGS, _realization_seed and
// SimulationSummary.
GRALVEN_REGISTRATION(bind_multivariate_simulation);  // MultivariateSimulation
GRALVEN_REGISTRATION(bind_dss);                      // DSS
GRALVEN_REGISTRATION(bind_turning_bands);            // TurningBands
GRALVEN_REGISTRATION(bind_sis);                      // SIS
GRALVEN_REGISTRATION(bind_plurigaussian);            // Plurigaussian
GRALVEN_REGISTRATION(bind_gibbs);                    // gibbs
GRALVEN_REGISTRATION(bind_localize);                 // localize
GRALVEN_REGISTRATION(bind_object_training_image);    // object_training_image
GRALVEN_REGISTRATION(bind_realization_utilities);    // correct_distribution, select_realizations
GRALVEN_REGISTRATION(bind_summary_rows);             // _summary_rows
GRALVEN_REGISTRATION(bind_categorical_summary);      // CategoricalSummary
GRALVEN_REGISTRATION(bind_image_quilting);           // ImageQuilting

#undef GRALVEN_REGISTRATION

// Internal hooks for the tests, the demo and the benchmarks, in the submodule
// _gralven._testing (not part of __all__); each area adds its own.
void bind_testing(nb::module_& m);
#define GRALVEN_TESTING_HOOK(name) void name(nb::module_& t) __attribute__((weak))
GRALVEN_TESTING_HOOK(bind_testing_random);
GRALVEN_TESTING_HOOK(bind_testing_args);
GRALVEN_TESTING_HOOK(bind_testing_json);
GRALVEN_TESTING_HOOK(bind_testing_units);
GRALVEN_TESTING_HOOK(bind_testing_variogram);
GRALVEN_TESTING_HOOK(bind_testing_mesh);
GRALVEN_TESTING_HOOK(bind_testing_io);
GRALVEN_TESTING_HOOK(bind_testing_containers);
GRALVEN_TESTING_HOOK(bind_testing_estimation);
GRALVEN_TESTING_HOOK(bind_testing_modeling);
#undef GRALVEN_TESTING_HOOK

}  // namespace gralven::py
