#include "gralven/io/shapefile.h"

#include <arrow/api.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <algorithm>
#include <new>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

#include "gralven/core/polylines.h"
#include "gralven/io/dbase.h"
#include "gralven/io/output_file.h"
#include "gralven/io/point_rule.h"
#include "gralven/io/text_file.h"
#include "gralven/util/arrow.h"
#include "gralven/util/interrupt.h"
#include "gralven/util/parallel.h"

static_assert(std::endian::native == std::endian::little, "records are laid out little-endian");

namespace gralven::io::shapefile {

namespace {

using core::Point3;
using Part = std::vector<Point3>;

Error bad(std::string message) { return Error::shapefile(std::move(message)); }
Error truncated() { return bad("file is truncated"); }

IoResult<std::int32_t> be_i32(std::string_view b, std::size_t at) {
  if (at > b.size() || b.size() - at < 4) return std::unexpected(truncated());
  std::uint32_t v = 0;
  for (int k = 0; k < 4; ++k) v = (v << 8) | static_cast<unsigned char>(b[at + k]);
  return static_cast<std::int32_t>(v);
}

IoResult<std::int32_t> le_i32(std::string_view b, std::size_t at) {
  if (at > b.size() || b.size() - at < 4) return std::unexpected(truncated());
  std::int32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}

IoResult<std::size_t> count(std::int32_t v) {
  if (v < 0) return std::unexpected(bad("negative length"));
  return static_cast<std::size_t>(v);
}

bool lines_type(std::int32_t t) {
  return t == 3 || t == 5 || t == 13 || t == 15 || t == 23 || t == 25;
}
bool polygon_type(std::int32_t t) { return t == 5 || t == 15 || t == 25; }

std::filesystem::path with_extension(std::filesystem::path p, const char* ext) {
  p.replace_extension(ext);
  return p;
}

// --- writing --------------------------------------------------------------------------

template <class T>
void put(std::string& out, T v) {
  char raw[sizeof(T)];
  std::memcpy(raw, &v, sizeof(T));
  out.append(raw, sizeof(T));
}

void put_be(std::string& out, std::int32_t v) {
  const auto u = static_cast<std::uint32_t>(v);
  for (int k = 3; k >= 0; --k) out += static_cast<char>((u >> (8 * k)) & 0xFF);
}

// The main and index files of a list of record contents.
class ShapeWriter {
 public:
  IoResult<void> add(const std::string& content) {
    if (main_.size() >= (std::uint64_t{1} << 32) || content.size() > 4294967295u)
      return std::unexpected(bad("too large for a shapefile"));
    put_be(index_, static_cast<std::int32_t>(static_cast<std::uint32_t>(main_.size() / 2)));
    put_be(index_, static_cast<std::int32_t>(static_cast<std::uint32_t>(content.size() / 2)));
    put_be(main_, static_cast<std::int32_t>(++records_));
    put_be(main_, static_cast<std::int32_t>(static_cast<std::uint32_t>(content.size() / 2)));
    main_ += content;
    return {};
  }

  IoResult<std::pair<std::string, std::string>> finish(std::int32_t type,
                                                       const std::pair<Point3, Point3>& box) {
    if (main_.size() >= (std::uint64_t{1} << 32) || index_.size() >= (std::uint64_t{1} << 32))
      return std::unexpected(bad("too large for a shapefile"));
    for (std::string* f : {&main_, &index_}) {
      std::string h;
      put_be(h, 9994);
      h.append(20, '\0');
      put_be(h, static_cast<std::int32_t>(static_cast<std::uint32_t>(f->size() / 2)));
      put<std::int32_t>(h, 1000);
      put<std::int32_t>(h, type);
      for (double v : {box.first[0], box.first[1], box.second[0], box.second[1], box.first[2],
                       box.second[2], 0.0, 0.0})
        put<double>(h, v);
      f->replace(0, 100, h);
    }
    return std::pair{std::move(main_), std::move(index_)};
  }

 private:
  std::string main_ = std::string(100, '\0');
  std::string index_ = std::string(100, '\0');
  std::int32_t records_ = 0;
};

// The files of one set carry one tag, computed from their contents, in
// bytes that other software leaves unused: the first two unused words of the
// main and index headers and the multi-user bytes of the dBASE header. A
// reader that finds two different tags knows it is looking at the parts of
// two writes.
constexpr std::size_t kShapeTagAt = 4;
constexpr std::size_t kTableTagAt = 16;

std::uint64_t tag_of(std::string_view bytes, std::size_t at) {
  if (bytes.size() < at + 8) return 0;
  std::uint64_t v = 0;
  std::memcpy(&v, bytes.data() + at, 8);
  return v;
}

std::uint64_t set_tag(std::string_view main, std::string_view dbf) {
  const auto crc = [](std::string_view b) {
    uLong c = ::crc32(0L, Z_NULL, 0);
    while (!b.empty()) {
      const auto n = static_cast<uInt>(std::min<std::size_t>(b.size(), 1u << 30));
      c = ::crc32(c, reinterpret_cast<const Bytef*>(b.data()), n);
      b.remove_prefix(n);
    }
    return static_cast<std::uint64_t>(c);
  };
  // Never 0, which marks a file without a tag.
  return ((crc(main) << 32) | crc(dbf)) | 1;
}

IoResult<OutputFile> staged(const std::filesystem::path& path, std::string_view bytes) {
  GRALVEN_ASSIGN_OR_RETURN(OutputFile file, OutputFile::create(path));
  GRALVEN_TRY(write_all(file, bytes));
  return file;
}

// The writers of a set and its readers take turns on a lock of the set's
// directory: a writer holds it exclusively while it replaces the files, a
// reader shared while it reads them, so a reader never sees one writer's
// table beside another's projection file. Where the directory cannot be
// locked (no read permission, a file system without locks) the set goes
// unlocked, as other software writes it.
class SetLock {
 public:
  static IoResult<SetLock> take(const std::filesystem::path& shp, bool exclusive) {
    SetLock lock;
    std::filesystem::path dir = shp.parent_path();
    if (dir.empty()) dir = ".";
    lock.fd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (lock.fd_ < 0) return lock;
    auto pause = std::chrono::microseconds(200);
    while (::flock(lock.fd_, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
      if (errno == EINTR) continue;
      if (errno != EWOULDBLOCK) {
        ::close(std::exchange(lock.fd_, -1));
        return lock;
      }
      if (util::interrupt_requested()) return std::unexpected(bad("interrupted"));
      std::this_thread::sleep_for(pause);
      pause = std::min(pause * 2, std::chrono::microseconds(20000));
    }
    return lock;
  }
  SetLock(SetLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  SetLock& operator=(SetLock&&) = delete;
  ~SetLock() {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  SetLock() = default;
  int fd_ = -1;
};

// Present while a writer replaces the files of a set: one that a reader
// finds (under the lock, so no writer is at work) was left by a write that
// stopped between its first and last replacement, and the set mixes two
// writes. It is reached through its directory, so that a set whose path is
// near the longest the system takes has one too.
struct CommitMarker {
  FileDescriptor dir;
  int dir_error;  // why the directory could not be opened
  std::string name;
  std::filesystem::path path;  // as the refusal shows it
};

CommitMarker commit_marker(const std::filesystem::path& shp) {
  std::filesystem::path dir = shp.parent_path();
  FileDescriptor fd(::open(dir.empty() ? "." : dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  const int dir_error = fd.get() < 0 ? errno : 0;
  std::string name = hidden_name(fd.get(), shp.filename().string(), ".writing");
  std::filesystem::path path = dir / name;
  return {std::move(fd), dir_error, std::move(name), std::move(path)};
}

// The refusal names the marker: a set restored whole from a copy that keeps
// file times, or one in a folder the reader cannot write to, stays refused
// until someone who has checked it removes the marker.
Error half_written(const std::filesystem::path& marker) {
  return bad("a write of this set stopped part way; write the set again, or, if the set is "
             "whole (restored from a backup, say), delete " + marker.string());
}

bool later(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

// Whether a marker left beside the set still stands for it. The files a
// stopped write replaced were written before its marker; once other
// software has written both the main file and the table after it, the set
// is that software's, whole.
bool left_half_written(const std::filesystem::path& shp, const std::filesystem::path& dbf) {
  struct stat marker{}, main{}, table{};
  const CommitMarker m = commit_marker(shp);
  if (m.dir.get() < 0 || ::fstatat(m.dir.get(), m.name.c_str(), &marker, 0) != 0) return false;
  return !(::fstatat(m.dir.get(), shp.filename().c_str(), &main, 0) == 0 &&
           ::fstatat(m.dir.get(), dbf.filename().c_str(), &table, 0) == 0 &&
           later(main.st_mtim, marker.st_mtim) && later(table.st_mtim, marker.st_mtim));
}

// A step of the commit at which the tests stop a writer as a kill would.
std::atomic<int> stop_at{0};

IoResult<void> step(int k) {
  int armed = k;
  if (stop_at.compare_exchange_strong(armed, 0)) return std::unexpected(bad("stopped for a test"));
  return {};
}

IoResult<void> write_set(const std::filesystem::path& path, std::string& main, std::string& index,
                         std::string& dbf, const std::optional<std::string>& crs) {
  // Every file of the set is looked at before any is written: a FIFO, a
  // socket or a device at one of them (the projection file too, which a
  // set without one removes) refuses the whole set.
  for (const char* ext : {".shp", ".shx", ".dbf", ".cpg", ".prj"})
    GRALVEN_TRY(check_output(with_extension(path, ext)));
  const std::uint64_t tag = set_tag(main, dbf);
  std::memcpy(main.data() + kShapeTagAt, &tag, 8);
  std::memcpy(index.data() + kShapeTagAt, &tag, 8);
  std::memcpy(dbf.data() + kTableTagAt, &tag, 8);
  // Every part is written in full beside its target before any is replaced,
  // so a full disk or a stop leaves the old set whole.
  const std::filesystem::path shp_path = with_extension(path, ".shp");
  GRALVEN_ASSIGN_OR_RETURN(OutputFile shx, staged(with_extension(path, ".shx"), index));
  GRALVEN_ASSIGN_OR_RETURN(OutputFile table, staged(with_extension(path, ".dbf"), dbf));
  GRALVEN_ASSIGN_OR_RETURN(OutputFile cpg, staged(with_extension(path, ".cpg"), "UTF-8"));
  std::optional<OutputFile> prj;
  if (crs) {
    GRALVEN_ASSIGN_OR_RETURN(OutputFile f, staged(with_extension(path, ".prj"), *crs));
    prj.emplace(std::move(f));
  }
  GRALVEN_ASSIGN_OR_RETURN(OutputFile shp, staged(shp_path, main));
  // On disk before the first replacement, so that the replacing is only
  // renames and the time in which a stop leaves the set half replaced is
  // short.
  for (OutputFile* f : {&shx, &table, &cpg, &shp}) GRALVEN_TRY(f->sync());
  if (prj) GRALVEN_TRY(prj->sync());
  if (util::interrupt_requested()) return std::unexpected(bad("interrupted"));
  GRALVEN_ASSIGN_OR_RETURN(SetLock lock, SetLock::take(shp_path, true));
  // The files are replaced one by one between the marker's creation and its
  // removal; a stop in between leaves the marker, and readers refuse the
  // set until a later write replaces it whole.
  const CommitMarker marker = commit_marker(shp_path);
  if (marker.dir.get() < 0) return std::unexpected(Error::os(marker.dir_error));
  GRALVEN_TRY(step(1));
  {
    // Its time is the moment the replacing begins, also when a stopped
    // write left one before.
    // O_NONBLOCK: a FIFO put in its place fails the open instead of holding it.
    const int fd = ::openat(marker.dir.get(), marker.name.c_str(),
                            O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0) return std::unexpected(Error::os(errno));
    ::futimens(fd, nullptr);
    ::close(fd);
  }
  GRALVEN_TRY(step(2));
  GRALVEN_TRY(shx.commit());
  GRALVEN_TRY(step(3));
  GRALVEN_TRY(cpg.commit());
  GRALVEN_TRY(step(4));
  if (prj) {
    GRALVEN_TRY(prj->commit());
  } else {
    // Reached as the other files were, through the folder.
    const std::filesystem::path old_prj = with_extension(path, ".prj");
    if (::unlinkat(marker.dir.get(), old_prj.filename().c_str(), 0) != 0 && errno != ENOENT)
      return std::unexpected(Error::os(errno, old_prj));
  }
  GRALVEN_TRY(step(5));
  GRALVEN_TRY(table.commit());
  GRALVEN_TRY(step(6));
  GRALVEN_TRY(shp.commit());
  GRALVEN_TRY(step(7));
  if (::unlinkat(marker.dir.get(), marker.name.c_str(), 0) != 0 && errno != ENOENT)
    return std::unexpected(Error::os(errno));
  return {};
}

}  // namespace

// --- shared reading helpers ------------------------------------------------------------

IoResult<std::shared_ptr<arrow::RecordBatch>> repeat_rows(
    const std::shared_ptr<arrow::RecordBatch>& table, const std::vector<std::uint32_t>& counts,
    Error (*fail)(std::string)) {
  std::uint64_t total = 0;
  for (std::uint32_t c : counts) total += c;
  if (table->num_columns() == 0) return util::empty(static_cast<std::int64_t>(total));
  // A few bytes of a multipoint repeat a row of any length: the result is
  // sized before it is built.
  double bytes = 4.0 * static_cast<double>(total);
  for (const auto& column : table->columns()) {
    const auto id = column->type_id();
    if (id == arrow::Type::STRING || id == arrow::Type::LARGE_STRING) {
      const double offset = id == arrow::Type::STRING ? 4.0 : 8.0;
      for (std::size_t i = 0; i < counts.size(); ++i) {
        const auto r = static_cast<std::int64_t>(i);
        const double length =
            column->IsNull(r) ? 0.0
            : id == arrow::Type::STRING
                ? static_cast<double>(static_cast<const arrow::StringArray&>(*column).value_length(r))
                : static_cast<double>(static_cast<const arrow::LargeStringArray&>(*column).value_length(r));
        bytes += static_cast<double>(counts[i]) * (length + offset);
      }
    } else {
      const int bits = column->type()->byte_width() > 0 ? 8 * column->type()->byte_width() : 128;
      bytes += static_cast<double>(total) * (bits + 7) / 8;
    }
  }
  if (auto shortfall = memory_shortfall("the table of repeated attribute rows", bytes))
    return std::unexpected(fail(*std::move(shortfall)));
  std::vector<std::uint32_t> rows;
  rows.reserve(static_cast<std::size_t>(total));
  for (std::size_t i = 0; i < counts.size(); ++i) rows.insert(rows.end(), counts[i], static_cast<std::uint32_t>(i));
  auto taken = util::take_rows(*table, std::move(rows));
  if (!taken) {
    if (taken.error().message().find("Out of memory") != std::string::npos)
      return std::unexpected(Error::os(ENOMEM));
    return std::unexpected(Error(taken.error()));
  }
  return *std::move(taken);
}

IoResult<core::PointSet> checked_points(std::vector<core::Point3> points,
                                        std::shared_ptr<arrow::RecordBatch> attributes,
                                        PointRule rule, Error (*fail)(std::string)) {
  for (const Point3& p : points)
    if (!point_taken(p, rule)) return std::unexpected(fail("point coordinates must be finite"));
  auto set = core::PointSet::create(std::move(points), std::move(attributes));
  if (!set) return std::unexpected(Error(set.error()));
  return *std::move(set);
}

// --- ring helpers ----------------------------------------------------------------------

std::pair<Point3, Point3> bounds(std::span<const Point3> points) {
  if (points.empty()) return {{0, 0, 0}, {0, 0, 0}};
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  Point3 lo{nan, nan, nan}, hi{nan, nan, nan};
  for (const Point3& p : points)
    for (int a = 0; a < 3; ++a) {
      if (std::isnan(p[a])) continue;
      if (std::isnan(lo[a]) || p[a] < lo[a]) lo[a] = p[a];
      if (std::isnan(hi[a]) || p[a] > hi[a]) hi[a] = p[a];
    }
  return {lo, hi};
}

// --- reading ------------------------------------------------------------------------------

namespace {

// The records of the main file are decoded in two passes over the bytes,
// both shared out over the records: the first checks each record and counts
// its parts and points, the second copies the points straight to their
// places in the result, found from the counts of the records before.

// One part of a record as it lies in the content: n (x, y) pairs and, when
// z is not null, n z values.
struct RawPart {
  const char* xy;
  const char* z;
  std::size_t n;

  Point3 at(std::size_t i) const {
    Point3 p;
    std::memcpy(p.data(), xy + 16 * i, 16);
    if (z) std::memcpy(&p[2], z + 8 * i, 8);
    else p[2] = 0.0;
    return p;
  }
};

// The parts of one record content, handed one by one to `sink`, with the
// failures `shape` gives, checked in the same order.
template <class Sink>
IoResult<void> each_part(std::string_view c, Sink&& sink) {
  GRALVEN_ASSIGN_OR_RETURN(const std::int32_t type, le_i32(c, 0));
  switch (type) {
    case 0:
      return {};
    case 1:
    case 21:
      if (c.size() < 20) return std::unexpected(truncated());
      sink(RawPart{c.data() + 4, nullptr, 1});
      return {};
    case 11:
      if (c.size() < 28) return std::unexpected(truncated());
      sink(RawPart{c.data() + 4, c.data() + 20, 1});
      return {};
    case 8:
    case 18:
    case 28: {
      if (c.size() < 40) return std::unexpected(truncated());
      GRALVEN_ASSIGN_OR_RETURN(const std::int32_t raw, le_i32(c, 36));
      GRALVEN_ASSIGN_OR_RETURN(const std::size_t n, count(raw));
      const bool has_z = type == 18;
      if (n > (c.size() - 40) / 16) return std::unexpected(truncated());
      // The last z value must lie in the content too.
      if (has_z && n > 0 && (c.size() - 40 - 16 * n < 16 || (c.size() - 56 - 16 * n) / 8 < n))
        return std::unexpected(truncated());
      sink(RawPart{c.data() + 40, has_z ? c.data() + 56 + 16 * n : nullptr, n});
      return {};
    }
    case 3:
    case 5:
    case 13:
    case 15:
    case 23:
    case 25: {
      if (c.size() < 40) return std::unexpected(truncated());
      GRALVEN_ASSIGN_OR_RETURN(const std::int32_t raw_k, le_i32(c, 36));
      GRALVEN_ASSIGN_OR_RETURN(const std::size_t k, count(raw_k));
      if (c.size() < 44) return std::unexpected(truncated());
      GRALVEN_ASSIGN_OR_RETURN(const std::int32_t raw_n, le_i32(c, 40));
      GRALVEN_ASSIGN_OR_RETURN(const std::size_t n, count(raw_n));
      if (k > (c.size() - 44) / 4) return std::unexpected(truncated());
      const std::size_t offset = 44 + 4 * k;
      const bool has_z = type == 13 || type == 15;
      if (n > (c.size() - offset) / 16) return std::unexpected(truncated());
      if (has_z && n > 0 &&
          (c.size() - offset - 16 * n < 16 || (c.size() - offset - 16 * n - 16) / 8 < n))
        return std::unexpected(truncated());
      const char* starts = c.data() + 44;
      const auto start = [&](std::size_t i) {
        std::int32_t v;
        std::memcpy(&v, starts + 4 * i, 4);
        return v;
      };
      for (std::size_t i = 0; i < k; ++i)
        if (start(i) < 0) return std::unexpected(bad("negative length"));
      for (std::size_t i = 0; i < k; ++i) {
        const auto lo = static_cast<std::size_t>(start(i));
        const std::size_t hi = i + 1 < k ? static_cast<std::size_t>(start(i + 1)) : n;
        if (lo > hi || hi > n) return std::unexpected(bad("part offsets outside the points"));
      }
      const char* xy = c.data() + offset;
      const char* z = has_z ? xy + 16 * n + 16 : nullptr;
      for (std::size_t i = 0; i < k; ++i) {
        const auto lo = static_cast<std::size_t>(start(i));
        const std::size_t hi = i + 1 < k ? static_cast<std::size_t>(start(i + 1)) : n;
        sink(RawPart{xy + 16 * lo, z ? z + 8 * lo : nullptr, hi - lo});
      }
      return {};
    }
    case 31:
      return std::unexpected(bad("MultiPatch shapes are not supported"));
    default:
      return std::unexpected(bad("shape type " + std::to_string(type) + " is not supported"));
  }
}

// The points of a part that a polygon keeps: a closing point equal to the
// first is dropped.
std::size_t kept(const RawPart& p, bool polygon) {
  if (!polygon || p.n < 2) return p.n;
  return p.at(p.n - 1) == p.at(0) ? p.n - 1 : p.n;
}

// Where a record's content lies in the main file.
struct Record {
  std::size_t at;
  std::size_t size;
};

// A record's parts and the points they keep.
struct Counts {
  std::uint64_t parts = 0;
  std::uint64_t points = 0;
};

constexpr std::size_t kRecordGrain = 512;
// Smaller main files are decoded on the calling thread: the pool would cost
// more than it saves.
constexpr std::size_t kParallelBytes = std::size_t{4} << 20;

IoResult<void> interrupted_every(std::size_t i) {
  if (i % kRecordGrain == 0 && util::interrupt_requested()) return std::unexpected(bad("interrupted"));
  return {};
}

IoResult<Shapes> read_parts(std::string_view shp, const std::function<IoResult<std::string>()>& read_table,
                            const std::function<IoResult<std::optional<std::string>>()>& read_prj,
                            std::span<const Nodata> nodata) {
  GRALVEN_ASSIGN_OR_RETURN(const std::int32_t code, be_i32(shp, 0));
  if (code != 9994) return std::unexpected(bad("not a shapefile"));
  GRALVEN_ASSIGN_OR_RETURN(const std::int32_t file_type, le_i32(shp, 32));
  const bool lines = lines_type(file_type);
  const bool polygon = polygon_type(file_type);
  // The record headers chain the records together: they are walked first,
  // and a walk that fails stands only when every record before the failure
  // decodes.
  std::vector<Record> records;
  std::optional<Error> walk_failure;
  {
    util::InterruptPoll poll(1 << 16);
    for (std::size_t offset = 100; offset < shp.size();) {
      if (poll()) return std::unexpected(bad("interrupted"));
      auto raw = be_i32(shp, offset + 4);
      if (!raw) {
        walk_failure = raw.error();
        break;
      }
      auto length = count(*raw);
      if (!length) {
        walk_failure = length.error();
        break;
      }
      const std::uint64_t end = std::uint64_t{offset} + 8 + 2 * std::uint64_t{*length};
      if (end > shp.size()) {
        walk_failure = truncated();
        break;
      }
      records.push_back({offset + 8, 2 * *length});
      offset = static_cast<std::size_t>(end);
    }
  }
  std::optional<parallel::Inline> serial;
  if (shp.size() < kParallelBytes) serial.emplace();
  std::vector<Counts> counts(records.size());
  GRALVEN_TRY(parallel::try_for_each<Error>(
      records.size(),
      [&](std::size_t i) -> IoResult<void> {
        GRALVEN_TRY(interrupted_every(i));
        Counts& c = counts[i];
        return each_part(shp.substr(records[i].at, records[i].size), [&](const RawPart& p) {
          ++c.parts;
          c.points += lines ? kept(p, polygon) : p.n;
        });
      },
      kRecordGrain));
  if (walk_failure) return std::unexpected(*std::move(walk_failure));

  serial.reset();
  GRALVEN_ASSIGN_OR_RETURN(const std::string dbf, read_table());
  const std::uint64_t shp_tag = tag_of(shp, kShapeTagAt), dbf_tag = tag_of(dbf, kTableTagAt);
  if (shp_tag && dbf_tag && shp_tag != dbf_tag)
    return std::unexpected(bad("the .shp and .dbf files are from different writes"));
  GRALVEN_ASSIGN_OR_RETURN(auto table, read_dbf(dbf, nodata));
  if (static_cast<std::int64_t>(records.size()) != table->num_rows())
    return std::unexpected(bad(std::to_string(records.size()) + " shapes but " +
                               std::to_string(table->num_rows()) + " attribute rows"));
  std::optional<std::string> crs;
  {
    GRALVEN_ASSIGN_OR_RETURN(const std::optional<std::string> prj, read_prj());
    if (prj) {
      if (invalid_utf8(*prj) != std::string_view::npos) return std::unexpected(Error::os(EILSEQ));
      std::string_view t = *prj;
      auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
      while (!t.empty() && space(t.front())) t.remove_prefix(1);
      while (!t.empty() && space(t.back())) t.remove_suffix(1);
      if (!t.empty()) crs = std::string(t);
    }
  }

  // Where each record's parts and points start.
  std::vector<std::uint64_t> first_part(records.size() + 1), first_point(records.size() + 1);
  for (std::size_t i = 0; i < records.size(); ++i) {
    first_part[i + 1] = first_part[i] + counts[i].parts;
    first_point[i + 1] = first_point[i] + counts[i].points;
  }
  const std::uint64_t total = first_point.back();
  // Every record's points to their places; part ends to part_offsets when
  // there are lines.
  const auto gather = [&](std::vector<Point3>& points, std::vector<std::uint32_t>* part_offsets) {
    parallel::Inline serial_gather(shp.size() < kParallelBytes);
    return parallel::try_for_each<Error>(
        records.size(),
        [&](std::size_t i) -> IoResult<void> {
          GRALVEN_TRY(interrupted_every(i));
          Point3* out = points.data() + first_point[i];
          std::uint64_t part = first_part[i];
          return each_part(shp.substr(records[i].at, records[i].size), [&](const RawPart& p) {
            const std::size_t n = lines ? kept(p, polygon) : p.n;
            if (p.z) {
              for (std::size_t j = 0; j < n; ++j) out[j] = p.at(j);
            } else {
              for (std::size_t j = 0; j < n; ++j) {
                std::memcpy(out[j].data(), p.xy + 16 * j, 16);
                out[j][2] = 0.0;
              }
            }
            out += n;
            if (part_offsets)
              (*part_offsets)[++part] = static_cast<std::uint32_t>(out - points.data());
          });
        },
        kRecordGrain);
  };

  if (lines) {
    if (total > 4294967295u) return std::unexpected(bad("too many points"));
    std::vector<Point3> vertices(total);
    std::vector<std::uint32_t> part_offsets(first_part.back() + 1, 0);
    GRALVEN_TRY(gather(vertices, &part_offsets));
    std::vector<std::uint32_t> feature_offsets(records.size() + 1);
    for (std::size_t i = 0; i <= records.size(); ++i)
      feature_offsets[i] = static_cast<std::uint32_t>(first_part[i]);
    std::vector<std::uint8_t> closed(first_part.back(), polygon ? 1 : 0);
    auto made = core::Polylines::create(std::move(vertices), std::move(part_offsets),
                                        std::move(feature_offsets), std::move(closed), table);
    if (!made) return std::unexpected(Error(made.error()));
    made->set_crs(crs);
    return Shapes(std::move(*made));
  }
  // A record's point count repeats its row: the repeated table is sized from
  // the counts and refused before the points or the rows are gathered. A
  // table whose every row stands once is kept as it is.
  std::shared_ptr<arrow::RecordBatch> attributes = table;
  if (total != records.size() ||
      std::any_of(counts.begin(), counts.end(), [](const Counts& c) { return c.points != 1; })) {
    std::vector<std::uint32_t> repeats(records.size());
    for (std::size_t i = 0; i < records.size(); ++i)
      repeats[i] = static_cast<std::uint32_t>(counts[i].points);
    GRALVEN_ASSIGN_OR_RETURN(attributes, repeat_rows(table, repeats, bad));
  }
  std::vector<Point3> points(total);
  GRALVEN_TRY(gather(points, nullptr));
  GRALVEN_ASSIGN_OR_RETURN(core::PointSet set, checked_points(std::move(points), std::move(attributes), PointRule::NanZ, bad));
  set.set_crs(crs);
  return Shapes(std::move(set));
}

}  // namespace

IoResult<Shapes> read_shapefile(std::filesystem::path path, std::span<const Nodata> nodata) {
  const std::filesystem::path shp_path = with_extension(path, ".shp");
  // The three files are read together under the set's lock; the failures of
  // the table and the projection file are reported when the decoding asks
  // for them, as if they had been read then.
  std::string shp;
  std::optional<IoResult<std::string>> dbf;
  std::optional<IoResult<std::optional<std::string>>> prj;
  {
    GRALVEN_ASSIGN_OR_RETURN(SetLock lock, SetLock::take(shp_path, false));
    if (left_half_written(shp_path, with_extension(path, ".dbf")))
      return std::unexpected(half_written(commit_marker(shp_path).path));
    GRALVEN_ASSIGN_OR_RETURN(shp, read_file(shp_path));
    dbf.emplace(read_file(with_extension(path, ".dbf")));
    auto text = read_file(with_extension(path, ".prj"));
    if (text) prj.emplace(std::optional<std::string>(*std::move(text)));
    else if (text.error().os_errno() != ENOENT) prj.emplace(std::unexpected(text.error()));
    else prj.emplace(std::optional<std::string>());
  }
  return read_shapes(
      shp, [&] { return std::move(*dbf); }, [&] { return std::move(*prj); }, nodata);
}

void stop_commit_at_for_testing(int step) { stop_at.store(step); }

IoResult<Shapes> read_shapes(std::string_view shp, const std::function<IoResult<std::string>()>& read_table,
                             const std::function<IoResult<std::optional<std::string>>()>& read_prj,
                             std::span<const Nodata> nodata) {
  try {
    return read_parts(shp, read_table, read_prj, nodata);
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::os(ENOMEM));
  }
}

// --- writing --------------------------------------------------------------------------------

IoResult<void> write_shapefile(std::filesystem::path path, const core::PointSet& points) {
  GRALVEN_TRY(check_points(points.coords(), PointRule::NanZ, bad));
  GRALVEN_ASSIGN_OR_RETURN(std::string dbf, dbf_bytes(*points.attributes()));
  ShapeWriter w;
  std::string content;
  util::InterruptPoll poll;
  for (const Point3& p : points.coords()) {
    if (poll()) return std::unexpected(bad("interrupted"));
    content.clear();
    put<std::int32_t>(content, 11);
    for (double v : {p[0], p[1], p[2], 0.0}) put<double>(content, v);
    GRALVEN_TRY(w.add(content));
  }
  GRALVEN_ASSIGN_OR_RETURN(auto files, w.finish(11, bounds(points.coords())));
  return write_set(path, files.first, files.second, dbf, points.crs());
}

IoResult<void> write_polylines_shapefile(std::filesystem::path path, const core::Polylines& lines) {
  const auto& closed = lines.closed();
  const bool any_closed = std::any_of(closed.begin(), closed.end(), [](auto c) { return c != 0; });
  const bool all_closed = std::all_of(closed.begin(), closed.end(), [](auto c) { return c != 0; });
  if (any_closed && !all_closed)
    return std::unexpected(bad("parts mix open and closed; split by `closed`"));
  const std::int32_t type = any_closed ? 15 : 13;
  GRALVEN_ASSIGN_OR_RETURN(std::string dbf, dbf_bytes(*lines.attributes()));
  ShapeWriter w;
  std::string content;
  const auto& fo = lines.feature_offsets();
  util::InterruptPoll poll(1024);
  for (std::size_t f = 0; f + 1 < fo.size(); ++f) {
    if (poll()) return std::unexpected(bad("interrupted"));
    content.clear();
    const std::size_t first = fo[f], last = fo[f + 1];
    if (first == last) {
      put<std::int32_t>(content, 0);
      GRALVEN_TRY(w.add(content));
      continue;
    }
    std::vector<Part> parts;
    for (std::size_t p = first; p < last; ++p) {
      auto span = lines.part(p);
      Part part(span.begin(), span.end());
      if (type == 15) {
        int around = 0;
        for (std::size_t o = first; o < last; ++o)
          if (o != p && core::ring_inside(span, lines.part(o))) ++around;
        const bool outer = around % 2 == 0;
        const double a = core::ring_signed_area(part);
        if (part.size() >= 2 && (outer ? a > 0.0 : a <= 0.0)) std::reverse(part.begin(), part.end());
        part.push_back(part.front());
      }
      parts.push_back(std::move(part));
    }
    std::vector<Point3> all;
    for (const Part& p : parts) all.insert(all.end(), p.begin(), p.end());
    const auto box = bounds(all);
    const auto k = static_cast<std::int32_t>(parts.size());
    const auto n = static_cast<std::int32_t>(all.size());
    put<std::int32_t>(content, type);
    for (double v : {box.first[0], box.first[1], box.second[0], box.second[1]}) put<double>(content, v);
    put<std::int32_t>(content, k);
    put<std::int32_t>(content, n);
    std::int32_t start = 0;
    for (const Part& p : parts) {
      put<std::int32_t>(content, start);
      start += static_cast<std::int32_t>(p.size());
    }
    for (const Point3& v : all) {
      put<double>(content, v[0]);
      put<double>(content, v[1]);
    }
    put<double>(content, box.first[2]);
    put<double>(content, box.second[2]);
    for (const Point3& v : all) put<double>(content, v[2]);
    put<double>(content, 0.0);
    put<double>(content, 0.0);
    content.append(8 * all.size(), '\0');
    GRALVEN_TRY(w.add(content));
  }
  GRALVEN_ASSIGN_OR_RETURN(auto files, w.finish(type, bounds(lines.vertices())));
  return write_set(path, files.first, files.second, dbf, lines.crs());
}

}  // namespace gralven::io::shapefile
