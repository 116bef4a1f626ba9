// Block-model files read and written in pieces.
#include <arrow/api.h>
#include <parquet/arrow/reader.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "gralven/core/units.h"
#include "gralven/io/parquet.h"
#include "gralven/io/parquet_internal.h"
#include "gralven/util/json.h"

namespace gralven::io::parquet {

namespace json = util::json;

// ---- reader --------------------------------------------------------------------

struct BlockChunks::Impl {
  // Members are destroyed in reverse order, so the batch reader declared below goes away before
  // the opened file it reads from. Keep this order: Arrow requires the file reader to outlive the
  // batch reader it hands out.
  detail::OpenReader opened;
  std::unique_ptr<arrow::RecordBatchReader> batches;
  std::optional<std::string> crs;
  std::optional<std::string> length_unit;
  FileLayout layout;
  core::Geometry geometry;
  // Rows handed out so far, which is also the file row at which the next piece starts.
  std::uint64_t offset = 0;
  bool done = false;
};

// The moves and the destructor are defined here because unique_ptr needs the complete Impl to
// destroy it.
BlockChunks::BlockChunks(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
BlockChunks::BlockChunks(BlockChunks&&) noexcept = default;
BlockChunks& BlockChunks::operator=(BlockChunks&&) noexcept = default;
BlockChunks::~BlockChunks() = default;

// Reads the schema and the key-value metadata, checks them and keeps the results. The reader
// opened here is dropped on return, and chunks() opens the path again for the data.
IoResult<BlockModelReader> BlockModelReader::open(const std::filesystem::path& path) {
  BlockModelReader out;
  out.path_ = path;
  GRALVEN_ASSIGN_OR_RETURN(auto opened, detail::open_reader(path, 1));
  auto text = detail::metadata_text(*opened.schema);
  if (!text) return std::unexpected(Error::metadata("not a block model file"));
  auto parsed = json::parse(*text);
  if (!parsed) return std::unexpected(Error::metadata(parsed.error().message()));
  if (detail::string_member(*parsed, "kind") != "block_model")
    return std::unexpected(Error::metadata("not a block model file"));
  GRALVEN_ASSIGN_OR_RETURN(out.layout_, file_layout(*parsed));
  GRALVEN_ASSIGN_OR_RETURN(out.geometry_, parquet::geometry(*parsed));
  // Chunks are decoded one at a time; what the whole file must satisfy is
  // checked here, as the block-model constructors would.
  if (auto valid = out.geometry_.validate(); !valid) return std::unexpected(Error(std::move(valid).error()));
  GRALVEN_ASSIGN_OR_RETURN(out.crs_, detail::text_member(*parsed, "crs"));
  GRALVEN_ASSIGN_OR_RETURN(out.length_unit_, detail::text_member(*parsed, "length_unit"));
  // Reserved columns are left out of the public names. They stay in the file and chunks() adds
  // them back by prefix.
  for (const auto& field : opened.schema->fields()) {
    if (!field->name().starts_with(kReservedPrefix)) out.column_names_.push_back(field->name());
  }
  out.rows_ = opened.rows;
  // A regular file stores one row per grid cell, so a grid of 1000 cells with 999 rows is refused
  // here rather than at the last piece.
  if (out.layout_.kind == FileLayout::Kind::Regular && out.rows_ != out.geometry_.cells())
    return std::unexpected(Error(gralven::Error::row_count(out.geometry_.cells(), out.rows_)));
  return out;
}

// Each call opens its own reader, so several iterations over one file keep separate positions.
// Without a column list, the names collected by open() are used.
IoResult<BlockChunks> BlockModelReader::chunks(
    std::uint64_t rows, const std::optional<std::vector<std::string>>& columns) const {
  if (rows == 0) return std::unexpected(Error::metadata("chunks need at least one row"));
  auto impl = std::make_unique<BlockChunks::Impl>();
  // The batch size is set again below once the file's row count is known.
  GRALVEN_ASSIGN_OR_RETURN(impl->opened, detail::open_reader(path_, 1));
  const arrow::Schema& schema = *impl->opened.schema;
  const std::vector<std::string>& names = columns ? *columns : column_names_;
  // One flag per schema field. Flags rather than a list of indices mean that a name given twice is
  // read once and that columns come back in file order: asking for b, a, b from a file holding a,
  // b gives a, b.
  std::vector<char> chosen(static_cast<std::size_t>(schema.num_fields()), 0);
  for (const auto& name : names) {
    auto at = util::field_index(schema, name);
    if (!at) return std::unexpected(Error::metadata("no column " + name));
    chosen[static_cast<std::size_t>(*at)] = 1;
  }
  // Reserved columns are read even when the caller's list leaves them out, so decode() receives
  // them with any selection.
  for (int i = 0; i < schema.num_fields(); ++i) {
    if (schema.field(i)->name().starts_with(kReservedPrefix)) chosen[static_cast<std::size_t>(i)] = 1;
  }
  std::vector<int> fields;
  for (int i = 0; i < schema.num_fields(); ++i)
    if (chosen[static_cast<std::size_t>(i)]) fields.push_back(i);

  // Clamps the piece size to the file's row count and to what the signed batch size can hold, then
  // to at least 1. Asking for 1,000,000 rows of a 2,500-row file gives 2,500; an empty file gives
  // 1, as a batch size of 0 would be no use to the reader.
  const std::uint64_t batch = std::max<std::uint64_t>(
      1, std::min<std::uint64_t>({rows, impl->opened.rows,
                                  static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())}));
  GRALVEN_TRY(detail::guarded([&]() -> IoResult<void> {
    auto& reader = *impl->opened.reader;
    reader.set_batch_size(static_cast<std::int64_t>(batch));
    // All row groups are requested in file order, which next() relies on when it counts rows to
    // find where a piece starts.
    std::vector<int> groups(static_cast<std::size_t>(reader.num_row_groups()));
    for (std::size_t g = 0; g < groups.size(); ++g) groups[g] = static_cast<int>(g);
    // Parquet selects columns by leaf, not by top-level field, so the field indices are translated
    // before the call.
    auto batches = reader.GetRecordBatchReader(groups, detail::leaves_of(reader, fields));
    if (!batches.ok()) return std::unexpected(Error::parquet(batches.status()));
    impl->batches = std::move(batches).ValueUnsafe();
    return {};
  }));
  impl->crs = crs_;
  impl->length_unit = length_unit_;
  impl->layout = layout_;
  impl->geometry = geometry_;
  // A file of zero rows yields no piece, whatever its columns.
  impl->done = impl->opened.rows == 0;
  return BlockChunks(std::move(impl));
}

// Returns nullopt at the end of the file, an error if reading or decoding failed, and a model
// piece otherwise. Pieces come in file order.
std::optional<IoResult<core::BlockModel>> BlockChunks::next() {
  // The null check covers an object that has been moved from, which behaves like a finished one.
  if (!impl_ || impl_->done) return std::nullopt;
  BatchPtr batch;
  auto read = detail::guarded([&]() -> IoResult<void> {
    auto status = impl_->batches->ReadNext(&batch);
    if (!status.ok()) return std::unexpected(Error::arrow(status));
    return {};
  });
  if (!read) return IoResult<core::BlockModel>(std::unexpected(std::move(read).error()));
  // Arrow signals the end of the stream with an OK status and a null batch. Setting done keeps
  // later calls from reading again.
  if (!batch) {
    impl_->done = true;
    return std::nullopt;
  }
  // The start is taken before the offset advances: batches of 1000 rows start at 0, 1000, 2000.
  // The offset moves even if decoding then fails, so it stays in step with the batch reader, which
  // has already passed those rows.
  const std::uint64_t start = impl_->offset;
  impl_->offset += static_cast<std::uint64_t>(batch->num_rows());
  auto piece = decode(impl_->geometry, impl_->layout, impl_->crs, *batch, start, false);
  if (piece) piece->set_length_unit(impl_->length_unit);
  return piece;
}

// ---- writer --------------------------------------------------------------------

struct BlockModelWriter::Impl {
  std::vector<std::pair<std::string, std::string>> units;
  // Empty until the first write, because the columns are not known before a chunk arrives. The
  // output file waits in the member below and is then moved into the encoder.
  std::optional<Encoder> encoder;
  std::optional<OutputFile> file;
  FileLayout layout;
  core::Geometry geometry;
  std::optional<std::string> crs;
  // Tells a length unit never set, which leaves the key out of the metadata, from one set to
  // nullopt, which writes the key as null.
  bool has_length_unit = false;
  std::optional<std::string> length_unit;
  // Rows of completed writes. For a regular file this is also the next cell expected.
  std::uint64_t rows = 0;
  // The last cell written to a masked or sub-blocked file.
  std::optional<std::uint64_t> last_cell;
  // Set once the encoder failed: nothing more can reach the file.
  bool failed = false;

  // Builds the JSON text stored in the file's schema metadata, and the counterpart of what
  // BlockModelReader::open parses. Keys are emitted in alphabetical order, so a new key belongs at
  // its sorted place.
  std::string metadata() const {
    json::Writer w;
    w.begin_object().key("count").begin_array();
    for (auto c : geometry.count) w.unsigned_integer(c);
    w.end_array().key("crs");
    if (crs) w.string(*crs); else w.null();
    // The grid key appears for sub-blocked files alone, and is null when the layout has no fixed
    // subgrid.
    if (layout.kind == FileLayout::Kind::Subblocked) {
      w.key("grid");
      if (layout.subgrid) {
        w.begin_array();
        for (auto c : *layout.subgrid) w.unsigned_integer(c);
        w.end_array();
      } else {
        w.null();
      }
    }
    w.key("kind").string("block_model").key("layout");
    switch (layout.kind) {
      case FileLayout::Kind::Regular: w.string("regular"); break;
      case FileLayout::Kind::Masked: w.string("masked"); break;
      case FileLayout::Kind::Subblocked: w.string("subblocked"); break;
    }
    if (has_length_unit) {
      w.key("length_unit");
      if (length_unit) w.string(*length_unit); else w.null();
    }
    w.key("origin").begin_array();
    for (double x : geometry.origin) w.number(x);
    w.end_array().key("rotation").begin_array();
    w.number(geometry.rotation.azimuth).number(geometry.rotation.dip).number(geometry.rotation.rake);
    w.end_array().key("size").begin_array();
    for (double x : geometry.size) w.number(x);
    w.end_array().end_object();
    return w.take();
  }
};

BlockModelWriter::BlockModelWriter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
BlockModelWriter::BlockModelWriter(BlockModelWriter&&) noexcept = default;
BlockModelWriter& BlockModelWriter::operator=(BlockModelWriter&&) noexcept = default;
BlockModelWriter::~BlockModelWriter() = default;

// Checks the grid and creates the output, but writes no schema yet. That happens in the first
// write(), so units and the length unit have to be set between the two.
IoResult<BlockModelWriter> BlockModelWriter::create(const std::filesystem::path& path,
                                                    const core::Geometry& geometry,
                                                    const FileLayout& layout,
                                                    std::optional<std::string> crs) {
  // No chunk could ever match an invalid grid; refuse it before touching the file.
  if (auto valid = geometry.validate(); !valid) return std::unexpected(Error(valid.error()));
  auto impl = std::make_unique<Impl>();
  impl->geometry = geometry;
  impl->layout = layout;
  impl->crs = std::move(crs);
  GRALVEN_ASSIGN_OR_RETURN(auto file, OutputFile::create(path));
  impl->file.emplace(std::move(file));
  return BlockModelWriter(std::move(impl));
}

// Replaces the whole list rather than adding to it. The units are applied to the columns of each
// chunk in write().
BlockModelWriter& BlockModelWriter::with_units(std::vector<std::pair<std::string, std::string>> units) {
  impl_->units = std::move(units);
  return *this;
}

BlockModelWriter& BlockModelWriter::with_length_unit(std::optional<std::string> unit) {
  impl_->has_length_unit = true;
  impl_->length_unit = std::move(unit);
  return *this;
}

// Gives 0 once finish() has taken the state away.
std::uint64_t BlockModelWriter::rows() const { return impl_ ? impl_->rows : 0; }
std::string BlockModelWriter::metadata_text() const { return impl_->metadata(); }

namespace {

// Compares exactly, without tolerance, so an origin that differs in the last bit counts as another
// grid. A NaN in either grid makes them differ.
bool same_grid(const core::Geometry& a, const core::Geometry& b) {
  for (int i = 0; i < 3; ++i) {
    if (!(a.origin[i] == b.origin[i]) || !(a.size[i] == b.size[i]) || a.count[i] != b.count[i])
      return false;
  }
  return a.rotation.azimuth == b.rotation.azimuth && a.rotation.dip == b.rotation.dip &&
         a.rotation.rake == b.rotation.rake;
}

std::shared_ptr<arrow::Field> reserved_field(std::string_view name,
                                             std::shared_ptr<arrow::DataType> type) {
  return arrow::field(std::string(name), std::move(type), /*nullable=*/false);
}

}  // namespace

// Checks the chunk against the file's layout, adds the index and bound columns the layout needs,
// and passes one batch to the encoder. Errors found before the encoder is involved leave the
// writer's state unchanged, so another chunk can still be written.
IoResult<void> BlockModelWriter::write(const core::BlockModel& chunk) {
  if (!impl_) return std::unexpected(Error::metadata("the file is already finished"));
  Impl& s = *impl_;
  if (s.failed) return std::unexpected(Error::metadata("the file was abandoned after a failed write"));
  const std::uint64_t n = chunk.rows();
  const std::uint64_t w = s.rows;
  if (!same_grid(chunk.geometry(), s.geometry))
    return std::unexpected(Error::metadata("chunk geometry differs from the file's"));

  const auto& layout = chunk.layout();
  const auto* masked = std::get_if<core::Masked>(&layout);
  const auto* sub = std::get_if<core::Subblocked>(&layout);
  const bool no_attributes = chunk.attributes()->num_columns() == 0;
  bool index_column = false;
  bool bound_columns = false;
  switch (s.layout.kind) {
    case FileLayout::Kind::Regular: {
      bool ok = false;
      if (std::holds_alternative<core::Regular>(layout)) {
        // A chunk with a regular layout covers the whole grid from cell 0, so it fits only while
        // no rows have been written. An empty chunk changes nothing and is accepted.
        ok = w == 0 || n == 0;
      } else if (masked) {
        ok = true;
        // Part of a regular file arrives as a masked chunk whose cells continue the count: after
        // 1000 rows, its index must read 1000, 1001, 1002 and so on, without gaps.
        for (std::uint64_t r = 0; r < n && ok; ++r) ok = masked->index[r] == w + r;
      }
      if (!ok) return std::unexpected(Error::metadata("a regular file takes every cell once, in index order"));
      // Without attributes the batch would have no columns at all, and so nothing to carry the row
      // count. The index column fills that role.
      index_column = no_attributes;
      break;
    }
    case FileLayout::Kind::Masked:
      if (sub) return std::unexpected(Error::metadata("sub-blocks cannot go to a masked file"));
      // Cells must keep increasing across chunks, or the file would not read back.
      if (n > 0 && s.last_cell && chunk.cell_of(0) <= *s.last_cell)
        return std::unexpected(Error::metadata("blocks must be written in increasing cell order"));
      index_column = true;
      break;
    case FileLayout::Kind::Subblocked:
      if (!sub) return std::unexpected(Error::metadata("a sub-blocked file takes sub-blocked chunks"));
      // Equality is allowed here, unlike for masked files, because the sub-blocks of one parent
      // may be split between two chunks. After parent 7, a chunk may start at 7 or 8 but not at 6.
      if (n > 0 && s.last_cell && sub->parent.front() < *s.last_cell)
        return std::unexpected(Error::metadata("blocks must be written in increasing cell order"));
      index_column = true;
      bound_columns = true;
      break;
  }

  // Attribute columns with the writer's units.
  BatchPtr attributes = chunk.attributes();
  for (const auto& [name, unit] : s.units) {
    // A unit for a column the chunk lacks is skipped without an error.
    if (!util::field_index(*attributes->schema(), name)) continue;
    auto united = core::units::with_unit_unchecked(attributes, name, unit);
    if (!united) return std::unexpected(Error(std::move(united).error()));
    attributes = std::move(*united);
  }
  // These two lists grow in parallel from here on: field i must describe column i.
  auto fields = attributes->schema()->fields();
  auto columns = attributes->columns();
  // The columns the file adds take memory in proportion to the rows (a
  // regular model without columns has no other); a chunk they do not fit
  // in fails as an allocation does.
  try {
    if (index_column) {
      std::vector<std::uint64_t> cells(n);
      if (sub) {
        std::copy(sub->parent.begin(), sub->parent.end(), cells.begin());
      } else if (masked) {
        std::copy(masked->index.begin(), masked->index.end(), cells.begin());
      } else {
        // Counting from 0 is right because a regular chunk with rows was accepted above only when
        // nothing had been written before it.
        for (std::uint64_t r = 0; r < n; ++r) cells[r] = r;
      }
      fields.push_back(reserved_field(kIndexColumn, arrow::uint64()));
      columns.push_back(util::make_uint64(std::move(cells)));
    }
    if (bound_columns) {
      // Turns the six bounds stored per row into six separate columns, in the order of
      // kBoundColumns.
      for (std::size_t b = 0; b < 6; ++b) {
        std::vector<double> values(n);
        for (std::uint64_t r = 0; r < n; ++r) values[r] = sub->extents[r][b];
        fields.push_back(reserved_field(kBoundColumns[b], arrow::float64()));
        columns.push_back(util::make_float64(std::move(values), false));
      }
    }
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::os(ENOMEM));
  } catch (const std::length_error&) {
    return std::unexpected(Error::os(ENOMEM));
  }
  // Works on a copy, as the chunk's schema metadata is shared and must not change.
  std::shared_ptr<arrow::KeyValueMetadata> map =
      attributes->schema()->metadata() ? attributes->schema()->metadata()->Copy()
                                       : std::make_shared<arrow::KeyValueMetadata>();
  // Append does not replace an existing key, so an entry carried over from the attributes is
  // removed first. Otherwise the file could hold two descriptions.
  if (const int at = map->FindKey(std::string(kMetadataKey)); at >= 0) (void)map->Delete(at);
  map->Append(std::string(kMetadataKey), s.metadata());
  auto schema = arrow::schema(std::move(fields), std::move(map));
  auto batch = arrow::RecordBatch::Make(schema, static_cast<std::int64_t>(n), std::move(columns));
  // RecordBatch::Make checks nothing itself; this catches columns whose length or type does not
  // match the schema.
  if (auto status = batch->Validate(); !status.ok()) return std::unexpected(Error::arrow(status));

  if (s.encoder) {
    // The first chunk fixed the columns; a chunk that differs would corrupt the file.
    const auto& file_schema = *s.encoder->schema();
    // Names, types and order must all match. The nullable flags may differ, as long as a column
    // the file declares non-nullable has no nulls in this chunk.
    bool same = file_schema.num_fields() == schema->num_fields();
    for (int i = 0; same && i < schema->num_fields(); ++i) {
      const auto& a = *file_schema.field(i);
      const auto& b = *schema->field(i);
      same = a.name() == b.name() && a.type()->Equals(*b.type()) &&
             (a.nullable() || batch->column(i)->null_count() == 0);
    }
    if (!same) return std::unexpected(Error::metadata("chunk columns differ from the file's"));
  } else {
    // The file is moved into the encoder, so there is no second attempt if creation fails; the
    // writer is marked as failed instead. The schema passed here carries the metadata text as it
    // stands at the first write.
    auto encoder = Encoder::create(std::move(*s.file), schema, kRowsPerGroup);
    s.file.reset();
    if (!encoder) {
      s.failed = true;
      return std::unexpected(std::move(encoder).error());
    }
    s.encoder.emplace(std::move(*encoder));
  }
  auto written = s.encoder->write(*batch);
  if (!written) {
    // A half-written row group cannot be taken back: the writer is done.
    s.encoder.reset();
    s.failed = true;
    return written;
  }
  // The counters advance only after a successful write, so the order checks for the next chunk
  // compare against rows the encoder accepted.
  s.rows += n;
  // Regular files need no last cell, since their row count already gives the next one.
  if (n > 0 && s.layout.kind != FileLayout::Kind::Regular) s.last_cell = chunk.cell_of(n - 1);
  return {};
}

// Takes the state out of the writer first, so the writer is finished even when an error is
// returned, and a later write() or finish() reports that.
IoResult<void> BlockModelWriter::finish() && {
  if (!impl_) return std::unexpected(Error::metadata("the file is already finished"));
  auto impl = std::move(impl_);
  // write() checks the order of cells but cannot know whether more chunks will follow, so
  // completeness is checked here.
  if (impl->layout.kind == FileLayout::Kind::Regular && impl->rows != impl->geometry.cells())
    return std::unexpected(Error::metadata("a regular file needs all " +
                                           std::to_string(impl->geometry.cells()) + " cells, got " +
                                           std::to_string(impl->rows)));
  if (impl->failed) return std::unexpected(Error::metadata("the file was abandoned after a failed write"));
  // An empty chunk is enough to create the encoder, so a masked or sub-blocked file with zero rows
  // needs one write of an empty chunk.
  if (!impl->encoder) return std::unexpected(Error::metadata("no blocks were written"));
  return std::move(*impl->encoder).finish();
}

// Estimates the memory write() allocates for the columns it adds, not the size of the file. A
// sub-block takes 8 bytes of index and six 8-byte bounds, 56 in all, so a million sub-blocks need
// 56 million bytes. Masked models, and regular ones without attributes, need the index alone.
double block_model_write_bytes(const core::BlockModel& model) {
  const auto rows = static_cast<double>(model.rows());
  const auto& layout = model.layout();
  if (std::holds_alternative<core::Subblocked>(layout)) return 56.0 * rows;
  if (std::holds_alternative<core::Masked>(layout) || model.attributes()->num_columns() == 0)
    return 8.0 * rows;
  return 0.0;
}

// Writes the model as a single chunk. The length unit is set before the write because the metadata
// text goes into the schema that the first write hands to the encoder.
IoResult<void> write_block_model(const std::filesystem::path& path, const core::BlockModel& model) {
  GRALVEN_ASSIGN_OR_RETURN(auto writer, BlockModelWriter::create(path, model.geometry(),
                                                                 FileLayout::of(model.layout()),
                                                                 model.crs()));
  writer.with_length_unit(model.length_unit());
  GRALVEN_TRY(writer.write(model));
  return std::move(writer).finish();
}

}  // namespace gralven::io::parquet
