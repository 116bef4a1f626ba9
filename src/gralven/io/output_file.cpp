#include "gralven/io/output_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <random>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "gralven/util/helper_threads.h"
#include "gralven/util/interrupt.h"
#include "gralven/util/result.h"

namespace gralven::io {

namespace {

// `digits` hexadecimal digits of x, lowest first.
std::string hex_digits(std::uint64_t x, int digits) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out(static_cast<std::size_t>(digits), '0');
  for (char& c : out) {
    c = kDigits[x & 15u];
    x >>= 4;
  }
  return out;
}

// The longest name the directory open at `dir_fd` takes.
std::size_t name_max(int dir_fd) {
  const long n = dir_fd >= 0 ? ::fpathconf(dir_fd, _PC_NAME_MAX) : -1;
  return n > 0 ? static_cast<std::size_t>(n) : 255;
}

// What stands for `name` in a hidden name "." + stem + (`tail` bytes) that
// must fit in `max` bytes: the name itself when it fits, else its start, cut
// between characters, then "~" and a hash of the whole name.
std::string hidden_stem(std::string_view name, std::size_t tail, std::size_t max) {
  if (1 + name.size() + tail <= max) return std::string(name);
  constexpr std::size_t kHash = 17;
  std::size_t keep = max > 1 + tail + kHash ? std::min(max - 1 - tail - kHash, name.size()) : 0;
  while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0u) == 0x80u) --keep;
  // FNV-1a: the same in every process, so that a writer finds the
  // temporaries an earlier one left.
  std::uint64_t h = 14695981039346656037ULL;
  for (const char c : name) {
    h ^= static_cast<unsigned char>(c);
    h *= 1099511628211ULL;
  }
  return std::string(name.substr(0, keep)) + "~" + hex_digits(h, 16);
}

// A temporary of a target is "." + stem + ".{pid}.{12 hex digits}.tmp": the
// pid of the writer, whose lock on the file lasts as long as the writer; a
// pid has at most 10 digits.
constexpr std::size_t kTempTail = 1 + 10 + 1 + 12 + 4;

bool is_temporary_of(std::string_view entry, std::string_view stem, long& pid) {
  const std::string prefix = "." + std::string(stem) + ".";
  if (!entry.starts_with(prefix) || !entry.ends_with(".tmp")) return false;
  std::string_view middle = entry.substr(prefix.size(), entry.size() - prefix.size() - 4);
  const std::size_t dot = middle.find('.');
  if (dot == std::string_view::npos || dot == 0 || dot > 10 || middle.size() - dot - 1 != 12) return false;
  pid = 0;
  for (char c : middle.substr(0, dot)) {
    if (c < '0' || c > '9') return false;
    pid = pid * 10 + (c - '0');
  }
  for (char c : middle.substr(dot + 1))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Removes the temporaries that writers of the same target left behind when
// they were killed: those whose process is gone and whose lock is free.
void remove_abandoned(int dir_fd, const std::string& stem) {
  const int list_fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (list_fd < 0) return;
  DIR* d = ::fdopendir(list_fd);
  if (!d) {
    ::close(list_fd);
    return;
  }
  while (const dirent* e = ::readdir(d)) {
    long pid = 0;
    if (!is_temporary_of(e->d_name, stem, pid)) continue;
    if (pid > 0 && ::kill(static_cast<pid_t>(pid), 0) == 0) continue;
    if (pid > 0 && errno != ESRCH) continue;
    // Only a regular file is opened: opening a device can act on it.
    struct stat st{};
    if (::fstatat(dir_fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    const int fd = ::openat(dir_fd, e->d_name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) continue;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0)
      ::unlinkat(dir_fd, e->d_name, 0);
    ::close(fd);
  }
  ::closedir(d);
}

// Only a regular file is replaced: a FIFO, a socket or a device stays what
// it is (the rename would put a file in its place), and a directory cannot
// be.
IoResult<void> refuse_unless_regular(const std::filesystem::path& shown, const struct stat& st) {
  if (S_ISDIR(st.st_mode)) return std::unexpected(Error::os(EISDIR, shown));
  if (!S_ISREG(st.st_mode)) return std::unexpected(Error::not_regular(shown, st.st_mode));
  return {};
}

}  // namespace

int at_path(const std::filesystem::path& path, util::FunctionRef<int(int dir_fd, const char* name)> op) {
  if (path.native().size() < PATH_MAX) return op(AT_FDCWD, path.c_str());
  const std::filesystem::path dir = path.parent_path();
  const std::string name = path.filename().native();
  // Nothing shorter reaches it: the whole path gets the system's refusal.
  if (dir.empty() || name.empty() || name == "." || name == "..") return op(AT_FDCWD, path.c_str());
  const int dir_fd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return -1;
  const int result = op(dir_fd, name.c_str());
  const int error = errno;
  ::close(dir_fd);
  errno = error;
  return result;
}

int stat_path(const std::filesystem::path& path, struct stat& st) {
  return at_path(path, [&](int dir_fd, const char* name) { return ::fstatat(dir_fd, name, &st, 0); });
}

namespace {

// Whether `name` is longer than a name in the folder open at `dir_fd` may
// be. Renaming a temporary to it would fail only once written, after the
// other files of a set had been replaced.
bool name_too_long(int dir_fd, std::string_view name) { return name.size() > name_max(dir_fd); }

}  // namespace

IoResult<void> check_output(const std::filesystem::path& target) {
  const std::string name = target.filename().native();
  if (!name.empty()) {
    std::filesystem::path dir = target.parent_path();
    if (dir.empty()) dir = ".";
    // A folder that cannot be opened is left for the file's creation to
    // report.
    const int dir_fd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd >= 0) {
      const bool too_long = name_too_long(dir_fd, name);
      ::close(dir_fd);
      if (too_long) return std::unexpected(Error::os(ENAMETOOLONG, target));
    }
  }
  struct stat st{};
  // A path that cannot be looked at is left for the file's creation to
  // report.
  if (stat_path(target, st) != 0) return {};
  return refuse_unless_regular(target, st);
}

std::string hidden_name(int dir_fd, std::string_view name, std::string_view suffix) {
  return "." + hidden_stem(name, suffix.size(), name_max(dir_fd)) + std::string(suffix);
}

IoResult<OutputFile> OutputFile::create(const std::filesystem::path& target) {
  std::filesystem::path resolved = target;
  // Writing through a symbolic link replaces the file it points to, not the link.
  std::error_code ec;
  if (std::filesystem::is_symlink(target, ec)) {
    auto canonical = std::filesystem::weakly_canonical(target, ec);
    if (!ec) resolved = canonical;
  }
  struct stat st{};
  bool replaces = false;
  if (stat_path(resolved, st) == 0) {
    GRALVEN_TRY(refuse_unless_regular(target, st));
    // A target removed since it was looked at (the projection file that a
    // write of its set without a CRS removes, under the set's lock, while
    // this write is still staging) is no target to replace: the temporary
    // becomes a new file, as it would have had the removal come first.
    if (at_path(resolved, [](int dir_fd, const char* name) { return ::faccessat(dir_fd, name, W_OK, 0); }) == 0)
      replaces = true;
    else if (errno != ENOENT)
      return std::unexpected(Error::os(errno, target));
  }
  std::filesystem::path dir = resolved.parent_path();
  if (dir.empty()) dir = ".";
  const std::string name = resolved.filename().string();
  if (name.empty()) return std::unexpected(Error::os(EISDIR, target));

  OutputFile out;
  // A missing folder, or a file where a folder should be, is the target's
  // failure, as it would be when the target were opened itself.
  out.dir_fd_ = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (out.dir_fd_ < 0) return std::unexpected(Error::os(errno, target));
  // Refused before anything is written: the temporary's shortened name
  // would fit, and only the rename at the end would fail.
  if (name_too_long(out.dir_fd_, name)) return std::unexpected(Error::os(ENAMETOOLONG, target));
  const std::string stem = hidden_stem(name, kTempTail, name_max(out.dir_fd_));
  remove_abandoned(out.dir_fd_, stem);
  std::random_device device;
  std::uint64_t seed = (static_cast<std::uint64_t>(device()) << 32) ^ device();
  const std::string pid = std::to_string(static_cast<long>(::getpid()));
  for (int attempt = 0; attempt < 100; ++attempt) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    std::string temp_name = "." + stem + "." + pid + "." + hex_digits(seed >> 16, 12) + ".tmp";
    const int fd = ::openat(out.dir_fd_, temp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      // Held until the descriptor closes: a live writer's file is never
      // taken for an abandoned one.
      ::flock(fd, LOCK_EX | LOCK_NB);
      out.fd_ = fd;
      out.temp_ = dir / temp_name;
      out.temp_name_ = std::move(temp_name);
      // A rewritten file keeps the permission bits of the one it replaces.
      if (replaces && ::fchmod(fd, st.st_mode & 07777) != 0) return std::unexpected(Error::os(errno, target));
      out.target_ = std::move(resolved);
      return out;
    }
    // An unwritable folder is the target's failure too.
    if (errno != EEXIST) return std::unexpected(Error::os(errno, target));
  }
  return std::unexpected(Error::os(EEXIST, target));
}

OutputFile::OutputFile(OutputFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      dir_fd_(std::exchange(other.dir_fd_, -1)),
      temp_(std::move(other.temp_)),
      temp_name_(std::move(other.temp_name_)),
      target_(std::move(other.target_)),
      committed_(std::exchange(other.committed_, true)),
      unsynced_(std::exchange(other.unsynced_, 0)),
      synced_(std::exchange(other.synced_, false)) {
  other.temp_.clear();
  other.temp_name_.clear();
}

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
  if (this != &other) {
    discard();
    fd_ = std::exchange(other.fd_, -1);
    dir_fd_ = std::exchange(other.dir_fd_, -1);
    temp_ = std::move(other.temp_);
    temp_name_ = std::move(other.temp_name_);
    target_ = std::move(other.target_);
    committed_ = std::exchange(other.committed_, true);
    unsynced_ = std::exchange(other.unsynced_, 0);
    synced_ = std::exchange(other.synced_, false);
    other.temp_.clear();
    other.temp_name_.clear();
  }
  return *this;
}

OutputFile::~OutputFile() { discard(); }

void OutputFile::discard() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!committed_ && !temp_name_.empty()) ::unlinkat(dir_fd_, temp_name_.c_str(), 0);
  temp_.clear();
  temp_name_.clear();
  if (dir_fd_ >= 0) ::close(dir_fd_);
  dir_fd_ = -1;
}

IoResult<void> OutputFile::write(std::string_view bytes) {
  if (fd_ < 0) return std::unexpected(Error::os(EBADF, target_));
  while (!bytes.empty()) {
    // Large writes go in pieces, so that the disk starts on the first while
    // the later ones are still being copied.
    const auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), kWritebackEvery));
    const ssize_t n = ::write(fd_, bytes.data(), piece);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error::os(errno, target_));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
    synced_ = false;
    unsynced_ += static_cast<std::uint64_t>(n);
    if (unsynced_ >= kWritebackEvery) {
      start_writeback(fd_);
      unsynced_ = 0;
    }
  }
  return {};
}

IoResult<void> OutputFile::sync() {
  if (fd_ < 0) return std::unexpected(Error::os(EBADF, target_));
  // A large file takes seconds to reach a slow or busy disk: all of it is
  // handed to the disk at once, then waited for in pieces of a few
  // megabytes (a tenth of a second at a slow disk's pace), with Ctrl-C
  // answered between them; the flush after has little left but the
  // metadata.
  struct stat st{};
  const off_t end = ::fstat(fd_, &st) == 0 ? st.st_size : 0;
  constexpr off_t kPiece = off_t{4} << 20;
  if (end > kPiece) start_writeback(fd_);
  for (off_t at = 0; at < end; at += kPiece) {
    if (util::interrupt_requested()) return std::unexpected(Error::io("interrupted"));
    // A file system without ranged syncs leaves it all to the flush.
    if (::sync_file_range(fd_, at, std::min(kPiece, end - at),
                          SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE |
                              SYNC_FILE_RANGE_WAIT_AFTER) != 0)
      break;
  }
  if (::fsync(fd_) != 0 && errno != EINVAL) return std::unexpected(Error::os(errno, target_));
  unsynced_ = 0;
  synced_ = true;
  return {};
}

void start_writeback(int fd) { ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE); }

namespace {

// Files this large are released on a thread of their own once replaced.
constexpr off_t kReleaseApart = off_t{16} << 20;

// A descriptor of the file the rename will replace when the rename would
// free a large file's blocks (a regular file of a single link); -1
// otherwise.
int hold_replaced(int dir_fd, const char* name) {
  const int fd = ::openat(dir_fd, name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_size < kReleaseApart) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

IoResult<void> OutputFile::commit() {
  if (fd_ < 0 || committed_) return std::unexpected(Error::os(EBADF, target_));
  // Not yet on disk: flushed as sync does, so that Ctrl-C stops the wait
  // and the target stays as it was. A file synced since its last write (a
  // shapefile's parts, before they are replaced together) goes straight on.
  if (!synced_) GRALVEN_TRY(sync());
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) return std::unexpected(Error::os(errno, target_));
  // Freeing the blocks of a large replaced file takes the kernel tens of
  // milliseconds. Held open across the rename, the old file is freed when
  // its last descriptor closes, on a thread of its own, and the caller does
  // not wait for it.
  const std::string name = target_.filename().string();
  // Something put at the target while the file was written is looked at
  // again: a link would be replaced itself, a FIFO, socket or device never.
  struct stat now{};
  if (::fstatat(dir_fd_, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISLNK(now.st_mode))
    GRALVEN_TRY(refuse_unless_regular(target_, now));
  const int replaced = hold_replaced(dir_fd_, name.c_str());
  if (::renameat(dir_fd_, temp_name_.c_str(), dir_fd_, name.c_str()) != 0) {
    const int error = errno;
    if (replaced >= 0) ::close(replaced);
    // As os.rename reports it: the temporary, then the target.
    return std::unexpected(Error::os(error, temp_, target_));
  }
  committed_ = true;
  if (replaced >= 0) {
    try {
      util::start_bare_thread([replaced] { ::close(replaced); }).detach();
    } catch (...) {
      ::close(replaced);
    }
  }
  return {};
}

bool same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
  std::error_code ec;
  const bool same = std::filesystem::equivalent(a, b, ec);
  return !ec && same;
}

}  // namespace gralven::io
