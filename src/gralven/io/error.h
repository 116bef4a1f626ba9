// The one error of every file reader and writer. Its display text is what the
// user finally sees; operating-system failures raise FileError in Python (as
// the OSError subclass of their error number, with the file's path),
// everything else InvalidInput.
#pragma once

#include <cerrno>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "gralven/util/error.h"
#include "gralven/util/result.h"

namespace arrow {
class Status;
}

namespace gralven::io {

class Error {
 public:
  // In this order; each comment gives the display text.
  enum class Kind {
    Io,          // the operating system's text: "<description> (os error N)"
    Arrow,       // the Arrow library's text
    Regex,       // the regular-expression compiler's text
    Parquet,     // the Parquet library's text
    Core,        // the core error's text
    Metadata,    // "invalid gralven metadata: {}"
    NotNumeric,  // "column `{}` is not numeric"
    Mesh,        // "invalid mesh file: {}"
    GeoPackage,  // "GeoPackage: {}"
    GeoJson,     // "GeoJSON: {}"
    GeoTiff,     // "GeoTIFF: {}"
    Jpeg,        // "JPEG: {}"
    Segy,        // "SEG-Y: {}"
    Vtk,         // "VTK: {}"
    Shapefile,   // "shapefile: {}"
    Line,        // "line {}: {}"
  };

  // An operating-system failure from its error number (errno), on the file
  // at `path` (and `path2` for a failure of two files, as a rename's), which
  // the display text leaves out and the Python exception carries.
  static Error os(int errnum, const std::filesystem::path& path = {},
                  const std::filesystem::path& path2 = {});
  // An operating-system failure whose text is already known.
  static Error io(std::string text) { return {Kind::Io, std::move(text)}; }
  // A path that names a FIFO, a socket or a device where a regular file
  // must be, `mode` being its status's st_mode: "\"{path}\" is a FIFO, not
  // a regular file", with the path as the error's file and no error number.
  static Error not_regular(const std::filesystem::path& path, unsigned mode);
  static Error arrow(const arrow::Status& status);
  static Error arrow(std::string text) { return {Kind::Arrow, std::move(text)}; }
  static Error regex(std::string text) { return {Kind::Regex, std::move(text)}; }
  static Error parquet(const arrow::Status& status);
  static Error parquet(std::string text) { return {Kind::Parquet, std::move(text)}; }
  static Error metadata(std::string text) { return {Kind::Metadata, std::move(text)}; }
  static Error not_numeric(std::string column) { return {Kind::NotNumeric, std::move(column)}; }
  static Error mesh(std::string text) { return {Kind::Mesh, std::move(text)}; }
  static Error geopackage(std::string text) { return {Kind::GeoPackage, std::move(text)}; }
  static Error geojson(std::string text) { return {Kind::GeoJson, std::move(text)}; }
  static Error geotiff(std::string text) { return {Kind::GeoTiff, std::move(text)}; }
  static Error jpeg(std::string text) { return {Kind::Jpeg, std::move(text)}; }
  static Error segy(std::string text) { return {Kind::Segy, std::move(text)}; }
  static Error vtk(std::string text) { return {Kind::Vtk, std::move(text)}; }
  static Error shapefile(std::string text) { return {Kind::Shapefile, std::move(text)}; }
  static Error line(std::uint64_t number, std::string text) {
    Error e{Kind::Line, std::move(text)};
    e.line_ = number;
    return e;
  }

  // A core failure passed on unchanged.
  Error(gralven::Error core) : kind_(Kind::Core), core_(std::move(core)) {}  // NOLINT: implicit

  Kind kind() const { return kind_; }
  // The payload text (the library's text for the wrapping kinds); empty for Core.
  const std::string& text() const { return text_; }
  // The line number of a Line error, else 0.
  std::uint64_t line_number() const { return line_; }
  // The error number of an Io error made by `os`, else 0.
  int os_errno() const { return errno_; }
  // The file (and second file) an Io error made by `os` or `not_regular`
  // concerns, in the platform's encoding; empty when unknown.
  const std::string& path() const { return path_; }
  const std::string& path2() const { return path2_; }
  // This error with `path` as its file when it is an operating-system
  // failure whose file is not known yet; other errors unchanged.
  Error on_file(const std::filesystem::path& path) && {
    if (errno_ != 0 && path_.empty()) path_ = path.native();
    return std::move(*this);
  }
  // The core error of a Core error, else null.
  const gralven::Error* core() const { return core_ ? &*core_ : nullptr; }

  // The display text.
  std::string message() const;
  // An allocation failed (ENOMEM, or Arrow's out-of-memory status, also
  // within a core error): MemoryError rather than a fault of the file.
  bool out_of_memory() const {
    return (kind_ == Kind::Io && errno_ == ENOMEM) || out_of_memory_ ||
           (core_ && core_->out_of_memory());
  }
  // The gralven.errors class raised for it.
  const char* python_class() const { return kind_ == Kind::Io ? "FileError" : "InvalidInput"; }

  friend bool operator==(const Error& a, const Error& b) {
    return a.kind_ == b.kind_ && a.message() == b.message();
  }

 private:
  Error(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
  std::uint64_t line_ = 0;
  int errno_ = 0;
  std::string path_;
  std::string path2_;
  bool out_of_memory_ = false;
  std::optional<gralven::Error> core_;
};

template <class T>
using IoResult = std::expected<T, Error>;

// `r`, its operating-system failure now naming the file at `path` when it
// named none.
template <class T>
IoResult<T> on_file(IoResult<T>&& r, const std::filesystem::path& path) {
  if (!r) return std::unexpected(std::move(r).error().on_file(path));
  return std::move(r);
}

}  // namespace gralven::io
