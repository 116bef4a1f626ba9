// A file written under a temporary name beside its target and moved over the
// target only once complete, so that a failed or abandoned write never
// destroys the file it would replace.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "gralven/io/error.h"
#include "gralven/util/function_ref.h"

struct stat;

namespace gralven::io {

class OutputFile {
 public:
  // Creates the temporary file in the target's directory, with the permission
  // bits of an existing target, else 0666 before the umask. Fails with Io
  // when the directory is missing or not writable, when an existing target
  // may not be written, or when it is not a regular file (check_output).
  // The temporary's name fits in the directory whenever the target's does.
  [[nodiscard]] static IoResult<OutputFile> create(const std::filesystem::path& target);

  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&& other) noexcept;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  // Removes the temporary file unless committed.
  ~OutputFile();

  // The open descriptor of the temporary file.
  int fd() const { return fd_; }
  // The file that commit replaces.
  const std::filesystem::path& target() const { return target_; }

  // Writes all of `bytes`; an operating-system failure is Io. Every few tens
  // of megabytes the kernel is asked to start writing them to disk.
  [[nodiscard]] IoResult<void> write(std::string_view bytes);
  // Waits until what was written is on disk, so that a later commit has
  // nothing left to wait for; an operating-system failure is Io, and an
  // interrupt stops the wait with Io "interrupted".
  [[nodiscard]] IoResult<void> sync();
  // Flushes (as sync does, unless nothing was written since a sync) and
  // closes the file, then renames it over the target.
  [[nodiscard]] IoResult<void> commit();

 private:
  OutputFile() = default;
  void discard() noexcept;

  int fd_ = -1;
  // The target's directory: the temporary is made, renamed and removed
  // relative to it, so that a target whose path is near the longest the
  // system takes still has a temporary within it.
  int dir_fd_ = -1;
  std::filesystem::path temp_;
  std::string temp_name_;
  std::filesystem::path target_;
  bool committed_ = false;
  std::uint64_t unsynced_ = 0;  // bytes written since writeback last started
  bool synced_ = false;         // on disk: nothing written since the last sync
};

// Refuses to write at `target` when something other than a regular file is
// there (after symbolic links, which writers write through): a directory is
// EISDIR, a FIFO, a socket or a device the Io error of Error::not_regular,
// never replaced by a file; and when its name is longer than its folder
// takes (ENAMETOOLONG on `target`). OutputFile::create checks its target
// so; a writer of several files checks them all here before it creates any,
// so that no file of the set is replaced when another cannot be.
[[nodiscard]] IoResult<void> check_output(const std::filesystem::path& target);

// Runs op(dir_fd, name), a call of the *at family (openat, fstatat,
// unlinkat ...), on the file at `path`, returning what op returns with
// errno as op left it. A path the system takes whole is passed as it is
// (dir_fd AT_FDCWD); a longer one is reached by its name in a handle on its
// folder, as OutputFile reaches its target, so that a file written beside a
// path near the longest the system takes is found, replaced and removed
// where it was written.
int at_path(const std::filesystem::path& path, util::FunctionRef<int(int dir_fd, const char* name)> op);

// The status of the file at `path` after symbolic links, as stat(2) gives
// it, reached as at_path reaches it: 0, or -1 with errno set.
int stat_path(const std::filesystem::path& path, struct stat& st);

// The name of a hidden file of the writer's own beside the file `name` in
// the directory open at `dir_fd`: "." + name + suffix, or, where that would
// be longer than a name in that directory may be, with the end of `name`
// replaced by "~" and a hash of the whole name, which keeps the hidden files
// of different names apart.
std::string hidden_name(int dir_fd, std::string_view name, std::string_view suffix);

// Asks the kernel to start writing a file's dirty pages to disk without
// waiting for them, so that the flush before a commit has less left to
// wait for. Failures are left for that flush to report.
void start_writeback(int fd);

// How many bytes a writer lets accumulate before it starts their writeback.
inline constexpr std::uint64_t kWritebackEvery = std::uint64_t{32} << 20;

// Whether two paths name one existing file (hard links and symbolic links
// included); false when either does not exist.
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace gralven::io
