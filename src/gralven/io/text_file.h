// Whole-file reading and UTF-8 checks for the text formats.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "gralven/io/error.h"
#include "gralven/io/output_file.h"
#include "gralven/util/function_ref.h"

namespace gralven::io {

// The offset of the first byte that does not begin a well-formed UTF-8
// sequence, or npos when the whole text is valid UTF-8.
std::size_t invalid_utf8(std::string_view text);

// The bytes of a regular file, read whole.
[[nodiscard]] IoResult<std::string> read_file(const std::filesystem::path& path);

// The bytes of a file held in memory of their own; large files sit in huge
// pages where the system offers them.
class FileBytes {
 public:
  FileBytes() = default;
  FileBytes(FileBytes&& o) noexcept;
  FileBytes& operator=(FileBytes&& o) noexcept;
  FileBytes(const FileBytes&) = delete;
  FileBytes& operator=(const FileBytes&) = delete;
  ~FileBytes();
  std::string_view view() const { return {data_, size_}; }

 private:
  friend IoResult<FileBytes> read_file_bytes(const std::filesystem::path& path);
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t mapped_ = 0;  // bytes mapped, or 0 for a heap copy
  std::string heap_;
};

// As read_file, into a FileBytes.
[[nodiscard]] IoResult<FileBytes> read_file_bytes(const std::filesystem::path& path);

// Writes the text of rows [0, rows) in row order; format(out, lo, hi)
// appends the text of rows [lo, hi) and runs on worker threads, a few pieces
// at a time, so the text held in memory stays small. Stops between pieces
// with an Io "interrupted" error when an interrupt is requested; the caller's
// uncommitted file is then discarded.
[[nodiscard]] IoResult<void> write_rows(
    OutputFile& file, std::int64_t rows,
    util::FunctionRef<void(std::string& out, std::int64_t lo, std::int64_t hi)> format);

// Writes all of `bytes` in pieces of a few megabytes, stopping between them
// with an Io "interrupted" error when an interrupt is requested, so that a
// large file written at once still gives way to Ctrl-C.
[[nodiscard]] IoResult<void> write_all(OutputFile& file, std::string_view bytes);

}  // namespace gralven::io
