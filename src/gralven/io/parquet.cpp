/*
 * Encodes Arrow record batches as Parquet and puts the result at a path through an OutputFile, so
 * the target changes only at the final commit. The whole-file functions create the OutputFile and
 * an Encoder, feed it batches and finish it. The Encoder drives Arrow's FileWriter, which sends
 * its bytes to a FileStream and, when threads are used, its column tasks to a PoolExecutor. The
 * stream keeps the first-hand error behind a failed write for the caller. After a failed write the
 * Encoder waits for running column tasks, because they still use the writer and the caller's
 * batch.
 */
#include "gralven/io/parquet.h"

#include <arrow/api.h>
#include <arrow/io/interfaces.h>
#include <arrow/util/thread_pool.h>
#include <parquet/arrow/schema.h>
#include <parquet/arrow/writer.h>
#include <parquet/properties.h>
#include <parquet/schema.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "gralven/io/parquet_internal.h"
#include "gralven/util/interrupt.h"
#include "gralven/util/json.h"
#include "gralven/util/parallel.h"

namespace gralven::io::parquet {

namespace {

// The container's file as an Arrow stream: buffered writes through the
// OutputFile, keeping the operating system's error for the caller.
class FileStream final : public arrow::io::OutputStream {
 public:
  explicit FileStream(OutputFile file) : file_(std::move(file)) { buffer_.reserve(kBuffer); }

  // Collects small writes and empties the buffer before one that would overflow it, so the
  // reserved capacity is never exceeded. With 1,048,000 bytes held, a write of 1,000 would make
  // 1,049,000, more than 1,048,576: the held bytes go out first and the buffer then holds 1,000.
  arrow::Status Write(const void* data, int64_t nbytes) override {
    if (closed_) return arrow::Status::IOError("file is closed");
    const char* bytes = static_cast<const char*>(data);
    if (buffer_.size() + static_cast<std::size_t>(nbytes) > kBuffer) {
      ARROW_RETURN_NOT_OK(Flush());
      // A piece at least as large as the buffer skips the copy. The flush just before it keeps the
      // bytes in order.
      if (static_cast<std::size_t>(nbytes) >= kBuffer) {
        ARROW_RETURN_NOT_OK(put({bytes, static_cast<std::size_t>(nbytes)}));
        position_ += nbytes;
        return arrow::Status::OK();
      }
    }
    buffer_.append(bytes, static_cast<std::size_t>(nbytes));
    position_ += nbytes;
    return arrow::Status::OK();
  }
  arrow::Status Flush() override {
    if (buffer_.empty()) return arrow::Status::OK();
    ARROW_RETURN_NOT_OK(put(buffer_));
    // Reached only when the put succeeded; after a failure the bytes stay in the buffer.
    buffer_.clear();
    return arrow::Status::OK();
  }
  // Only empties the buffer: the OutputFile stays open, and the target is untouched until finish
  // commits it. A second call does nothing.
  arrow::Status Close() override {
    if (closed_) return arrow::Status::OK();
    ARROW_RETURN_NOT_OK(Flush());
    closed_ = true;
    return arrow::Status::OK();
  }
  arrow::Result<int64_t> Tell() const override { return position_; }
  bool closed() const override { return closed_; }

  OutputFile& file() { return file_; }
  // The operating-system failure met while writing, or the interruption
  // that stopped it, if any.
  const std::optional<Error>& os_error() const { return os_error_; }

 private:
  static constexpr std::size_t kBuffer = 1 << 20;

  // All bytes bound for the file pass here, so an interrupt is noticed before each buffer or large
  // piece is written.
  arrow::Status put(std::string_view bytes) {
    if (util::interrupt_requested()) {
      // Set before the status is returned, because Arrow hands back only its own status and
      // Impl::failure looks here for the cause.
      os_error_ = detail::interrupted();
      return arrow::Status::Cancelled("interrupted");
    }
    auto written = file_.write(bytes);
    if (!written) {
      os_error_ = written.error();
      return arrow::Status::IOError(written.error().message());
    }
    return arrow::Status::OK();
  }

  OutputFile file_;
  std::string buffer_;
  // Counts the bytes accepted, including those still in the buffer, so that Tell gives the offset
  // the next byte will have in the file.
  int64_t position_ = 0;
  bool closed_ = false;
  std::optional<Error> os_error_;
};

// Half-precision floats do not count: a top-level column of them gets a dictionary instead.
bool is_float(const arrow::DataType& type) {
  return type.id() == arrow::Type::FLOAT || type.id() == arrow::Type::DOUBLE;
}

// The version-2 encodings a leaf takes when none is chosen for it.
std::optional<::parquet::Encoding::type> fallback_encoding(::parquet::Type::type physical) {
  switch (physical) {
    case ::parquet::Type::BOOLEAN: return ::parquet::Encoding::RLE;
    case ::parquet::Type::INT32:
    case ::parquet::Type::INT64: return ::parquet::Encoding::DELTA_BINARY_PACKED;
    case ::parquet::Type::BYTE_ARRAY: return ::parquet::Encoding::DELTA_BYTE_ARRAY;
    // Other types, nested floats and doubles among them, get no encoding of their own and keep the
    // writer's default.
    default: return std::nullopt;
  }
}

// Builds the properties twice: once with the general settings, to learn the Parquet leaves of the
// schema, and again after an encoding has been chosen for the leaves.
IoResult<std::shared_ptr<::parquet::WriterProperties>> writer_properties(
    const arrow::Schema& schema, std::uint64_t rows_per_group) {
  ::parquet::WriterProperties::Builder builder;
  // Dictionaries are off for all columns and turned on again leaf by leaf below, since a column
  // with a dictionary would use its chosen encoding only as a fallback.
  builder.compression(::parquet::Compression::ZSTD)
      ->compression_level(1)
      ->version(::parquet::ParquetVersion::PARQUET_2_6)
      ->data_page_version(::parquet::ParquetDataPageVersion::V2)
      ->enable_statistics()
      ->disable_write_page_index()
      ->set_size_statistics_level(::parquet::SizeStatisticsLevel::None)
      ->disable_dictionary()
      ->max_row_group_length(static_cast<int64_t>(std::max<std::uint64_t>(rows_per_group, 1)))
      ->data_pagesize(1 << 20)
      ->dictionary_pagesize_limit(1 << 20)
      ->max_rows_per_page(20'000)
      ->created_by("gralven");
  // The Parquet schema tells the leaf paths and their physical types.
  std::shared_ptr<::parquet::SchemaDescriptor> descriptor;
  auto base = builder.build();
  arrow::Status status = ::parquet::arrow::ToParquetSchema(&schema, *base, &descriptor);
  if (!status.ok()) return std::unexpected(Error::parquet(status));
  for (int i = 0; i < descriptor->num_columns(); ++i) {
    const ::parquet::ColumnDescriptor* leaf = descriptor->Column(i);
    const auto path = leaf->path();
    const std::string dotted = path->ToDotString();
    const ::parquet::Type::type physical = leaf->physical_type();
    // The position of the leaf's top-level ancestor, which is also that of its Arrow field, as
    // each field becomes one top-level node.
    const int root = descriptor->GetColumnRoot(i) == nullptr
                         ? -1
                         : descriptor->group_node()->FieldIndex(*descriptor->GetColumnRoot(i));
    // Counts the parts of the path, not its dots: a plain column named "a.b" is one part and top
    // level, while a list's leaf has several parts and is not.
    const bool top_level = path->ToDotVector().size() == 1 && root >= 0 &&
                           root < schema.num_fields();
    if (top_level) {
      const auto& field = schema.field(root);
      if (is_float(*field->type())) {
        // Puts bytes of equal significance next to each other, which lets ZSTD find repetition
        // that whole floating-point values seldom show.
        builder.encoding(dotted, ::parquet::Encoding::BYTE_STREAM_SPLIT);
        continue;
      }
      // Integers that rise steadily shrink to small differences: 7, 8, 9 is stored as steps of 1.
      // An index of strings fails this test and gets a dictionary.
      if (field->name() == kIndexColumn &&
          (physical == ::parquet::Type::INT32 || physical == ::parquet::Type::INT64)) {
        builder.encoding(dotted, ::parquet::Encoding::DELTA_BINARY_PACKED);
        continue;
      }
      // Suits columns that repeat their values. Once a dictionary outgrows the 1 MiB limit set
      // above, the writer stops using it for the rest of that column chunk.
      builder.enable_dictionary(dotted);
      continue;
    }
    if (auto encoding = fallback_encoding(physical)) builder.encoding(dotted, *encoding);
  }
  return builder.build();
}

}  // namespace

// ---- Encoder -----------------------------------------------------------------

namespace {

// Runs the writer's column tasks on this library's pool. Arrow's own pool
// starts a thread when a task comes, and one it cannot start (an
// address-space or thread limit) leaves the writer's loop returning while
// tasks it handed out still run on the columns. Ours started its workers
// up front, as many as the system let it. The tasks not yet finished are
// counted, so that a writer that failed part way waits for them
// (`wait_idle`) before anything they use goes away.
class PoolExecutor final : public arrow::internal::Executor {
 public:
  int GetCapacity() override { return static_cast<int>(parallel::thread_count()); }

  // Returns at once when nothing is pending. It must not be called from one of the counted tasks,
  // whose own count would keep it waiting forever.
  void wait_idle() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return pending_ == 0; });
  }

 private:
  struct Job {
    arrow::internal::FnOnce<void()> task;
    arrow::StopToken stop;
    StopCallback on_stop;
  };

  arrow::Status SpawnReal(arrow::internal::TaskHints, arrow::internal::FnOnce<void()> task,
                          arrow::StopToken stop, StopCallback&& on_stop) override {
    try {
      // FnOnce can only be moved, so the job is shared, which leaves the posted lambda copyable.
      auto job = std::make_shared<Job>(Job{std::move(task), std::move(stop), std::move(on_stop)});
      {
        std::lock_guard lock(mutex_);
        // Counted before posting: a worker may finish the task before post returns, and done would
        // then take the unsigned count below zero.
        ++pending_;
      }
      try {
        parallel::post([this, job] { run(*job); });
      } catch (...) {
        // The task will never run, so its count is taken back; otherwise wait_idle would never
        // return.
        done();
        throw;
      }
    } catch (const std::bad_alloc&) {
      return arrow::Status::OutOfMemory("out of memory for a column task");
    }
    return arrow::Status::OK();
  }

  void run(Job& job) {
    arrow::Status failed;
    // A task whose stop was requested before it began is skipped, and the stop's status goes to
    // on_stop.
    if (job.stop.IsStopRequested()) {
      failed = job.stop.Poll();
    } else {
      try {
        std::move(job.task)();
      } catch (const std::bad_alloc&) {
        failed = arrow::Status::OutOfMemory("out of memory in a column task");
      } catch (const std::exception& e) {
        failed = arrow::Status::UnknownError(e.what());
      }
    }
    // A task that did not finish ends its future with the failure.
    if (!failed.ok() && job.on_stop) std::move(job.on_stop)(failed);
    // Comes after on_stop, so that wait_idle cannot return while that callback is still running.
    done();
  }

  void done() {
    std::lock_guard lock(mutex_);
    // Notified under the lock, so that a waiter cannot wake, return and destroy the executor while
    // the condition variable is still in use here.
    if (--pending_ == 0) idle_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable idle_;
  std::size_t pending_ = 0;
};

}  // namespace

// The order of the members matters: they are destroyed from last to first, so the writer goes
// while its executor and stream still exist. The destructor waits for the tasks before any member
// goes.
struct Encoder::Impl {
  std::shared_ptr<FileStream> stream;
  // The column tasks' executor, null when the columns are written on the
  // calling thread. Declared before the writer, so that it outlives it.
  std::unique_ptr<PoolExecutor> executor;
  std::unique_ptr<::parquet::arrow::FileWriter> writer;
  std::shared_ptr<arrow::Schema> schema;
  std::uint64_t rows_per_group = kRowsPerGroup;

  ~Impl() { settle(); }

  // Waits for the column tasks still running after a failed call.
  void settle() {
    if (executor) executor->wait_idle();
  }

  // A failure of the library, or the operating system's error behind it.
  Error failure(const arrow::Status& status) const {
    // On a full disk, for example, Arrow's status carries only a message, while the stream's error
    // still has the system's code.
    if (stream && stream->os_error()) return *stream->os_error();
    return Error::parquet(status);
  }
};

Encoder::Encoder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here rather than in the class because destroying an Impl needs its full definition.
Encoder::Encoder(Encoder&&) noexcept = default;
Encoder& Encoder::operator=(Encoder&&) noexcept = default;
Encoder::~Encoder() = default;

// Needs an Encoder that has been neither moved from nor finished, since both leave impl_ null.
const std::shared_ptr<arrow::Schema>& Encoder::schema() const { return impl_->schema; }

IoResult<Encoder> Encoder::create(OutputFile file, std::shared_ptr<arrow::Schema> schema,
                                  std::uint64_t rows_per_group) {
  return detail::guarded([&]() -> IoResult<Encoder> {
    auto impl = std::make_unique<Impl>();
    impl->rows_per_group = std::max<std::uint64_t>(rows_per_group, 1);
    impl->schema = std::move(schema);
    GRALVEN_ASSIGN_OR_RETURN(auto properties, writer_properties(*impl->schema, impl->rows_per_group));
    impl->stream = std::make_shared<FileStream>(std::move(file));
    ::parquet::ArrowWriterProperties::Builder arrow_builder;
    // Stores the Arrow schema in the file, so that Arrow readers recover types that Parquet alone
    // cannot express.
    arrow_builder.store_schema();
    // Columns are encoded into separate buffers and appended in order, so
    // the bytes do not depend on the number of threads. A thread of the
    // pool writes its columns itself: it would wait for tasks queued behind
    // its own work.
    if (parallel::thread_count() > 1 && !parallel::on_pool_thread()) {
      impl->executor = std::make_unique<PoolExecutor>();
      arrow_builder.set_use_threads(true);
      // The properties keep a plain pointer; Impl owns the executor.
      arrow_builder.set_executor(impl->executor.get());
    } else {
      arrow_builder.set_use_threads(false);
    }
    auto opened = ::parquet::arrow::FileWriter::Open(*impl->schema, arrow::default_memory_pool(),
                                                     impl->stream, properties, arrow_builder.build());
    if (!opened.ok()) return std::unexpected(impl->failure(opened.status()));
    impl->writer = std::move(opened).ValueUnsafe();
    return Encoder(std::move(impl));
  });
}

// Cuts the batch into row groups that never span two batches: with 100 rows per group, 250 rows
// make groups of 100, 100 and 50, and two batches of 30 make two groups. An empty batch adds none.
IoResult<void> Encoder::write(const arrow::RecordBatch& batch) {
  if (!impl_ || !impl_->writer) return std::unexpected(Error::parquet("the file is already finished"));
  const std::int64_t n = batch.num_rows();
  if (n == 0) return {};
  auto written = detail::guarded([&]() -> IoResult<void> {
    const auto group = static_cast<std::int64_t>(impl_->rows_per_group);
    for (std::int64_t start = 0; start < n; start += group) {
      if (util::interrupt_requested()) return std::unexpected(detail::interrupted());
      const std::int64_t length = std::min(group, n - start);
      arrow::Status status = impl_->writer->NewBufferedRowGroup();
      if (status.ok()) status = impl_->writer->WriteRecordBatch(*batch.Slice(start, length));
      if (!status.ok()) {
        impl_->settle();
        return std::unexpected(impl_->failure(status));
      }
    }
    return {};
  });
  // Covers failures that skipped the wait above, such as an interrupt between groups. The caller
  // may release the batch once this returns, so no task may still be reading it.
  if (!written) impl_->settle();
  return written;
}

IoResult<void> Encoder::finish() && {
  if (!impl_ || !impl_->writer) return std::unexpected(Error::parquet("the file is already finished"));
  // Taken out first, so the Encoder counts as finished even if a step below fails. An Impl dropped
  // without a commit removes the temporary file.
  auto impl = std::move(impl_);
  // A stopped write never replaces the target.
  if (util::interrupt_requested()) return std::unexpected(detail::interrupted());
  return detail::guarded([&]() -> IoResult<void> {
    // The order is fixed: the writer's Close emits the last row group and the footer, the stream's
    // Close pushes out the buffered rest, and only then may commit rename the file.
    arrow::Status status = impl->writer->Close();
    impl->settle();
    if (status.ok()) status = impl->stream->Close();
    if (!status.ok()) return std::unexpected(impl->failure(status));
    return impl->stream->file().commit();
  });
}

// ---- whole files ------------------------------------------------------------

IoResult<void> write(const std::filesystem::path& path, const arrow::RecordBatch& batch,
                     const std::optional<std::string>& metadata) {
  // A copy, because the batch shares its metadata with other holders and must not change.
  std::shared_ptr<arrow::KeyValueMetadata> map =
      batch.schema()->metadata() ? batch.schema()->metadata()->Copy()
                                 : std::make_shared<arrow::KeyValueMetadata>();
  if (metadata) {
    const int at = map->FindKey(std::string(kMetadataKey));
    // An entry already under this key is removed first, as Append would leave two. Without new
    // metadata, the batch's own entry is kept.
    if (at >= 0) {
      auto status = map->Delete(at);
      if (!status.ok()) return std::unexpected(Error::arrow(status));
    }
    map->Append(std::string(kMetadataKey), *metadata);
  }
  auto schema = arrow::schema(batch.schema()->fields(), map->size() > 0 ? map : nullptr);
  // Shares the column arrays with the original batch; only the schema differs.
  auto rebuilt = arrow::RecordBatch::Make(schema, batch.num_rows(), batch.columns());
  GRALVEN_ASSIGN_OR_RETURN(auto file, OutputFile::create(path));
  GRALVEN_ASSIGN_OR_RETURN(auto encoder, Encoder::create(std::move(file), schema, kRowsPerGroup));
  GRALVEN_TRY(encoder.write(*rebuilt));
  return std::move(encoder).finish();
}

IoResult<void> write_table(const std::filesystem::path& path,
                           const std::shared_ptr<arrow::Schema>& schema,
                           const std::vector<BatchPtr>& batches) {
  // All batches are checked before the file is created, so a mismatch leaves the folder untouched.
  // Differing metadata is allowed, and the given schema's is what gets stored.
  for (const auto& batch : batches) {
    if (!batch->schema()->Equals(*schema, /*check_metadata=*/false))
      return std::unexpected(Error::metadata("every batch must have the table's schema"));
  }
  GRALVEN_ASSIGN_OR_RETURN(auto file, OutputFile::create(path));
  GRALVEN_ASSIGN_OR_RETURN(auto encoder, Encoder::create(std::move(file), schema, kRowsPerGroup));
  // Each batch that has rows starts a new row group, so many small batches make many small groups.
  // With no batches the file holds just the schema.
  for (const auto& batch : batches) GRALVEN_TRY(encoder.write(*batch));
  return std::move(encoder).finish();
}

namespace {

// A missing label is written as null rather than left out, so the three keys are always present
// and in the same order.
std::string labels_metadata(const std::optional<std::string>& crs, std::string_view kind,
                            const std::optional<std::string>& length_unit) {
  util::json::Writer w;
  w.begin_object().key("crs");
  if (crs) w.string(*crs); else w.null();
  w.key("kind").string(kind).key("length_unit");
  if (length_unit) w.string(*length_unit); else w.null();
  w.end_object();
  return w.take();
}

}  // namespace

std::string points_metadata(const core::PointSet& points) {
  return labels_metadata(points.crs(), "points", points.length_unit());
}

std::string polylines_metadata(const core::Polylines& lines) {
  return labels_metadata(lines.crs(), "polylines", lines.length_unit());
}

IoResult<void> write_polylines(const std::filesystem::path& path, const core::Polylines& lines) {
  auto table = lines.to_table();
  // A failed conversion returns before any file is created.
  if (!table) return std::unexpected(Error(std::move(table).error()));
  return write(path, **table, polylines_metadata(lines));
}

IoResult<void> write_points(const std::filesystem::path& path, const core::PointSet& points) {
  auto table = points.to_table();
  if (!table) return std::unexpected(Error(std::move(table).error()));
  return write(path, **table, points_metadata(points));
}

// Only a sub-blocked layout carries a subgrid; a layout that is neither masked nor sub-blocked
// gives the default FileLayout.
FileLayout FileLayout::of(const core::Layout& layout) {
  if (std::holds_alternative<core::Masked>(layout)) return {Kind::Masked, std::nullopt};
  if (const auto* sub = std::get_if<core::Subblocked>(&layout)) return {Kind::Subblocked, sub->subgrid};
  return {};
}

}  // namespace gralven::io::parquet
