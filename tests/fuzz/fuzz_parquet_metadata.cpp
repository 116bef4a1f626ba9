// The container's metadata: the JSON text under the schema-metadata key
// "gralven", read as a stored file's is and paired with a small table. The
// first byte picks the table's row count and how its cell index column
// climbs; the rest is the metadata text. The CRS text it names is also read
// as conversions and comparisons later read it.
#include <arrow/api.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_common.h"
#include "gralven/core/crs.h"
#include "gralven/io/parquet.h"
#include "gralven/io/parquet_internal.h"
#include "gralven/util/json.h"

namespace {

using gralven::io::parquet::BatchPtr;

// `rows` rows of one attribute, the cell index (step apart) and the
// sub-block bounds of the unit cube.
BatchPtr table(std::int64_t rows, std::uint64_t step) {
  namespace pq = gralven::io::parquet;
  arrow::FieldVector fields;
  arrow::ArrayVector columns;
  auto add_doubles = [&](const std::string& name, double value) {
    arrow::DoubleBuilder b;
    for (std::int64_t r = 0; r < rows; ++r) (void)b.Append(value + static_cast<double>(r));
    fields.push_back(arrow::field(name, arrow::float64()));
    columns.push_back(b.Finish().ValueOrDie());
  };
  add_doubles("au", 0.5);
  arrow::UInt64Builder index;
  for (std::int64_t r = 0; r < rows; ++r) (void)index.Append(static_cast<std::uint64_t>(r) * step);
  fields.push_back(arrow::field(std::string(pq::kIndexColumn), arrow::uint64()));
  columns.push_back(index.Finish().ValueOrDie());
  for (std::size_t b = 0; b < pq::kBoundColumns.size(); ++b)
    add_doubles(std::string(pq::kBoundColumns[b]), b < 3 ? 0.0 : 1.0);
  return arrow::RecordBatch::Make(arrow::schema(fields), rows, columns);
}

void read_crs(const gralven::io::IoResult<std::optional<std::string>>& crs) {
  if (!crs || !*crs) return;
  (void)gralven::core::crs::crs_key(**crs);
  const auto parsed = gralven::core::crs::parse_declared(**crs);
  if (!parsed && parsed.error().message().empty()) __builtin_trap();  // every refusal says why
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace gralven;
  namespace pq = io::parquet;
  auto text = fuzz::bytes(data, size);
  if (text.empty()) return 0;
  const auto flags = static_cast<unsigned char>(text[0]);
  text.remove_prefix(1);
  auto json = util::json::parse(text);
  if (!json) return 0;
  if (pq::detail::string_member(*json, "kind") != "block_model") {
    const auto crs = pq::detail::text_member(*json, "crs");
    fuzz::settle(crs);
    read_crs(crs);
    fuzz::settle(pq::detail::text_member(*json, "length_unit"));
    return 0;
  }
  auto crs = pq::detail::text_member(*json, "crs");
  fuzz::settle(crs);
  read_crs(crs);
  auto geometry = pq::geometry(*json);
  fuzz::settle(geometry);
  auto layout = pq::file_layout(*json);
  fuzz::settle(layout);
  if (!crs || !geometry || !layout) return 0;
  const BatchPtr batch = table(flags & 0x0f, (flags >> 4) + 1);
  fuzz::settle(pq::decode(*geometry, *layout, *crs, *batch, 0, true));
  // A chunk of the file, as the chunked reader decodes it once the grid is
  // known to be sound.
  if (geometry->validate()) fuzz::settle(pq::decode(*geometry, *layout, *crs, *batch, flags, false));
  return 0;
}
