#include "gralven/io/jpeg.h"

#include <arrow/api.h>
#include <arrow/compute/api.h>
#include <sys/stat.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <memory>
#include <new>
#include <optional>
#include <vector>

#include "gralven/core/polled_loop.h"
#include "gralven/core/units_internal.h"
#include "gralven/io/nodata.h"
#include "gralven/io/output_file.h"
#include "gralven/io/raster.h"
#include "gralven/io/text_file.h"
#include "gralven/util/arrow.h"
#include "gralven/util/interrupt.h"
#include "gralven/util/text.h"

// After <cstdio>: the library's header uses FILE and size_t.
#include <jpeglib.h>
#include <jerror.h>

namespace gralven::io::jpeg {

namespace {

Error bad(std::string message) { return Error::jpeg(std::move(message)); }

// Looked at where the writer put it, also beside a path near the longest
// the system takes (stat_path).
bool regular_file(const std::filesystem::path& p) {
  struct stat st {};
  return stat_path(p, st) == 0 && S_ISREG(st.st_mode);
}

std::filesystem::path with_extension(std::filesystem::path p, const char* ext) {
  p.replace_extension(ext);
  return p;
}

struct TjCloser {
  void operator()(void* h) const { tjDestroy(h); }
};
using Tj = std::unique_ptr<void, TjCloser>;

// The decoder, driven a band of rows at a time so that a large image stops
// soon after an interrupt. libjpeg reports a fault by calling error_exit,
// which must not return: it jumps back to whichever of the small functions
// below called into the library. They hold only plain data, so the jump
// skips no destructor. The messages are the library's own, as before: a
// fault's, else the first warning's (a warning leaves a damaged image, which
// the reader refuses).
struct Decoder {
  jpeg_decompress_struct info{};
  jpeg_error_mgr err{};
  jpeg_progress_mgr progress{};
  void (*emit_message)(j_common_ptr, int) = nullptr;
  std::jmp_buf jump{};
  char message[JMSG_LENGTH_MAX] = "";
  bool warned = false;
  bool stopped = false;

  Decoder() {
    info.err = jpeg_std_error(&err);
    emit_message = err.emit_message;
    err.error_exit = &Decoder::error_exit;
    err.output_message = &Decoder::output_message;
    err.emit_message = &Decoder::emit;
    info.client_data = this;
    progress.progress_monitor = &Decoder::monitor;
  }
  ~Decoder() { jpeg_destroy_decompress(&info); }
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  static Decoder& of(j_common_ptr c) { return *static_cast<Decoder*>(c->client_data); }
  static void output_message(j_common_ptr c) { c->err->format_message(c, of(c).message); }
  [[noreturn]] static void error_exit(j_common_ptr c) {
    c->err->output_message(c);
    std::longjmp(of(c).jump, 1);
  }
  // The library's own handler formats the first warning only; any warning
  // marks the image damaged.
  static void emit(j_common_ptr c, int level) {
    Decoder& d = of(c);
    d.emit_message(c, level);
    if (level < 0) d.warned = true;
  }
  // Called as rows are read, and while a multi-scan (progressive) image is
  // read whole before its first row comes out.
  static void monitor(j_common_ptr c) {
    if (!util::interrupt_requested()) return;
    of(c).stopped = true;
    std::longjmp(of(c).jump, 1);
  }
};

// Each is false when the library gave up or an interrupt came.
bool start_decoder(Decoder& d, const unsigned char* data, unsigned long size, J_COLOR_SPACE space) {
  if (setjmp(d.jump)) return false;
  jpeg_create_decompress(&d.info);
  d.info.progress = &d.progress;
  jpeg_mem_src(&d.info, data, size);
  jpeg_read_header(&d.info, TRUE);
  d.info.out_color_space = space;
  jpeg_start_decompress(&d.info);
  return true;
}

bool decode_rows(Decoder& d, JSAMPROW* rows, JDIMENSION end) {
  if (setjmp(d.jump)) return false;
  const JDIMENSION first = d.info.output_scanline;
  while (d.info.output_scanline < end)
    jpeg_read_scanlines(&d.info, rows + (d.info.output_scanline - first), end - d.info.output_scanline);
  return true;
}

bool finish_decoder(Decoder& d) {
  if (setjmp(d.jump)) return false;
  jpeg_finish_decompress(&d.info);
  return true;
}

// The encoder, fed a band of rows at a time so that a large image stops
// soon after an interrupt, with the settings the TurboJPEG compressor takes
// for a quality, no subsampling and the accurate DCT (the same bytes). The
// compressed bytes grow in a buffer of its own, freed however the encoder
// ends. Faults jump back as in the decoder.
struct Encoder {
  jpeg_compress_struct info{};
  jpeg_error_mgr err{};
  jpeg_destination_mgr sink{};
  std::vector<unsigned char> bytes;
  std::jmp_buf jump{};
  char message[JMSG_LENGTH_MAX] = "";
  bool created = false;

  Encoder() {
    info.err = jpeg_std_error(&err);
    err.error_exit = &Encoder::error_exit;
    err.output_message = &Encoder::output_message;
    info.client_data = this;
    sink.init_destination = &Encoder::init;
    sink.empty_output_buffer = &Encoder::grow;
    sink.term_destination = &Encoder::term;
  }
  ~Encoder() {
    if (created) jpeg_destroy_compress(&info);
  }
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;

  static Encoder& of(j_common_ptr c) { return *static_cast<Encoder*>(c->client_data); }
  static Encoder& of(j_compress_ptr c) { return *static_cast<Encoder*>(c->client_data); }
  static void output_message(j_common_ptr c) { c->err->format_message(c, of(c).message); }
  [[noreturn]] static void error_exit(j_common_ptr c) {
    c->err->output_message(c);
    std::longjmp(of(c).jump, 1);
  }
  static void init(j_compress_ptr c) {
    Encoder& e = of(c);
    e.bytes.resize(std::size_t{1} << 20);
    e.sink.next_output_byte = e.bytes.data();
    e.sink.free_in_buffer = e.bytes.size();
  }
  // Called when the buffer is full: it doubles.
  static boolean grow(j_compress_ptr c) {
    Encoder& e = of(c);
    const std::size_t used = e.bytes.size();
    bool grown = true;
    try {
      e.bytes.resize(2 * used);
    } catch (const std::bad_alloc&) {
      grown = false;
    }
    if (!grown) ERREXIT1(c, JERR_OUT_OF_MEMORY, 0);
    e.sink.next_output_byte = e.bytes.data() + used;
    e.sink.free_in_buffer = e.bytes.size() - used;
    return TRUE;
  }
  static void term(j_compress_ptr c) {
    Encoder& e = of(c);
    e.bytes.resize(e.bytes.size() - e.sink.free_in_buffer);
  }
};

// Each is false when the library gave up.
bool start_encoder(Encoder& e, JDIMENSION width, JDIMENSION height, bool gray, int quality) {
  if (setjmp(e.jump)) return false;
  jpeg_create_compress(&e.info);
  e.created = true;
  e.info.dest = &e.sink;
  e.info.image_width = width;
  e.info.image_height = height;
  e.info.input_components = gray ? 1 : 3;
  e.info.in_color_space = gray ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_set_defaults(&e.info);
  jpeg_set_quality(&e.info, quality, TRUE);
  e.info.dct_method = JDCT_ISLOW;
  jpeg_set_colorspace(&e.info, gray ? JCS_GRAYSCALE : JCS_YCbCr);
  for (int c = 0; c < e.info.num_components; ++c) {
    e.info.comp_info[c].h_samp_factor = 1;
    e.info.comp_info[c].v_samp_factor = 1;
  }
  jpeg_start_compress(&e.info, TRUE);
  return true;
}

bool encode_rows(Encoder& e, JSAMPROW* rows, JDIMENSION end) {
  if (setjmp(e.jump)) return false;
  const JDIMENSION first = e.info.next_scanline;
  while (e.info.next_scanline < end)
    jpeg_write_scanlines(&e.info, rows + (e.info.next_scanline - first), end - e.info.next_scanline);
  return true;
}

bool finish_encoder(Encoder& e) {
  if (setjmp(e.jump)) return false;
  jpeg_finish_compress(&e.info);
  return true;
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  std::size_t at = 0;
  while ((at = s.find(from, at)) != std::string::npos) {
    s.replace(at, from.size(), to);
    at += to.size();
  }
}

// A flat image compresses to a few bits per 8 x 8 block: a bound on the
// pixels a file of this size may honestly hold guards against headers that
// claim far more than the data can fill.
constexpr std::uint64_t kPixelsPerByte = 1024;
constexpr std::uint64_t kSmallImage = std::uint64_t{1} << 24;

}  // namespace

std::filesystem::path aux_path(const std::filesystem::path& path) {
  return std::filesystem::path(path.native() + ".aux.xml");
}

std::string unescape(std::string_view text) {
  std::string s(text);
  replace_all(s, "&lt;", "<");
  replace_all(s, "&gt;", ">");
  replace_all(s, "&quot;", "\"");
  replace_all(s, "&apos;", "'");
  replace_all(s, "&amp;", "&");
  return s;
}

IoResult<core::BlockModel> read_jpeg(const std::filesystem::path& path) {
  // A missing image, or one that is not a file, is reported as such, not as
  // a missing world file.
  GRALVEN_ASSIGN_OR_RETURN(const FileDescriptor image_file, open_for_reading(path));
  std::filesystem::path world = with_extension(path, ".jgw");
  if (!regular_file(world)) {
    world = with_extension(path, ".wld");
    if (!regular_file(world))
      return std::unexpected(bad("no .jgw or .wld world file next to " + util::quoted(path.string())));
  }
  GRALVEN_ASSIGN_OR_RETURN(const std::string world_text, read_file(world));
  std::vector<double> w;
  {
    std::size_t pos = 0;
    auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    while (pos < world_text.size()) {
      while (pos < world_text.size() && space(world_text[pos])) ++pos;
      std::size_t end = pos;
      while (end < world_text.size() && !space(world_text[end])) ++end;
      if (end == pos) break;
      auto v = parse_number(std::string_view(world_text).substr(pos, end - pos));
      if (!v || w.size() == 6) return std::unexpected(bad("a world file holds six numbers"));
      w.push_back(*v);
      pos = end;
    }
    if (w.size() != 6) return std::unexpected(bad("a world file holds six numbers"));
  }
  GRALVEN_ASSIGN_OR_RETURN(const std::string image, on_file(read_open_file(image_file.get()), path));
  if (util::interrupt_requested()) return std::unexpected(bad("interrupted"));
  Tj tj(tjInitDecompress());
  if (!tj) return std::unexpected(bad(tjGetErrorStr2(nullptr)));
  int width = 0, height = 0, subsamp = 0, colorspace = 0;
  if (tjDecompressHeader3(tj.get(), reinterpret_cast<const unsigned char*>(image.data()),
                          static_cast<unsigned long>(image.size()), &width, &height, &subsamp,
                          &colorspace) != 0)
    return std::unexpected(bad(tjGetErrorStr2(tj.get())));
  tj.reset();
  const bool gray = colorspace == TJCS_GRAY;
  const unsigned bands = gray ? 1 : 3;
  const std::uint64_t pixels = std::uint64_t(width) * std::uint64_t(height);
  if (width <= 0 || height <= 0 ||
      pixels > kSmallImage + kPixelsPerByte * static_cast<std::uint64_t>(image.size()))
    return std::unexpected(bad("the image header declares " + std::to_string(width) + " x " +
                               std::to_string(height) + " pixels, more than the file can hold"));
  // The samples, then a float64 column per band.
  if (auto shortfall = memory_shortfall(
          "a " + std::to_string(width) + " x " + std::to_string(height) + " image",
          static_cast<double>(pixels) * bands * 9))
    return std::unexpected(bad(*std::move(shortfall)));
  // Left unset: the decoder writes every sample, and zeroing a large image
  // first would take about as long as decoding it.
  auto samples = std::make_unique_for_overwrite<unsigned char[]>(pixels * bands);
  {
    const std::uint64_t stride = static_cast<std::uint64_t>(width) * bands;
    auto failed = [](const Decoder& d) {
      return std::unexpected(bad(d.stopped ? "interrupted" : d.message));
    };
    Decoder d;
    if (!start_decoder(d, reinterpret_cast<const unsigned char*>(image.data()),
                       static_cast<unsigned long>(image.size()), gray ? JCS_GRAYSCALE : JCS_EXT_RGB))
      return failed(d);
    if (d.info.output_width != static_cast<JDIMENSION>(width) ||
        d.info.output_height != static_cast<JDIMENSION>(height) ||
        d.info.output_components != static_cast<int>(bands))
      return std::unexpected(bad("the image does not match its header"));
    // A band of rows takes a few milliseconds of a large, noisy image.
    constexpr JDIMENSION kBand = 16;
    JSAMPROW rows[kBand];
    const JDIMENSION h = d.info.output_height;
    while (d.info.output_scanline < h) {
      if (util::interrupt_requested()) return std::unexpected(bad("interrupted"));
      const JDIMENSION first = d.info.output_scanline;
      const JDIMENSION end = std::min(h, first + kBand);
      for (JDIMENSION r = first; r < end; ++r) rows[r - first] = samples.get() + r * stride;
      if (!decode_rows(d, rows, end)) return failed(d);
    }
    if (!finish_decoder(d)) return failed(d);
    if (d.warned) return std::unexpected(bad(d.message));
  }
  if (util::interrupt_requested()) return std::unexpected(bad("interrupted"));
  const raster::Pair corner{w[4] - (w[0] + w[2]) / 2, w[5] - (w[1] + w[3]) / 2};
  const auto place = raster::raster_geometry({w[0], w[1]}, {w[2], w[3]}, corner,
                                             static_cast<std::uint64_t>(height));
  if (!place) return std::unexpected(bad("skewed or mirrored rasters are not supported"));
  core::Geometry g;
  g.origin = {place->origin[0], place->origin[1], 0.0};
  g.size = {place->size[0], place->size[1], 1.0};
  g.count = {static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(height), 1};
  g.rotation = {place->azimuth, 0.0, 0.0};
  arrow::FieldVector fields;
  arrow::ArrayVector columns;
  const std::uint64_t w64 = static_cast<std::uint64_t>(width);
  for (unsigned b = 0; b < bands; ++b) {
    // A large image spends as long here as in the decoder: the column is
    // allocated unset and its rows filled in parallel, each at its own place,
    // stopping at an interrupt.
    auto buffer = arrow::AllocateBuffer(static_cast<std::int64_t>(pixels * sizeof(double)));
    if (!buffer.ok()) return std::unexpected(Error::arrow(buffer.status()));
    std::shared_ptr<arrow::Buffer> values = std::move(buffer).ValueUnsafe();
    double* v = reinterpret_cast<double*>(values->mutable_data());
    const bool filled = core::for_each_polled(
        static_cast<std::size_t>(height),
        [&](std::size_t j) {
          const std::uint64_t row = place->rows_down ? height - 1 - j : j;
          const unsigned char* from = samples.get() + row * w64 * bands + b;
          double* to = v + j * w64;
          for (std::uint64_t i = 0; i < w64; ++i) to[i] = from[i * bands];
        },
        16);
    if (!filled) return std::unexpected(bad("interrupted"));
    columns.push_back(arrow::MakeArray(arrow::ArrayData::Make(
        arrow::float64(), static_cast<std::int64_t>(pixels), {nullptr, std::move(values)}, 0)));
    fields.push_back(arrow::field("band_" + std::to_string(b + 1), arrow::float64()));
  }
  samples.reset();
  auto batch = arrow::RecordBatch::Make(arrow::schema(fields), static_cast<std::int64_t>(pixels), columns);
  auto model = core::BlockModel::regular(g, batch);
  if (!model) return std::unexpected(Error(model.error()));
  const auto aux = aux_path(path);
  if (regular_file(aux)) {
    GRALVEN_ASSIGN_OR_RETURN(const std::string xml, read_file(aux));
    // Read as text, as the other text files are: its CRS reaches Python.
    if (invalid_utf8(xml) != std::string::npos)
      return std::unexpected(Error::io("stream did not contain valid UTF-8"));
    // The first <SRS ...>text</SRS>.
    const std::size_t open = xml.find("<SRS");
    if (open != std::string::npos) {
      const std::size_t gt = xml.find('>', open + 4);
      const std::size_t close = gt == std::string::npos ? gt : xml.find("</SRS>", gt + 1);
      if (close != std::string::npos) {
        const std::string_view raw = std::string_view(xml).substr(gt + 1, close - gt - 1);
        std::string crs = unescape(core::unicode::trim(raw));
        if (!crs.empty()) model->set_crs(std::move(crs));
      }
    }
  }
  return std::move(*model);
}

IoResult<void> write_jpeg(const std::filesystem::path& path, const core::BlockModel& model,
                          std::uint8_t quality) {
  GRALVEN_TRY(raster::check_writable(model, &Error::jpeg));
  if (quality < 1 || quality > 100) return std::unexpected(bad("quality must be from 1 to 100"));
  auto regular = model.to_regular();
  if (!regular) return std::unexpected(Error(regular.error()));
  const auto& batch = *regular->attributes();
  const int bands = batch.num_columns();
  if (bands != 1 && bands != 3)
    return std::unexpected(bad("JPEG holds 1 or 3 bands, not " + std::to_string(bands)));
  const core::Geometry& g = regular->geometry();
  if (g.count[0] > 65535 || g.count[1] > 65535)
    return std::unexpected(bad("a JPEG is at most 65535 pixels wide and high"));
  const std::uint64_t nx = g.count[0], ny = g.count[1];
  std::vector<unsigned char> pixels(nx * ny * static_cast<std::uint64_t>(bands));
  for (int c = 0; c < bands; ++c) {
    const std::string& name = batch.schema()->field(c)->name();
    const auto& col = batch.column(c);
    if (!util::is_numeric(*col->type()) && col->type_id() != arrow::Type::BOOL)
      return std::unexpected(bad("column `" + name + "` is not numeric"));
    if (util::interrupt_requested()) return std::unexpected(bad("interrupted"));
    auto cast = arrow::compute::Cast(*col, arrow::float64(),
                                     arrow::compute::CastOptions::Unsafe(arrow::float64()));
    if (!cast.ok()) return std::unexpected(Error::arrow(cast.status()));
    const auto& d = static_cast<const arrow::DoubleArray&>(**cast);
    if (d.null_count() > 0)
      return std::unexpected(bad("column `" + name + "` has nulls, which JPEG cannot store"));
    for (std::uint64_t n = 0; n < ny; ++n) {
      if (util::interrupt_requested()) return std::unexpected(bad("interrupted"));
      const std::uint64_t j = ny - 1 - n;
      for (std::uint64_t i = 0; i < nx; ++i) {
        const double v = d.Value(static_cast<std::int64_t>(i + nx * j));
        if (!(v >= 0.0 && v <= 255.0 && v == std::trunc(v)))
          return std::unexpected(bad("column `" + name + "` must hold whole numbers from 0 to 255"));
        pixels[(n * nx + i) * static_cast<std::uint64_t>(bands) + static_cast<std::uint64_t>(c)] =
            static_cast<unsigned char>(v);
      }
    }
  }
  // Encoding a large image takes seconds: it goes a band of rows at a time,
  // with Ctrl-C answered between bands.
  Encoder e;
  if (!start_encoder(e, static_cast<JDIMENSION>(nx), static_cast<JDIMENSION>(ny), bands == 1, quality))
    return std::unexpected(bad(e.message));
  {
    std::vector<JSAMPROW> rows(ny);
    for (std::uint64_t r = 0; r < ny; ++r) rows[r] = pixels.data() + r * nx * static_cast<std::uint64_t>(bands);
    constexpr JDIMENSION kBand = 64;
    for (JDIMENSION at = 0; at < ny; at += kBand) {
      if (util::interrupt_requested()) return std::unexpected(bad("interrupted"));
      if (!encode_rows(e, rows.data() + at, std::min<JDIMENSION>(static_cast<JDIMENSION>(ny), at + kBand)))
        return std::unexpected(bad(e.message));
    }
  }
  if (!finish_encoder(e)) return std::unexpected(bad(e.message));
  // The image, world file and sidecar are written together or not at all:
  // all three are on disk before the first is renamed over its target, so
  // that a Ctrl-C while the image goes to disk leaves the old three, and the
  // renames after it do not stop. The operating system's failures stay file
  // errors: a full disk or a missing folder is not a fault of the model.
  if (util::interrupt_requested()) return std::unexpected(bad("interrupted"));
  const auto aux = aux_path(path);
  const auto& crs = regular->crs();
  // A FIFO, socket or device at any of the three, or a name too long for
  // its folder, refuses them all before the first is created.
  GRALVEN_TRY(check_output(path));
  GRALVEN_TRY(check_output(with_extension(path, ".jgw")));
  if (crs) GRALVEN_TRY(check_output(aux));
  GRALVEN_ASSIGN_OR_RETURN(OutputFile image, OutputFile::create(path));
  GRALVEN_TRY(write_all(image, std::string_view(reinterpret_cast<const char*>(e.bytes.data()), e.bytes.size())));
  const auto t = raster::raster_transform(g);
  const double values[6] = {t[0], t[1], t[2], t[3], t[4] + (t[0] + t[2]) / 2, t[5] + (t[1] + t[3]) / 2};
  std::string world;
  for (double v : values) world += util::message_number(v) + "\n";
  GRALVEN_ASSIGN_OR_RETURN(OutputFile world_file, OutputFile::create(with_extension(path, ".jgw")));
  GRALVEN_TRY(world_file.write(world));
  std::optional<OutputFile> aux_file;
  if (crs) {
    std::string text = *crs;
    replace_all(text, "&", "&amp;");
    replace_all(text, "<", "&lt;");
    replace_all(text, ">", "&gt;");
    GRALVEN_ASSIGN_OR_RETURN(OutputFile file, OutputFile::create(aux));
    GRALVEN_TRY(file.write("<PAMDataset>\n  <SRS>" + text + "</SRS>\n</PAMDataset>\n"));
    aux_file.emplace(std::move(file));
  }
  GRALVEN_TRY(image.sync());
  GRALVEN_TRY(world_file.sync());
  if (aux_file) GRALVEN_TRY(aux_file->sync());
  GRALVEN_TRY(image.commit());
  GRALVEN_TRY(world_file.commit());
  if (aux_file) {
    GRALVEN_TRY(aux_file->commit());
  } else if (regular_file(aux)) {
    if (at_path(aux, [](int dir_fd, const char* name) { return ::unlinkat(dir_fd, name, 0); }) != 0)
      return std::unexpected(Error::os(errno, aux));
  }
  return {};
}

}  // namespace gralven::io::jpeg
