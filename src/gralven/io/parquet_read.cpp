// Reading container files whole, and turning their batches into block models.
#include <arrow/api.h>
#include <arrow/io/file.h>
#include <fcntl.h>
#include <parquet/arrow/reader.h>
#include <parquet/arrow/schema.h>
#include <parquet/file_reader.h>
#include <parquet/metadata.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cerrno>
#include <limits>
#include <string>
#include <utility>

#include "gralven/io/parquet.h"
#include "gralven/io/parquet_internal.h"
#include "gralven/util/json.h"
#include "gralven/util/parallel.h"
#include "gralven/util/text.h"

namespace gralven::io::parquet {

namespace json = util::json;

namespace detail {

namespace {

void collect_leaves(const ::parquet::arrow::SchemaField& field, std::vector<int>& out) {
  if (field.is_leaf()) {
    out.push_back(field.column_index);
    return;
  }
  for (const auto& child : field.children) collect_leaves(child, out);
}

const char* codec_name(::parquet::Compression::type codec) {
  switch (codec) {
    case ::parquet::Compression::SNAPPY: return "snappy";
    case ::parquet::Compression::GZIP: return "gzip";
    case ::parquet::Compression::BROTLI: return "brotli";
    case ::parquet::Compression::LZ4:
    case ::parquet::Compression::LZ4_FRAME:
    case ::parquet::Compression::LZ4_HADOOP: return "lz4";
    case ::parquet::Compression::LZO: return "lzo";
    case ::parquet::Compression::BZ2: return "bz2";
    default: return "unknown";
  }
}

}  // namespace

IoResult<OpenReader> open_reader(const std::filesystem::path& path, std::int64_t batch_size) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(Error::os(errno));
  struct stat st{};
  if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    const int err = S_ISDIR(st.st_mode) ? EISDIR : errno;
    ::close(fd);
    return std::unexpected(Error::os(err));
  }
  auto file = arrow::io::ReadableFile::Open(fd);
  if (!file.ok()) {
    ::close(fd);
    return std::unexpected(Error::arrow(file.status()));
  }
  return guarded([&]() -> IoResult<OpenReader> {
    ::parquet::arrow::FileReaderBuilder builder;
    arrow::Status status = builder.Open(*file);
    if (!status.ok()) return std::unexpected(Error::parquet(status));
    // Only uncompressed and ZSTD column chunks are read.
    const auto metadata = builder.raw_reader()->metadata();
    for (int g = 0; g < metadata->num_row_groups(); ++g) {
      const auto group = metadata->RowGroup(g);
      for (int c = 0; c < group->num_columns(); ++c) {
        const auto codec = group->ColumnChunk(c)->compression();
        if (codec != ::parquet::Compression::UNCOMPRESSED && codec != ::parquet::Compression::ZSTD)
          return std::unexpected(Error::parquet(std::string("unsupported compression codec ") +
                                                codec_name(codec) +
                                                "; only uncompressed and zstd columns can be read"));
      }
    }
    ::parquet::ArrowReaderProperties properties;
    properties.set_batch_size(std::max<std::int64_t>(batch_size, 1));
    // Column chunks are read as each column reaches them rather than all
    // buffered up front: the file's bytes never sit in memory beside the
    // decoded table, which halves the peak of a whole-file read.
    properties.set_pre_buffer(false);
    builder.properties(properties);
    OpenReader out;
    out.rows = static_cast<std::uint64_t>(std::max<std::int64_t>(metadata->num_rows(), 0));
    auto built = builder.Build();
    if (!built.ok()) return std::unexpected(Error::parquet(built.status()));
    out.reader = std::move(built).ValueUnsafe();
    status = out.reader->GetSchema(&out.schema);
    if (!status.ok()) return std::unexpected(Error::parquet(status));
    return out;
  });
}

std::vector<int> leaves_of(const ::parquet::arrow::FileReader& reader,
                           const std::vector<int>& fields) {
  std::vector<int> out;
  const auto& manifest = reader.manifest();
  for (int f : fields) {
    if (f >= 0 && static_cast<std::size_t>(f) < manifest.schema_fields.size())
      collect_leaves(manifest.schema_fields[static_cast<std::size_t>(f)], out);
  }
  return out;
}

std::optional<std::string> metadata_text(const arrow::Schema& schema) {
  const auto& map = schema.metadata();
  if (!map) return std::nullopt;
  const int at = map->FindKey(std::string(kMetadataKey));
  if (at < 0) return std::nullopt;
  return map->value(at);
}

std::shared_ptr<const arrow::KeyValueMetadata> without_key(const arrow::Schema& schema) {
  const auto& map = schema.metadata();
  if (!map) return nullptr;
  std::vector<std::string> keys, values;
  for (int64_t i = 0; i < map->size(); ++i) {
    if (map->key(i) == kMetadataKey) continue;
    keys.push_back(map->key(i));
    values.push_back(map->value(i));
  }
  if (keys.empty()) return nullptr;
  return arrow::key_value_metadata(std::move(keys), std::move(values));
}

std::optional<std::string> string_member(const json::Value& value, std::string_view name) {
  if (!value.is_object()) return std::nullopt;
  const json::Value* member = value.find(name);
  if (!member || !member->is_string()) return std::nullopt;
  return member->as_string();
}

IoResult<std::optional<std::string>> text_member(const json::Value& value, std::string_view name) {
  const json::Value* member = value.is_object() ? value.find(name) : nullptr;
  if (!member || member->is_null()) return std::nullopt;
  if (!member->is_string())
    return std::unexpected(Error::metadata("`" + std::string(name) + "` must be a string"));
  return member->as_string();
}

}  // namespace detail

namespace {

IoResult<json::Value> parse_metadata(const std::string& text) {
  auto parsed = json::parse(text);
  if (!parsed) return std::unexpected(Error::metadata(parsed.error().message()));
  return std::move(*parsed);
}

// The batch under the same fields with `metadata` as its schema metadata.
IoResult<BatchPtr> with_schema_metadata(const arrow::RecordBatch& batch,
                                        std::shared_ptr<const arrow::KeyValueMetadata> metadata) {
  auto schema = arrow::schema(batch.schema()->fields(), std::move(metadata));
  auto out = arrow::RecordBatch::Make(schema, batch.num_rows(), batch.columns());
  auto status = out->Validate();
  if (!status.ok()) return std::unexpected(Error::arrow(status));
  return out;
}

// A reserved column of the expected type without nulls.
template <class ArrayType>
IoResult<std::shared_ptr<ArrayType>> reserved(const arrow::RecordBatch& batch, std::string_view name,
                                              arrow::Type::type type, const char* type_text) {
  auto column = util::find_column(batch, name);
  if (!column) return std::unexpected(Error::metadata("missing column " + std::string(name)));
  if (column->type_id() != type || column->null_count() > 0)
    return std::unexpected(Error::metadata("column " + std::string(name) + " must hold " +
                                           type_text + " without nulls"));
  return std::static_pointer_cast<ArrayType>(column);
}

}  // namespace

IoResult<BatchPtr> read_table(const std::filesystem::path& path) {
  GRALVEN_ASSIGN_OR_RETURN(
      auto opened,
      detail::open_reader(path, static_cast<std::int64_t>(std::min<std::uint64_t>(
                                    kRowsPerGroup, std::numeric_limits<std::int64_t>::max()))));
  const auto& schema = opened.schema;
  if (schema->num_fields() == 0) {
    if (opened.rows > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::unexpected(Error::parquet("row count out of range"));
    return arrow::RecordBatch::Make(schema, static_cast<std::int64_t>(opened.rows),
                                    std::vector<std::shared_ptr<arrow::Array>>{});
  }
  return detail::guarded([&]() -> IoResult<BatchPtr> {
    opened.reader->set_use_threads(parallel::thread_count() > 1);
    // One batch of every row: each column is decoded straight into one
    // buffer across the row groups, the columns in parallel, and nothing is
    // joined afterwards.
    opened.reader->set_batch_size(static_cast<std::int64_t>(std::clamp<std::uint64_t>(
        opened.rows, 1, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))));
    auto batch_reader = opened.reader->GetRecordBatchReader();
    if (!batch_reader.ok()) return std::unexpected(Error::parquet(batch_reader.status()));
    std::vector<BatchPtr> batches;
    while (true) {
      BatchPtr batch;
      auto status = (*batch_reader)->ReadNext(&batch);
      if (!status.ok()) return std::unexpected(Error::arrow(status));
      if (!batch) break;
      if (batch->num_columns() != schema->num_fields())
        return std::unexpected(Error::arrow("a batch does not match the file's schema"));
      batches.push_back(std::move(batch));
    }
    if (batches.empty()) {
      auto empty = arrow::RecordBatch::MakeEmpty(schema);
      if (!empty.ok()) return std::unexpected(Error::arrow(empty.status()));
      return *empty;
    }
    if (batches.size() == 1) return with_schema_metadata(*batches[0], schema->metadata());
    // Batches can still come apart (a row count the file misstates, say).
    std::vector<std::shared_ptr<arrow::Array>> columns;
    std::int64_t rows = 0;
    for (const auto& b : batches) rows += b->num_rows();
    for (int c = 0; c < schema->num_fields(); ++c) {
      std::vector<std::shared_ptr<arrow::Array>> pieces;
      pieces.reserve(batches.size());
      for (const auto& b : batches) pieces.push_back(b->column(c));
      auto joined = arrow::Concatenate(pieces);
      if (!joined.ok()) return std::unexpected(Error::arrow(joined.status()));
      columns.push_back(std::move(joined).ValueUnsafe());
    }
    auto out = arrow::RecordBatch::Make(schema, rows, std::move(columns));
    auto status = out->Validate();
    if (!status.ok()) return std::unexpected(Error::arrow(status));
    return out;
  });
}

IoResult<std::pair<BatchPtr, std::string>> read_model(const std::filesystem::path& path) {
  GRALVEN_ASSIGN_OR_RETURN(auto batch, read_table(path));
  auto text = detail::metadata_text(*batch->schema());
  if (!text) return std::unexpected(Error::metadata("no gralven metadata"));
  return std::pair{std::move(batch), std::move(*text)};
}

IoResult<Stored> read_parquet(const std::filesystem::path& path) {
  GRALVEN_ASSIGN_OR_RETURN(auto batch, read_table(path));
  auto text = detail::metadata_text(*batch->schema());
  if (!text) return Stored(std::move(batch));
  GRALVEN_ASSIGN_OR_RETURN(auto json, parse_metadata(*text));
  auto kind = detail::string_member(json, "kind");
  if (!kind) return Stored(std::move(batch));
  GRALVEN_ASSIGN_OR_RETURN(auto crs, detail::text_member(json, "crs"));
  GRALVEN_ASSIGN_OR_RETURN(auto length_unit, detail::text_member(json, "length_unit"));
  if (*kind == "points") {
    GRALVEN_ASSIGN_OR_RETURN(auto plain, with_schema_metadata(*batch, detail::without_key(*batch->schema())));
    auto points = core::PointSet::from_table(*plain, "x", "y", std::string("z"));
    if (!points) return std::unexpected(Error(std::move(points).error()));
    // A stored point set comes back only as the PointSet constructor would build it.
    for (const core::Point3& p : points->coords())
      if (!std::isfinite(p[0]) || !std::isfinite(p[1]) || !std::isfinite(p[2]))
        return std::unexpected(Error(gralven::Error::geometry("coordinates must be finite")));
    points->set_crs(std::move(crs));
    points->set_length_unit(std::move(length_unit));
    return Stored(std::move(*points));
  }
  if (*kind == "polylines") {
    GRALVEN_ASSIGN_OR_RETURN(auto plain, with_schema_metadata(*batch, detail::without_key(*batch->schema())));
    auto lines = core::Polylines::from_nested(*plain);
    if (!lines) return std::unexpected(Error(std::move(lines).error()));
    lines->set_crs(std::move(crs));
    lines->set_length_unit(std::move(length_unit));
    return Stored(std::move(*lines));
  }
  if (*kind == "block_model") {
    GRALVEN_ASSIGN_OR_RETURN(auto grid, geometry(json));
    GRALVEN_ASSIGN_OR_RETURN(auto layout, file_layout(json));
    GRALVEN_ASSIGN_OR_RETURN(auto model, decode(grid, layout, std::move(crs), *batch, 0, true));
    model.set_length_unit(std::move(length_unit));
    return Stored(std::move(model));
  }
  return std::unexpected(Error::metadata("unknown kind " + util::quoted(*kind)));
}

IoResult<core::Point3> triple(const json::Value& value, std::string_view name) {
  auto bad = [&] {
    return std::unexpected(Error::metadata("`" + std::string(name) + "` must hold 3 values"));
  };
  const json::Value* member = value.is_object() ? value.find(name) : nullptr;
  if (!member || !member->is_array() || member->size() != 3) return bad();
  core::Point3 out{};
  for (std::size_t i = 0; i < 3; ++i) {
    if (!(*member)[i].is_number()) return bad();
    out[i] = (*member)[i].as_double();
  }
  return out;
}

IoResult<core::Geometry> geometry(const json::Value& value) {
  core::Geometry g;
  GRALVEN_ASSIGN_OR_RETURN(g.origin, triple(value, "origin"));
  GRALVEN_ASSIGN_OR_RETURN(g.size, triple(value, "size"));
  const json::Value* count = value.is_object() ? value.find("count") : nullptr;
  if (!count || !count->is_array() || count->size() != 3)
    return std::unexpected(Error::metadata("`count` must hold 3 values"));
  for (std::size_t i = 0; i < 3; ++i) {
    if ((*count)[i].kind() != json::Value::Kind::Unsigned)
      return std::unexpected(Error::metadata("`count` must hold 3 values"));
    g.count[i] = (*count)[i].as_unsigned();
  }
  GRALVEN_ASSIGN_OR_RETURN(auto rotation, triple(value, "rotation"));
  g.rotation = core::Rotation{rotation[0], rotation[1], rotation[2]};
  return g;
}

IoResult<FileLayout> file_layout(const json::Value& value) {
  GRALVEN_ASSIGN_OR_RETURN(auto layout, detail::text_member(value, "layout"));
  if (!layout || *layout == "regular") return FileLayout{};
  if (*layout == "masked") return FileLayout{FileLayout::Kind::Masked, std::nullopt};
  // Reading an unknown layout as regular would pair rows with the wrong cells.
  if (*layout != "subblocked")
    return std::unexpected(Error::metadata("unknown layout " + util::quoted(*layout)));
  const json::Value* grid = value.find("grid");
  if (!grid || grid->is_null()) return FileLayout{FileLayout::Kind::Subblocked, std::nullopt};
  if (!grid->is_array() || grid->size() != 3)
    return std::unexpected(Error::metadata("sub-grid must hold 3 counts"));
  core::Subgrid subgrid{};
  for (std::size_t i = 0; i < 3; ++i) {
    const json::Value& c = (*grid)[i];
    if (c.kind() != json::Value::Kind::Unsigned ||
        c.as_unsigned() > std::numeric_limits<std::uint32_t>::max())
      return std::unexpected(Error::metadata("sub-grid must hold 3 counts"));
    subgrid[i] = static_cast<std::uint32_t>(c.as_unsigned());
  }
  return FileLayout{FileLayout::Kind::Subblocked, subgrid};
}

IoResult<core::BlockModel> decode(const core::Geometry& geometry, const FileLayout& layout,
                                  std::optional<std::string> crs, const arrow::RecordBatch& batch,
                                  std::uint64_t offset, bool whole) {
  const auto& schema = *batch.schema();
  std::vector<std::shared_ptr<arrow::Field>> fields;
  std::vector<std::shared_ptr<arrow::Array>> columns;
  for (int i = 0; i < schema.num_fields(); ++i) {
    if (schema.field(i)->name().starts_with(kReservedPrefix)) continue;
    fields.push_back(schema.field(i));
    columns.push_back(batch.column(i));
  }
  auto attributes = arrow::RecordBatch::Make(arrow::schema(fields, detail::without_key(schema)),
                                             batch.num_rows(), std::move(columns));
  const auto n = static_cast<std::uint64_t>(batch.num_rows());

  Result<core::BlockModel> model = std::unexpected(gralven::Error::geometry("unreachable"));
  switch (layout.kind) {
    case FileLayout::Kind::Regular: {
      if (whole) {
        model = core::BlockModel::regular(geometry, attributes);
        break;
      }
      if (n > 0 && offset > std::numeric_limits<std::uint64_t>::max() - n)
        return std::unexpected(Error(gralven::Error::geometry("mask index outside the grid")));
      std::vector<std::uint64_t> cells(n);
      for (std::uint64_t r = 0; r < n; ++r) cells[r] = offset + r;
      model = core::BlockModel::masked(geometry, std::move(cells), attributes);
      break;
    }
    case FileLayout::Kind::Masked: {
      GRALVEN_ASSIGN_OR_RETURN(auto index, reserved<arrow::UInt64Array>(
                                               batch, kIndexColumn, arrow::Type::UINT64,
                                               "unsigned 64-bit integers"));
      std::vector<std::uint64_t> cells(index->raw_values(), index->raw_values() + index->length());
      model = core::BlockModel::masked(geometry, std::move(cells), attributes);
      break;
    }
    case FileLayout::Kind::Subblocked: {
      std::array<std::shared_ptr<arrow::DoubleArray>, 6> bounds;
      for (std::size_t b = 0; b < 6; ++b) {
        GRALVEN_ASSIGN_OR_RETURN(bounds[b], reserved<arrow::DoubleArray>(
                                                batch, kBoundColumns[b], arrow::Type::DOUBLE,
                                                "64-bit floats"));
      }
      GRALVEN_ASSIGN_OR_RETURN(auto index, reserved<arrow::UInt64Array>(
                                               batch, kIndexColumn, arrow::Type::UINT64,
                                               "unsigned 64-bit integers"));
      std::vector<core::Extent> extents(n);
      for (std::uint64_t r = 0; r < n; ++r)
        for (std::size_t b = 0; b < 6; ++b) extents[r][b] = bounds[b]->Value(static_cast<int64_t>(r));
      std::vector<std::uint64_t> parents(index->raw_values(), index->raw_values() + index->length());
      model = core::BlockModel::subblocked(geometry, std::move(parents), std::move(extents),
                                           layout.subgrid, attributes);
      break;
    }
  }
  if (!model) return std::unexpected(Error(std::move(model).error()));
  model->set_crs(std::move(crs));
  return std::move(*model);
}

}  // namespace gralven::io::parquet
