// The small bodies a slot or a client sends the dispatcher: the free notice,
// the broadcast payload made from a broadcast request, and a listener's
// /healthz reply.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "slot/messages.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char *>(data), size);
  (void)quarn::slot::readFreeNotice(body);
  (void)quarn::slot::broadcastMessageFrom(body);
  (void)quarn::slot::readIdentityReply(body);
  return 0;
}
