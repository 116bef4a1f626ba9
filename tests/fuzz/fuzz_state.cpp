// Saved state of the engine's own objects (the persistence envelope of a
// polygon selector, an unfolding, a local grid), picked by the first byte.
// A state that loads must save to a text that loads again and saves the
// same: a loader never accepts what its object cannot give back.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_common.h"
#include "gralven/blocks/select.h"
#include "gralven/blocks/unfold.h"
#include "gralven/core/local_grid.h"

namespace {

void require(bool ok) {
  if (!ok) __builtin_trap();
}

template <class Loaded, class Save, class Load>
void stable(const Loaded& loaded, Save save, Load load) {
  if (!loaded) {
    require(!loaded.error().message().empty());  // every refusal says why
    return;
  }
  const std::string once = save(*loaded);
  const auto again = load(once);
  require(again.has_value() && save(*again) == once);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace gralven;
  auto text = fuzz::bytes(data, size);
  if (text.empty()) return 0;
  const auto pick = static_cast<unsigned char>(text.front()) % 3;
  text.remove_prefix(1);
  if (pick == 0) {
    stable(blocks::select::from_json(text), [](const auto& s) { return blocks::select::to_json(s); },
           [](std::string_view t) { return blocks::select::from_json(t); });
  } else if (pick == 1) {
    stable(blocks::unfold_from_json(text), [](const auto& u) { return blocks::to_json(u); },
           [](std::string_view t) { return blocks::unfold_from_json(t); });
  } else {
    stable(core::LocalGrid::from_json(text), [](const auto& g) { return g.to_json(); },
           [](std::string_view t) { return core::LocalGrid::from_json(t); });
  }
  return 0;
}
