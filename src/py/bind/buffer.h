// A read-only strided view of an object exporting the buffer protocol (a
// NumPy array), released when the view goes out of scope.
#pragma once

#include "py/bind/nb.h"

#include <cstddef>

namespace gralven::py {

namespace nb = nanobind;

class Buffer {
 public:
  explicit Buffer(nb::handle array) {
    if (PyObject_GetBuffer(array.ptr(), &view_, PyBUF_RECORDS_RO) != 0) throw nb::python_error();
  }
  ~Buffer() { PyBuffer_Release(&view_); }
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  int ndim() const { return view_.ndim; }
  std::size_t shape(int i) const { return static_cast<std::size_t>(view_.shape[i]); }
  Py_ssize_t stride(int i) const { return view_.strides[i]; }
  Py_ssize_t itemsize() const { return view_.itemsize; }
  const char* data() const { return static_cast<const char*>(view_.buf); }
  // The struct-module format, "B" when the exporter gives none.
  const char* format() const { return view_.format ? view_.format : "B"; }
  // Native float64 ("d") or bool ("?").
  bool holds(char code) const {
    const char* f = format();
    if (*f == '@' || *f == '=' || *f == '<') ++f;  // native little-endian on our targets
    return f[0] == code && f[1] == '\0';
  }

 private:
  Py_buffer view_{};
};

}  // namespace gralven::py
