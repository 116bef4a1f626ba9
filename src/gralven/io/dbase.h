// dBASE III tables, the attribute files of shapefiles, read from and encoded
// to whole byte buffers. Text is UTF-8 both ways.
#pragma once

#include <arrow/type_fwd.h>

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "gralven/io/error.h"
#include "gralven/io/nodata.h"

namespace gralven::io::shapefile {

// One nullable column per field: 'N' and 'F' as Float64, 'L' as Boolean, the
// other letters as text; cells equal to a nodata marker, and blank cells, are
// null.
[[nodiscard]] IoResult<std::shared_ptr<arrow::RecordBatch>> read_dbf(std::string_view bytes,
                                                                    std::span<const Nodata> nodata);

// The complete file content of a table: numbers as 'N', text as 'C' and
// booleans as 'L' fields, nulls as blanks.
[[nodiscard]] IoResult<std::string> dbf_bytes(const arrow::RecordBatch& table);

}  // namespace gralven::io::shapefile
