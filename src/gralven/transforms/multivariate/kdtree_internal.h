// The k-d tree over 3-D points that the lag-pair search and the imputer's
// neighbour lists use (32-bit indices: at most 2^32 − 1 points).
#pragma once

#include <nanoflann.hpp>

#include "gralven/util/kdtree.h"

namespace gralven::transforms::mv::detail {

using Cloud = util::kdtree::Cloud<>;
using Tree = util::kdtree::Tree<>;
using util::kdtree::build_tree;
using util::kdtree::WithinCollector;

}  // namespace gralven::transforms::mv::detail
