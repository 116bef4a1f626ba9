// Counts the global allocations made by the calling thread, so that a test
// can show that a hot path allocates only its result. The replaceable global
// operator new that feeds it is defined once, in test_cokrige.cpp.
#pragma once

#include <cstdint>

namespace gralven::testing {

// Calls of the global operator new made so far on this thread.
std::uint64_t allocations_on_this_thread();

}  // namespace gralven::testing
