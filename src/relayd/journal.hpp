// What the relay keeps across a restart, and the seam it keeps it through:
// the registrations, the events not yet delivered (in their order, with the
// registrations each still waits for) and the delivery ids seen lately. The
// relay calls the journal under its own lock, so the journal's order is
// the relay's; an implementation commits each call before it returns.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "relayd/registrations.hpp"

namespace quarn::relayd {

using WallClock = std::chrono::system_clock;

// An event as the relay queues it: its number (rising in the order the
// relay took the events, never 0) and its compact relay-event JSON.
struct QueuedEvent {
  std::uint64_t id = 0;
  std::string body{};
};

// A registration and the events it still waits for, oldest first.
struct WaitingFor {
  Registration registration{};
  std::vector<QueuedEvent> events{};
};

// Everything a journal read back at start.
struct RelayState {
  std::vector<Registration> registrations{}; // in the order they were made
  std::vector<WaitingFor> waiting{};         // registrations with events waiting
  // The delivery ids seen, oldest first, with when each was seen.
  std::vector<std::pair<std::string, WallClock::time_point>> seen{};
  // The highest event id the journal holds (0: none); new events are
  // numbered above it.
  std::uint64_t lastEventId = 0;
};

class RelayJournal {
public:
  virtual ~RelayJournal() = default;

  // A delivery taken: its id (empty when it carried none) seen at `seen`
  // and, when it made an event that registrations take, the event and
  // those registrations. One transaction; the relay answers 200 only once
  // it has returned, and answers 503 when it fails.
  [[nodiscard]] virtual Result<void> recordDelivery(const std::string &deliveryId,
                                                    WallClock::time_point seen,
                                                    const QueuedEvent &event,
                                                    const std::vector<Registration> &takenBy) = 0;
  [[nodiscard]] virtual Result<void> addRegistration(const Registration &registration) = 0;
  // Removes the registration and every event it waits for.
  [[nodiscard]] virtual Result<void> removeRegistration(const Registration &registration) = 0;
  // The event left the registration's queue: delivered, given up, or
  // pushed out by newer ones. An event no registration waits for any
  // more is forgotten.
  [[nodiscard]] virtual Result<void> eventDone(const Registration &registration,
                                               std::uint64_t eventId) = 0;
};

} // namespace quarn::relayd
