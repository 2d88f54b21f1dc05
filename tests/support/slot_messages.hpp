// Readers and writers of slot messages that only the tests need: the slot
// side prints what it receives as it came, so nothing in the program reads
// these bodies back.
#pragma once

#include <string>
#include <string_view>

#include "core/error.hpp"
#include "slot/messages.hpp"

namespace quarn::testing {

// The relay event as the relay posts it (field order, empty texts left out).
[[nodiscard]] std::string writeWakeupEvent(const slot::wakeupEvent &event);
// Fail unless the body is an object whose "event" is "dispatch" or "stop".
[[nodiscard]] Result<slot::DispatchMessage> readDispatchMessage(std::string_view body);
[[nodiscard]] Result<slot::StopMessage> readStopMessage(std::string_view body);
// A missing "event" stays empty.
[[nodiscard]] Result<slot::BroadcastRequest> readBroadcastRequest(std::string_view body);

} // namespace quarn::testing
