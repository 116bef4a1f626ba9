// Writing .vtp, .vtu and .vti files: containers as cells, the document
// writer with ASCII or appended raw binary arrays, and the write dispatch.
#include <arrow/api.h>
#include <arrow/compute/api.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "gralven/core/rotation.h"
#include "gralven/io/mesh_internal.h"
#include "gralven/io/output_file.h"
#include "gralven/io/point_rule.h"
#include "gralven/io/text_file.h"
#include "gralven/io/vtk_internal.h"
#include "gralven/util/arrow.h"
#include "gralven/util/interrupt.h"
#include "gralven/util/parallel.h"
#include "gralven/util/result.h"
#include "gralven/util/text.h"

namespace gralven::io::vtk {

namespace {

// Works one character at a time, so an ampersand it has just written is never escaped again: a<b
// becomes a&lt;b. The apostrophe may pass unchanged because head puts names between double quotes.
std::string escape(std::string_view name) {
  std::string out;
  for (char ch : name) {
    switch (ch) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out.push_back(ch);
    }
  }
  return out;
}

// Converts with clamping, since casting an out-of-range double to an integer is undefined. For
// uint8, 300 gives 255, -1 gives 0 and 2.9 gives 2. The upper test must be >= because the int64
// maximum rounds up to 2^63 as a double, and a value of exactly 2^63 no longer fits. NaN becomes
// 0.
template <class T>
T saturate(double v) {
  if (std::isnan(v)) return 0;
  if (v <= static_cast<double>(std::numeric_limits<T>::lowest())) return std::numeric_limits<T>::lowest();
  if (v >= static_cast<double>(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
  return static_cast<T>(v);
}

// Copies through a byte buffer, so out needs no alignment; values that follow a 4-byte size header
// may sit at any address. Big-endian hosts reverse the bytes to match the byte_order that open
// declares.
template <class T>
void put_le(char* out, T v) {
  unsigned char b[sizeof(T)];
  std::memcpy(b, &v, sizeof(T));
  if constexpr (std::endian::native == std::endian::big) std::reverse(b, b + sizeof(T));
  std::memcpy(out, b, sizeof(T));
}

bool numeric_or_bool(const arrow::DataType& type) {
  return type.id() == arrow::Type::BOOL || util::is_numeric(type);
}

// Booleans take their own path as 1.0 and 0.0, with NaN for nulls. Once nulls are folded into NaN
// the values alone cannot tell the two apart, which is why Writer::data adds a validity column.
IoResult<std::vector<double>> column_doubles(const arrow::Array& array) {
  if (array.type_id() == arrow::Type::BOOL) {
    const auto& b = static_cast<const arrow::BooleanArray&>(array);
    std::vector<double> out(static_cast<std::size_t>(b.length()));
    for (std::int64_t i = 0; i < b.length(); ++i)
      out[static_cast<std::size_t>(i)] =
          b.IsNull(i) ? std::numeric_limits<double>::quiet_NaN() : (b.Value(i) ? 1.0 : 0.0);
    return out;
  }
  auto values = util::to_doubles(array);
  if (!values) return std::unexpected(Error::arrow(values.error().message()));
  return *std::move(values);
}

}  // namespace

// --- Writer ------------------------------------------------------------------------------

void Writer::open(std::string_view element, std::string_view extra) {
  text_ += "<?xml version=\"1.0\"?>\n<VTKFile type=\"";
  text_ += element;
  text_ += "\" version=\"1.0\" byte_order=\"LittleEndian\" header_type=\"";
  text_ += header_width_ == 8 ? "UInt64" : "UInt32";
  text_ += "\">\n<";
  text_ += element;
  text_ += extra;
  text_ += ">\n";
}

// In appended mode the tag is complete here, and its offset is the number of bytes queued so far,
// so this must run before the array's own bytes are added to appended_size_. With 8-byte headers,
// a first array of three doubles takes 32 bytes and the next one gets offset 32. In ASCII mode the
// tag stays open and array_of finishes it.
void Writer::head(std::string_view type, std::string_view name, std::size_t components) {
  text_ += "<DataArray type=\"";
  text_ += type;
  text_ += "\" Name=\"";
  text_ += escape(name);
  text_ += "\" NumberOfComponents=\"";
  text_ += std::to_string(components);
  text_ += '"';
  if (!ascii_) {
    text_ += " format=\"appended\" offset=\"";
    text_ += std::to_string(appended_size_);
    text_ += "\"/>\n";
  }
}

// Here n counts single values, not tuples, so 10 points with 3 components need n = 30. The getter
// always yields a double, and the type name decides how it is narrowed.
template <class Get>
void Writer::array_of(std::string_view type, std::string_view name, std::size_t components,
                      std::size_t n, Get get) {
  head(type, name, components);
  if (ascii_) {
    text_ += " format=\"ascii\">\n";
    const bool f32 = type == "Float32";
    text_ += mesh_detail::format_pieces(n, [&](std::string& out, std::size_t lo, std::size_t hi) {
      for (std::size_t i = lo; i < hi; ++i) {
        // Narrowing to float first makes the text show the value a Float32 array can hold, not the
        // digits of the wider double.
        if (f32) out += util::message_number(static_cast<float>(get(i)));
        else util::append_message_number(out, get(i));
        out.push_back(' ');
      }
    });
    text_ += "\n</DataArray>\n";
    return;
  }
  // The type name must be one that width knows, as the result is dereferenced unchecked.
  const std::size_t w = *width(type);
  Chunk chunk;
  chunk.owned.resize(header_width_ + n * w);
  char* out = chunk.owned.data();
  // The prefix counts the payload without itself: three Float64 values store 24 in a chunk of 32
  // bytes, while appended_size_ below grows by the full 32.
  const std::uint64_t bytes = static_cast<std::uint64_t>(n) * w;
  if (header_width_ == 8) put_le<std::uint64_t>(out, bytes);
  else put_le<std::uint32_t>(out, static_cast<std::uint32_t>(bytes));
  out += header_width_;
  if (type == "Float64") {
    for (std::size_t i = 0; i < n; ++i) put_le<double>(out + 8 * i, get(i));
  } else if (type == "Float32") {
    for (std::size_t i = 0; i < n; ++i) put_le<float>(out + 4 * i, static_cast<float>(get(i)));
  } else if (type == "Int64") {
    for (std::size_t i = 0; i < n; ++i) put_le<std::int64_t>(out + 8 * i, saturate<std::int64_t>(get(i)));
  } else {
    // Whatever is not one of the three types above is written as one byte per value.
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>(saturate<std::uint8_t>(get(i)));
  }
  appended_size_ += chunk.owned.size();
  appended_.push_back(std::move(chunk));
}

// Queues bytes without copying them, for appended mode only, since nothing here would finish an
// ASCII tag. The size prefix is a chunk of its own, placed directly before the payload. With a
// null keep, the caller's storage must stay alive and unchanged until finish or write has run.
void Writer::raw_array(std::string_view type, std::string_view name, std::size_t components,
                       std::string_view bytes, std::shared_ptr<const void> keep) {
  head(type, name, components);
  Chunk size;
  size.owned.resize(header_width_);
  if (header_width_ == 8) put_le<std::uint64_t>(size.owned.data(), bytes.size());
  else put_le<std::uint32_t>(size.owned.data(), static_cast<std::uint32_t>(bytes.size()));
  appended_size_ += size.owned.size() + bytes.size();
  appended_.push_back(std::move(size));
  if (!bytes.empty()) appended_.push_back(Chunk{{}, bytes, std::move(keep)});
}

void Writer::array(std::string_view type, std::string_view name, std::size_t components,
                   const double* values, std::size_t n) {
  array_of(type, name, components, n, [values](std::size_t i) { return values[i]; });
}

// Writes one section with an array per column. A column that is neither numeric nor boolean stops
// with an error, leaving the section half written in text_, so the writer should then be dropped.
IoResult<void> Writer::data(std::string_view section, const arrow::RecordBatch& batch) {
  text_ += '<';
  text_ += section;
  text_ += ">\n";
  const int columns = std::min(batch.schema()->num_fields(), batch.num_columns());
  for (int c = 0; c < columns; ++c) {
    if (util::interrupt_requested()) return std::unexpected(interrupted());
    const std::string& name = batch.schema()->field(c)->name();
    const auto& column = batch.column(c);
    if (!numeric_or_bool(*column->type())) return std::unexpected(Error::not_numeric(name));
    // Integers and booleans go out as Float64. The ghost array is forced to UInt8 whatever its
    // column type, so it misses the byte-for-byte path below and is clamped in array_of.
    const std::string_view type = name == "vtkGhostType"                       ? "UInt8"
                                  : column->type_id() == arrow::Type::FLOAT ? "Float32"
                                                                              : "Float64";
    // Floats without nulls go out as the column's own bytes.
    const bool same = (type == "Float64" && column->type_id() == arrow::Type::DOUBLE) ||
                      (type == "Float32" && column->type_id() == arrow::Type::FLOAT);
    if (!ascii_ && same && column->null_count() == 0 && std::endian::native == std::endian::little) {
      const auto& data = *column->data();
      const std::size_t w = *width(type);
      const auto* base = data.buffers[1] ? data.buffers[1]->data() : nullptr;
      const std::size_t n = static_cast<std::size_t>(column->length());
      // A sliced column starts data.offset values into its buffer, so the view has to skip them.
      // The empty case avoids arithmetic on a null base. Passing the column as keep holds its
      // buffer until the document is written.
      raw_array(type, name, 1,
                n ? std::string_view(reinterpret_cast<const char*>(base) + data.offset * w, n * w)
                  : std::string_view(),
                column);
      continue;
    }
    GRALVEN_ASSIGN_OR_RETURN(const std::vector<double> values, column_doubles(*column));
    array(type, name, 1, values);
    // A companion array named after the column, with 1 for present and 0 for null, keeps a null
    // distinct from a real NaN. A column "grade" with nulls gives "grade" and "grade_valid".
    if (column->null_count() > 0) {
      array_of("UInt8", name + "_valid", 1, values.size(),
               [&](std::size_t i) { return column->IsValid(static_cast<std::int64_t>(i)) ? 1.0 : 0.0; });
    }
  }
  text_ += "</";
  text_ += section;
  text_ += ">\n";
  return {};
}

namespace {

// The bytes of a vector when its values already are what the file holds.
template <class T>
std::string_view bytes_of(const T* data, std::size_t n) {
  return {reinterpret_cast<const char*>(data), n * sizeof(T)};
}

constexpr bool kLittle = std::endian::native == std::endian::little;

}  // namespace

// Queues views of the vectors in cells where it can, so cells must outlive the writer's finish or
// write call.
void Writer::cells(const Cells& cells, bool with_types) {
  const auto& conn = cells.connectivity;
  const auto& off = cells.offsets;
  // The file stores only the end of each cell, so the leading 0 is dropped: offsets 0, 3, 6 are
  // written as 3, 6. An empty vector means no cells and gives 0 here.
  const std::size_t n_off = off.size() > 1 ? off.size() - 1 : 0;
  // Indices below 2^63 have the bytes of their Int64 values.
  constexpr auto kMaxIndex = static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max());
  // Offsets never decrease, so checking the last one covers them all. Connectivity has no order
  // and must be scanned in full, which is done in parallel.
  const bool raw = !ascii_ && kLittle && sizeof(std::size_t) == 8 && (off.empty() || off.back() <= kMaxIndex) &&
                   parallel::fold(
                       conn.size(), true,
                       [&](std::size_t lo, std::size_t hi) {
                         for (std::size_t i = lo; i < hi; ++i)
                           if (conn[i] > kMaxIndex) return false;
                         return true;
                       },
                       [](bool a, bool b) { return a && b; }, 1 << 16);
  if (raw) {
    raw_array("Int64", "connectivity", 1, bytes_of(conn.data(), conn.size()), nullptr);
    raw_array("Int64", "offsets", 1, n_off ? bytes_of(off.data() + 1, n_off) : std::string_view(), nullptr);
    if (with_types) raw_array("UInt8", "types", 1, bytes_of(cells.types.data(), cells.types.size()), nullptr);
    return;
  }
  // This path takes every index through a double, which holds whole numbers exactly up to 2^53.
  array_of("Int64", "connectivity", 1, conn.size(),
           [&](std::size_t i) { return static_cast<double>(conn[i]); });
  array_of("Int64", "offsets", 1, n_off, [&](std::size_t i) { return static_cast<double>(off[i + 1]); });
  if (with_types)
    array_of("UInt8", "types", 1, cells.types.size(),
             [&](std::size_t i) { return static_cast<double>(cells.types[i]); });
}

void Writer::points(std::span<const Point3> points) {
  text_ += "<Points>\n";
  // The raw branch relies on Point3 being three packed doubles, and borrows the points until the
  // document is written. The other branch walks the same values singly: value 7 is component 1 of
  // point 2.
  if (!ascii_ && kLittle) {
    raw_array("Float64", "Points", 3, bytes_of(points.data(), points.size()), nullptr);
  } else {
    array_of("Float64", "Points", 3, 3 * points.size(),
             [&](std::size_t i) { return points[i / 3][i % 3]; });
  }
  text_ += "</Points>\n";
}

// Must come after all sections, because it opens the appended block. The underscore marks where
// raw data begins, and array offsets count from the byte right after it, so nothing may be added
// to text_ between this and the chunks.
void Writer::close(std::string_view element) {
  text_ += "</";
  text_ += element;
  text_ += ">\n";
  if (!ascii_) text_ += "<AppendedData encoding=\"raw\">\n_";
  tail_ = ascii_ ? "</VTKFile>\n" : "\n</AppendedData>\n</VTKFile>\n";
}

// Consumes the writer and joins text, chunks and tail. The chunks must go out in the order they
// were queued, as each offset was computed from those before it. Reserving the exact total first
// avoids regrowing a large string.
std::string Writer::finish(std::string_view element) && {
  close(element);
  text_.reserve(text_.size() + appended_size_ + tail_.size());
  for (const Chunk& c : appended_) text_ += c.bytes();
  text_ += tail_;
  return std::move(text_);
}

// Puts out the same bytes as finish, but straight from the chunks, without building the whole
// document in memory. Any failed piece returns early, so commit is reached only after the tail is
// written.
IoResult<void> Writer::write(const std::filesystem::path& path, std::string_view element) && {
  close(element);
  GRALVEN_ASSIGN_OR_RETURN(OutputFile out, OutputFile::create(path));
  // In pieces with Ctrl-C answered between them: one column of a large
  // model is hundreds of megabytes.
  GRALVEN_TRY(write_all(out, text_));
  for (const Chunk& c : appended_) GRALVEN_TRY(write_all(out, c.bytes()));
  GRALVEN_TRY(write_all(out, tail_));
  return out.commit();
}

IoResult<void> write_bytes(const std::filesystem::path& path, std::string_view bytes) {
  GRALVEN_ASSIGN_OR_RETURN(OutputFile out, OutputFile::create(path));
  GRALVEN_TRY(write_all(out, bytes));
  return out.commit();
}

// --- Containers as cells -----------------------------------------------------------------

IoResult<CellsOf> cells_of(const Vtk& value) {
  // The result may point into value's own coordinates through borrowed, so value must outlive it.
  // Each branch yields a single VTK cell type: 1 vertex, 4 polyline, 5 triangle or 12 hexahedron;
  // write_vtk depends on that. With no cells, offsets stays empty instead of holding a lone 0.
  CellsOf r;
  if (const auto* points = std::get_if<core::PointSet>(&value)) {
    const std::size_t n = points->size();
    r.borrowed = &points->coords();
    // Each point becomes a vertex cell that refers to itself, so cell i has connectivity i and
    // offsets i to i + 1. The attributes stay with the points.
    r.cells.types.assign(n, 1);
    r.cells.connectivity.resize(n);
    for (std::size_t i = 0; i < n; ++i) r.cells.connectivity[i] = i;
    if (n) {
      r.cells.offsets.resize(n + 1);
      for (std::size_t i = 0; i <= n; ++i) r.cells.offsets[i] = i;
    }
    r.point_batch = points->attributes();
    r.cell_batch = empty(static_cast<std::int64_t>(n));
    return r;
  }
  if (const auto* lines = std::get_if<core::Polylines>(&value)) {
    r.borrowed = &lines->vertices();
    std::vector<std::uint32_t> feature_of;
    // Index of the current part's first vertex. It advances by the stored vertices only, not by
    // the repeated closing index.
    std::size_t p = 0;
    const auto& fo = lines->feature_offsets();
    for (std::size_t f = 0; f + 1 < fo.size(); ++f) {
      for (std::size_t part = fo[f]; part < fo[f + 1]; ++part) {
        const std::size_t u = lines->part(part).size();
        if (r.cells.offsets.empty()) r.cells.offsets.push_back(0);
        for (std::size_t i = 0; i < u; ++i) r.cells.connectivity.push_back(p + i);
        // A closed part repeats its first vertex: four vertices starting at 10 give 10 11 12 13
        // 10, so the offset grows by 5 while p grows by 4. A single vertex is not repeated.
        if (lines->closed()[part] && u > 1) r.cells.connectivity.push_back(p);
        r.cells.types.push_back(4);
        r.cells.offsets.push_back(r.cells.connectivity.size());
        p += u;
        feature_of.push_back(static_cast<std::uint32_t>(f));
      }
    }
    r.point_batch = empty(static_cast<std::int64_t>(lines->vertices().size()));
    // The ids must be built before feature_of is moved away on the next line. Attributes belong to
    // features but cells are parts, so rows repeat: features with two parts and one part give rows
    // 0, 0, 1.
    auto ids = util::make_uint32(feature_of);
    GRALVEN_ASSIGN_OR_RETURN(Batch taken, take_rows(*lines->attributes(), std::move(feature_of)));
    GRALVEN_ASSIGN_OR_RETURN(r.cell_batch, util::set_column(*taken, "feature", std::move(ids)));
    return r;
  }
  if (const auto* mesh = std::get_if<core::Mesh>(&value)) {
    const auto& tris = mesh->triangles();
    r.borrowed = &mesh->vertices();
    r.cells.types.assign(tris.size(), 5);
    r.cells.connectivity.resize(3 * tris.size());
    if (!tris.empty()) {
      r.cells.offsets.resize(tris.size() + 1);
      r.cells.offsets[0] = 0;
    }
    // Tasks may run side by side because triangle t writes only its own three indices and offset t
    // + 1. Offset 0 belongs to no triangle and is set beforehand.
    parallel::for_range(tris.size(), 1 << 14, [&](std::size_t lo, std::size_t hi) {
      for (std::size_t t = lo; t < hi; ++t) {
        for (int k = 0; k < 3; ++k) r.cells.connectivity[3 * t + k] = tris[t][k];
        r.cells.offsets[t + 1] = 3 * (t + 1);
      }
    });
    r.point_batch = mesh->vertex_attributes();
    r.cell_batch = mesh->face_attributes();
    return r;
  }
  const auto& model = std::get<core::BlockModel>(value);
  // The corners are written as they are: eight points per block.
  r.corners = model.corners();
  const std::size_t blocks = r.corners.size();
  // A VTK hexahedron goes round each face in turn, so corners 2 and 3, and 6 and 7, trade places
  // against the model's order. For block 2, position 2 holds point 16 + 3 = 19.
  static constexpr std::size_t kHex[8] = {0, 1, 3, 2, 4, 5, 7, 6};
  r.cells.types.assign(blocks, 12);
  r.cells.connectivity.resize(8 * blocks);
  if (blocks) {
    r.cells.offsets.resize(blocks + 1);
    r.cells.offsets[0] = 0;
  }
  parallel::for_range(blocks, 1 << 14, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t b = lo; b < hi; ++b) {
      for (int m = 0; m < 8; ++m) r.cells.connectivity[8 * b + m] = 8 * b + kHex[m];
      r.cells.offsets[b + 1] = 8 * (b + 1);
    }
  });
  r.point_batch = empty(static_cast<std::int64_t>(8 * blocks));
  r.cell_batch = model.attributes();
  return r;
}

// --- Image data ----------------------------------------------------------------------------

IoResult<void> write_vti(const std::filesystem::path& path, const core::BlockModel& model,
                         Writer writer) {
  if (std::holds_alternative<core::Subblocked>(model.layout()))
    return std::unexpected(bad("sub-blocked models go to .vtu"));
  const core::Geometry& g = model.geometry();
  // Files the reader would refuse are not written.
  std::uint64_t nodes = 1;
  for (std::uint64_t c : g.count) {
    // A direction with c cells has c + 1 nodes, so 10 by 20 by 5 cells make 11 * 21 * 6 = 1386.
    // The first test catches c + 1 wrapping to zero, which would divide by zero; dividing the
    // limit keeps the product itself from overflowing.
    if (c + 1 == 0 || nodes > kMaxNodes / (c + 1)) return std::unexpected(bad("too many grid nodes"));
    nodes *= c + 1;
  }
  const std::size_t cells = static_cast<std::size_t>(g.cells());
  const Batch& attributes = model.attributes();
  const auto* masked = std::get_if<core::Masked>(&model.layout());
  Batch batch;
  if (attributes->num_columns() == 0) {
    batch = empty(static_cast<std::int64_t>(cells));
  } else if (!masked) {
    batch = attributes;
  } else {
    // One index per cell, null where the model has no block.
    std::vector<std::uint32_t> rows(cells, 0);
    std::vector<std::uint8_t> valid(cells, 0);
    // The index gives the cell of each attribute row. With index 4, 1, cell 4 takes row 0, cell 1
    // takes row 1, and the rest stay null, so take fills them with nulls.
    for (std::size_t k = 0; k < masked->index.size(); ++k) {
      rows[masked->index[k]] = static_cast<std::uint32_t>(k);
      valid[masked->index[k]] = 1;
    }
    arrow::UInt32Builder builder;
    std::shared_ptr<arrow::Array> index;
    if (!builder.AppendValues(rows.data(), static_cast<std::int64_t>(cells), valid.data()).ok() ||
        !builder.Finish(&index).ok())
      return std::unexpected(Error::arrow("could not build the row map"));
    util::ensure_compute_initialized();
    arrow::ArrayVector columns;
    for (int c = 0; c < attributes->num_columns(); ++c) {
      auto taken = util::take(attributes->column(c), *index);
      if (!taken.ok()) return std::unexpected(Error::arrow(taken.status()));
      columns.push_back(*std::move(taken));
    }
    batch = arrow::RecordBatch::Make(attributes->schema(), static_cast<std::int64_t>(cells),
                                     std::move(columns));
  }
  if (masked && cells > 0) {
    // In VTK's ghost array 32 marks a hidden cell and 0 a visible one. The column is built as
    // doubles, and Writer::data turns it into UInt8 by its name. It is added even when the model
    // has no attributes.
    std::vector<double> ghost(cells, 32.0);
    for (std::uint64_t cell : masked->index) ghost[cell] = 0.0;
    GRALVEN_ASSIGN_OR_RETURN(batch, util::set_column(*batch, "vtkGhostType",
                                                     util::make_float64(std::move(ghost), false)));
  }
  const auto list = [](std::initializer_list<double> values) {
    std::string s;
    for (double v : values) {
      if (!s.empty()) s.push_back(' ');
      util::append_message_number(s, v);
    }
    return s;
  };
  // Extents number the nodes and include both ends, so 10 cells along an axis read "0 10".
  const std::string extent = "0 " + std::to_string(g.count[0]) + " 0 " + std::to_string(g.count[1]) +
                             " 0 " + std::to_string(g.count[2]);
  const Eigen::Matrix3d r = core::block_frame(g.rotation);
  // Direction is written row by row. The entries are spelled out because Eigen stores a matrix by
  // columns unless told otherwise.
  const std::string direction = list({r(0, 0), r(0, 1), r(0, 2), r(1, 0), r(1, 1), r(1, 2), r(2, 0),
                                      r(2, 1), r(2, 2)});
  writer.open("ImageData", " WholeExtent=\"" + extent + "\" Origin=\"" +
                               list({g.origin[0], g.origin[1], g.origin[2]}) + "\" Spacing=\"" +
                               list({g.size[0], g.size[1], g.size[2]}) + "\" Direction=\"" +
                               direction + "\"");
  writer.text() += "<Piece Extent=\"" + extent + "\">\n";
  GRALVEN_TRY(writer.data("PointData", *empty(0)));
  GRALVEN_TRY(writer.data("CellData", *batch));
  writer.text() += "</Piece>\n";
  return std::move(writer).write(path, "ImageData");
}

// --- Write dispatch --------------------------------------------------------------------------

IoResult<void> write_vtk(const std::filesystem::path& path, const Vtk& value, bool ascii) {
  GRALVEN_ASSIGN_OR_RETURN(const std::string kind, extension(path));
  Writer writer(8, ascii);
  const auto* model = std::get_if<core::BlockModel>(&value);
  if (kind == "vti") {
    if (!model) return std::unexpected(bad(".vti files hold block models"));
    return write_vti(path, *model, std::move(writer));
  }
  if (kind == "vtr" || kind == "vts") return std::unexpected(bad(".vtr and .vts files are read only"));
  if (kind == "vtp" && model) return std::unexpected(bad("block models go to .vti or .vtu"));
  if (const auto* points = std::get_if<core::PointSet>(&value))
    GRALVEN_TRY(check_points(points->coords(), PointRule::Finite, bad));
  GRALVEN_ASSIGN_OR_RETURN(const CellsOf c, cells_of(value));
  // Blocks come back from their corners; sub-blocks of several sizes come
  // back as their centres, as they always have.
  if (model && !std::holds_alternative<core::Subblocked>(model->layout())) GRALVEN_TRY(reads_back(*model, c));
  const std::size_t cells = c.cells.size();
  const std::string element = kind == "vtp" ? "PolyData" : "UnstructuredGrid";
  writer.open(element, "");
  // All cells share one type, so the first speaks for all. With no cells it is 0, which matches no
  // count below and falls through to an empty Polys section.
  const std::uint8_t first = cells ? c.cells.types.front() : 0;
  const std::string points = std::to_string(c.points().size());
  if (kind == "vtu") {
    writer.text() += "<Piece NumberOfPoints=\"" + points + "\" NumberOfCells=\"" +
                     std::to_string(cells) + "\">\n";
  } else {
    // Gives the full cell count to the matching section and 0 to the others: a mesh of 12
    // triangles has 0 verts, 0 lines and 12 polys.
    const auto count = [&](std::uint8_t type) { return std::to_string(first == type ? cells : 0); };
    writer.text() += "<Piece NumberOfPoints=\"" + points + "\" NumberOfVerts=\"" + count(1) +
                     "\" NumberOfLines=\"" + count(4) + "\" NumberOfStrips=\"0\" NumberOfPolys=\"" +
                     count(5) + "\">\n";
  }
  GRALVEN_TRY(writer.data("PointData", *c.point_batch));
  GRALVEN_TRY(writer.data("CellData", *c.cell_batch));
  // From here the writer may hold views into c and, through it, into value, so both must live
  // until write returns.
  writer.points(c.points());
  const std::string section = kind == "vtu" ? "Cells" : first == 1 ? "Verts" : first == 4 ? "Lines" : "Polys";
  writer.text() += "<" + section + ">\n";
  // Only .vtu stores a type per cell; in .vtp the section name already says it.
  writer.cells(c.cells, kind == "vtu");
  writer.text() += "</" + section + ">\n</Piece>\n";
  // Last check before the output file is created, so an interrupt seen here leaves the path
  // untouched.
  if (util::interrupt_requested()) return std::unexpected(interrupted());
  return std::move(writer).write(path, element);
}

}  // namespace gralven::io::vtk
