// The Hermite anamorphosis class of the transforms module, the support
// corrections and scaling functions, and the change-of-support functions of
// the variography module, with what other interface files need of the
// anamorphosis: its fitted engine model, new instances and recovery tables.
#pragma once

#include "py/bind/nb.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "py/bind/args.h"
#include "gralven/transforms/anamorphosis.h"
#include "gralven/transforms/selectivity.h"

namespace gralven::py {

namespace nb = nanobind;

// The class HermiteAnamorphosis.
void bind_hermite_class(nb::module_& m);
// affine_correction, indirect_lognormal_correction, upscale, downscale.
void bind_support_functions(nb::module_& m);
// change_of_support, block_correlation.
void bind_support_change(nb::module_& m);

inline constexpr const char* kHermiteClassName = "HermiteAnamorphosis";

// The object behind a Python HermiteAnamorphosis. `fit` holds `busy`
// exclusively, every reader shared.
struct PyHermite {
  std::size_t degree = 30;
  std::optional<transforms::HermiteAnamorphosis> fitted;
  std::optional<std::string> unit;
  BusyFlag busy;

  // The model, or InvalidInput "HermiteAnamorphosis is not fitted; call fit
  // first".
  const transforms::HermiteAnamorphosis& need_fitted() const;
};

// The object of a HermiteAnamorphosis argument (subclasses included); the
// binding TypeError naming `param` for anything else.
PyHermite& anamorphosis_arg(nb::handle value, std::string_view param);

// A copy of the fitted engine model of a HermiteAnamorphosis argument: the
// binding TypeError naming `param` for any other object, RuntimeError while
// the object is being fitted, InvalidInput when it is not fitted.
transforms::HermiteAnamorphosis anamorphosis_inner(nb::handle value, std::string_view param);

// A new fitted HermiteAnamorphosis holding `fitted`, its degree the number of
// coefficients minus one.
nb::object make_anamorphosis(transforms::HermiteAnamorphosis fitted,
                             std::optional<std::string> unit);

// The recovery Table: "cutoff", "tonnage", "mean_grade", "metal", "benefit"
// as float64, non-finite values null; "tonnage" in "ratio", the others in
// `unit` when given.
nb::object recoveries(std::span<const transforms::Recovery> list,
                      std::optional<std::string_view> unit);

namespace support_args {

// The numbers of a sequence that is not a str; anything else, or an item that
// is not a number, is the binding TypeError naming `param`.
std::vector<double> float_sequence(nb::handle value, std::string_view param);
// A tuple (or list) of three non-negative integers, else the binding error.
std::array<std::uint64_t, 3> counts_arg(nb::handle value, std::string_view param);

}  // namespace support_args

}  // namespace gralven::py
