// GSLIB tables: a title line, the number of columns, one name per line, then
// rows of white-space separated numbers.
#pragma once

#include <arrow/type_fwd.h>

#include <filesystem>
#include <memory>
#include <span>
#include <string_view>

#include "gralven/io/error.h"
#include "gralven/io/nodata.h"

namespace gralven::io::gslib {

// Reads a file into one batch of nullable Float64 columns with the title in
// the schema metadata "title"; cells matching a marker are null. Malformed
// files fail with the line (1-based, blank lines counted) where they fail.
[[nodiscard]] IoResult<std::shared_ptr<arrow::RecordBatch>> read_gslib(
    const std::filesystem::path& path, std::span<const Nodata> markers);

// The same over text in memory.
[[nodiscard]] IoResult<std::shared_ptr<arrow::RecordBatch>> read_gslib_text(
    std::string_view text, std::span<const Nodata> markers);

// Writes the numeric columns of a batch, nulls as `nodata`, numbers in their
// shortest positional form. The title is the schema metadata "title", else
// "gralven". The file is written beside the target and renamed over it only
// once complete.
[[nodiscard]] IoResult<void> write_gslib(const std::filesystem::path& path,
                                         const arrow::RecordBatch& batch, double nodata);

}  // namespace gralven::io::gslib
