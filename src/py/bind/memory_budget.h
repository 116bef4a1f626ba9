// Refuses work whose memory need is known in advance and exceeds the memory
// this process can still take, before anything is allocated, with advice
// instead of a failure deep inside the allocation. The figure is
// gralven._memory.available(), the engine's util::available_memory, which
// the readers compare with too; tests replace the Python function.
#pragma once

#include "py/bind/nb.h"

#include <cstdint>
#include <string>
#include <string_view>

#include "py/bind/error.h"
#include "gralven/util/memory.h"
#include "gralven/util/text.h"

namespace gralven::py {

namespace nb = nanobind;

// The bytes `gralven._memory.available()` reports: a count, converted as
// the interpreter converts an index, so that anything else (a float, a
// negative number) raises the conversion's own error.
inline std::uint64_t available_bytes() {
  nb::object reported = nb::module_::import_("gralven._memory").attr("available")();
  nb::object index = nb::steal(PyNumber_Index(reported.ptr()));
  if (!index.is_valid()) throw nb::python_error();
  const unsigned long long bytes = PyLong_AsUnsignedLongLong(index.ptr());
  if (bytes == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw nb::python_error();
  return bytes;
}

// The same as a float, for comparing with estimates.
inline double available_memory() { return static_cast<double>(available_bytes()); }

// 7/10 of the available bytes: what one call may take for itself.
inline std::uint64_t memory_budget_bytes() { return available_bytes() / 10 * 7; }

// "12.8 GB", "512.0 MB".
using util::memory_text;

// Needs below 64 MiB pass unchecked.
// InvalidInput "{what} needs 12.8 GB of memory, more than the 3.1 GB
// available; {advice}" when `bytes` exceeds the available memory.
inline void check_memory(double bytes, std::string_view what, std::string_view advice) {
  // Small needs are not worth reading the system's figures for.
  if (bytes < 64.0 * 1024 * 1024) return;
  const double free = available_memory();
  if (bytes > free)
    invalid(std::string(what) + " needs " + memory_text(bytes) + " of memory, more than the " +
            memory_text(free) + " available; " + std::string(advice));
}

}  // namespace gralven::py
