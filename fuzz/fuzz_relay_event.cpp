// Relay events as the dispatcher and the listener read them, and written back.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/json.hpp"
#include "slot/messages.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char *>(data), size);
  if (auto event = quarn::slot::readWakeupEvent(body)) {
    (void)quarn::writeJson(quarn::slot::wakeupEventJson(*event));
  }
  return 0;
}
