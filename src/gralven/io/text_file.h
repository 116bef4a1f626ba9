// Whole-file reading and UTF-8 checks for the text formats.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "gralven/io/error.h"
#include "gralven/io/output_file.h"
#include "gralven/util/function_ref.h"

struct stat;

namespace gralven::io {

// The offset of the first byte that does not begin a well-formed UTF-8
// sequence, or npos when the whole text is valid UTF-8.
std::size_t invalid_utf8(std::string_view text);

// The bytes of a regular file, read whole.
[[nodiscard]] IoResult<std::string> read_file(const std::filesystem::path& path);

// The same from a descriptor open_for_reading gave, read from its start.
[[nodiscard]] IoResult<std::string> read_open_file(int fd);

// A descriptor closed on every path out of a scope.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor();
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }
  // Hands the descriptor over to the caller, who closes it.
  int release() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// Opens the file at `path` for reading. Every reader opens its files here:
// they take regular files, whose size bounds what they read, so anything
// else is refused at once, a directory as EISDIR and a FIFO, socket or
// device with an Io error that says what it is. The open itself does not
// wait for a FIFO's writer. A path longer than the system takes whole is
// opened through its folder, where OutputFile writes it (at_path). `st`,
// when given, receives the file's status.
[[nodiscard]] IoResult<FileDescriptor> open_for_reading(const std::filesystem::path& path,
                                                        struct stat* st = nullptr);

// Reads [offset, offset + n) of a file whole, or up to its end; the count
// read, or -errno.
std::int64_t read_at(int fd, char* out, std::size_t n, std::uint64_t offset);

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

// Whether `bytes` more fit in the memory this process can still take
// (util::available_memory, the figure the Python checks use too): none when
// they do, else the text
// "{what} needs 3.1 GB of memory, more than the 1.2 GB available". Readers
// check what a file's counts would make them build before building it.
std::optional<std::string> memory_shortfall(std::string_view what, double bytes);

}  // namespace gralven::io
