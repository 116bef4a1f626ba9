#include "gralven/io/text_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "gralven/util/interrupt.h"
#include "gralven/util/memory.h"
#include "gralven/util/parallel.h"
#include "gralven/util/result.h"
#include "gralven/util/text.h"

namespace gralven::io {

FileDescriptor::~FileDescriptor() {
  if (fd_ >= 0) ::close(fd_);
}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

IoResult<FileDescriptor> open_for_reading(const std::filesystem::path& path, struct stat* st) {
  // A special file is refused before it is opened: opening a device can
  // act on it, and a socket cannot be opened at all.
  // A path longer than the system takes whole is read where the writers
  // write it, through its folder (at_path).
  struct stat before{};
  if (stat_path(path, before) == 0 && !S_ISREG(before.st_mode) && !S_ISDIR(before.st_mode))
    return std::unexpected(Error::not_regular(path, before.st_mode));
  // O_NONBLOCK lets the open of a FIFO return instead of waiting for a
  // writer; the status then comes from the descriptor itself, so the file
  // checked is the file read.
  FileDescriptor fd(at_path(path, [](int dir_fd, const char* name) {
    return ::openat(dir_fd, name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  }));
  if (fd.get() < 0) return std::unexpected(Error::os(errno, path));
  struct stat own{};
  struct stat& status = st ? *st : own;
  if (::fstat(fd.get(), &status) != 0) return std::unexpected(Error::os(errno, path));
  if (S_ISDIR(status.st_mode)) return std::unexpected(Error::os(EISDIR, path));
  if (!S_ISREG(status.st_mode)) return std::unexpected(Error::not_regular(path, status.st_mode));
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
    return std::unexpected(Error::os(errno, path));
  return fd;
}

std::size_t invalid_utf8(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    // ASCII 32 or 8 bytes at a time.
    if (i + 32 <= n) {
      std::uint64_t w[4];
      std::memcpy(w, s + i, 32);
      if (((w[0] | w[1] | w[2] | w[3]) & 0x8080808080808080ULL) == 0) {
        i += 32;
        continue;
      }
    }
    if (i + 8 <= n) {
      std::uint64_t word;
      std::memcpy(&word, s + i, 8);
      if ((word & 0x8080808080808080ULL) == 0) {
        i += 8;
        continue;
      }
    }
    const unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;  // no overlong forms
      if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;  // nothing beyond U+10FFFF
    } else {
      return i;
    }
    if (i + len > n || s[i + 1] < lo || s[i + 1] > hi) return i;
    for (std::size_t k = 2; k < len; ++k) {
      if (s[i + k] < 0x80 || s[i + k] > 0xBF) return i;
    }
    i += len;
  }
  return std::string_view::npos;
}

namespace {

// The rest of a descriptor, read in growing steps.
IoResult<std::string> read_stream(int fd) {
  std::string out(65536, '\0');
  std::size_t used = 0;
  for (;;) {
    if (used == out.size()) out.resize(out.size() * 2);
    const ssize_t n = ::read(fd, out.data() + used, out.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error::os(errno));
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  out.resize(used);
  return out;
}

}  // namespace

std::int64_t read_at(int fd, char* out, std::size_t n, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < n) {
    const ssize_t k = ::pread(fd, out + done, n - done, static_cast<off_t>(offset + done));
    if (k < 0) {
      if (errno == EINTR) continue;
      return -errno;
    }
    if (k == 0) break;
    done += static_cast<std::size_t>(k);
  }
  return static_cast<std::int64_t>(done);
}

IoResult<std::string> read_file(const std::filesystem::path& path) {
  GRALVEN_ASSIGN_OR_RETURN(const FileDescriptor fd, open_for_reading(path));
  return on_file(read_open_file(fd.get()), path);
}

IoResult<std::string> read_open_file(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return std::unexpected(Error::os(errno));
  if (S_ISDIR(st.st_mode)) return std::unexpected(Error::os(EISDIR));
  if (!S_ISREG(st.st_mode) || st.st_size <= 0) return read_stream(fd);

  // A regular file is read in parallel pieces into storage that is not
  // zeroed first; a file whose size changes meanwhile is read again whole.
  constexpr std::size_t kPiece = std::size_t{16} << 20;
  const auto size = static_cast<std::size_t>(st.st_size);
  std::string out;
  int error = 0;
  bool changed = false;
  out.resize_and_overwrite(size, [&](char* data, std::size_t n) {
    const std::size_t pieces = (n + kPiece - 1) / kPiece;
    std::vector<std::int64_t> got(pieces);
    parallel::for_each(pieces, [&](std::size_t i) {
      const std::size_t lo = i * kPiece;
      const std::size_t len = std::min(kPiece, n - lo);
      got[i] = read_at(fd, data + lo, len, lo);
    });
    for (std::size_t i = 0; i < pieces; ++i) {
      if (got[i] < 0)
        error = static_cast<int>(-got[i]);
      else if (static_cast<std::size_t>(got[i]) != std::min(kPiece, n - i * kPiece))
        changed = true;
    }
    return n;
  });
  if (error) return std::unexpected(Error::os(error));
  char probe = 0;
  if (!changed && read_at(fd, &probe, 1, size) == 0) return out;
  if (::lseek(fd, 0, SEEK_SET) != 0) return std::unexpected(Error::os(errno));
  return read_stream(fd);
}

IoResult<void> write_rows(
    OutputFile& file, std::int64_t rows,
    util::FunctionRef<void(std::string& out, std::int64_t lo, std::int64_t hi)> format) {
  constexpr std::int64_t kPiece = 8192;
  const auto pieces = static_cast<std::size_t>((rows + kPiece - 1) / kPiece);
  const std::size_t wave = std::max<std::size_t>(1, parallel::thread_count() * 2);
  std::vector<std::string> texts(wave);
  for (std::size_t first = 0; first < pieces; first += wave) {
    if (util::interrupt_requested()) return std::unexpected(Error::io("interrupted"));
    const std::size_t n = std::min(wave, pieces - first);
    parallel::for_each(n, [&](std::size_t k) {
      const auto lo = static_cast<std::int64_t>(first + k) * kPiece;
      texts[k].clear();
      format(texts[k], lo, std::min(rows, lo + kPiece));
    });
    // Text formatted after a stop is not written.
    if (util::interrupt_requested()) return std::unexpected(Error::io("interrupted"));
    for (std::size_t k = 0; k < n; ++k) GRALVEN_TRY(file.write(texts[k]));
  }
  return {};
}

IoResult<void> write_all(OutputFile& file, std::string_view bytes) {
  constexpr std::size_t kPiece = std::size_t{4} << 20;
  do {
    if (util::interrupt_requested()) return std::unexpected(Error::io("interrupted"));
    const std::size_t n = std::min(kPiece, bytes.size());
    GRALVEN_TRY(file.write(bytes.substr(0, n)));
    bytes.remove_prefix(n);
  } while (!bytes.empty());
  return {};
}

std::optional<std::string> memory_shortfall(std::string_view what, double bytes) {
  // Small needs are not worth reading the system's figures for.
  if (bytes < 64.0 * 1024 * 1024) return std::nullopt;
  const auto free = static_cast<double>(util::available_memory());
  if (bytes <= free) return std::nullopt;
  return std::string(what) + " needs " + util::memory_text(bytes) + " of memory, more than the " +
         util::memory_text(free) + " available";
}

}  // namespace gralven::io
