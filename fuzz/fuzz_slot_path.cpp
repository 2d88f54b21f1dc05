// Slot names read from worktree paths.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "slot/slot_info.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string_view path(reinterpret_cast<const char *>(data), size);
  if (auto info = quarn::slot::slotInfoFromPath(path)) {
    // A name that slotInfoFromPath reports must occur verbatim in the path it was read from; a
    // path that yields none is fine.
    if (path.find(info->name) == std::string_view::npos) std::abort();
  }
  return 0;
}
