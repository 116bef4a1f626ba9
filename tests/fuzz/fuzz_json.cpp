// The JSON reader. A text it accepts must come back from the writer as JSON
// that reads again and writes the same text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_common.h"
#include "gralven/util/json.h"

namespace {

std::string rewritten(const gralven::util::json::Value& value) {
  gralven::util::json::Writer w;
  w.value(value);
  return w.take();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace gralven;
  auto parsed = util::json::parse(fuzz::bytes(data, size));
  if (!parsed) {
    if (parsed.error().message().empty()) __builtin_trap();
    return 0;
  }
  const std::string once = rewritten(*parsed);
  auto again = util::json::parse(once);
  if (!again || rewritten(*again) != once) __builtin_trap();
  return 0;
}
