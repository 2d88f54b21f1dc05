// Forgejo's webhook deliveries as the relay turns them into relay events:
// the input's first line is the event name, the rest the payload, taken
// as a form body when the name ends in "+form".
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "relayd/signature.hpp"
#include "relayd/translate.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char *>(data), size);
  const auto newline = input.find('\n');
  if (newline == std::string_view::npos) return 0;
  std::string_view eventName = input.substr(0, newline);
  quarn::net::Headers headers;
  if (eventName.ends_with("+form")) {
    eventName.remove_suffix(5);
    headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  }
  auto payload = quarn::relayd::deliveryPayload(headers, input.substr(newline + 1));
  if (!payload) return 0;
  auto translation = quarn::relayd::translateDelivery(eventName, *payload);
  if (translation) {
    if (const auto *event = std::get_if<quarn::slot::wakeupEvent>(&*translation)) {
      (void)quarn::writeJson(quarn::slot::wakeupEventJson(*event));
    }
  }
  return 0;
}
