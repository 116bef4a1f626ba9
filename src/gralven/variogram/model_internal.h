// JSON readers shared by the records of this folder.
#pragma once

#include <cstddef>

#include "gralven/util/json.h"
#include "gralven/variogram/model.h"

namespace gralven::variogram::detail {

// `embedded`: read from the keys of an enclosing record, where a shape without
// a parameter may also hold {} and Matern/Power a one-element array.
util::json::Expected<void> read_model(const util::json::Value& v, Model& out, bool embedded);
util::json::Expected<void> read_structure(const util::json::Value& v, Structure& s, bool embedded);

// out[i] = std::sqrt(in[i]) for i < n, in the widest vectors the processor
// has (the compiler keeps scalar square roots for errno's sake).
void square_roots(const double* in, std::size_t n, double* out);

}  // namespace gralven::variogram::detail
