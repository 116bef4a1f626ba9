// Turns engine errors and failed argument checks into exceptions of the
// Python module gralven.errors, looked up by name when they are raised.
#pragma once

#include "py/bind/nb.h"

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace gralven::py {

namespace nb = nanobind;

// Sets the Python error gralven.errors.<class_name>(message) and returns the
// exception to throw. When the lookup itself fails, its own exception is set
// instead. Takes the interpreter lock if the calling thread lacks it.
nb::python_error error(const char* class_name, std::string_view message);

[[noreturn]] inline void raise(const char* class_name, std::string_view message) {
  throw error(class_name, message);
}
[[noreturn]] inline void invalid(std::string_view message) { raise("InvalidInput", message); }

// An operating-system failure: FileError "\"<file>\": <description> (os
// error N)" (the file left out when unknown), as the OSError subclass of
// that error number, with errno, strerror and the file (and second file) as
// filename and filename2 when known (paths in the platform's encoding;
// empty for none).
[[noreturn]] void raise_os_error(int errnum, std::string_view path = {}, std::string_view path2 = {});

// The same with a message of its own in place of the description.
[[noreturn]] void raise_os_error(std::string_view message, int errnum, std::string_view path,
                                 std::string_view path2);

[[noreturn]] void raise_builtin(PyObject* type, std::string_view message);

// Issues a UserWarning; raises when the warnings filter turns it into an
// error. Needs the interpreter lock.
void warn(const std::string& message);

// Raises an engine error value. Error types whose failures are not all
// InvalidInput provide `const char* python_class() const`; those that can
// tell a failed allocation, `bool out_of_memory() const`, which raises
// MemoryError as every allocation Python makes does; those of operating-
// system failures, `int os_errno() const` (0 for others) with the file in
// `path()` and `path2()` (a failure with a file but no error number, such
// as a FIFO where a regular file must be, is a FileError with the file and
// no number); those that wrap a file error, `file()`, a pointer
// to it or null, and raise it as it is.
template <class E>
[[noreturn]] void raise_error(const E& e) {
  if constexpr (requires { *e.file(); }) {
    if (const auto* file = e.file()) raise_error(*file);
  }
  if constexpr (requires { e.out_of_memory(); }) {
    if (e.out_of_memory()) raise_builtin(PyExc_MemoryError, e.message());
  }
  if constexpr (requires { e.os_errno(); e.path(); e.path2(); }) {
    if (e.os_errno() != 0 || !e.path().empty())
      raise_os_error(e.message(), e.os_errno(), e.path(), e.path2());
  }
  if constexpr (requires { e.python_class(); }) {
    raise(e.python_class(), e.message());
  } else {
    raise("InvalidInput", e.message());
  }
}

template <class T, class E>
T unwrap(std::expected<T, E>&& r) {
  if (!r) raise_error(r.error());
  if constexpr (!std::is_void_v<T>) return *std::move(r);
}

// Raises TypeError / RuntimeError / other builtins with a text.
[[noreturn]] void raise_type_error(std::string_view message);

}  // namespace gralven::py
