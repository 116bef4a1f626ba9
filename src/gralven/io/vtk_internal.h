// The pieces of the VTK XML reader and writer, shared by the files of this
// folder and the engine tests.
#pragma once

#include <arrow/type_fwd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gralven/core/geometry.h"
#include "gralven/io/vtk.h"
#include "gralven/util/function_ref.h"

namespace gralven::io::vtk {

using core::Point3;
using Batch = std::shared_ptr<arrow::RecordBatch>;

// Lattices of more nodes are neither read nor written (the reader visits
// every node), and lists of nodes or cell centres that no array of the file
// backs hold at most kMaxPoints points (24 bytes each, 1.5 GiB in all): a
// few bytes of extent name them, so their size is bounded here, not only by
// the memory there is.
inline constexpr std::uint64_t kMaxNodes = std::uint64_t{1} << 31;
inline constexpr std::uint64_t kMaxPoints = std::uint64_t{1} << 26;

// The Vtk error of a fixed message.
Error bad(std::string message);

// --- Document model ---------------------------------------------------------------
//
// The document is scanned as text: elements are found by name, at any depth,
// from tag to tag, and their start tags split into attributes. Comments are
// skipped, and a start tag ends at the first ">" outside its quoted values,
// which may hold "<" and ">" as writers put them in names ("Cu_<DL"). An
// element and its content are views into the file's bytes. What the scan
// would misread is refused, naming the file: a start tag with a "<" outside
// its values before its ">" or anything but white space, "/" or ">" after
// its name, an element holding another of its own name, which the scan
// cannot tell from it when pairing end tags, and a comment without its end.

struct Element {
  std::vector<std::pair<std::string, std::string>> attributes;
  std::string_view content;
  // The file as messages name it (empty when unknown), for the elements
  // found in the content.
  std::string_view shown;

  // Every element `name` in the content.
  [[nodiscard]] IoResult<std::vector<Element>> all(std::string_view name) const;
  // The first of them, or none; an error anywhere in the content fails.
  [[nodiscard]] IoResult<std::optional<Element>> first(std::string_view name) const;
  // The value of the first attribute named exactly `name`.
  std::optional<std::string_view> attr(std::string_view name) const;
  // The attribute as a decimal count ("0" when missing); "`{}` must be a count".
  [[nodiscard]] IoResult<std::size_t> count(std::string_view name) const;
};

// Every element `name` in `text`, in document order; `shown` names the file
// in messages.
[[nodiscard]] IoResult<std::vector<Element>> elements(std::string_view text, std::string_view name,
                                                      std::string_view shown = {});
// The name="value" and name='value' pairs of a start tag, in order; text that
// is no such pair is skipped.
std::vector<std::pair<std::string, std::string>> attributes(std::string_view tag);
// The five predefined entities replaced, &amp; last.
std::string unescape(std::string_view text);

// The parsed file: views into its bytes, which the caller keeps alive.
struct File {
  std::string_view text;      // before "<AppendedData"
  std::string_view appended;  // after the "_" marker, to the end of the file
  // The end bound of the appended data and the offset of every appended
  // array, ascending.
  std::vector<std::size_t> offsets;
  unsigned header_width = 4;
  bool big_endian = false;
  bool compressed = false;
  bool appended_base64 = false;
  std::vector<double> nodata;  // numeric missing-value markers
  std::string_view shown;      // the file as messages name it, or empty
  // Compressed arrays of one file inflate to at most this many bytes in all
  // (64 times the file, at least 1 GiB), checked from their declared sizes
  // before inflating.
  std::uint64_t inflate_budget = std::uint64_t{1} << 30;
  mutable std::uint64_t inflated = 0;
  // The attribute columns of one file take at most the same budget, each
  // counted with its values and its fixed cost (kColumnCost), so that a small
  // file cannot describe a million one-row columns.
  mutable std::uint64_t column_bytes = 0;

  [[nodiscard]] static IoResult<File> parse(std::string_view bytes, std::string_view shown = {});
  [[nodiscard]] IoResult<Element> root() const;

  // The numbers of a DataArray, flat: at most `at_most` of them, decoding
  // and inflating no further; `more` is set when the array holds more.
  [[nodiscard]] IoResult<std::vector<double>> values(
      const Element& array, std::size_t at_most = std::numeric_limits<std::size_t>::max(),
      bool* more = nullptr) const;
  // The same written where place(count) says, once the count is known (at
  // most `capacity`); the count, `more` set when the array holds more.
  [[nodiscard]] IoResult<std::size_t> values_into(const Element& array, std::size_t capacity,
                                                  bool* more,
                                                  util::FunctionRef<double*(std::size_t)> place) const;
  // The data bytes of a binary or appended DataArray of a known type, at
  // most what `at_most` values need; `decoded` and `storage` hold them when
  // they are not a view into the file.
  [[nodiscard]] IoResult<std::string_view> data_bytes(const Element& array, std::size_t at_most,
                                                      bool* more, std::string& decoded,
                                                      std::string& storage) const;
  // The data bytes of one binary block (size header, zlib blocks).
  [[nodiscard]] IoResult<std::string> unpack(std::string_view block) const;
  // The same as a view: into `block` when uncompressed, else into `storage`;
  // at most `max_bytes` data bytes, `more` set when the block holds more.
  [[nodiscard]] IoResult<std::string_view> unpacked(
      std::string_view block, std::string& storage,
      std::uint64_t max_bytes = std::numeric_limits<std::uint64_t>::max(),
      bool* more = nullptr) const;

  // A PointData or CellData section (or none) as a table of `rows` rows.
  [[nodiscard]] IoResult<Batch> columns(const Element* section, std::size_t rows) const;
  // The first DataArray of a Points element as n points.
  [[nodiscard]] IoResult<std::vector<Point3>> coordinates(const Element& points,
                                                          std::size_t n) const;
};

// Values [lo, hi) of the data bytes of a binary array of a known `type`
// into out[0, hi - lo): as doubles, or as floats from Float32 bytes.
void decode(std::string_view type, std::string_view bytes, bool big_endian, double* out,
            std::size_t lo, std::size_t hi);
void decode_float32(std::string_view bytes, bool big_endian, float* out, std::size_t lo, std::size_t hi);

// The width in bytes of a DataArray type name, or none.
std::optional<std::size_t> width(std::string_view type);
// Standard base64, white space skipped, padding restarting every group.
[[nodiscard]] IoResult<std::string> base64(std::string_view text);
// Standard base64 with padding (for the tests and other writers).
std::string base64_encode(std::string_view bytes);

// The first DataArray of the section whose Name is `name`; "no `{}` array".
[[nodiscard]] IoResult<Element> named(const Element& section, std::string_view name);

// --- Cells and tables -------------------------------------------------------------

// An allocator whose resize leaves new elements unset: for index lists
// that are filled right after, so that a large file's lists are not zeroed
// first on one thread.
template <class T>
struct Unset : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = Unset<U>;
  };
  Unset() = default;
  template <class U>
  Unset(const Unset<U>&) noexcept {}
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};
using Indices = std::vector<std::size_t, Unset<std::size_t>>;

// The cells of one file in file order.
struct Cells {
  std::vector<std::uint8_t> types;
  Indices offsets;  // empty, or one more than the cells, from 0
  Indices connectivity;

  std::size_t size() const { return types.size(); }
  // Appends a section's cells (connectivity and offsets arrays); `types`
  // absent gives every cell `default_type`.
  [[nodiscard]] IoResult<void> extend(const File& file, const Element& section,
                                      const std::vector<double>* types, std::uint8_t default_type);
};

// A point set read from a file: coordinates must be finite, as the PointSet
// constructor requires.
[[nodiscard]] IoResult<core::PointSet> point_set(std::vector<Point3> points, Batch attributes);
// The refusal point_set gives for `p`, none where its coordinates are finite.
std::optional<Error> not_finite(const Point3& p);

// Row indices[r] of every column becomes row r; Arrow error on failure.
[[nodiscard]] IoResult<Batch> take_rows(const arrow::RecordBatch& batch,
                                        std::vector<std::uint32_t> indices);
// No columns, `rows` rows.
Batch empty(std::int64_t rows);

// Points, point table, cells and cell table of a .vtp or .vtu file as the
// container they describe.
[[nodiscard]] IoResult<Vtk> build(std::vector<Point3> points, Batch point_table, Cells cells,
                                  Batch cell_table);

// What a container writes into a .vtp or .vtu file.
struct CellsOf {
  std::vector<core::Corners> corners;            // block corners, eight per block
  const std::vector<Point3>* borrowed = nullptr;  // the container's own list
  Cells cells;
  Batch point_batch;
  Batch cell_batch;

  std::span<const Point3> points() const {
    if (borrowed) return *borrowed;
    static_assert(sizeof(core::Corners) == 8 * sizeof(Point3));
    return {corners.empty() ? nullptr : corners.front().data(), 8 * corners.size()};
  }
};
[[nodiscard]] IoResult<CellsOf> cells_of(const Vtk& value);

// --- Lattices ---------------------------------------------------------------------

// Grid files (.vti, .vtr, .vts) as a block model or a point set.
[[nodiscard]] IoResult<Vtk> grid(const File& file, std::string_view kind, const Element& dataset,
                                 const Element& piece, bool point_data);
// Hexahedra and voxels (8 points each, at least one cell) as a block model
// when they are equal boxes on one lattice, else the point set of their
// centres.
[[nodiscard]] IoResult<Vtk> blocks(std::span<const Point3> points, const Cells& cells,
                                  Batch cell_table);
// Whether the hexahedra written for a regular or masked model read back, as
// `blocks` reads them, as the model's own grid (or, for a masked model, a
// part of it cut at whole cells): cell sizes, axes and origin to a
// millionth of a cell. Block corners far out are rounded at their
// coordinates, and cells of a few hundred such roundings would read back
// stretched or as no grid; they are refused, naming .vti and Parquet, which
// store the origin and sizes as they are.
[[nodiscard]] IoResult<void> reads_back(const core::BlockModel& model, const CellsOf& written);
// The block-model geometry of an origin, three cell-step vectors and the
// cell counts, or none when they are not an orthogonal right-handed frame
// of positive finite sizes. `largest` is the largest absolute coordinate the
// vectors were taken from: squareness allows for their rounding.
std::optional<core::Geometry> frame(const Point3& origin, const std::array<Point3, 3>& axes,
                                    const core::Ijk& counts, double largest);

// The read of a whole document of `kind` ("vtp" ... "vts"); `shown` names
// the file in messages.
[[nodiscard]] IoResult<Vtk> read_document(std::string_view bytes, std::string_view kind,
                                          const std::string& shown, bool point_data,
                                          std::span<const Nodata> nodata);

// --- Writing ----------------------------------------------------------------------

class Writer {
 public:
  Writer(unsigned header_width, bool ascii) : header_width_(header_width), ascii_(ascii) {}

  // The XML declaration, the root and the dataset start tag.
  void open(std::string_view element, std::string_view extra);
  // A PointData or CellData section of the batch's columns.
  [[nodiscard]] IoResult<void> data(std::string_view section, const arrow::RecordBatch& batch);
  // One DataArray of "Float64", "Float32", "Int64" or "UInt8".
  void array(std::string_view type, std::string_view name, std::size_t components,
             const double* values, std::size_t n);
  void array(std::string_view type, std::string_view name, std::size_t components,
             const std::vector<double>& values) {
    array(type, name, components, values.data(), values.size());
  }
  void cells(const Cells& cells, bool with_types);
  void points(std::span<const Point3> points);
  // Closes the document and gives its bytes.
  std::string finish(std::string_view element) &&;
  // Closes the document and writes it through a temporary file renamed over
  // `path`, without joining its pieces first.
  [[nodiscard]] IoResult<void> write(const std::filesystem::path& path, std::string_view element) &&;

  std::string& text() { return text_; }
  unsigned header_width() const { return header_width_; }
  bool ascii() const { return ascii_; }

 private:
  // A piece of the appended section: its own bytes, or a view of memory that
  // `keep` (or the caller, until the writer is consumed) keeps alive.
  struct Chunk {
    std::string owned;
    std::string_view view;
    std::shared_ptr<const void> keep;
    std::string_view bytes() const { return owned.empty() ? view : std::string_view(owned); }
  };

  template <class Get>
  void array_of(std::string_view type, std::string_view name, std::size_t components,
                std::size_t n, Get get);
  // Binary only: an array whose little-endian bytes already exist.
  void raw_array(std::string_view type, std::string_view name, std::size_t components,
                 std::string_view bytes, std::shared_ptr<const void> keep);
  void head(std::string_view type, std::string_view name, std::size_t components);
  void close(std::string_view element);

  unsigned header_width_;
  bool ascii_;
  std::string text_;
  std::string tail_;
  std::vector<Chunk> appended_;
  std::size_t appended_size_ = 0;
};

// A regular or masked block model as image data.
[[nodiscard]] IoResult<void> write_vti(const std::filesystem::path& path,
                                       const core::BlockModel& model, Writer writer);

// Writes finished bytes through a temporary file renamed over `path`.
[[nodiscard]] IoResult<void> write_bytes(const std::filesystem::path& path, std::string_view bytes);

// The interrupt error of long loops (the interface discards its text).
Error interrupted();

}  // namespace gralven::io::vtk
