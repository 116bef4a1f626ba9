// What the Table class and its exports (table.cpp) share with the reading
// of Python tables into record batches (table_import.cpp).
#pragma once

#include "py/bind/nb.h"

#include <arrow/result.h>
#include <arrow/status.h>

#include <utility>

#include "gralven/util/error.h"
#include "py/bind/error.h"

namespace gralven::py::table_internal {

namespace nb = nanobind;

// Arrow's text as InvalidInput, or MemoryError when an allocation failed.
[[noreturn]] inline void raise_status(const arrow::Status& st) { raise_error(gralven::Error(st)); }

template <class T>
T check(arrow::Result<T>&& r) {
  if (!r.ok()) raise_status(r.status());
  return std::move(r).ValueOrDie();
}

inline void check(const arrow::Status& st) {
  if (!st.ok()) raise_status(st);
}

template <class T>
T* capsule_pointer(nb::handle capsule, const char* name) {
  void* p = PyCapsule_GetPointer(capsule.ptr(), name);
  if (!p) throw nb::python_error();
  return static_cast<T*>(p);
}

// The pending exception, normalized and holding its traceback, taken from
// the interpreter so that it can become the cause of another.
nb::object take_pending();

}  // namespace gralven::py::table_internal
