// CSV tables from memory. The first byte picks the delimiter, whether the
// default missing-value markers apply and whether headers are split into
// names and units; the rest is the file.
#include <cstddef>
#include <cstdint>

#include "fuzz_common.h"
#include "gralven/io/csv.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace gralven;
  auto text = fuzz::bytes(data, size);
  if (text.empty()) return 0;
  const auto flags = static_cast<unsigned char>(text[0]);
  text.remove_prefix(1);
  static constexpr char delimiters[] = {',', ';', '\t', '|', ' ', '"'};
  io::csv::CsvOptions options;
  options.delimiter = delimiters[flags % sizeof delimiters];
  if (flags & 0x10) options.nodata = io::default_nodata();
  if (flags & 0x20) options.nodata.push_back(io::Nodata::text("x"));
  auto batch = io::csv::read_csv_text(text, options);
  fuzz::settle(batch);
  if (batch && (flags & 0x40)) fuzz::settle(io::csv::header_units(*batch));
  return 0;
}
