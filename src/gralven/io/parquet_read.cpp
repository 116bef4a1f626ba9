// Reading container files whole, and turning their batches into block models.
#include <arrow/api.h>
#include <arrow/io/file.h>
#include <fcntl.h>
#include <parquet/arrow/reader.h>
#include <parquet/arrow/schema.h>
#include <parquet/column_reader.h>
#include <parquet/file_reader.h>
#include <parquet/metadata.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cerrno>
#include <limits>
#include <mutex>
#include <string>
#include <utility>

#include "gralven/io/parquet.h"
#include "gralven/io/parquet_internal.h"
#include "gralven/io/text_file.h"
#include "gralven/util/interrupt.h"
#include "gralven/util/json.h"
#include "gralven/util/parallel.h"
#include "gralven/util/text.h"

namespace gralven::io::parquet {

namespace json = util::json;

namespace detail {

namespace {

// Walks the field depth first, so a nested field adds its leaf columns in the order its children
// are listed. A struct with two numeric members adds two indices where a flat field adds one,
// which is why field positions and Parquet column indices must not be mixed up.
void collect_leaves(const ::parquet::arrow::SchemaField& field, std::vector<int>& out) {
  if (field.is_leaf()) {
    out.push_back(field.column_index);
    return;
  }
  for (const auto& child : field.children) collect_leaves(child, out);
}

// Several LZ4 framings share one name, because the result goes only into the error text of
// `open_reader`; the decision to refuse is made there on the enum value, not on this string.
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

// Opening goes in steps that depend on each other: descriptor, Arrow file, footer, codec check,
// reader properties, then the reader and its schema. Errors up to the Arrow file are reported
// directly; everything that enters the Parquet library runs inside `guarded`, since that library
// throws.
IoResult<OpenReader> open_reader(const std::filesystem::path& path, std::int64_t batch_size) {
  GRALVEN_ASSIGN_OR_RETURN(FileDescriptor fd, open_for_reading(path));
  // Arrow closes the descriptor from here on.
  auto file = arrow::io::ReadableFile::Open(fd.get());
  // Ownership of the descriptor moves only after this check. Were `release` called first, a failed
  // open would leave nobody here to close it.
  if (!file.ok()) return std::unexpected(Error::arrow(file.status()));
  fd.release();
  return guarded([&]() -> IoResult<OpenReader> {
    ::parquet::arrow::FileReaderBuilder builder;
    arrow::Status status = builder.Open(*file);
    if (!status.ok()) return std::unexpected(Error::parquet(status));
    // Only uncompressed and ZSTD column chunks are read.
    const auto metadata = builder.raw_reader()->metadata();
    // Each column chunk states its own codec, so every chunk of every row group is looked at, not
    // just the first. Doing it here, from the footer alone, refuses the file before any buffer for
    // its data is allocated.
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
    // A batch size of zero or less would leave the reader without a usable step, so it is raised
    // to one.
    properties.set_batch_size(std::max<std::int64_t>(batch_size, 1));
    // Column chunks are read as each column reaches them rather than all
    // buffered up front: the file's bytes never sit in memory beside the
    // decoded table, which halves the peak of a whole-file read.
    properties.set_pre_buffer(false);
    // The properties must be handed over before `Build`, which makes the reader from them.
    builder.properties(properties);
    OpenReader out;
    // Kept beside the reader because `read_through_arrow` opens one more Parquet reader per run on
    // the same file object.
    out.source = *file;
    // The footer holds a signed count; a negative one becomes 0 here, as the cast alone would turn
    // -1 into the largest unsigned value. `read_table` uses this number just for files without
    // columns and otherwise adds up the row groups.
    out.rows = static_cast<std::uint64_t>(std::max<std::int64_t>(metadata->num_rows(), 0));
    auto built = builder.Build();
    if (!built.ok()) return std::unexpected(Error::parquet(built.status()));
    out.reader = std::move(built).ValueUnsafe();
    status = out.reader->GetSchema(&out.schema);
    if (!status.ok()) return std::unexpected(Error::parquet(status));
    return out;
  });
}

// Turns top-level field positions into the Parquet column indices that the Arrow reader's
// selection takes. Positions outside the schema are passed over without an error, so a caller that
// needs every field must check the result itself, as `read_through_arrow` does by comparing column
// counts.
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
  // `FindKey` gives the index of the first entry with this key, or -1 when there is none. An entry
  // with empty text is still found and returned, and so differs from a missing one.
  const int at = map->FindKey(std::string(kMetadataKey));
  if (at < 0) return std::nullopt;
  return map->value(at);
}

// Rebuilds the metadata entry by entry, keeping the order of the others and dropping every entry
// under the container's key, repeated ones too. Returning null rather than an empty map gives a
// schema that held just this key the same form as one that had no metadata.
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

// Lenient lookup: a value that is no object, a missing member and a member of another type all
// give none. `read_parquet` uses it for "kind", so a file whose "kind" is a number is read as a
// plain table instead of being refused.
std::optional<std::string> string_member(const json::Value& value, std::string_view name) {
  if (!value.is_object()) return std::nullopt;
  const json::Value* member = value.find(name);
  if (!member || !member->is_string()) return std::nullopt;
  return member->as_string();
}

IoResult<std::optional<std::string>> text_member(const json::Value& value, std::string_view name) {
  const json::Value* member = value.is_object() ? value.find(name) : nullptr;
  // Absent and null mean the same here, so a writer may put `"crs": null` or leave the member out.
  // A value that is no object also ends up here, as `member` is then null.
  if (!member || member->is_null()) return std::nullopt;
  if (!member->is_string())
    return std::unexpected(Error::metadata("`" + std::string(name) + "` must be a string"));
  return member->as_string();
}

}  // namespace detail

namespace {

// Keeps the parser's message but reports it as a Metadata error, so that broken JSON under the
// container's key is told apart from a broken Parquet file.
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
  // The checks run in this order because the cast at the end is unchecked: it is valid only once
  // the type id has matched. Nulls are refused since `decode` copies the raw values, and the slot
  // of a null holds no meaningful number.
  auto column = util::find_column(batch, name);
  if (!column) return std::unexpected(Error::metadata("missing column " + std::string(name)));
  if (column->type_id() != type || column->null_count() > 0)
    return std::unexpected(Error::metadata("column " + std::string(name) + " must hold " +
                                           type_text + " without nulls"));
  return std::static_pointer_cast<ArrayType>(column);
}

}  // namespace

namespace {

// Rows decoded between two looks at the interrupt flag.
constexpr std::int64_t kWindow = 65'536;

// A top-level column whose Parquet values are its Arrow values bit for bit: a
// flat leaf of floats or of integers as wide as the Arrow type, without
// repetition and with at most one definition level.
struct Direct {
  // Position in the schema, used to put the finished array back in its place. It differs from
  // `leaf` as soon as a nested field comes earlier: after a struct of two leaves at field 0, the
  // flat field 1 is Parquet column 2.
  int field = 0;  // top-level field
  int leaf = 0;   // Parquet column
  int width = 0;  // bytes per value
  // True when the column has definition levels, meaning nulls are possible, not that there are
  // any. Whether the finished array gets a bitmap is decided later from the counted nulls.
  bool nullable = false;
  std::shared_ptr<arrow::Buffer> values;
  // Allocated just for nullable columns and not cleared; every bit that matters is written either
  // by `decode_group` or from `EdgeBits`.
  std::shared_ptr<arrow::Buffer> validity;
  // Each decoding task writes the one slot of its own row group, so the tasks need no lock here;
  // the sum is taken after all of them have ended.
  std::vector<std::int64_t> nulls;  // per row group
};

// The byte width of a field read directly from `leaf`, or 0.
int direct_width(const arrow::DataType& type, const ::parquet::ColumnDescriptor& leaf) {
  // A repetition level means a list, and more than one definition level means an optional parent
  // above the value. In both cases levels no longer map one to one onto rows and a single validity
  // bit, so the column is left to the Arrow reader.
  if (leaf.max_repetition_level() != 0 || leaf.max_definition_level() > 1) return 0;
  const auto physical = leaf.physical_type();
  const auto& logical = leaf.logical_type();
  const bool plain = !logical || logical->is_none();
  auto integer = [&](int bits, bool is_signed) {
    // A Parquet integer without annotation is signed. Such an INT64 column can be read directly as
    // Arrow INT64, while UINT64 needs an annotation of 64 bits, unsigned; without it the width is
    // 0 and the Arrow reader takes over.
    if (plain) return is_signed;
    if (!logical->is_int()) return false;
    const auto& i = static_cast<const ::parquet::IntLogicalType&>(*logical);
    return i.bit_width() == bits && i.is_signed() == is_signed;
  };
  // Both types must agree: the Arrow type fixes what the buffer will hold, the physical type which
  // decoder fills it. An 8-bit Arrow integer stored as Parquet INT32, for instance, falls to the
  // default, as its values would have to be narrowed.
  switch (type.id()) {
    case arrow::Type::DOUBLE: return physical == ::parquet::Type::DOUBLE && plain ? 8 : 0;
    case arrow::Type::FLOAT: return physical == ::parquet::Type::FLOAT && plain ? 4 : 0;
    case arrow::Type::INT64: return physical == ::parquet::Type::INT64 && integer(64, true) ? 8 : 0;
    case arrow::Type::UINT64: return physical == ::parquet::Type::INT64 && integer(64, false) ? 8 : 0;
    case arrow::Type::INT32: return physical == ::parquet::Type::INT32 && integer(32, true) ? 4 : 0;
    case arrow::Type::UINT32: return physical == ::parquet::Type::INT32 && integer(32, false) ? 4 : 0;
    default: return 0;
  }
}

// The validity bits of rows whose bitmap byte other row groups share; they
// are set once every group is decoded.
struct EdgeBits {
  std::mutex mutex;
  // Pairs of a row counted from the start of the whole table and its validity. Tasks of different
  // row groups append in no fixed order, which does no harm because each row occurs once.
  std::vector<std::pair<std::uint64_t, bool>> bits;
};

// Decodes one row group of a direct column into rows [first, first + rows)
// of its buffers; returns the group's null count.
template <class DType>
IoResult<std::int64_t> decode_group(::parquet::ColumnReader& reader, Direct& column,
                                    std::uint64_t first, std::int64_t rows, EdgeBits& edges) {
  using T = typename DType::c_type;
  // The cast is unchecked; the overload below picks `DType` from the reader's own physical type,
  // which makes it valid.
  auto& typed = static_cast<::parquet::TypedColumnReader<DType>&>(reader);
  // Row groups cover disjoint ranges of the value buffer, so tasks can write here at the same time
  // without a lock. Only the bitmap, where eight rows share a byte, needs the extra care that
  // follows.
  T* out = reinterpret_cast<T*>(column.values->mutable_data()) + first;
  std::uint8_t* bitmap = column.nullable ? column.validity->mutable_data() : nullptr;
  // Rows whose bitmap byte lies wholly in this group are written here.
  const std::uint64_t inner_begin = (first + 7) / 8 * 8;
  // With first = 10 and rows = 20, inner_begin is 16 and inner_end is 24: rows 16 to 23 are set in
  // place, rows 10 to 15 and 24 to 29 go to the edge list. A group of 3 rows starting at 1 gives 8
  // and 0, so no row counts as inner and all three go to the list.
  const std::uint64_t inner_end = (first + static_cast<std::uint64_t>(rows)) / 8 * 8;
  // One window's worth of levels is enough, as the buffer is used anew for each window. A required
  // column has no definition levels, so it gets none and `ReadBatch` is passed null instead.
  std::vector<std::int16_t> levels(column.nullable ? static_cast<std::size_t>(std::min(rows, kWindow)) : 0);
  std::vector<std::pair<std::uint64_t, bool>> edge;
  std::int64_t nulls = 0;
  for (std::int64_t done = 0; done < rows;) {
    if (util::interrupt_requested()) return std::unexpected(detail::interrupted());
    const std::int64_t want = std::min(rows - done, kWindow);
    // For a nullable column `ReadBatch` returns the number of levels, one per row, and puts the
    // number of non-null values into `values`. It may deliver less than `want`, for example at the
    // end of a page, so the loop advances by `got`.
    std::int64_t values = 0;
    const std::int64_t got =
        typed.ReadBatch(want, column.nullable ? levels.data() : nullptr, nullptr, out + done, &values);
    // A result of 0 with rows still to come means the chunk has run out; without this check the
    // loop would not end. The two upper limits keep the spreading below within the window.
    if (got <= 0 || got > want || values > got)
      return std::unexpected(Error::arrow(arrow::Status::IOError(
          "a column chunk holds fewer values than its row group's rows")));
    if (column.nullable) {
      // The values came packed at the window's start; spread them over their
      // rows from the back, zeroing the null slots.
      std::int64_t from = values;
      // Take levels 1, 0, 1, 0 with the values a, b packed in front. From the back: row 3 becomes
      // zero, row 2 takes b, row 1 becomes zero, row 0 takes a. Going forward, zeroing row 1 would
      // destroy b before it had moved to row 2.
      for (std::int64_t i = got; i-- > 0;) {
        if (levels[static_cast<std::size_t>(i)] > 0) {
          out[done + i] = out[done + --from];
        } else {
          out[done + i] = T{};
          ++nulls;
        }
      }
      for (std::int64_t i = 0; i < got; ++i) {
        const std::uint64_t row = first + static_cast<std::uint64_t>(done + i);
        // Level 1 is the highest a direct column can have, so any level above 0 means a value is
        // present.
        const bool valid = levels[static_cast<std::size_t>(i)] > 0;
        if (row >= inner_begin && row < inner_end)
          arrow::bit_util::SetBitTo(bitmap, static_cast<std::int64_t>(row), valid);
        else
          edge.emplace_back(row, valid);
      }
    }
    done += got;
  }
  if (!edge.empty()) {
    // The edge rows are gathered in a local list first, so the lock is taken at most once per task
    // instead of once per row.
    std::lock_guard lock(edges.mutex);
    edges.bits.insert(edges.bits.end(), edge.begin(), edge.end());
  }
  return nulls;
}

// Picks the decoder by the stored physical type. Unsigned Arrow columns go through the signed
// decoders too: `direct_width` admitted them only at equal width, so the bytes placed in the
// buffer are the same under either reading.
IoResult<std::int64_t> decode_group(::parquet::ColumnReader& reader, Direct& column,
                                    std::uint64_t first, std::int64_t rows, EdgeBits& edges) {
  switch (reader.type()) {
    case ::parquet::Type::DOUBLE:
      return decode_group<::parquet::DoubleType>(reader, column, first, rows, edges);
    case ::parquet::Type::FLOAT:
      return decode_group<::parquet::FloatType>(reader, column, first, rows, edges);
    case ::parquet::Type::INT64:
      return decode_group<::parquet::Int64Type>(reader, column, first, rows, edges);
    case ::parquet::Type::INT32:
      return decode_group<::parquet::Int32Type>(reader, column, first, rows, edges);
    default: return std::unexpected(Error::arrow("unexpected physical type"));
  }
}

// Runs one decoding task, turning an exception of the Parquet library into
// the Arrow error its Arrow reader reports for a damaged column.
template <class F>
auto read_guarded(F&& f) -> decltype(f()) {
  // Exceptions are caught inside the task, on the worker where they arise, so that `try_for_each`
  // and `try_collect` receive an error value. `bad_alloc` has to come before `std::exception`, its
  // base class, or running out of memory would be reported as an IO error.
  try {
    return f();
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::arrow(arrow::Status::OutOfMemory("out of memory")));
  } catch (const std::exception& e) {
    return std::unexpected(Error::arrow(arrow::Status::IOError(e.what())));
  }
}

// Row groups are read through the Arrow reader in at most this many runs of
// consecutive groups, each run by its own reader on a worker; the split
// depends on the group count alone.
constexpr std::int64_t kRuns = 64;

// The given fields through the Arrow reader: every row group read on its own
// in batches of up to a row group's worth of rows, the row groups in parallel,
// and the pieces joined column by column in file order.
IoResult<std::vector<std::shared_ptr<arrow::Array>>> read_through_arrow(
    const detail::OpenReader& opened, const std::vector<int>& fields, std::int64_t rows) {
  using Pieces = std::vector<std::vector<std::shared_ptr<arrow::Array>>>;  // [column][piece]
  // The footer already parsed by `open_reader` is shared with the readers made below, which saves
  // each run from reading and parsing it again.
  const auto metadata = opened.reader->parquet_reader()->metadata();
  const std::vector<int> leaves = detail::leaves_of(*opened.reader, fields);
  const std::int64_t groups = metadata->num_row_groups();
  // The caller has returned already when the file has no rows, so there is at least one row group
  // here and `runs` is not 0 in the divisions below.
  const std::int64_t runs = std::min(groups, kRuns);
  auto read = parallel::try_collect<Pieces, Error>(
      static_cast<std::size_t>(runs), [&](std::size_t run) -> IoResult<Pieces> {
        return read_guarded([&]() -> IoResult<Pieces> {
          ::parquet::ArrowReaderProperties properties = opened.reader->properties();
          properties.set_batch_size(static_cast<std::int64_t>(kRowsPerGroup));
          // A single run reads its columns in parallel instead.
          properties.set_use_threads(runs == 1 && parallel::thread_count() > 1);
          auto made = ::parquet::arrow::FileReader::Make(
              arrow::default_memory_pool(),
              ::parquet::ParquetFileReader::Open(opened.source, ::parquet::default_reader_properties(),
                                                 metadata),
              properties);
          if (!made.ok()) return std::unexpected(Error::parquet(made.status()));
          const auto& reader = *made;
          Pieces out(fields.size());
          // Multiplying before dividing spreads the groups evenly and without gaps, since one
          // run's `last` is the next run's `first`. With 100 groups and 64 runs, run 0 takes group
          // 0 and run 1 takes groups 1 and 2; the last run ends at 100.
          const auto first = static_cast<int>(groups * static_cast<std::int64_t>(run) / runs);
          const auto last = static_cast<int>(groups * static_cast<std::int64_t>(run + 1) / runs);
          for (int g = first; g < last; ++g) {
            // Asking for one group at a time means no batch spans two groups. The reader
            // reassembles nested leaves, so its batches have one column per requested field rather
            // than one per leaf.
            auto batches = reader->GetRecordBatchReader({g}, leaves);
            if (!batches.ok()) return std::unexpected(Error::parquet(batches.status()));
            while (true) {
              if (util::interrupt_requested()) return std::unexpected(detail::interrupted());
              BatchPtr batch;
              auto status = (*batches)->ReadNext(&batch);
              if (!status.ok()) return std::unexpected(Error::arrow(status));
              // A null batch with an OK status is how a record batch reader signals its end.
              if (!batch) break;
              if (batch->num_columns() != static_cast<int>(fields.size()))
                return std::unexpected(Error::arrow("a batch does not match the file's schema"));
              for (std::size_t c = 0; c < fields.size(); ++c)
                out[c].push_back(batch->column(static_cast<int>(c)));
            }
          }
          return out;
        });
      });
  if (!read) return std::unexpected(std::move(read).error());
  // Regroups the pieces from [run][column] to [column][piece]. Runs are walked by index and each
  // covers consecutive row groups, so every column's pieces end up in file order; another walk
  // would mix up rows between these columns and the direct ones.
  std::vector<std::vector<std::shared_ptr<arrow::Array>>> pieces(fields.size());
  for (auto& run : *read)
    for (std::size_t c = 0; c < fields.size(); ++c)
      for (auto& piece : run[c]) pieces[c].push_back(std::move(piece));
  read->clear();
  std::int64_t length = 0;
  // `fields` must not be empty, or `front` would have nothing to return; `read_table` calls this
  // function only when some column needs it. The first column stands for all, because the columns
  // of one batch are equally long.
  for (const auto& piece : pieces.front()) length += piece->length();
  if (length != rows) return std::unexpected(Error::arrow("the columns of the file differ in length"));
  return parallel::try_collect<std::shared_ptr<arrow::Array>, Error>(
      fields.size(), [&](std::size_t c) -> IoResult<std::shared_ptr<arrow::Array>> {
        return read_guarded([&]() -> IoResult<std::shared_ptr<arrow::Array>> {
          // Moving the pieces into the task lets them go as soon as this column is joined, instead
          // of holding the pieces of all columns until the last one is done.
          auto own = std::move(pieces[c]);
          // A single piece is already contiguous and is passed on without a copy.
          if (own.size() == 1) return std::move(own.front());
          auto joined = arrow::Concatenate(own);
          if (!joined.ok()) return std::unexpected(Error::arrow(joined.status()));
          return std::move(joined).ValueUnsafe();
        });
      });
}

}  // namespace

// Works in phases: sum up the row groups, sort the columns into direct and other ones, allocate
// the direct buffers, decode in parallel, assemble those arrays, then read the rest through Arrow.
// Both paths fill the same `columns` by field position, so the batch keeps the schema's order.
IoResult<BatchPtr> read_table(const std::filesystem::path& path) {
  GRALVEN_ASSIGN_OR_RETURN(
      auto opened,
      detail::open_reader(path, static_cast<std::int64_t>(kRowsPerGroup)));
  const auto& schema = opened.schema;
  // Without columns there is no array to take a length from, so the footer's row count is used. It
  // has to be range-checked because a batch counts its rows in signed 64 bits.
  if (schema->num_fields() == 0) {
    if (opened.rows > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::unexpected(Error::parquet("row count out of range"));
    return arrow::RecordBatch::Make(schema, static_cast<std::int64_t>(opened.rows),
                                    std::vector<std::shared_ptr<arrow::Array>>{});
  }
  return detail::guarded([&]() -> IoResult<BatchPtr> {
    ::parquet::ParquetFileReader& file = *opened.reader->parquet_reader();
    const auto metadata = file.metadata();
    // Where each row group starts in the whole table.
    const int groups = metadata->num_row_groups();
    // Holds one entry more than there are groups, so group g covers rows starts[g] up to starts[g
    // + 1] and the last entry is the total. Groups of 100, 100 and 5 rows give 0, 100, 200, 205.
    std::vector<std::uint64_t> starts(static_cast<std::size_t>(groups) + 1, 0);
    for (int g = 0; g < groups; ++g) {
      // The limit is an eighth of the signed 64-bit maximum, as values are at most 8 bytes wide:
      // `rows * width` below cannot overflow then. Comparing with what remains after starts[g],
      // rather than adding first, keeps the check itself from wrapping.
      const std::int64_t n = metadata->RowGroup(g)->num_rows();
      if (n < 0 || static_cast<std::uint64_t>(n) >
                       static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / 8) -
                           starts[static_cast<std::size_t>(g)])
        return std::unexpected(Error::parquet("row count out of range"));
      starts[static_cast<std::size_t>(g) + 1] = starts[static_cast<std::size_t>(g)] + static_cast<std::uint64_t>(n);
    }
    const std::uint64_t rows = starts.back();
    // Also covers a file without row groups. Everything after this point may rely on at least one
    // row and one group.
    if (rows == 0) {
      auto empty = arrow::RecordBatch::MakeEmpty(schema);
      if (!empty.ok()) return std::unexpected(Error::arrow(empty.status()));
      return *empty;
    }

    // Flat numeric columns are decoded by row group and column in parallel,
    // each straight into its place in buffers allocated once for the whole
    // table; the pages of those buffers are first touched by the worker that
    // fills them. The other columns go through the Arrow reader.
    const auto& manifest = opened.reader->manifest();
    std::vector<Direct> direct;
    std::vector<int> others;
    for (int f = 0; f < schema->num_fields(); ++f) {
      const auto& field = manifest.schema_fields[static_cast<std::size_t>(f)];
      int width = 0;
      if (field.is_leaf() && field.column_index >= 0)
        width = direct_width(*schema->field(f)->type(), *metadata->schema()->Column(field.column_index));
      // Width 0 stands for "not direct". `others` is filled in ascending field order, the order in
      // which `read_through_arrow` hands its columns back.
      if (width == 0) {
        others.push_back(f);
        continue;
      }
      Direct column;
      column.field = f;
      column.leaf = field.column_index;
      column.width = width;
      // `direct_width` has let through levels 0 and 1 only, so 1 means optional and 0 required.
      column.nullable = metadata->schema()->Column(field.column_index)->max_definition_level() == 1;
      auto values = arrow::AllocateBuffer(static_cast<std::int64_t>(rows) * width);
      if (!values.ok()) return std::unexpected(Error::arrow(values.status()));
      column.values = std::move(values).ValueUnsafe();
      if (column.nullable) {
        auto validity = arrow::AllocateBuffer(arrow::bit_util::BytesForBits(static_cast<std::int64_t>(rows)));
        if (!validity.ok()) return std::unexpected(Error::arrow(validity.status()));
        column.validity = std::move(validity).ValueUnsafe();
      }
      column.nulls.assign(static_cast<std::size_t>(groups), 0);
      direct.push_back(std::move(column));
    }

    // One entry per direct column, created at its final size, because a mutex cannot be moved when
    // a vector grows.
    std::vector<EdgeBits> edges(direct.size());
    const std::size_t tasks = static_cast<std::size_t>(groups) * direct.size();
    auto decoded = parallel::try_for_each<Error>(tasks, [&](std::size_t t) -> IoResult<void> {
      // Tasks are numbered group by group: with 3 direct columns, task 7 is group 2, column 1.
      // Without direct columns there are 0 tasks, so the division by zero does not come up.
      const auto g = static_cast<int>(t / direct.size());
      const std::size_t c = t % direct.size();
      Direct& column = direct[c];
      return read_guarded([&]() -> IoResult<void> {
        auto reader = file.RowGroup(g)->Column(column.leaf);
        const auto first = starts[static_cast<std::size_t>(g)];
        const auto n = static_cast<std::int64_t>(starts[static_cast<std::size_t>(g) + 1] - first);
        GRALVEN_ASSIGN_OR_RETURN(column.nulls[static_cast<std::size_t>(g)],
                                 decode_group(*reader, column, first, n, edges[c]));
        return {};
      });
    });
    if (!decoded) return std::unexpected(std::move(decoded).error());

    std::vector<std::shared_ptr<arrow::Array>> columns(static_cast<std::size_t>(schema->num_fields()));
    for (std::size_t c = 0; c < direct.size(); ++c) {
      Direct& column = direct[c];
      std::int64_t nulls = 0;
      for (std::int64_t n : column.nulls) nulls += n;
      std::shared_ptr<arrow::Buffer> validity;
      // When no null was counted the bitmap is dropped together with the edge bits, since Arrow
      // takes a missing bitmap to mean that every row is valid.
      if (column.nullable && nulls > 0) {
        std::uint8_t* bitmap = column.validity->mutable_data();
        // Clearing and setting are two separate passes. The bytes are uninitialised, and rows of
        // two groups can share one: clearing byte 1 for row 10 after row 9 had been set would lose
        // row 9. Bytes written in place by `decode_group` hold no edge rows and stay untouched.
        for (const auto& [row, valid] : edges[c].bits) bitmap[row / 8] = 0;
        for (const auto& [row, valid] : edges[c].bits)
          if (valid) arrow::bit_util::SetBit(bitmap, static_cast<std::int64_t>(row));
        validity = std::move(column.validity);
      }
      columns[static_cast<std::size_t>(column.field)] = arrow::MakeArray(arrow::ArrayData::Make(
          schema->field(column.field)->type(), static_cast<std::int64_t>(rows),
          {std::move(validity), std::move(column.values)}, nulls));
    }
    // Runs after the direct columns are finished, so the two parallel passes follow each other
    // instead of competing for the workers.
    if (!others.empty()) {
      GRALVEN_ASSIGN_OR_RETURN(auto read, read_through_arrow(opened, others,
                                                             static_cast<std::int64_t>(rows)));
      for (std::size_t i = 0; i < others.size(); ++i)
        columns[static_cast<std::size_t>(others[i])] = std::move(read[i]);
    }
    auto out = arrow::RecordBatch::Make(schema, static_cast<std::int64_t>(rows), std::move(columns));
    auto status = out->Validate();
    if (!status.ok()) return std::unexpected(Error::arrow(status));
    return out;
  });
}

// Hands back the metadata text as stored, so JSON that does not parse is no error here. The key
// also remains in the batch's schema metadata.
IoResult<std::pair<BatchPtr, std::string>> read_model(const std::filesystem::path& path) {
  GRALVEN_ASSIGN_OR_RETURN(auto batch, read_table(path));
  auto text = detail::metadata_text(*batch->schema());
  if (!text) return std::unexpected(Error::metadata("no gralven metadata"));
  return std::pair{std::move(batch), std::move(*text)};
}

IoResult<Stored> read_parquet(const std::filesystem::path& path) {
  GRALVEN_ASSIGN_OR_RETURN(auto batch, read_table(path));
  auto text = detail::metadata_text(*batch->schema());
  // The order of the checks decides what counts as a table: no key, or JSON without a string
  // "kind", gives the batch with its metadata intact. Text that does not parse is an error, and
  // "crs" and "length_unit" are checked only once a kind is known.
  if (!text) return Stored(std::move(batch));
  GRALVEN_ASSIGN_OR_RETURN(auto json, parse_metadata(*text));
  auto kind = detail::string_member(json, "kind");
  if (!kind) return Stored(std::move(batch));
  GRALVEN_ASSIGN_OR_RETURN(auto crs, detail::text_member(json, "crs"));
  GRALVEN_ASSIGN_OR_RETURN(auto length_unit, detail::text_member(json, "length_unit"));
  if (*kind == "points") {
    // The container's key is taken off before the point set is built, so it does not travel on
    // among the metadata of the table handed to `from_table`. What it says is set on the result
    // afterwards.
    GRALVEN_ASSIGN_OR_RETURN(auto plain, with_schema_metadata(*batch, detail::without_key(*batch->schema())));
    auto points = core::PointSet::from_table(*plain, "x", "y", std::string("z"));
    if (!points) return std::unexpected(Error(std::move(points).error()));
    // Coordinates come back as from_table takes them, NaN and infinities
    // included, so that every point set written reads back equal.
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
    // The batch is the entire file here, hence offset 0 and `whole` true, which makes a regular
    // file go through `BlockModel::regular`.
    GRALVEN_ASSIGN_OR_RETURN(auto model, decode(grid, layout, std::move(crs), *batch, 0, true));
    model.set_length_unit(std::move(length_unit));
    return Stored(std::move(model));
  }
  // A kind not known here is refused rather than returned as a table, since the caller would
  // otherwise miss that the file states a meaning.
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
    // Any JSON number will do, so 10 and 10.0 are equal here. Lengths other than 3 and non-number
    // members share one message, which names the member.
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
    // Stricter than `triple`: the parsed value must be of the Unsigned kind, so it is taken over
    // exactly and does not pass through a double, which cannot hold every integer above 2^53.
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
  // A missing or null layout counts as regular. A "layout" that is no string has already been
  // refused by `text_member`.
  if (!layout || *layout == "regular") return FileLayout{};
  if (*layout == "masked") return FileLayout{FileLayout::Kind::Masked, std::nullopt};
  // Reading an unknown layout as regular would pair rows with the wrong cells.
  if (*layout != "subblocked")
    return std::unexpected(Error::metadata("unknown layout " + util::quoted(*layout)));
  // Calling `find` without an object check is fine at this point: `layout` was found in `value`,
  // so `value` is an object. A missing or null grid is kept as "no sub-grid" and passed on to
  // `BlockModel::subblocked` in that form.
  const json::Value* grid = value.find("grid");
  if (!grid || grid->is_null()) return FileLayout{FileLayout::Kind::Subblocked, std::nullopt};
  if (!grid->is_array() || grid->size() != 3)
    return std::unexpected(Error::metadata("sub-grid must hold 3 counts"));
  core::Subgrid subgrid{};
  for (std::size_t i = 0; i < 3; ++i) {
    const json::Value& c = (*grid)[i];
    // The range check must precede the narrowing cast: 4294967296 would otherwise turn into 0. The
    // kind is tested first, so `as_unsigned` is called on unsigned values only.
    if (c.kind() != json::Value::Kind::Unsigned ||
        c.as_unsigned() > std::numeric_limits<std::uint32_t>::max())
      return std::unexpected(Error::metadata("sub-grid must hold 3 counts"));
    subgrid[i] = static_cast<std::uint32_t>(c.as_unsigned());
  }
  return FileLayout{FileLayout::Kind::Subblocked, subgrid};
}

// Splits the batch in two: the reserved columns supply cells and bounds, everything else becomes
// the attributes. The layout then selects which `BlockModel` factory joins them, and the errors of
// that factory are converted at the end in one place.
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
  // The row count is given explicitly, so a model whose columns are all reserved keeps its number
  // of blocks.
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
      // A piece of a regular file holds part of the grid, so it is built as a masked model whose
      // cells are its row numbers: offset 1000 with 3 rows gives cells 1000, 1001 and 1002. This
      // check comes first because `offset + r` could wrap around to small, valid-looking cells.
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
      // `raw_values` already accounts for an array's slice offset, so a sliced batch yields its
      // own rows. The indices are copied because the model takes a vector of its own.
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
      // Turns six columns into one extent per row, in the order of `kBoundColumns`: the three
      // lower bounds u0, v0, w0, then the three upper ones. Changing that array's order would
      // change the meaning of every extent.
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
  // The length unit is not set here; a caller that knows it does so on the returned model, as
  // `read_parquet` does.
  model->set_crs(std::move(crs));
  return std::move(*model);
}

}  // namespace gralven::io::parquet
