#include "gralven/io/geotiff.h"

#include <arrow/api.h>
#include <arrow/compute/api.h>
#include <fcntl.h>
#include <libdeflate.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>

#include "gralven/io/nodata.h"
#include "gralven/io/output_file.h"
#include "gralven/io/raster.h"
#include "gralven/io/text_file.h"
#include "gralven/util/arrow.h"
#include "gralven/util/interrupt.h"
#include "gralven/util/missing.h"
#include "gralven/util/parallel.h"
#include "gralven/util/text.h"

static_assert(std::endian::native == std::endian::little, "samples are laid out little-endian");

namespace gralven::io::geotiff {

namespace {

constexpr ttag_t kPixelScale = 33550;
constexpr ttag_t kTiepoint = 33922;
constexpr ttag_t kTransformation = 34264;
constexpr ttag_t kGeoKeyDirectory = 34735;
constexpr ttag_t kGeoDoubleParams = 34736;
constexpr ttag_t kGeoAsciiParams = 34737;
constexpr ttag_t kGdalMetadata = 42112;
constexpr ttag_t kGdalNodata = 42113;

Error bad(std::string message) { return Error::geotiff(std::move(message)); }

// --- the TIFF facility on our own file descriptor ---------------------------

TIFFExtendProc g_parent_extender = nullptr;

void extend_tags(TIFF* tif) {
  static const TIFFFieldInfo fields[] = {
      {kPixelScale, -1, -1, TIFF_DOUBLE, FIELD_CUSTOM, 1, 1, const_cast<char*>("ModelPixelScale")},
      {kTiepoint, -1, -1, TIFF_DOUBLE, FIELD_CUSTOM, 1, 1, const_cast<char*>("ModelTiepoint")},
      {kTransformation, -1, -1, TIFF_DOUBLE, FIELD_CUSTOM, 1, 1,
       const_cast<char*>("ModelTransformation")},
      {kGeoKeyDirectory, -1, -1, TIFF_SHORT, FIELD_CUSTOM, 1, 1,
       const_cast<char*>("GeoKeyDirectory")},
      {kGeoDoubleParams, -1, -1, TIFF_DOUBLE, FIELD_CUSTOM, 1, 1,
       const_cast<char*>("GeoDoubleParams")},
      {kGeoAsciiParams, -1, -1, TIFF_ASCII, FIELD_CUSTOM, 1, 0, const_cast<char*>("GeoAsciiParams")},
      {kGdalMetadata, -1, -1, TIFF_ASCII, FIELD_CUSTOM, 1, 0, const_cast<char*>("GDALMetadata")},
      {kGdalNodata, -1, -1, TIFF_ASCII, FIELD_CUSTOM, 1, 0, const_cast<char*>("GDALNoDataValue")},
  };
  TIFFMergeFieldInfo(tif, fields, sizeof(fields) / sizeof(fields[0]));
  if (g_parent_extender) g_parent_extender(tif);
}

void register_tags() {
  static std::once_flag once;
  std::call_once(once, [] { g_parent_extender = TIFFSetTagExtender(extend_tags); });
}

// The descriptor libtiff reads and writes through, with the first
// operating-system failure and the facility's last error text.
struct Handle {
  int fd = -1;
  int os_error = 0;
  std::string message;
  // Writing: the bytes since the kernel was last asked to start writeback.
  bool writeback = false;
  std::uint64_t unsynced = 0;
};

tmsize_t read_proc(thandle_t h, void* buf, tmsize_t size) {
  auto* handle = static_cast<Handle*>(h);
  auto* out = static_cast<char*>(buf);
  tmsize_t done = 0;
  while (done < size) {
    const ssize_t n = ::read(handle->fd, out + done, static_cast<std::size_t>(size - done));
    if (n < 0) {
      if (errno == EINTR) continue;
      if (!handle->os_error) handle->os_error = errno;
      return -1;
    }
    if (n == 0) break;
    done += n;
  }
  return done;
}

// Strips go to disk every few megabytes: the flush before the commit then
// waits for little more than the last few, on the critical path of every
// write.
constexpr std::uint64_t kStripWriteback = std::uint64_t{8} << 20;

tmsize_t write_proc(thandle_t h, void* buf, tmsize_t size) {
  auto* handle = static_cast<Handle*>(h);
  const auto* in = static_cast<const char*>(buf);
  tmsize_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(handle->fd, in + done, static_cast<std::size_t>(size - done));
    if (n < 0) {
      if (errno == EINTR) continue;
      if (!handle->os_error) handle->os_error = errno;
      return -1;
    }
    done += n;
  }
  if (handle->writeback && (handle->unsynced += static_cast<std::uint64_t>(done)) >= kStripWriteback) {
    start_writeback(handle->fd);
    handle->unsynced = 0;
  }
  return done;
}

toff_t seek_proc(thandle_t h, toff_t offset, int whence) {
  auto* handle = static_cast<Handle*>(h);
  const off_t r = ::lseek(handle->fd, static_cast<off_t>(offset), whence);
  if (r < 0) {
    if (!handle->os_error) handle->os_error = errno;
    return static_cast<toff_t>(-1);
  }
  return static_cast<toff_t>(r);
}

int close_proc(thandle_t) { return 0; }  // the descriptor's owner closes it

toff_t size_proc(thandle_t h) {
  struct stat st {};
  if (::fstat(static_cast<Handle*>(h)->fd, &st) != 0) return 0;
  return static_cast<toff_t>(st.st_size);
}

int map_proc(thandle_t, void**, toff_t*) { return 0; }
void unmap_proc(thandle_t, void*, toff_t) {}

int error_handler(TIFF*, void* user, const char*, const char* fmt, va_list ap) {
  auto* handle = static_cast<Handle*>(user);
  char text[1024];
  std::vsnprintf(text, sizeof text, fmt, ap);
  handle->message = text;
  return 1;
}

int warning_handler(TIFF*, void*, const char*, const char*, va_list) { return 1; }

struct TiffCloser {
  void operator()(TIFF* t) const { TIFFClose(t); }
};
using TiffPtr = std::unique_ptr<TIFF, TiffCloser>;

// Decoded chunks and tag values are bounded so that a hostile header cannot
// make the facility allocate without limit.
constexpr tmsize_t kMaxSingleAlloc = tmsize_t{1} << 31;

TiffPtr open_tiff(Handle& handle, const char* mode) {
  register_tags();
  TIFFOpenOptions* opts = TIFFOpenOptionsAlloc();
  TIFFOpenOptionsSetMaxSingleMemAlloc(opts, kMaxSingleAlloc);
  TIFFOpenOptionsSetErrorHandlerExtR(opts, error_handler, &handle);
  TIFFOpenOptionsSetWarningHandlerExtR(opts, warning_handler, &handle);
  TIFF* tif = TIFFClientOpenExt("gralven", mode, &handle, read_proc, write_proc, seek_proc,
                                close_proc, size_proc, map_proc, unmap_proc, opts);
  TIFFOpenOptionsFree(opts);
  return TiffPtr(tif);
}

// A failure of the facility: the operating system's error when one occurred,
// else the facility's own text.
Error tiff_error(const Handle& handle, std::string_view fallback) {
  if (handle.os_error) return Error::os(handle.os_error);
  if (!handle.message.empty()) return bad(handle.message);
  return bad(std::string(fallback));
}

// --- small readers -----------------------------------------------------------

std::vector<double> doubles_tag(TIFF* tif, ttag_t tag) {
  uint16_t count = 0;
  double* values = nullptr;
  if (TIFFGetField(tif, tag, &count, &values) != 1 || !values) return {};
  return std::vector<double>(values, values + count);
}

std::optional<std::string> text_tag(TIFF* tif, ttag_t tag) {
  char* text = nullptr;
  if (TIFFGetField(tif, tag, &text) != 1 || !text) return std::nullopt;
  return std::string(text);
}

// A text tag that must hold UTF-8 to be read at all: its bytes otherwise are
// no text, and the caller decides whether that fails the read.
struct TextTag {
  std::optional<std::string> text;
  bool unreadable = false;
};

TextTag utf8_tag(TIFF* tif, ttag_t tag) {
  std::optional<std::string> text = text_tag(tif, tag);
  if (text && invalid_utf8(*text) != std::string::npos) return {std::nullopt, true};
  return {std::move(text), false};
}

bool is_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && is_space(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  std::size_t at = 0;
  while ((at = s.find(from, at)) != std::string::npos) {
    s.replace(at, from.size(), to);
    at += to.size();
  }
}

double half_to_double(std::uint16_t h) {
  const int sign = (h >> 15) & 1;
  const int exponent = (h >> 10) & 0x1f;
  const int fraction = h & 0x3ff;
  double v;
  if (exponent == 0) {
    v = std::ldexp(static_cast<double>(fraction), -24);
  } else if (exponent == 31) {
    v = fraction ? std::numeric_limits<double>::quiet_NaN()
                 : std::numeric_limits<double>::infinity();
  } else {
    v = std::ldexp(static_cast<double>(fraction | 0x400), exponent - 25);
  }
  return sign ? -v : v;
}

// One sample of the decoded chunk as f64.
enum class SampleKind { U8, U16, U32, U64, I8, I16, I32, I64, F16, F32, F64 };

std::optional<SampleKind> sample_kind(uint16_t format, uint16_t bits) {
  if (format == SAMPLEFORMAT_UINT || format == SAMPLEFORMAT_VOID) {
    switch (bits) {
      case 8: return SampleKind::U8;
      case 16: return SampleKind::U16;
      case 32: return SampleKind::U32;
      case 64: return SampleKind::U64;
    }
  } else if (format == SAMPLEFORMAT_INT) {
    switch (bits) {
      case 8: return SampleKind::I8;
      case 16: return SampleKind::I16;
      case 32: return SampleKind::I32;
      case 64: return SampleKind::I64;
    }
  } else if (format == SAMPLEFORMAT_IEEEFP) {
    switch (bits) {
      case 16: return SampleKind::F16;
      case 32: return SampleKind::F32;
      case 64: return SampleKind::F64;
    }
  }
  return std::nullopt;
}

template <class T>
T load(const unsigned char* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

double sample_at(SampleKind kind, const unsigned char* data, std::size_t i) {
  switch (kind) {
    case SampleKind::U8: return data[i];
    case SampleKind::U16: return load<std::uint16_t>(data + 2 * i);
    case SampleKind::U32: return load<std::uint32_t>(data + 4 * i);
    case SampleKind::U64: return static_cast<double>(load<std::uint64_t>(data + 8 * i));
    case SampleKind::I8: return static_cast<std::int8_t>(data[i]);
    case SampleKind::I16: return load<std::int16_t>(data + 2 * i);
    case SampleKind::I32: return load<std::int32_t>(data + 4 * i);
    case SampleKind::I64: return static_cast<double>(load<std::int64_t>(data + 8 * i));
    case SampleKind::F16: return half_to_double(load<std::uint16_t>(data + 2 * i));
    case SampleKind::F32: return load<float>(data + 4 * i);
    case SampleKind::F64: return load<double>(data + 8 * i);
  }
  return 0.0;
}

// --- the file's own tables ------------------------------------------------------

// The first directory's entries as stored, read without the TIFF facility:
// the facility repairs some damaged tables quietly (it pads a short strip
// table, skips a tag whose values lie past the end), and the reader must
// refuse those files instead.
struct RawEntry {
  std::uint16_t tag = 0;
  std::uint16_t type = 0;
  std::uint64_t count = 0;
  std::uint64_t offset = 0;  // of the values: in the entry itself when they fit
  bool known_type = false;
};

struct RawDirectory {
  bool big_endian = false;
  bool bigtiff = false;
  std::vector<RawEntry> entries;
  const RawEntry* find(std::uint16_t tag) const {
    for (const auto& e : entries)
      if (e.tag == tag) return &e;
    return nullptr;
  }
};

std::uint64_t type_size(std::uint16_t type) {
  switch (type) {
    case 1: case 2: case 6: case 7: return 1;
    case 3: case 8: return 2;
    case 4: case 9: case 11: case 13: return 4;
    case 5: case 10: case 12: case 16: case 17: case 18: return 8;
    default: return 0;
  }
}

IoResult<void> pread_all(int fd, void* out, std::size_t n, std::uint64_t offset) {
  const std::int64_t got = read_at(fd, static_cast<char*>(out), n, offset);
  if (got < 0) return std::unexpected(Error::os(static_cast<int>(-got)));
  if (static_cast<std::uint64_t>(got) < n) return std::unexpected(bad("the file ends inside its image directory"));
  return {};
}

struct RawBytes {
  bool big = false;
  std::uint64_t get(const unsigned char* p, int n) const {
    std::uint64_t v = 0;
    for (int k = 0; k < n; ++k) v |= std::uint64_t{p[big ? n - 1 - k : k]} << (8 * k);
    return v;
  }
};

// The first directory, or none when the header is not one the facility
// reads (it then reports the failure itself).
IoResult<std::optional<RawDirectory>> raw_directory(int fd, std::uint64_t length) {
  if (length < 8) return std::optional<RawDirectory>{};
  unsigned char head[16] = {};
  GRALVEN_TRY(pread_all(fd, head, static_cast<std::size_t>(std::min<std::uint64_t>(16, length)), 0));
  RawDirectory dir;
  if (head[0] == 'M' && head[1] == 'M') dir.big_endian = true;
  else if (!(head[0] == 'I' && head[1] == 'I')) return std::optional<RawDirectory>{};
  const RawBytes rb{dir.big_endian};
  const auto magic = rb.get(head + 2, 2);
  if (magic == 43) dir.bigtiff = true;
  else if (magic != 42) return std::optional<RawDirectory>{};
  const std::uint64_t ifd = dir.bigtiff ? rb.get(head + 8, 8) : rb.get(head + 4, 4);
  const std::uint64_t count_size = dir.bigtiff ? 8 : 2, entry_size = dir.bigtiff ? 20 : 12;
  if (ifd > length || length - ifd < count_size) return std::optional<RawDirectory>{};
  unsigned char nb[8];
  GRALVEN_TRY(pread_all(fd, nb, count_size, ifd));
  const std::uint64_t n = rb.get(nb, static_cast<int>(count_size));
  if (n > (length - ifd - count_size) / entry_size) return std::optional<RawDirectory>{};
  std::vector<unsigned char> raw(static_cast<std::size_t>(n * entry_size));
  GRALVEN_TRY(pread_all(fd, raw.data(), raw.size(), ifd + count_size));
  const int field = dir.bigtiff ? 8 : 4;
  for (std::uint64_t k = 0; k < n; ++k) {
    const unsigned char* e = raw.data() + k * entry_size;
    RawEntry r;
    r.tag = static_cast<std::uint16_t>(rb.get(e, 2));
    r.type = static_cast<std::uint16_t>(rb.get(e + 2, 2));
    r.count = rb.get(e + 4, dir.bigtiff ? 8 : 4);
    const unsigned char* value = e + (dir.bigtiff ? 12 : 8);
    const std::uint64_t size = type_size(r.type);
    r.known_type = size != 0;
    if (r.known_type && r.count <= static_cast<std::uint64_t>(field) / size)
      r.offset = ifd + count_size + k * entry_size + (dir.bigtiff ? 12 : 8);
    else
      r.offset = rb.get(value, field);
    dir.entries.push_back(r);
  }
  return std::optional<RawDirectory>{std::move(dir)};
}

// The unsigned values of a SHORT, LONG or LONG8 entry (none for other types).
IoResult<std::vector<std::uint64_t>> raw_numbers(int fd, const RawDirectory& dir, const RawEntry& e) {
  std::vector<std::uint64_t> out;
  const std::uint64_t size = type_size(e.type);
  if (e.type != 3 && e.type != 4 && e.type != 16) return out;
  std::vector<unsigned char> raw(static_cast<std::size_t>(e.count * size));
  GRALVEN_TRY(pread_all(fd, raw.data(), raw.size(), e.offset));
  const RawBytes rb{dir.big_endian};
  out.reserve(static_cast<std::size_t>(e.count));
  for (std::uint64_t k = 0; k < e.count; ++k)
    out.push_back(rb.get(raw.data() + k * size, static_cast<int>(size)));
  return out;
}

// The tags read from the file, by name: check_tables holds each of them to
// the file's length before any is read, and reads no other (ReadTag).
constexpr const char* tag_name(std::uint16_t tag) {
  switch (tag) {
    case 256: return "ImageWidth";
    case 257: return "ImageLength";
    case 258: return "BitsPerSample";
    case 259: return "Compression";
    case 262: return "PhotometricInterpretation";
    case 266: return "FillOrder";
    case 273: return "StripOffsets";
    case 277: return "SamplesPerPixel";
    case 278: return "RowsPerStrip";
    case 279: return "StripByteCounts";
    case 284: return "PlanarConfiguration";
    case 317: return "Predictor";
    case 322: return "TileWidth";
    case 323: return "TileLength";
    case 324: return "TileOffsets";
    case 325: return "TileByteCounts";
    case 339: return "SampleFormat";
    case 530: return "YCbCrSubSampling";
    case 33550: return "ModelPixelScale";
    case 33922: return "ModelTiepoint";
    case 34264: return "ModelTransformation";
    case 34735: return "GeoKeyDirectory";
    case 34737: return "GeoAsciiParams";
    case 42112: return "GDAL_METADATA";
    case 42113: return "GDAL_NODATA";
    default: return nullptr;
  }
}

// The most bytes one stored byte can decode to under a compression: a
// deflate stream inflates at most 1032 times, an LZW code of at least 9 bits
// yields at most 4096 bytes, a PackBits pair at most 128. Other codecs get a
// generous bound that still ties the image to the file's size.
std::uint64_t inflation(std::uint64_t compression) {
  switch (compression) {
    case 1: return 1;
    case 5: return 4096;
    case 8: case 32946: return 1032;
    case 32773: return 64;
    default: return std::uint64_t{1} << 16;
  }
}

std::uint64_t first_or(const std::vector<std::uint64_t>& v, std::uint64_t fallback) {
  return v.empty() ? fallback : v.front();
}

// A chunk stored with no bytes at all (offset and byte count 0): GDAL leaves
// the chunks of a sparse file that were never written so, and they read as
// the nodata value, or 0 without one.
bool empty_chunk(std::uint64_t offset, std::uint64_t count) { return offset == 0 && count == 0; }

// The part of the image chunk k covers: its bands and the rows and columns
// that lie inside the image (edge chunks may overhang it).
struct Region {
  unsigned band0 = 0, bands = 0;
  std::uint64_t row0 = 0, rows = 0, col0 = 0, cols = 0;
};

// The chunk grid: chunk width cw and height ch, `across` x `down` chunks
// per plane, one plane per band when `planar`.
struct ChunkGrid {
  std::uint64_t cw = 0, ch = 0, across = 0, down = 0;
  bool planar = false;
  Region region(std::uint64_t k, unsigned bands, std::uint64_t width, std::uint64_t height) const {
    const std::uint64_t per_plane = across * down, in_plane = k % per_plane;
    Region r;
    r.band0 = planar ? static_cast<unsigned>(k / per_plane) : 0;
    r.bands = planar ? 1 : bands;
    r.row0 = (in_plane / across) * ch;
    r.col0 = (in_plane % across) * cw;
    r.rows = std::min(ch, height - std::min(height, r.row0));
    r.cols = std::min(cw, width - std::min(width, r.col0));
    return r;
  }
};

// Checks the stored tables against the file before anything is decoded or
// allocated: every tag the reader uses lies inside the file, the strip or
// tile table lists one chunk per chunk of the image, each chunk lies inside
// the file, holds all the bytes of its rows when stored uncompressed, and
// cannot decode to more than its codec can inflate its bytes to.
// The chunk layout as stored, for reading the chunks without the facility.
struct Stored {
  bool big_endian = false, tiled = false, planar = false, counted = true;
  std::uint64_t width = 0, height = 0, cw = 0, ch = 0, spp = 1, bits = 0;
  std::uint64_t compression = 1, predictor = 1, fill_order = 1;
  std::uint64_t across = 0, down = 0, row_bytes = 0;
  std::vector<std::uint64_t> offsets, counts;
  // Rows of chunk k that lie in the image (tiles keep their full height).
  std::uint64_t rows(std::uint64_t k) const {
    const std::uint64_t row = (k % (across * down)) / across;
    return tiled ? ch : std::min(ch, height - row * ch);
  }
  ChunkGrid grid() const { return {cw, ch, across, down, planar}; }
  // Whether the table lists chunk k with no bytes.
  bool empty(std::uint64_t k) const { return counted && k < offsets.size() && empty_chunk(offsets[k], counts[k]); }
};

// A tag check_tables may read: one missing from tag_name does not compile,
// so no tag is read without its values first being held to the file.
struct ReadTag {
  std::uint16_t tag;
  consteval ReadTag(int t) : tag(static_cast<std::uint16_t>(t)) {
    if (tag_name(tag) == nullptr) throw "a tag read from the file must be named in tag_name";
  }
};

IoResult<std::optional<Stored>> check_tables(int fd, std::uint64_t length) {
  GRALVEN_ASSIGN_OR_RETURN(auto found, raw_directory(fd, length));
  if (!found) return std::optional<Stored>{};
  const RawDirectory& dir = *found;
  for (const RawEntry& e : dir.entries) {
    const char* name = tag_name(e.tag);
    if (!name || !e.known_type) continue;
    const auto bytes = raster::mul(e.count, type_size(e.type));
    if (!bytes || e.offset > length || *bytes > length - e.offset)
      return std::unexpected(bad(std::string("the ") + name +
                                 " tag's values lie past the end of the file; the file is truncated or damaged"));
  }
  auto numbers = [&](ReadTag tag) -> IoResult<std::vector<std::uint64_t>> {
    const RawEntry* e = dir.find(tag.tag);
    if (!e || !e->known_type) return std::vector<std::uint64_t>{};
    return raw_numbers(fd, dir, *e);
  };
  GRALVEN_ASSIGN_OR_RETURN(auto width_v, numbers(256));
  GRALVEN_ASSIGN_OR_RETURN(auto height_v, numbers(257));
  GRALVEN_ASSIGN_OR_RETURN(auto bits_v, numbers(258));
  GRALVEN_ASSIGN_OR_RETURN(auto compression_v, numbers(259));
  GRALVEN_ASSIGN_OR_RETURN(auto spp_v, numbers(277));
  GRALVEN_ASSIGN_OR_RETURN(auto planar_v, numbers(284));
  GRALVEN_ASSIGN_OR_RETURN(auto photometric_v, numbers(262));
  GRALVEN_ASSIGN_OR_RETURN(auto subsampling_v, numbers(530));
  const std::uint64_t width = first_or(width_v, 0), height = first_or(height_v, 0);
  const std::uint64_t bits = first_or(bits_v, 1), spp = first_or(spp_v, 1);
  const bool tiled = dir.find(324) != nullptr;
  const ReadTag off_read = tiled ? ReadTag{324} : ReadTag{273}, cnt_read = tiled ? ReadTag{325} : ReadTag{279};
  const std::uint16_t off_tag = off_read.tag, cnt_tag = cnt_read.tag;
  // What the facility refuses by itself is left to it.
  if (width == 0 || height == 0 || spp == 0 || (bits != 8 && bits != 16 && bits != 32 && bits != 64) ||
      !dir.find(off_tag))
    return std::optional<Stored>{};
  // Tables of a type other than SHORT, LONG or LONG8 are left to the facility.
  auto unsigned_type = [](const RawEntry* e) { return e->type == 3 || e->type == 4 || e->type == 16; };
  if (!unsigned_type(dir.find(off_tag)) || (dir.find(cnt_tag) && !unsigned_type(dir.find(cnt_tag))))
    return std::optional<Stored>{};
  // Without a byte-count table a chunk can hold at most the rest of the file.
  const bool counted = dir.find(cnt_tag) != nullptr;
  std::uint64_t cw = width, ch = height;
  if (tiled) {
    GRALVEN_ASSIGN_OR_RETURN(auto tw, numbers(322));
    GRALVEN_ASSIGN_OR_RETURN(auto tl, numbers(323));
    cw = first_or(tw, 0);
    ch = first_or(tl, 0);
  } else {
    GRALVEN_ASSIGN_OR_RETURN(auto rps, numbers(278));
    ch = std::min(first_or(rps, height), height);
  }
  if (cw == 0 || ch == 0) return std::optional<Stored>{};
  // Subsampled YCbCr chunks hold fewer bytes than full pixels: the reader
  // refuses them by name, after the facility has read the directory.
  const bool subsampled = subsampling_v.size() < 2 || subsampling_v[0] != 1 || subsampling_v[1] != 1;
  if (first_or(photometric_v, 1) == PHOTOMETRIC_YCBCR && first_or(compression_v, 1) != COMPRESSION_JPEG &&
      subsampled)
    return std::optional<Stored>{};
  const bool planar = first_or(planar_v, 1) == 2 && spp > 1;
  const std::uint64_t across = (width + cw - 1) / cw, down = (height + ch - 1) / ch;
  const std::uint64_t planes = planar ? spp : 1;
  const auto chunks = raster::mul(across * down, planes);
  GRALVEN_ASSIGN_OR_RETURN(auto offsets, numbers(off_read));
  GRALVEN_ASSIGN_OR_RETURN(auto counts, numbers(cnt_read));
  if (!counted) {
    counts.clear();
    for (std::uint64_t off : offsets) counts.push_back(off < length ? length - off : 0);
  }
  const char* what = tiled ? "tile" : "strip";
  if (!chunks || offsets.size() != *chunks || counts.size() != *chunks)
    return std::unexpected(bad(std::string("the ") + tag_name(off_tag) + " and " + tag_name(cnt_tag) +
                               " tags list " + std::to_string(offsets.size()) + " and " +
                               std::to_string(counts.size()) + " entries for the " +
                               std::to_string(chunks.value_or(0)) + " " + what +
                               "s of the image; the file is truncated or damaged"));
  const std::uint64_t factor = inflation(first_or(compression_v, 1));
  const auto row_bits = raster::mul(cw, (planar ? 1 : spp) * bits);
  if (!row_bits) return std::unexpected(bad("the image's rows are too long"));
  const std::uint64_t row_bytes = (*row_bits + 7) / 8;
  for (std::uint64_t k = 0; k < *chunks; ++k) {
    if (counted && empty_chunk(offsets[k], counts[k])) continue;  // filled, not read
    if (offsets[k] > length || counts[k] > length - offsets[k])
      return std::unexpected(bad(std::string(what) + " " + std::to_string(k) +
                                 " lies past the end of the file; the file is truncated or damaged"));
    const std::uint64_t row = (k % (across * down)) / across;
    const std::uint64_t rows = tiled ? ch : std::min(ch, height - row * ch);
    const auto need_or = raster::mul(row_bytes, rows);
    const std::uint64_t need = need_or.value_or(std::numeric_limits<std::uint64_t>::max());
    const auto can = raster::mul(counts[k], factor);
    if (factor == 1 ? counts[k] < need : (can && *can < need))
      return std::unexpected(bad(std::string(what) + " " + std::to_string(k) + " holds " +
                                 std::to_string(counts[k]) + " bytes, too few for the " + std::to_string(need) +
                                 " bytes of its pixels; the file is truncated or its header is wrong"));
  }
  GRALVEN_ASSIGN_OR_RETURN(auto predictor_v, numbers(317));
  GRALVEN_ASSIGN_OR_RETURN(auto fill_v, numbers(266));
  Stored out;
  out.big_endian = dir.big_endian;
  out.tiled = tiled;
  out.planar = planar;
  out.width = width;
  out.height = height;
  out.cw = cw;
  out.ch = ch;
  out.spp = spp;
  out.bits = bits;
  out.compression = first_or(compression_v, 1);
  out.predictor = first_or(predictor_v, 1);
  out.fill_order = first_or(fill_v, 1);
  out.across = across;
  out.down = down;
  out.row_bytes = row_bytes;
  out.offsets = std::move(offsets);
  out.counts = std::move(counts);
  out.counted = counted;
  return std::optional<Stored>{std::move(out)};
}

// --- georeferencing -----------------------------------------------------------

struct Placement {
  raster::RasterGeometry grid;
  double z0 = 0.0;
  double dz = 1.0;
};

IoResult<Placement> placement(const std::vector<double>& scale, const std::vector<double>& tie,
                              const std::vector<double>& matrix, const GeoKeys& keys,
                              std::uint64_t height) {
  double shift = 0.0;
  if (auto raster_type = keys.find(1025); raster_type && raster_type->location == 0 &&
                                          raster_type->value == 2)
    shift = 0.5;
  raster::Pair u, p, tie_raster, tie_world;
  double z0, zscale;
  if (matrix.size() >= 12) {
    u = {matrix[0], matrix[4]};
    p = {matrix[1], matrix[5]};
    tie_raster = {0.0, 0.0};
    tie_world = {matrix[3], matrix[7]};
    z0 = matrix[11];
    zscale = matrix[10];
  } else if (scale.size() >= 2 && tie.size() >= 6) {
    u = {scale[0], 0.0};
    p = {0.0, -scale[1]};
    tie_raster = {tie[0], tie[1]};
    tie_world = {tie[3], tie[4]};
    z0 = tie[5];
    zscale = scale.size() >= 3 ? scale[2] : 0.0;
  } else {
    return std::unexpected(bad("no ModelTransformation or ModelPixelScale + ModelTiepoint"));
  }
  raster::Pair corner;
  for (int a = 0; a < 2; ++a)
    corner[a] = tie_world[a] - u[a] * (tie_raster[0] + shift) - p[a] * (tie_raster[1] + shift);
  auto grid = raster::raster_geometry(u, p, corner, height);
  if (!grid) return std::unexpected(bad("skewed or mirrored rasters are not supported"));
  return Placement{*grid, z0, zscale > 0.0 ? zscale : 1.0};
}

// --- columns --------------------------------------------------------------------

// A column of n values whose buffer is filled in place, then nulls marked.
template <class T>
struct ColumnBuffer {
  std::shared_ptr<arrow::ResizableBuffer> data;
  T* values() { return reinterpret_cast<T*>(data->mutable_data()); }
};

// A large column's fresh memory is first touched by all the workers at
// once. Backed by transparent huge pages, it cost more processor time to
// clear than the decoding itself took; small pages cost one fault per 4 KiB
// and much less in all.
void small_pages(void* data, std::size_t bytes) {
  constexpr std::size_t kWorth = std::size_t{4} << 20;
  if (bytes < kWorth) return;
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t lo = (begin + page - 1) / page * page, hi = (begin + bytes) / page * page;
  // Only advice: a refusal leaves the pages as they are.
  if (hi > lo) ::madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_NOHUGEPAGE);
}

template <class T>
IoResult<ColumnBuffer<T>> column_buffer(std::uint64_t n, bool zero = true) {
  auto r = arrow::AllocateResizableBuffer(static_cast<int64_t>(n * sizeof(T)));
  if (!r.ok()) return std::unexpected(Error::arrow(r.status()));
  ColumnBuffer<T> out{std::shared_ptr<arrow::ResizableBuffer>(std::move(*r))};
  small_pages(out.data->mutable_data(), static_cast<std::size_t>(n * sizeof(T)));
  if (zero) {
    T* v = out.values();
    parallel::for_range(n, 1 << 16, [&](std::size_t lo, std::size_t hi) { std::fill(v + lo, v + hi, T(0)); });
  }
  return out;
}

// How many of `n` values are NaN or equal `nodata` (NaN: no nodata).
template <class T>
std::uint64_t count_nulls(const T* v, std::size_t n, T nodata) {
  return util::count_missing(v, n, std::span<const T>(&nodata, 1));
}

// Sets the region's pixels to `value`, adding each band's nulls (NaN or
// `nodata`) to `nulls` when given.
template <class T>
void fill_region(T* const* out, const Region& r, std::uint64_t width, std::uint64_t height, bool rows_down,
                 T value, T nodata, std::uint64_t* nulls) {
  for (std::uint64_t rr = 0; rr < r.rows; ++rr) {
    const std::uint64_t row = r.row0 + rr;
    const std::uint64_t j = rows_down ? height - 1 - row : row;
    for (unsigned b = 0; b < r.bands; ++b) {
      T* at = out[r.band0 + b] + r.col0 + width * j;
      std::fill(at, at + r.cols, value);
      if (nulls) nulls[r.band0 + b] += count_nulls(at, static_cast<std::size_t>(r.cols), nodata);
    }
  }
}

// The array over `buf` with NaN and values equal to `nodata` null; `known`
// is the number of those values when the decoder counted them.
template <class T>
IoResult<std::shared_ptr<arrow::Array>> finish_column(ColumnBuffer<T>& buf, std::uint64_t n,
                                                      std::optional<T> nodata,
                                                      std::optional<std::uint64_t> known = std::nullopt) {
  T* v = buf.values();
  auto is_null = [&](T x) { return std::isnan(x) || (nodata && x == *nodata); };
  // Chunks of whole bitmap bytes, so that workers never share a byte.
  constexpr std::size_t kChunk = std::size_t{1} << 16;
  const T counted_nodata = nodata.value_or(std::numeric_limits<T>::quiet_NaN());
  const std::uint64_t nulls =
      known ? *known
            : parallel::fold(
                  static_cast<std::size_t>(n), std::uint64_t{0},
                  [&](std::size_t lo, std::size_t hi) { return count_nulls(v + lo, hi - lo, counted_nodata); },
                  [](std::uint64_t a, std::uint64_t b) { return a + b; }, kChunk);
  std::shared_ptr<arrow::Buffer> validity;
  if (nulls) {
    auto r = arrow::AllocateBitmap(static_cast<int64_t>(n));
    if (!r.ok()) return std::unexpected(Error::arrow(r.status()));
    validity = std::move(*r);
    std::uint8_t* bits = validity->mutable_data();
    const std::size_t chunks = static_cast<std::size_t>((n + kChunk - 1) / kChunk);
    parallel::for_each(chunks, [&](std::size_t c) {
      const std::size_t lo = c * kChunk, hi = std::min<std::size_t>(n, lo + kChunk);
      std::memset(bits + lo / 8, 0, (hi - lo + 7) / 8);
      for (std::size_t i = lo; i < hi; ++i) {
        if (is_null(v[i])) v[i] = T(0);
        else bits[i / 8] |= static_cast<std::uint8_t>(1u << (i % 8));
      }
    });
  }
  auto type = std::is_same_v<T, float> ? arrow::float32() : arrow::float64();
  auto data = arrow::ArrayData::Make(type, static_cast<int64_t>(n), {validity, buf.data},
                                     static_cast<int64_t>(nulls));
  return arrow::MakeArray(data);
}

unsigned kind_bits(SampleKind kind) {
  switch (kind) {
    case SampleKind::U8: case SampleKind::I8: return 8;
    case SampleKind::U16: case SampleKind::I16: case SampleKind::F16: return 16;
    case SampleKind::U32: case SampleKind::I32: case SampleKind::F32: return 32;
    default: return 64;
  }
}

// The chunk grid the facility reads: strips or tiles, interleaved or one
// plane per band, as the number of chunks in the file says.
IoResult<ChunkGrid> chunk_grid(TIFF* tif, std::uint32_t width, std::uint32_t height, unsigned bands) {
  std::uint32_t cw = width, ch = 0;
  const bool tiled = TIFFIsTiled(tif);
  if (tiled) {
    TIFFGetField(tif, TIFFTAG_TILEWIDTH, &cw);
    TIFFGetField(tif, TIFFTAG_TILELENGTH, &ch);
  } else {
    std::uint32_t rps = 0;
    TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rps);
    ch = std::min(rps, height);
  }
  if (cw == 0 || ch == 0) return std::unexpected(bad("the image declares a zero strip or tile size"));
  ChunkGrid grid{cw, ch, (std::uint64_t{width} + cw - 1) / cw, (std::uint64_t{height} + ch - 1) / ch, false};
  const std::uint64_t per_plane = grid.across * grid.down;
  const std::uint64_t chunks = tiled ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
  if (chunks == std::uint64_t{bands} * per_plane && chunks != per_plane) grid.planar = true;
  else if (chunks != per_plane) return std::unexpected(bad("unexpected number of strips or tiles"));
  return grid;
}

std::uint64_t chunk_count(const ChunkGrid& grid, unsigned bands) {
  return grid.across * grid.down * (grid.planar ? bands : 1);
}

// How the image's pixels are stored, for refusals: "YCbCr pixels with
// compression LZW".
std::string pixels_text(std::uint16_t photometric, std::uint16_t compression) {
  std::string p;
  switch (photometric) {
    case PHOTOMETRIC_MINISWHITE: p = "MinIsWhite"; break;
    case PHOTOMETRIC_MINISBLACK: p = "MinIsBlack"; break;
    case PHOTOMETRIC_RGB: p = "RGB"; break;
    case PHOTOMETRIC_PALETTE: p = "Palette"; break;
    case PHOTOMETRIC_MASK: p = "Mask"; break;
    case PHOTOMETRIC_SEPARATED: p = "Separated (CMYK)"; break;
    case PHOTOMETRIC_YCBCR: p = "YCbCr"; break;
    case PHOTOMETRIC_CIELAB: p = "CIELab"; break;
    case PHOTOMETRIC_ICCLAB: p = "ICCLab"; break;
    case PHOTOMETRIC_ITULAB: p = "ITULab"; break;
    case PHOTOMETRIC_LOGL: p = "LogL"; break;
    case PHOTOMETRIC_LOGLUV: p = "LogLuv"; break;
    default: p = "photometric " + std::to_string(photometric);
  }
  const TIFFCodec* codec = TIFFFindCODEC(compression);
  return p + " pixels with compression " +
         (codec && codec->name ? std::string(codec->name) : std::to_string(compression));
}

// Decodes every chunk into one column per band in cell order; the chunks
// the checked table lists as empty hold `fill`. `pixels` names the
// photometric and compression for a chunk that decodes short.
template <class T>
IoResult<std::vector<ColumnBuffer<T>>> decode(TIFF* tif, Handle& handle, SampleKind kind,
                                              std::uint32_t width, std::uint32_t height,
                                              unsigned bands, bool rows_down, T fill,
                                              std::string_view pixels, const std::optional<Stored>& stored) {
  GRALVEN_ASSIGN_OR_RETURN(const ChunkGrid grid, chunk_grid(tif, width, height, bands));
  const bool tiled = TIFFIsTiled(tif);
  const std::uint64_t cw = grid.cw, ch = grid.ch;
  const std::uint64_t chunks = chunk_count(grid, bands);
  const std::uint64_t cells = std::uint64_t{width} * height;
  std::vector<ColumnBuffer<T>> columns;
  for (unsigned b = 0; b < bands; ++b) {
    GRALVEN_ASSIGN_OR_RETURN(auto col, column_buffer<T>(cells));
    columns.push_back(std::move(col));
  }
  const tmsize_t chunk_bytes = tiled ? TIFFTileSize(tif) : TIFFStripSize(tif);
  if (chunk_bytes <= 0) return std::unexpected(tiff_error(handle, "cannot size a strip"));
  if (chunk_bytes > kMaxSingleAlloc)
    return std::unexpected(bad("a strip or tile of " + std::to_string(chunk_bytes) +
                               " bytes is larger than this reader accepts"));
  // A tile may reach far beyond a small image: its buffer is held to the
  // memory the process can take, as the image's columns are.
  if (!raster::fits_in_memory(static_cast<std::uint64_t>(chunk_bytes)))
    return std::unexpected(bad("a strip or tile of " + std::to_string(chunk_bytes) +
                               " bytes does not fit in memory"));
  std::vector<unsigned char> buf(static_cast<std::size_t>(chunk_bytes));
  const unsigned chunk_bands = grid.planar ? 1 : bands;
  const std::uint64_t dw = tiled ? cw : width;
  const std::size_t sample_bytes = kind_bits(kind) / 8;
  std::vector<T*> out(bands);
  for (unsigned b = 0; b < bands; ++b) out[b] = columns[b].values();
  for (std::uint64_t k = 0; k < chunks; ++k) {
    if (util::interrupt_requested()) return std::unexpected(bad("interrupted"));
    const Region region = grid.region(k, bands, width, height);
    const auto strile = static_cast<uint32_t>(k);
    // Only the table as stored says a chunk is empty: the facility pads a
    // short table with zeros.
    if (stored && stored->empty(k)) {
      fill_region(out.data(), region, width, height, rows_down, fill, fill, nullptr);
      continue;
    }
    const tmsize_t got = tiled ? TIFFReadEncodedTile(tif, strile, buf.data(), chunk_bytes)
                               : TIFFReadEncodedStrip(tif, strile, buf.data(), chunk_bytes);
    if (got < 0) return std::unexpected(tiff_error(handle, "cannot decode a strip or tile"));
    const std::size_t per_row = static_cast<std::size_t>(dw) * chunk_bands;
    const std::size_t samples = static_cast<std::size_t>(got) / sample_bytes;
    const std::size_t rows = per_row ? samples / per_row : 0;
    // A chunk that decodes short would leave its missing rows at zero.
    const std::uint64_t want = tiled ? ch : region.rows;
    if (rows < want)
      return std::unexpected(bad(std::string(tiled ? "tile " : "strip ") + std::to_string(k) +
                                 " decodes to fewer rows than the image declares (" + std::string(pixels) +
                                 ")"));
    for (std::uint64_t rr = 0; rr < region.rows; ++rr) {
      const std::uint64_t r = region.row0 + rr;
      const std::uint64_t j = rows_down ? height - 1 - r : r;
      const std::uint64_t cell0 = region.col0 + std::uint64_t{width} * j;
      for (std::uint64_t cc = 0; cc < region.cols; ++cc) {
        const std::size_t base = static_cast<std::size_t>((rr * dw + cc) * chunk_bands);
        for (unsigned b = 0; b < chunk_bands; ++b)
          out[region.band0 + b][cell0 + cc] = static_cast<T>(sample_at(kind, buf.data(), base + b));
      }
    }
  }
  return columns;
}

// --- chunks read and inflated in parallel ------------------------------------------

template <class S>
S stored_value(const unsigned char* p, bool swap) {
  using U = std::conditional_t<sizeof(S) == 1, std::uint8_t,
            std::conditional_t<sizeof(S) == 2, std::uint16_t,
            std::conditional_t<sizeof(S) == 4, std::uint32_t, std::uint64_t>>>;
  U u;
  std::memcpy(&u, p, sizeof u);
  if constexpr (sizeof(U) > 1)
    if (swap) u = std::byteswap(u);
  return std::bit_cast<S>(u);
}

// The pixels of one decoded chunk into the band columns, converted as the
// facility's path converts them (sample_at).
// Where decoded chunks go: the band columns, the rows' direction, and each
// band's count of nulls (NaN or `nodata`) so far.
template <class T>
struct Target {
  T* const* out;
  unsigned bands;
  bool rows_down;
  T nodata;
  std::uint64_t* nulls;
};

template <class T, class S>
void place_chunk(const Stored& st, std::uint64_t k, const unsigned char* data, bool swap, bool half,
                 const Target<T>& to) {
  T* const* out = to.out;
  const unsigned bands = to.bands;
  const bool rows_down = to.rows_down;
  const Region region = st.grid().region(k, bands, st.width, st.height);
  const unsigned chunk_bands = region.bands, band0 = region.band0;
  const std::uint64_t row0 = region.row0, col0 = region.col0, rows = region.rows, cols = region.cols;
  for (std::uint64_t rr = 0; rr < rows; ++rr) {
    const std::uint64_t r = row0 + rr;
    const std::uint64_t j = rows_down ? st.height - 1 - r : r;
    const unsigned char* src = data + rr * st.row_bytes;
    const std::uint64_t cell0 = col0 + st.width * j;
    bool copied = false;
    if constexpr (std::is_same_v<T, S>) {
      if (!swap && chunk_bands == 1) {
        std::memcpy(out[band0] + cell0, src, cols * sizeof(T));
        copied = true;
      }
    }
    if (!copied) {
      for (std::uint64_t cc = 0; cc < cols; ++cc)
        for (unsigned b = 0; b < chunk_bands; ++b) {
          const unsigned char* p = src + (cc * chunk_bands + b) * sizeof(S);
          T v;
          if constexpr (std::is_same_v<S, std::uint16_t>) {
            v = half ? static_cast<T>(half_to_double(stored_value<std::uint16_t>(p, swap)))
                     : static_cast<T>(stored_value<std::uint16_t>(p, swap));
          } else {
            v = static_cast<T>(stored_value<S>(p, swap));
          }
          out[band0 + b][cell0 + cc] = v;
        }
    }
    // Nulls are counted while the row is still in cache.
    for (unsigned b = 0; b < chunk_bands; ++b)
      to.nulls[band0 + b] += count_nulls(out[band0 + b] + cell0, static_cast<std::size_t>(cols), to.nodata);
  }
}

enum class Fast { Done, Unsupported, Interrupted };

// Byte buffers lent to the workers for one read: each keeps its size from
// chunk to chunk, so that chunks are neither cleared before they are
// filled nor given fresh pages by the kernel.
class Buffers {
 public:
  struct Buffer {
    std::unique_ptr<unsigned char[]> bytes;
    std::size_t size = 0;
    // At least `n` bytes, their contents undefined.
    unsigned char* at_least(std::size_t n) {
      if (size < n) {
        bytes.reset(new (std::nothrow) unsigned char[n]);
        size = bytes ? n : 0;
      }
      return bytes.get();
    }
  };
  Buffer take() {
    std::lock_guard lock(mutex_);
    if (free_.empty()) return {};
    Buffer b = std::move(free_.back());
    free_.pop_back();
    return b;
  }
  void give(Buffer b) {
    std::lock_guard lock(mutex_);
    free_.push_back(std::move(b));
  }

 private:
  std::mutex mutex_;
  std::vector<Buffer> free_;
};

// Reads the chunks of an uncompressed or deflate image straight from the
// file, inflates them on the worker threads and places them into the
// columns, counting each band's nulls (NaN or `nodata`) into `nulls`.
// Anything unusual (a stream that inflates past its rows, a read failure, a
// damaged stream) answers Unsupported, and the facility's path then reads
// the file and words any refusal. Empty chunks hold `fill`.
template <class T>
Fast fast_decode(int fd, const Stored& st, SampleKind kind, unsigned bands, bool rows_down, T* const* out,
                 T nodata, T fill, std::vector<std::uint64_t>& nulls) {
  const bool swap = st.big_endian;
  std::atomic<bool> failed{false}, stopped{false};
  Buffers plains, packs;
  std::mutex counted;
  nulls.assign(bands, 0);
  auto add_nulls = [&](const std::vector<std::uint64_t>& n) {
    std::lock_guard lock(counted);
    for (unsigned b = 0; b < bands; ++b) nulls[b] += n[b];
  };
  parallel::for_each(st.offsets.size(), [&](std::size_t k) {
    if (failed.load(std::memory_order_relaxed) || stopped.load(std::memory_order_relaxed)) return;
    if (util::interrupt_requested()) {
      stopped = true;
      return;
    }
    if (st.empty(k)) {
      std::vector<std::uint64_t> n(bands, 0);
      fill_region(out, st.grid().region(k, bands, st.width, st.height), st.width, st.height, rows_down, fill,
                  nodata, n.data());
      add_nulls(n);
      return;
    }
    const auto need = raster::mul(st.rows(k), st.row_bytes);
    if (!need) {
      failed = true;
      return;
    }
    struct Lent {
      Buffers& from;
      Buffers::Buffer b;
      ~Lent() { from.give(std::move(b)); }
    } plain{plains, plains.take()}, packed{packs, packs.take()};
    const auto plain_size = static_cast<std::size_t>(*need);
    unsigned char* d = plain.b.at_least(plain_size);
    if (!d) {
      failed = true;
      return;
    }
    if (st.compression == 1) {
      if (!pread_all(fd, d, plain_size, st.offsets[k])) {
        failed = true;
        return;
      }
    } else {
      const auto packed_size = static_cast<std::size_t>(st.counts[k]);
      unsigned char* in = packed.b.at_least(packed_size);
      if (!in || !pread_all(fd, in, packed_size, st.offsets[k])) {
        failed = true;
        return;
      }
      thread_local std::unique_ptr<libdeflate_decompressor, void (*)(libdeflate_decompressor*)> z(
          libdeflate_alloc_decompressor(), libdeflate_free_decompressor);
      std::size_t got = 0;
      if (!z || libdeflate_zlib_decompress(z.get(), in, packed_size, d, plain_size, &got) != LIBDEFLATE_SUCCESS ||
          got != plain_size) {
        failed = true;
        return;
      }
    }
    std::vector<std::uint64_t> n(bands, 0);
    const Target<T> to{out, bands, rows_down, nodata, n.data()};
    switch (kind) {
      case SampleKind::U8: place_chunk<T, std::uint8_t>(st, k, d, swap, false, to); break;
      case SampleKind::I8: place_chunk<T, std::int8_t>(st, k, d, swap, false, to); break;
      case SampleKind::U16: place_chunk<T, std::uint16_t>(st, k, d, swap, false, to); break;
      case SampleKind::F16: place_chunk<T, std::uint16_t>(st, k, d, swap, true, to); break;
      case SampleKind::I16: place_chunk<T, std::int16_t>(st, k, d, swap, false, to); break;
      case SampleKind::U32: place_chunk<T, std::uint32_t>(st, k, d, swap, false, to); break;
      case SampleKind::I32: place_chunk<T, std::int32_t>(st, k, d, swap, false, to); break;
      case SampleKind::F32: place_chunk<T, float>(st, k, d, swap, false, to); break;
      case SampleKind::U64: place_chunk<T, std::uint64_t>(st, k, d, swap, false, to); break;
      case SampleKind::I64: place_chunk<T, std::int64_t>(st, k, d, swap, false, to); break;
      case SampleKind::F64: place_chunk<T, double>(st, k, d, swap, false, to); break;
    }
    add_nulls(n);
  });
  if (stopped) return Fast::Interrupted;
  return failed ? Fast::Unsupported : Fast::Done;
}

// The columns by the parallel path when the stored layout allows it, with
// each band's count of nulls (NaN or `nodata`).
template <class T>
struct Decoded {
  std::vector<ColumnBuffer<T>> columns;
  std::vector<std::uint64_t> nulls;
};

template <class T>
IoResult<std::optional<Decoded<T>>> decode_fast(int fd, const std::optional<Stored>& st, SampleKind kind,
                                                std::uint32_t width, std::uint32_t height, unsigned bands,
                                                bool rows_down, std::optional<T> nodata) {
  using Out = std::optional<Decoded<T>>;
  if (!st || st->width != width || st->height != height || st->spp != bands || st->bits != kind_bits(kind) ||
      st->predictor != 1 || st->fill_order != 1 || !st->counted ||
      (st->compression != 1 && st->compression != 8 && st->compression != 32946))
    return Out{};
  const std::uint64_t cells = std::uint64_t{width} * height;
  Decoded<T> decoded;
  std::vector<T*> out;
  for (unsigned b = 0; b < bands; ++b) {
    GRALVEN_ASSIGN_OR_RETURN(auto col, column_buffer<T>(cells, false));
    out.push_back(col.values());
    decoded.columns.push_back(std::move(col));
  }
  const T counted_nodata = nodata.value_or(std::numeric_limits<T>::quiet_NaN());
  switch (fast_decode<T>(fd, *st, kind, bands, rows_down, out.data(), counted_nodata, nodata.value_or(T(0)),
                         decoded.nulls)) {
    case Fast::Done: return Out{std::move(decoded)};
    case Fast::Interrupted: return std::unexpected(bad("interrupted"));
    case Fast::Unsupported: break;
  }
  return Out{};
}

}  // namespace

// --- public helpers ---------------------------------------------------------------

std::optional<GeoKey> GeoKeys::find(std::uint16_t id) const {
  if (dir_.size() < 4) return std::nullopt;
  const std::size_t entries = dir_.size() / 4 - 1;
  for (std::size_t e = 0; e < entries; ++e) {
    const std::size_t at = 4 + 4 * e;
    if (dir_[at] == id) return GeoKey{dir_[at + 1], dir_[at + 2], dir_[at + 3]};
  }
  return std::nullopt;
}

std::optional<std::string> crs(const GeoKeys& keys, std::string_view ascii) {
  for (std::uint16_t id : {std::uint16_t{3072}, std::uint16_t{2048}}) {
    auto k = keys.find(id);
    if (k && k->location == 0 && k->value >= 1 && k->value <= 32766)
      return "EPSG:" + std::to_string(k->value);
  }
  auto on_boundary = [&](std::size_t at) {
    return at >= ascii.size() || (static_cast<unsigned char>(ascii[at]) & 0xC0) != 0x80;
  };
  for (std::uint16_t id : {std::uint16_t{1026}, std::uint16_t{3073}, std::uint16_t{2049}}) {
    auto k = keys.find(id);
    if (!k || k->location != kGeoAsciiParams) continue;
    const std::size_t begin = k->value, end = begin + k->count;
    if (end > ascii.size() || !on_boundary(begin) || !on_boundary(end)) continue;
    std::string_view text = ascii.substr(begin, k->count);
    while (!text.empty() && (text.back() == '|' || text.back() == '\0')) text.remove_suffix(1);
    text = trim(text);
    if (!text.empty()) return std::string(text);
  }
  return std::nullopt;
}

std::vector<std::string> band_names(std::string_view meta, unsigned bands) {
  std::vector<std::string> names;
  for (unsigned b = 0; b < bands; ++b) names.push_back("band_" + std::to_string(b + 1));
  std::size_t pos = 0;
  while ((pos = meta.find("<Item", pos)) != std::string_view::npos) {
    // <Item([^>]*)>([^<]*)</Item> at pos, or try the next start.
    const std::size_t gt = meta.find('>', pos + 5);
    if (gt == std::string_view::npos) break;
    const std::size_t lt = meta.find('<', gt + 1);
    if (lt == std::string_view::npos || meta.substr(lt, 7) != "</Item>") {
      ++pos;
      continue;
    }
    const std::string_view attrs = meta.substr(pos + 5, gt - pos - 5);
    const std::string_view content = meta.substr(gt + 1, lt - gt - 1);
    pos = lt + 7;
    if (attrs.find("name=\"DESCRIPTION\"") == std::string_view::npos) continue;
    std::optional<std::uint64_t> sample;
    for (std::size_t s = attrs.find("sample=\""); s != std::string_view::npos;
         s = attrs.find("sample=\"", s + 1)) {
      std::size_t d = s + 8, e = d;
      while (e < attrs.size() && attrs[e] >= '0' && attrs[e] <= '9') ++e;
      if (e == d || e >= attrs.size() || attrs[e] != '"') continue;
      std::uint64_t v = 0;
      bool overflow = false;
      for (std::size_t i = d; i < e; ++i)
        overflow |= __builtin_mul_overflow(v, 10u, &v) ||
                    __builtin_add_overflow(v, static_cast<unsigned>(attrs[i] - '0'), &v);
      // A number too large for 64 bits names no band: the item is skipped.
      if (!overflow) sample = v;
      break;
    }
    if (!sample || *sample >= bands || content.empty()) continue;
    std::string name(content);
    replace_all(name, "&lt;", "<");
    replace_all(name, "&gt;", ">");
    replace_all(name, "&quot;", "\"");
    replace_all(name, "&apos;", "'");
    replace_all(name, "&amp;", "&");
    names[*sample] = std::move(name);
  }
  return names;
}

// --- reading --------------------------------------------------------------------------

IoResult<core::BlockModel> read_geotiff(const std::filesystem::path& path,
                                        std::optional<double> nodata) {
  struct stat st {};
  GRALVEN_ASSIGN_OR_RETURN(const FileDescriptor fd, open_for_reading(path, &st));
  GRALVEN_ASSIGN_OR_RETURN(const std::optional<Stored> stored,
                           check_tables(fd.get(), static_cast<std::uint64_t>(st.st_size)));
  Handle handle;
  handle.fd = fd.get();
  TiffPtr tif = open_tiff(handle, "rm");
  if (!tif) return std::unexpected(tiff_error(handle, "not a TIFF file"));
  TIFF* t = tif.get();

  uint16_t spp = 1;
  TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &spp);
  if (spp == 0) return std::unexpected(bad("the image declares zero samples per pixel"));
  const unsigned bands = spp;
  const auto scale = doubles_tag(t, kPixelScale);
  const auto tie = doubles_tag(t, kTiepoint);
  const auto matrix = doubles_tag(t, kTransformation);
  std::vector<std::uint16_t> dir;
  {
    uint16_t count = 0;
    uint16_t* values = nullptr;
    if (TIFFGetField(t, kGeoKeyDirectory, &count, &values) == 1 && values)
      dir.assign(values, values + count);
  }
  const GeoKeys keys(std::move(dir));
  // The citations become the model's CRS text: bytes that are not UTF-8 are
  // refused here rather than met later as a text no one can decode.
  TextTag ascii_tag = utf8_tag(t, kGeoAsciiParams);
  if (ascii_tag.unreadable) return std::unexpected(bad("GeoAsciiParams is not UTF-8 text"));
  const std::string ascii = std::move(ascii_tag.text).value_or("");

  // GDAL's own two tags count as absent when they cannot be read as text.
  std::optional<double> in_force = nodata;
  if (!nodata) {
    if (auto text = utf8_tag(t, kGdalNodata).text) {
      std::string_view s = *text;
      while (!s.empty() && s.back() == '\0') s.remove_suffix(1);
      s = trim(s);
      auto v = parse_number(s);
      if (!v) return std::unexpected(bad("GDAL_NODATA `" + std::string(s) + "` is not a number"));
      in_force = *v;
    }
  }
  const std::string metadata = utf8_tag(t, kGdalMetadata).text.value_or("");

  uint32_t width = 0, height = 0;
  uint16_t bits = 1, format = SAMPLEFORMAT_UINT;
  TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &width);
  TIFFGetField(t, TIFFTAG_IMAGELENGTH, &height);
  TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLEFORMAT, &format);
  const auto kind = sample_kind(format, bits);
  if (!kind)
    return std::unexpected(bad("samples of " + std::to_string(bits) + " bits in sample format " +
                               std::to_string(format) + " are not supported"));
  const bool float32 = *kind == SampleKind::F32;
  const std::uint64_t cells = std::uint64_t{width} * height;
  uint16_t compression = COMPRESSION_NONE, photometric = PHOTOMETRIC_MINISBLACK;
  TIFFGetFieldDefaulted(t, TIFFTAG_COMPRESSION, &compression);
  TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &photometric);
  const std::string pixels = pixels_text(photometric, compression);
  if (photometric == PHOTOMETRIC_YCBCR) {
    uint16_t planar = PLANARCONFIG_CONTIG, sub_h = 1, sub_v = 1;
    TIFFGetFieldDefaulted(t, TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetFieldDefaulted(t, TIFFTAG_YCBCRSUBSAMPLING, &sub_h, &sub_v);
    if (compression == COMPRESSION_JPEG) {
      // The JPEG codec converts YCbCr to RGB itself, upsampling the chroma:
      // the image then reads as three 8-bit bands, red, green and blue.
      if (bands != 3 || bits != 8 || planar != PLANARCONFIG_CONTIG)
        return std::unexpected(bad(pixels + " are read only as 3 interleaved samples of 8 bits"));
      if (TIFFSetField(t, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB) != 1)
        return std::unexpected(tiff_error(handle, "cannot convert YCbCr pixels to RGB"));
    } else if (sub_h != 1 || sub_v != 1) {
      return std::unexpected(bad(pixels + " subsampled " + std::to_string(sub_h) + " x " + std::to_string(sub_v) +
                                 " are not supported; only JPEG-compressed YCbCr is read, as RGB"));
    }
  }
  {
    // Whatever the layout, the pixels come from the file's bytes: an image
    // larger than its codec could inflate the whole file to is refused
    // before its columns are allocated. Empty chunks hold no bytes and
    // count only against memory.
    std::uint64_t empty_samples = 0;
    if (stored)
      for (std::uint64_t k = 0; k < stored->offsets.size(); ++k)
        if (stored->empty(k)) {
          const Region r = stored->grid().region(k, bands, width, height);
          empty_samples += r.rows * r.cols * r.bands;
        }
    const auto samples = raster::mul(cells, bands);
    const auto stored_bytes = samples ? raster::mul(*samples - std::min(*samples, empty_samples), bits)
                                      : std::nullopt;
    const auto can = raster::mul(static_cast<std::uint64_t>(st.st_size), 8 * inflation(compression));
    if (!stored_bytes || (can && *stored_bytes > *can))
      return std::unexpected(bad("the image declares " + std::to_string(width) + " x " + std::to_string(height) +
                                 " pixels of " + std::to_string(bands) + " bands, more than the file's " +
                                 std::to_string(st.st_size) + " bytes can hold"));
  }
  const auto bytes = raster::mul(cells * bands, float32 ? 4 : 8);
  if (!bytes || !raster::fits_in_memory(*bytes))
    return std::unexpected(bad("a " + std::to_string(width) + " x " + std::to_string(height) +
                               " image of " + std::to_string(bands) +
                               " bands does not fit in memory"));

  // Georeferencing errors are reported after the pixels were decoded.
  IoResult<Placement> place = placement(scale, tie, matrix, keys, height);
  const bool rows_down = place ? place->grid.rows_down : true;
  std::vector<std::shared_ptr<arrow::Array>> arrays;
  // Every chunk is decoded, by the parallel path or else the facility's,
  // before the georeferencing can fail.
  const auto columns = [&]<class T>(std::optional<T> nd) -> IoResult<void> {
    GRALVEN_ASSIGN_OR_RETURN(auto fast, decode_fast<T>(fd.get(), stored, *kind, width, height, bands, rows_down, nd));
    if (fast) {
      if (!place) return std::unexpected(place.error());
      for (unsigned b = 0; b < bands; ++b) {
        GRALVEN_ASSIGN_OR_RETURN(auto a, finish_column<T>(fast->columns[b], cells, nd, fast->nulls[b]));
        arrays.push_back(std::move(a));
      }
      return {};
    }
    GRALVEN_ASSIGN_OR_RETURN(auto slow, decode<T>(t, handle, *kind, width, height, bands, rows_down,
                                                  nd.value_or(T(0)), pixels, stored));
    if (!place) return std::unexpected(place.error());
    for (auto& c : slow) {
      GRALVEN_ASSIGN_OR_RETURN(auto a, finish_column<T>(c, cells, nd));
      arrays.push_back(std::move(a));
    }
    return {};
  };
  if (float32) {
    std::optional<float> nd;
    if (in_force) nd = static_cast<float>(*in_force);
    GRALVEN_TRY(columns(nd));
  } else {
    GRALVEN_TRY(columns(in_force));
  }
  tif.reset();

  const auto names = band_names(metadata, bands);
  arrow::FieldVector fields;
  for (unsigned b = 0; b < bands; ++b) fields.push_back(arrow::field(names[b], arrays[b]->type()));
  auto batch = arrow::RecordBatch::Make(arrow::schema(fields), static_cast<int64_t>(cells), arrays);
  core::Geometry g;
  g.origin = {place->grid.origin[0], place->grid.origin[1], place->z0};
  g.size = {place->grid.size[0], place->grid.size[1], place->dz};
  g.count = {width, height, 1};
  g.rotation = {place->grid.azimuth, 0.0, 0.0};
  auto model = core::BlockModel::regular(g, batch);
  if (!model) return std::unexpected(Error(model.error()));
  model->set_crs(crs(keys, ascii));
  return std::move(*model);
}

// --- writing --------------------------------------------------------------------------

Tags Tags::make(const core::BlockModel& model, bool float32, double nodata) {
  Tags t;
  std::vector<std::array<std::uint16_t, 4>> entries{{1025, 0, 1, 1}};
  if (const auto& c = model.crs()) {
    std::string_view text = trim(*c);
    std::optional<unsigned> code;
    auto upper = [](char ch) { return (ch >= 'a' && ch <= 'z') ? static_cast<char>(ch - 32) : ch; };
    if (text.size() >= 5 && upper(text[0]) == 'E' && upper(text[1]) == 'P' &&
        upper(text[2]) == 'S' && upper(text[3]) == 'G' && text[4] == ':') {
      std::string_view rest = trim(text.substr(5));
      if (!rest.empty() && rest[0] == '+') rest.remove_prefix(1);
      unsigned v = 0;
      bool ok = !rest.empty();
      for (char ch : rest) {
        if (ch < '0' || ch > '9' || (v = v * 10 + static_cast<unsigned>(ch - '0')) > 65535) {
          ok = false;
          break;
        }
      }
      if (ok && v >= 1 && v <= 32766) code = v;
    }
    if (code) {
      const auto v = static_cast<std::uint16_t>(*code);
      if (*code >= 4000 && *code <= 4999) {
        entries.push_back({1024, 0, 1, 2});
        entries.push_back({2048, 0, 1, v});
      } else {
        entries.push_back({1024, 0, 1, 1});
        entries.push_back({3072, 0, 1, v});
      }
    } else {
      std::string citation = *c;
      replace_all(citation, "|", "/");
      citation += "|";
      entries.push_back({1026, static_cast<std::uint16_t>(kGeoAsciiParams),
                         static_cast<std::uint16_t>(std::min<std::size_t>(citation.size(), 65535)),
                         0});
      t.ascii_params = std::move(citation);
    }
  }
  std::sort(entries.begin(), entries.end());
  t.geo_keys = {1, 1, 0, static_cast<std::uint16_t>(entries.size())};
  for (const auto& e : entries) t.geo_keys.insert(t.geo_keys.end(), e.begin(), e.end());

  const core::Geometry& g = model.geometry();
  const double dx = g.size[0], dy = g.size[1], dz = g.size[2];
  const double ny = static_cast<double>(g.count[1]);
  if (raster::reduce_degrees(g.rotation.azimuth) == 0.0) {
    t.pixel_scale = {dx, dy, dz};
    t.tiepoint = {0.0, 0.0, 0.0, g.origin[0], g.origin[1] + ny * dy, g.origin[2]};
  } else {
    const double a = g.rotation.azimuth * 0.017453292519943295;
    const double s = std::sin(a), c = std::cos(a);
    t.transformation = {dx * c,  -dy * s, 0.0, g.origin[0] + ny * dy * s,
                        -dx * s, -dy * c, 0.0, g.origin[1] + ny * dy * c,
                        0.0,     0.0,     dz,  g.origin[2],
                        0.0,     0.0,     0.0, 1.0};
  }
  if (std::isnan(nodata)) {
    t.nodata = "nan";
  } else if (float32) {
    t.nodata = util::message_number(static_cast<float>(nodata));
  } else {
    t.nodata = util::message_number(nodata);
  }
  std::string meta = "<GDALMetadata>\n";
  const auto& schema = *model.attributes()->schema();
  for (int k = 0; k < schema.num_fields(); ++k) {
    std::string name = schema.field(k)->name();
    replace_all(name, "&", "&amp;");
    replace_all(name, "<", "&lt;");
    replace_all(name, ">", "&gt;");
    replace_all(name, "\"", "&quot;");
    meta += "  <Item name=\"DESCRIPTION\" sample=\"" + std::to_string(k) +
            "\" role=\"description\">" + name + "</Item>\n";
  }
  t.metadata = meta + "</GDALMetadata>\n";
  return t;
}

namespace {

bool ascii_text(std::string_view s) {
  for (char c : s)
    if (c == '\0' || static_cast<unsigned char>(c) > 0x7F) return false;
  return true;
}

// Rows per strip: about 256 KiB of samples, at least one row.
std::uint32_t strip_rows(std::uint64_t row_bytes, std::uint32_t height) {
  const std::uint64_t rows = std::max<std::uint64_t>(1, (std::uint64_t{1} << 18) / std::max<std::uint64_t>(row_bytes, 1));
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(rows, std::max<std::uint32_t>(height, 1)));
}

// One column read in raster order: its values as f64 (or f32) and, when it
// holds nulls, its validity bits (read directly: Arrow's per-value check
// costs more than the rest of the pass).
struct Band {
  std::shared_ptr<arrow::Array> array;
  const double* f64 = nullptr;
  const float* f32 = nullptr;
  const std::uint8_t* validity = nullptr;  // none: every value is valid
  std::int64_t offset = 0;
  bool valid(std::int64_t i) const {
    const std::int64_t k = offset + i;
    return !validity || ((validity[k >> 3] >> (k & 7)) & 1u);
  }
};

// Whether any of `n` values equals `x` (NaN equals nothing). Blocks compare
// without a branch, so that the check vectorizes.
template <class T>
bool holds(const T* v, std::size_t n, T x) {
  constexpr std::size_t kBlock = 64 / sizeof(T);
  std::size_t i = 0;
  for (; i + kBlock <= n; i += kBlock) {
    bool hit = false;
    for (std::size_t k = 0; k < kBlock; ++k) hit |= v[i + k] == x;
    if (hit) return true;
  }
  for (; i < n; ++i)
    if (v[i] == x) return true;
  return false;
}

constexpr std::size_t kNoClash = std::numeric_limits<std::size_t>::max();

// The column of the first value equal to the nodata value in force, in
// raster order, then column order; kNoClash when there is none.
std::size_t first_clash(const std::vector<Band>& bands, std::uint32_t nx, std::uint32_t ny, double in_force) {
  return parallel::fold(
      static_cast<std::size_t>(ny), kNoClash,
      [&](std::size_t lo, std::size_t hi) {
        for (std::size_t n = lo; n < hi; ++n) {
          const std::uint64_t j = ny - 1 - n;
          for (std::uint64_t i = 0; i < nx; ++i) {
            const auto cell = static_cast<std::int64_t>(i + std::uint64_t{nx} * j);
            for (std::size_t c = 0; c < bands.size(); ++c) {
              const Band& b = bands[c];
              if (!b.valid(cell)) continue;
              const double v = b.f32 ? static_cast<double>(b.f32[cell]) : b.f64[cell];
              if (v == in_force) return c;
            }
          }
        }
        return kNoClash;
      },
      [](std::size_t a, std::size_t b) { return a != kNoClash ? a : b; }, 16);
}

// Compresses and writes the strips. Each strip's values are checked against
// the nodata value as they are laid out; a collision stops the writing and
// sets `clash` (the caller then finds and reports the first one).
template <class T>
IoResult<void> encode(TIFF* t, Handle& handle, const std::vector<Band>& bands, std::uint32_t nx,
                      std::uint32_t ny, T nodata, bool& clash) {
  const unsigned nb = static_cast<unsigned>(bands.size());
  const std::uint64_t row_bytes = std::uint64_t{nx} * nb * sizeof(T);
  const std::uint32_t rps = strip_rows(row_bytes, ny);
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, rps);
  const std::uint32_t strips = (ny + rps - 1) / rps;
  // Strips are compressed by the workers, each taking the next strip as it
  // finishes one. The worker that finds the next strip due on disk ready
  // writes it, and every ready strip after it, while the others go on
  // compressing: strips reach the file in order without a thread of their
  // own competing with the compressors for the cores. A strip is taken only
  // once its slot of the ring is free, so the strips in flight stay a few
  // per thread; each slot keeps its buffers from strip to strip, since fresh
  // strip-sized buffers would cost the kernel a page clearing per strip.
  const std::size_t workers = std::max<std::size_t>(parallel::thread_count(), 1);
  const std::uint32_t ring = static_cast<std::uint32_t>(std::min<std::size_t>(4 * workers, strips));
  struct Slot {
    std::vector<T> raw;
    std::vector<unsigned char> packed;
    std::size_t size = 0;
    bool ok = false;
  };
  std::vector<Slot> slots(ring);
  // ready[k]: the strip whose bytes slot k holds, plus one (0: none yet).
  std::vector<std::uint64_t> ready(ring, 0);
  std::uint32_t next = 0;     // the next strip to take
  std::uint32_t written = 0;  // strips on disk
  bool writing = false;       // a worker is writing strips
  bool stop = false;          // a failure or an interrupt: no more strips
  std::mutex mutex;
  std::condition_variable freed;  // a slot came free, or stop
  IoResult<void> result;
  const bool plain_rows = nb == 1 && (std::is_same_v<T, float> ? bands[0].f32 != nullptr : bands[0].f64 != nullptr) &&
                          !bands[0].validity;
  // Lays out a strip's samples; true when one of them equals the nodata value.
  const auto fill = [&](std::uint32_t strip, std::vector<T>& raw) {
    const std::uint32_t r0 = strip * rps, r1 = std::min(ny, r0 + rps);
    raw.resize(std::size_t{r1 - r0} * nx * nb);
    std::size_t at = 0;
    bool hit = false;
    for (std::uint32_t n = r0; n < r1; ++n) {
      const std::uint64_t j = std::uint64_t{ny} - 1 - n;
      // One band without nulls: the row as it is.
      if (plain_rows) {
        const T* row;
        if constexpr (std::is_same_v<T, float>) row = bands[0].f32 + std::uint64_t{nx} * j;
        else row = bands[0].f64 + std::uint64_t{nx} * j;
        std::memcpy(raw.data() + at, row, std::size_t{nx} * sizeof(T));
        hit |= holds(raw.data() + at, nx, nodata);
        at += nx;
        continue;
      }
      for (std::uint32_t i = 0; i < nx; ++i) {
        const auto cell = static_cast<std::int64_t>(i + std::uint64_t{nx} * j);
        for (const Band& b : bands) {
          if (!b.valid(cell)) {
            raw[at++] = nodata;
            continue;
          }
          T v;
          if constexpr (std::is_same_v<T, float>) v = b.f32 ? b.f32[cell] : static_cast<float>(b.f64[cell]);
          else v = b.f64[cell];
          hit |= v == nodata;
          raw[at++] = v;
        }
      }
    }
    return hit;
  };
  // Called with the lock held when the strip due on disk is ready and no
  // one is writing: writes it and the ready strips after it, the lock
  // released meanwhile.
  const auto write_due = [&](std::unique_lock<std::mutex>& lock) {
    writing = true;
    while (!stop && written < strips && ready[written % ring] == std::uint64_t{written} + 1) {
      const std::uint32_t strip = written;
      Slot& slot = slots[strip % ring];
      lock.unlock();
      IoResult<void> done;
      if (!slot.ok) {
        done = std::unexpected(bad("deflate compression failed"));
      } else if (TIFFWriteRawStrip(t, strip, slot.packed.data(), static_cast<tmsize_t>(slot.size)) < 0) {
        done = std::unexpected(tiff_error(handle, "cannot write a strip"));
      }
      lock.lock();
      if (!done) {
        if (result) result = std::move(done);
        stop = true;
      } else {
        written = strip + 1;
      }
      freed.notify_all();
    }
    writing = false;
  };
  parallel::for_each(workers, [&](std::size_t) {
    // One compressor per worker thread; zlib-wrapped deflate at level 6.
    thread_local std::unique_ptr<libdeflate_compressor, void (*)(libdeflate_compressor*)> z(
        libdeflate_alloc_compressor(6), libdeflate_free_compressor);
    for (;;) {
      std::uint32_t strip = 0;
      {
        std::unique_lock lock(mutex);
        if (stop || next >= strips) return;
        strip = next++;
        // The slot is free once the strip a ring ago is on disk.
        freed.wait(lock, [&] { return stop || std::uint64_t{strip} < std::uint64_t{written} + ring; });
        if (stop) return;
      }
      if (util::interrupt_requested()) {
        std::lock_guard lock(mutex);
        if (result) result = std::unexpected(bad("interrupted"));
        stop = true;
        freed.notify_all();
        return;
      }
      Slot& slot = slots[strip % ring];
      const bool hit = fill(strip, slot.raw);
      slot.ok = false;
      if (z && !hit) {
        const std::size_t in = slot.raw.size() * sizeof(T);
        const std::size_t bound = libdeflate_zlib_compress_bound(z.get(), in);
        if (slot.packed.size() < bound) slot.packed.resize(bound);
        slot.size = libdeflate_zlib_compress(z.get(), slot.raw.data(), in, slot.packed.data(), slot.packed.size());
        slot.ok = slot.size != 0;
      }
      std::unique_lock lock(mutex);
      if (hit) {
        clash = true;
        if (result) result = std::unexpected(bad("a value equals the nodata value"));
        stop = true;
        freed.notify_all();
        return;
      }
      ready[strip % ring] = std::uint64_t{strip} + 1;
      if (!writing && strip == written) write_due(lock);
    }
  });
  if (result && written != strips) result = std::unexpected(bad("cannot write a strip"));
  return result;
}

}  // namespace

IoResult<void> write_geotiff(const std::filesystem::path& path, const core::BlockModel& model,
                             double nodata) {
  GRALVEN_TRY(raster::check_writable(model, &Error::geotiff));
  auto regular = model.to_regular();
  if (!regular) return std::unexpected(Error(regular.error()));
  const auto& batch = *regular->attributes();
  if (batch.num_columns() == 0) return std::unexpected(bad("the model has no columns to write"));
  bool float32 = true;
  for (int c = 0; c < batch.num_columns(); ++c) {
    const auto& type = *batch.column(c)->type();
    if (!util::is_numeric(type) && type.id() != arrow::Type::BOOL)
      return std::unexpected(bad("column `" + batch.schema()->field(c)->name() + "` is not numeric"));
    float32 &= type.id() == arrow::Type::FLOAT;
  }
  const core::Geometry& g = regular->geometry();
  constexpr std::uint64_t kMaxSide = 4294967295u;
  if (g.count[0] > kMaxSide || g.count[1] > kMaxSide)
    return std::unexpected(bad("the grid is too large for a TIFF"));
  const auto nx = static_cast<std::uint32_t>(g.count[0]);
  const auto ny = static_cast<std::uint32_t>(g.count[1]);

  std::vector<Band> bands;
  for (int c = 0; c < batch.num_columns(); ++c) {
    Band b;
    if (float32) {
      b.array = batch.column(c);
      b.f32 = std::static_pointer_cast<arrow::FloatArray>(b.array)->raw_values();
    } else {
      arrow::compute::CastOptions opts = arrow::compute::CastOptions::Unsafe(arrow::float64());
      auto cast = arrow::compute::Cast(*batch.column(c), arrow::float64(), opts);
      if (!cast.ok()) return std::unexpected(Error::arrow(cast.status()));
      b.array = *cast;
      b.f64 = std::static_pointer_cast<arrow::DoubleArray>(b.array)->raw_values();
    }
    if (b.array->null_count() != 0) {
      b.validity = b.array->null_bitmap_data();
      b.offset = b.array->offset();
    }
    bands.push_back(std::move(b));
  }
  const double in_force = float32 ? static_cast<double>(static_cast<float>(nodata)) : nodata;
  // A value equal to the nodata value is refused before anything else can
  // fail. The strips are checked as they are written, the target untouched
  // until the end; on any failure the whole raster is scanned, so that the
  // first collision (in raster order, then column order) is the error
  // reported, as if every value had been checked before the file was made.
  const auto collision_first = [&](Error other) -> Error {
    const std::size_t c = first_clash(bands, nx, ny, in_force);
    if (c == kNoClash) return other;
    return bad("column `" + batch.schema()->field(static_cast<int>(c))->name() + "` holds the nodata value " +
               util::message_number(nodata) + "; choose another");
  };
  const Tags tags = Tags::make(*regular, float32, nodata);
  if (tags.ascii_params && !ascii_text(*tags.ascii_params))
    return std::unexpected(collision_first(bad("the crs text must be 7-bit ASCII without NUL characters")));
  if (tags.ascii_params && tags.ascii_params->size() >= 65535)
    return std::unexpected(collision_first(bad("the crs text is too long for a GeoTIFF citation")));
  if (!ascii_text(tags.metadata))
    return std::unexpected(collision_first(bad("column names must be 7-bit ASCII without NUL characters")));

  auto created = OutputFile::create(path);
  if (!created) return std::unexpected(collision_first(created.error()));
  OutputFile file = std::move(*created);
  {
    Handle handle;
    handle.fd = file.fd();
    handle.writeback = true;
    TiffPtr tif = open_tiff(handle, "wl");
    if (!tif) return std::unexpected(collision_first(tiff_error(handle, "cannot start the TIFF")));
    TIFF* t = tif.get();
    const auto nb = static_cast<uint16_t>(bands.size());
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, nx);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, ny);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, static_cast<uint16_t>(float32 ? 32 : 64));
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, nb);
    TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, static_cast<uint16_t>(SAMPLEFORMAT_IEEEFP));
    TIFFSetField(t, TIFFTAG_COMPRESSION, static_cast<uint16_t>(COMPRESSION_ADOBE_DEFLATE));
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, static_cast<uint16_t>(PHOTOMETRIC_MINISBLACK));
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, static_cast<uint16_t>(PLANARCONFIG_CONTIG));
    TIFFSetField(t, TIFFTAG_PREDICTOR, static_cast<uint16_t>(PREDICTOR_NONE));
    if (nb >= 2) {
      std::vector<uint16_t> extra(nb - 1, EXTRASAMPLE_UNSPECIFIED);
      TIFFSetField(t, TIFFTAG_EXTRASAMPLES, static_cast<uint16_t>(extra.size()), extra.data());
    }
    TIFFSetField(t, kGeoKeyDirectory, static_cast<uint16_t>(tags.geo_keys.size()), tags.geo_keys.data());
    if (tags.ascii_params) TIFFSetField(t, kGeoAsciiParams, tags.ascii_params->c_str());
    if (!tags.transformation.empty()) {
      TIFFSetField(t, kTransformation, static_cast<uint16_t>(16), tags.transformation.data());
    } else {
      TIFFSetField(t, kPixelScale, static_cast<uint16_t>(3), tags.pixel_scale.data());
      TIFFSetField(t, kTiepoint, static_cast<uint16_t>(6), tags.tiepoint.data());
    }
    TIFFSetField(t, kGdalNodata, tags.nodata.c_str());
    TIFFSetField(t, kGdalMetadata, tags.metadata.c_str());
    bool clash = false;
    IoResult<void> encoded = float32 ? encode<float>(t, handle, bands, nx, ny, static_cast<float>(nodata), clash)
                                     : encode<double>(t, handle, bands, nx, ny, nodata, clash);
    if (!encoded) {
      // An interrupt is answered at once; any other failure may hide a
      // collision in a strip not yet reached.
      if (!clash && util::interrupt_requested()) return encoded;
      return std::unexpected(collision_first(std::move(encoded).error()));
    }
    if (!TIFFWriteDirectory(t)) return std::unexpected(tiff_error(handle, "cannot write the TIFF directory"));
    TIFFFlush(t);
    if (handle.os_error) return std::unexpected(Error::os(handle.os_error));
  }
  return file.commit();
}

}  // namespace gralven::io::geotiff
