// The file functions' shared argument forms: paths through os.fspath, and the
// mapping of file errors (FileError for the operating system's failures,
// InvalidInput otherwise).
#pragma once

#include <nanobind/nanobind.h>

#include <filesystem>
#include <string_view>

#include "gralven/io/error.h"

namespace gralven::py {

namespace nb = nanobind;

// A str or os.PathLike argument as a platform path, encoded with the
// file-system encoding; bytes and other objects raise TypeError with the
// parameter's note, before any file is touched.
std::filesystem::path path_arg(nb::handle value, std::string_view param);

// Raises the Python exception of a file error.
[[noreturn]] void raise_io_error(const io::Error& e);

void bind_io(nb::module_& m);

}  // namespace gralven::py
