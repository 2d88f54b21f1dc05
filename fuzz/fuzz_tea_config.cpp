// The tea client's configuration file.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "forgejo/tea_config.hpp"

// The result is dropped, whether parsed or refused: the run only looks for crashes inside the
// parser.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  (void)quarn::forgejo::parseTeaConfig(
      std::string_view(reinterpret_cast<const char *>(data), size));
  return 0;
}
