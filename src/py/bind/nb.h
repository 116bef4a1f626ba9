#pragma once

// nanobind and every type caster the module uses, for every binding file.
//
// A cast compiled where a caster is not visible falls back to nanobind's
// generic path, which looks the type up as a bound class; the same template
// instantiated with and without the caster in two files is one name with two
// bodies, and the linker keeps either. Taking nanobind from this header only
// makes every file see the same casters, so each cast means one thing
// whatever the build links. Add a caster here, never in a binding file.

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/array.h>
#include <nanobind/stl/map.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/vector.h>
