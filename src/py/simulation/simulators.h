// The simulation interface: the simulator classes, the summary of a
// continuous run and the module functions over realizations.
#pragma once

#include "py/bind/nb.h"

#include <optional>
#include <string>
#include <vector>

#include "gralven/simulation/post.h"
#include "gralven/util/json.h"

namespace gralven::py {

namespace nb = nanobind;

// The object behind a Python SimulationSummary: the folded run, the group
// label of each row (absent without groups), the unit of the simulated values
// and the unit of the tonnes of its grade-tonnage records. Never changed.
struct PySimulationSummary {
  simulation::ContinuousSummary summary;
  std::optional<std::vector<util::json::Value>> groups;
  std::optional<std::string> unit;
  std::optional<std::string> tonnes_unit;
};

// A new Python SimulationSummary; the engine summary is taken over.
nb::object wrap_summary(simulation::ContinuousSummary summary,
                        std::optional<std::vector<util::json::Value>> groups,
                        std::optional<std::string> unit, std::optional<std::string> tonnes_unit);

// Adds the simulation row in its order: SGS, _realization_seed and
// SimulationSummary here, the other simulators and functions through their
// own routines at their places.
void bind_simulation(nb::module_& m);

// Adds SimulationSummary (summary.cpp).
void bind_simulation_summary(nb::module_& m);

// The kept realizations of a SimulationSummary ("the summary holds no
// realizations; simulate with keep=" when it kept none), or nothing when
// `obj` is not a summary.
std::optional<std::vector<std::vector<double>>> summary_realizations(nb::handle obj);

}  // namespace gralven::py
