// The library's Parquet container: point sets, block models, plain tables and
// fitted models in one format, the JSON text under the schema-metadata key
// "gralven" saying what a file holds. Block models are also read and written
// in pieces, for models larger than memory.
#pragma once

#include <arrow/type_fwd.h>

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "gralven/core/block_model.h"
#include "gralven/core/geometry.h"
#include "gralven/core/points.h"
#include "gralven/core/polylines.h"
#include "gralven/io/error.h"
#include "gralven/io/output_file.h"
#include "gralven/util/arrow.h"

namespace gralven::util::json {
class Value;
}

namespace gralven::io::parquet {

inline constexpr std::uint64_t kRowsPerGroup = 1'048'576;
inline constexpr std::string_view kMetadataKey = "gralven";
// Columns whose names begin with this are the container's own.
inline constexpr std::string_view kReservedPrefix = "__gralven_";
inline constexpr std::string_view kIndexColumn = "__gralven_index";
inline constexpr std::array<std::string_view, 6> kBoundColumns = {
    "__gralven_u0", "__gralven_v0", "__gralven_w0",
    "__gralven_u1", "__gralven_v1", "__gralven_w1"};

using BatchPtr = std::shared_ptr<arrow::RecordBatch>;
using Columns = std::vector<std::pair<std::string, std::shared_ptr<arrow::Array>>>;

// ---- writing ---------------------------------------------------------------

// The open Parquet writer of one container file, with the container's fixed
// properties: ZSTD level 1, format 2.6 with version-2 data pages, chunk
// statistics, byte-stream-split floats, delta-packed `__gralven_index`,
// dictionaries elsewhere, at most `rows_per_group` rows per row group.
class Encoder {
 public:
  // Writes the Parquet header. `schema` (with its metadata) is the schema of
  // every batch to come; its Arrow form is kept in the footer.
  [[nodiscard]] static IoResult<Encoder> create(OutputFile file,
                                                std::shared_ptr<arrow::Schema> schema,
                                                std::uint64_t rows_per_group);

  Encoder(Encoder&&) noexcept;
  Encoder& operator=(Encoder&&) noexcept;
  ~Encoder();

  // Appends the batch as new row groups, the first starting at its first row;
  // an empty batch adds none. Columns must match the schema (not checked).
  // An interrupt request stops it between row groups or file writes.
  [[nodiscard]] IoResult<void> write(const arrow::RecordBatch& batch);
  // Writes the footer and moves the file over its target; after an
  // interrupt request the target is left as it was.
  [[nodiscard]] IoResult<void> finish() &&;

  const std::shared_ptr<arrow::Schema>& schema() const;

 private:
  struct Impl;
  explicit Encoder(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Writes the whole batch as one container file; `metadata`, when given, goes
// under the key "gralven" (replacing a value there), other keys stay.
[[nodiscard]] IoResult<void> write(const std::filesystem::path& path, const arrow::RecordBatch& batch,
                                   const std::optional<std::string>& metadata);

// A plain table of one schema and its batches, without container key.
[[nodiscard]] IoResult<void> write_table(const std::filesystem::path& path,
                                         const std::shared_ptr<arrow::Schema>& schema,
                                         const std::vector<BatchPtr>& batches);

// {"crs":…,"kind":"points","length_unit":…}
std::string points_metadata(const core::PointSet& points);
// x, y, z and the attributes, with the points metadata.
[[nodiscard]] IoResult<void> write_points(const std::filesystem::path& path,
                                          const core::PointSet& points);

// {"crs":…,"kind":"polylines","length_unit":…}
std::string polylines_metadata(const core::Polylines& lines);
// The attributes, then the nested `geometry` and `closed` columns, one row per
// feature, with the polylines metadata.
[[nodiscard]] IoResult<void> write_polylines(const std::filesystem::path& path,
                                             const core::Polylines& lines);

// ---- reading ---------------------------------------------------------------

// The layout a block-model file states.
struct FileLayout {
  enum class Kind { Regular, Masked, Subblocked };
  Kind kind = Kind::Regular;
  std::optional<core::Subgrid> subgrid;  // sub-blocked files only

  static FileLayout of(const core::Layout& layout);
  friend bool operator==(const FileLayout&, const FileLayout&) = default;
};

// What a file holds.
using Stored = std::variant<BatchPtr, core::PointSet, core::Polylines, core::BlockModel>;

// Every row of the file as one batch, schema metadata included, each column
// in one contiguous array. Flat numeric columns are decoded by row group in
// parallel straight into their final buffers; an interrupt request stops the
// read with an Io error.
[[nodiscard]] IoResult<BatchPtr> read_table(const std::filesystem::path& path);
// The batch and the text under "gralven" (unparsed).
[[nodiscard]] IoResult<std::pair<BatchPtr, std::string>> read_model(
    const std::filesystem::path& path);
// The value the file stores; a file without "kind" reads as a table.
[[nodiscard]] IoResult<Stored> read_parquet(const std::filesystem::path& path);

// Three numbers of the member `name`.
[[nodiscard]] IoResult<core::Point3> triple(const util::json::Value& json, std::string_view name);
// origin, size, count and rotation, checked for shape and type only.
[[nodiscard]] IoResult<core::Geometry> geometry(const util::json::Value& json);
[[nodiscard]] IoResult<FileLayout> file_layout(const util::json::Value& json);
// A block model from a batch of the file (`whole`) or a piece of it starting
// at row `offset`; reserved columns are dropped from the attributes.
[[nodiscard]] IoResult<core::BlockModel> decode(const core::Geometry& geometry,
                                                const FileLayout& layout,
                                                std::optional<std::string> crs,
                                                const arrow::RecordBatch& batch,
                                                std::uint64_t offset, bool whole);

// ---- block models in pieces -----------------------------------------------

class BlockChunks;

// A block-model file's description; reads only the footer and keeps no file
// open.
class BlockModelReader {
 public:
  [[nodiscard]] static IoResult<BlockModelReader> open(const std::filesystem::path& path);

  // Pieces of `rows` rows (the last holds the rest) with the named attribute
  // columns (all when none) in file order; the file is opened anew.
  [[nodiscard]] IoResult<BlockChunks> chunks(
      std::uint64_t rows, const std::optional<std::vector<std::string>>& columns) const;

  const std::filesystem::path& path() const { return path_; }
  const std::vector<std::string>& column_names() const { return column_names_; }
  const std::optional<std::string>& crs() const { return crs_; }
  const std::optional<std::string>& length_unit() const { return length_unit_; }
  const FileLayout& layout() const { return layout_; }
  const core::Geometry& geometry() const { return geometry_; }
  std::uint64_t rows() const { return rows_; }

 private:
  std::filesystem::path path_;
  std::vector<std::string> column_names_;
  std::optional<std::string> crs_;
  std::optional<std::string> length_unit_;
  FileLayout layout_;
  core::Geometry geometry_;
  std::uint64_t rows_ = 0;
};

// An open pass over a block-model file, one piece per `next`.
class BlockChunks {
 public:
  BlockChunks(BlockChunks&&) noexcept;
  BlockChunks& operator=(BlockChunks&&) noexcept;
  ~BlockChunks();

  // The next piece, nothing at the end, or the error of reading or decoding
  // it (the pass has then moved past its rows).
  std::optional<IoResult<core::BlockModel>> next();

 private:
  friend class BlockModelReader;
  struct Impl;
  explicit BlockChunks(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Writes a block-model file chunk by chunk. Grid, layout and CRS are fixed at
// creation; the first chunk fixes the columns; `finish` completes the file and
// only then replaces what the path held.
class BlockModelWriter {
 public:
  [[nodiscard]] static IoResult<BlockModelWriter> create(const std::filesystem::path& path,
                                                         const core::Geometry& geometry,
                                                         const FileLayout& layout,
                                                         std::optional<std::string> crs);
  BlockModelWriter(BlockModelWriter&&) noexcept;
  BlockModelWriter& operator=(BlockModelWriter&&) noexcept;
  ~BlockModelWriter();

  // Units given to the chunks' columns of these names.
  BlockModelWriter& with_units(std::vector<std::pair<std::string, std::string>> units);
  BlockModelWriter& with_length_unit(std::optional<std::string> unit);

  // Appends one chunk on the file's grid. A regular file takes every cell
  // once in index order; masked and sub-blocked files take their blocks in
  // increasing cell order. A refused chunk leaves the writer usable.
  [[nodiscard]] IoResult<void> write(const core::BlockModel& chunk);
  [[nodiscard]] IoResult<void> finish() &&;

  std::uint64_t rows() const;
  // The metadata text as the file will hold it.
  std::string metadata_text() const;

 private:
  struct Impl;
  explicit BlockModelWriter(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// One block model as a file, written as a single chunk.
[[nodiscard]] IoResult<void> write_block_model(const std::filesystem::path& path,
                                               const core::BlockModel& model);

// The bytes write_block_model builds beside the model's own columns: the
// cell index of a masked or sub-blocked model (and of a regular one without
// columns, whose rows it stands for), and the six bounds of each sub-block.
double block_model_write_bytes(const core::BlockModel& model);

// Streams the block-model file `input` to `output` in pieces of `rows` rows:
// each output piece is the input piece (or, without `keep`, its blocks only)
// with the columns `function(piece)` returns set on it. `function` returns
// std::expected<Columns, E>; E must be constructible from an io Error. The
// output is refused when it is the input file, and replaced only on success.
template <class E, class F>
std::expected<void, E> stream_map(const std::filesystem::path& input,
                                  const std::filesystem::path& output, std::uint64_t rows,
                                  bool keep, F&& function) {
  auto fail = [](Error e) { return std::unexpected(E(std::move(e))); };
  if (rows == 0) return fail(Error::metadata("chunks need at least one row"));
  if (same_file(input, output)) return fail(Error::metadata("the output must differ from the input"));
  auto reader = BlockModelReader::open(input);
  if (!reader) return fail(std::move(reader).error());
  auto chunks = reader->chunks(rows, std::nullopt);
  if (!chunks) return fail(std::move(chunks).error());
  auto writer = BlockModelWriter::create(output, reader->geometry(), reader->layout(), reader->crs());
  if (!writer) return fail(std::move(writer).error());
  writer->with_length_unit(reader->length_unit());
  while (auto piece = chunks->next()) {
    if (!*piece) return fail(std::move(*piece).error());
    const core::BlockModel& model = **piece;
    Result<core::BlockModel> base =
        keep ? Result<core::BlockModel>(model)
             : model.with_attributes(util::empty(static_cast<std::int64_t>(model.rows())));
    if (!base) return fail(Error(std::move(base).error()));
    std::expected<Columns, E> columns = function(model);
    if (!columns) return std::unexpected(std::move(columns).error());
    for (auto& [name, array] : *columns) {
      base = base->with_column(name, std::move(array));
      if (!base) return fail(Error(std::move(base).error()));
    }
    auto written = writer->write(*base);
    if (!written) return fail(std::move(written).error());
  }
  auto finished = std::move(*writer).finish();
  if (!finished) return fail(std::move(finished).error());
  return {};
}

}  // namespace gralven::io::parquet
