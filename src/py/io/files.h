// The file functions' shared argument forms: paths through os.fspath, and the
// mapping of file errors (FileError for the operating system's failures,
// InvalidInput otherwise).
#pragma once

#include "py/bind/nb.h"

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "gralven/io/error.h"
#include "py/bind/error.h"
#include "gralven/io/nodata.h"

namespace gralven::py {

namespace nb = nanobind;

// A str or os.PathLike argument as a platform path, encoded with the
// file-system encoding; bytes and other objects raise TypeError with the
// parameter's note, and a path holding a NUL character InvalidInput, before
// any file is touched. Every file function takes its paths here.
std::filesystem::path path_arg(nb::handle value, std::string_view param);

// Raises the Python exception of a file error.
[[noreturn]] void raise_io_error(const io::Error& e);

// A `nodata` marker list argument: None, or a sequence other than str (a
// str or non-sequence raises TypeError with the parameter's note). Its items
// are converted by nodata_list, after the other arguments.
std::optional<nb::object> nodata_arg(nb::handle value);
// The default markers for None; else each item a str (Text) or a number
// (Number), in order; another item raises InvalidInput "nodata must hold
// numbers or strings".
std::vector<io::Nodata> nodata_list(const std::optional<nb::object>& value);

void bind_io(nb::module_& m);

}  // namespace gralven::py
