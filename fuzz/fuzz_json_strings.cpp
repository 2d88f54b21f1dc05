// The JSON string writer and %q quoting: whatever bytes go in, the JSON text
// reads back as one string (invalid UTF-8 as U+FFFD), and quoting never
// fails.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/quote.hpp"
#include "core/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char *>(data), size);
  std::string json;
  quarn::appendJsonString(json, text);
  auto back = quarn::parseJson(json);
  if (!back || !back->is_string()) std::abort();
  if (back->get<std::string>() != quarn::sanitizeUtf8(text)) std::abort();
  (void)quarn::quote(text);
  return 0;
}
