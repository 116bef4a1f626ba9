// Shared pieces of the container's reading and writing; Parquet headers live
// here and in the container's .cpp files only.
#pragma once

#include <arrow/api.h>
#include <arrow/io/interfaces.h>
#include <parquet/arrow/reader.h>

#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "gralven/io/error.h"
#include "gralven/io/parquet.h"
#include "gralven/util/json.h"

namespace gralven::io::parquet::detail {

// Runs f, turning any exception of the Parquet library into a Parquet error;
// a failed allocation, or a thread the system would not start, is one that
// tells it ran out of memory.
template <class F>
auto guarded(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::parquet(arrow::Status::OutOfMemory("out of memory")));
  } catch (const std::system_error& e) {
    if (e.code() == std::errc::resource_unavailable_try_again || e.code() == std::errc::not_enough_memory)
      return std::unexpected(Error::parquet(arrow::Status::OutOfMemory(e.what())));
    return std::unexpected(Error::parquet(e.what()));
  } catch (const std::exception& e) {
    return std::unexpected(Error::parquet(e.what()));
  }
}

// The error of a read or write stopped by an interrupt (the interface
// discards its text).
inline Error interrupted() { return Error::io("interrupted"); }

// The Arrow reader of a file: Io when it cannot be opened, Parquet when its
// footer is refused or a column uses a codec other than ZSTD or none.
struct OpenReader {
  std::unique_ptr<::parquet::arrow::FileReader> reader;
  std::shared_ptr<arrow::io::RandomAccessFile> source;  // the open file, for further readers
  std::shared_ptr<arrow::Schema> schema;  // footer metadata merged with the stored schema's
  std::uint64_t rows = 0;
};
[[nodiscard]] IoResult<OpenReader> open_reader(const std::filesystem::path& path,
                                               std::int64_t batch_size);

// The leaf columns of the given top-level fields, in field order.
std::vector<int> leaves_of(const ::parquet::arrow::FileReader& reader,
                           const std::vector<int>& fields);

// The value under "gralven", if any.
std::optional<std::string> metadata_text(const arrow::Schema& schema);
// The schema metadata without "gralven" (null when nothing is left).
std::shared_ptr<const arrow::KeyValueMetadata> without_key(const arrow::Schema& schema);

// The member as a string, else none.
std::optional<std::string> string_member(const util::json::Value& json, std::string_view name);
// The same for a file that names its kind: a member that is present but
// neither a string nor null is a Metadata error rather than dropped.
IoResult<std::optional<std::string>> text_member(const util::json::Value& json, std::string_view name);

}  // namespace gralven::io::parquet::detail
