// GSLIB tables from memory; the first byte picks the missing-value markers.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_common.h"
#include "gralven/io/gslib.h"

// Splits off one control byte and parses the rest as the table; only refusals are examined
// further.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace gralven;
  auto text = fuzz::bytes(data, size);
  if (text.empty()) return 0;
  const auto flags = static_cast<unsigned char>(text[0]);
  text.remove_prefix(1);
  std::vector<io::Nodata> markers;
  // This assignment replaces the list, so it precedes the append: flags of 3 give the defaults
  // plus the number.
  if (flags & 1) markers = io::default_nodata();
  if (flags & 2) markers.push_back(io::Nodata::number(-1.0e21));
  fuzz::settle(io::gslib::read_gslib_text(text, markers));
  return 0;
}
