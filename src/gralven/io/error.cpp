/*
 * Builds the errors that take more than storing a text, and renders every kind for display. The
 * factories settle payload, paths and the out-of-memory mark at creation; message() adds the
 * kind's prefix only on demand, so text() stays bare.
 */
#include "gralven/io/error.h"

#include <arrow/status.h>

#include <sys/stat.h>

#include <cstring>

#include "gralven/util/text.h"

namespace gralven::io {

Error Error::os(int errnum, const std::filesystem::path& path, const std::filesystem::path& path2) {
  std::string text = std::strerror(errnum);
  text += " (os error " + std::to_string(errnum) + ")";
  Error e{Kind::Io, std::move(text)};
  e.errno_ = errnum;
  // An empty path stays empty here, and on_file can fill it in later because errno_ is nonzero.
  e.path_ = path.native();
  e.path2_ = path2.native();
  return e;
}

Error Error::not_regular(const std::filesystem::path& path, unsigned mode) {
  // The macros compare the whole file-type field, so at most one matches; a directory's mode would
  // end up as "a special file".
  const char* what = S_ISFIFO(mode)   ? "a FIFO"
                     : S_ISSOCK(mode) ? "a socket"
                     : S_ISCHR(mode)  ? "a character device"
                     : S_ISBLK(mode)  ? "a block device"
                                      : "a special file";
  Error e{Kind::Io, util::quoted(path.string()) + " is " + what + ", not a regular file"};
  // errno_ stays 0, so on_file would never add the path afterwards.
  e.path_ = path.native();
  return e;
}

namespace {

// A failed allocation, or a worker thread the system would not start (an
// address-space or thread limit): the machine's shortage, whatever the input.
// The Parquet reader passes some failed allocations of its column readers on
// as an I/O error that carries the failure's own text.
bool short_of_memory(const arrow::Status& status) {
  return status.IsOutOfMemory() ||
         (status.IsIOError() && status.message().starts_with("Out of memory: ")) ||
         status.message().find("Failed to launch worker thread") != std::string::npos;
}

}  // namespace

Error Error::arrow(const arrow::Status& status) {
  Error e{Kind::Arrow, status.ToString()};
  // Tested on the status, since ToString puts the code's name before the message and would defeat
  // the prefix test.
  e.out_of_memory_ = short_of_memory(status);
  return e;
}

Error Error::parquet(const arrow::Status& status) {
  Error e{Kind::Parquet, status.ToString()};
  e.out_of_memory_ = short_of_memory(status);
  return e;
}

std::string Error::message() const {
  switch (kind_) {
    case Kind::Io:
    case Kind::Arrow:
    case Kind::Regex:
    case Kind::Parquet: return text_;
    // Only the converting constructor sets this kind, and it fills core_ too.
    case Kind::Core: return core_->message();
    case Kind::Metadata: return "invalid gralven metadata: " + text_;
    case Kind::NotNumeric: return "column `" + text_ + "` is not numeric";
    case Kind::Mesh: return "invalid mesh file: " + text_;
    case Kind::GeoPackage: return "GeoPackage: " + text_;
    case Kind::GeoJson: return "GeoJSON: " + text_;
    case Kind::GeoTiff: return "GeoTIFF: " + text_;
    case Kind::Jpeg: return "JPEG: " + text_;
    case Kind::Segy: return "SEG-Y: " + text_;
    case Kind::Vtk: return "VTK: " + text_;
    case Kind::Shapefile: return "shapefile: " + text_;
    case Kind::Line: return "line " + std::to_string(line_) + ": " + text_;
  }
  // Reached only by a value outside the enumeration; without a default label, compilers can warn
  // of an unhandled kind.
  return text_;
}

}  // namespace gralven::io
