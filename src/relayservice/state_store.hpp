// The relay's state file: a SQLite database in WAL mode that keeps what the
// relay must not lose across a restart: the registrations in the order they
// were made, the events not yet delivered with the registrations that still
// wait for each, and the delivery ids seen lately. One store owns a file at
// a time: it holds an flock on PATH.lock from the open to the close, so a
// second relay on the same file fails at start.
//
// Opened as the dispatcher's state file is (statefile::StateFile): a file
// that is not a relay state file, is damaged, has a newer schema or is in
// use is refused, naming it, and left as it was. Every journal call is one
// transaction on statements kept prepared while the file is open.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "relayd/duplicates.hpp"
#include "relayd/journal.hpp"
#include "relayd/relay.hpp"
#include "statefile/state_file.hpp"

namespace quarn::relayservice {

// Marks a SQLite file as a quarn relay state file ("qrnr").
inline constexpr std::int32_t kRelayStateApplicationId = 0x71726e72;
// The schema this build writes; a file with a higher version is refused.
inline constexpr int kRelayStateSchemaVersion = 1;

// The bounds of a load. The relay never holds more than these; what the
// file holds beyond them is forgotten by the load, unread.
struct RelayLoadBounds {
  std::size_t registrations = relayd::Registrations::kDefaultMax; // the first ones made
  // The newest of each registration (--max-pending).
  std::size_t eventsPerRegistration = relayd::DeliveryOptions{}.maxPending;
  std::size_t ids = relayd::DuplicateWindowOptions{}.maxIds; // the newest delivery ids
  // Ids seen before now - idsFor are forgotten.
  std::chrono::seconds idsFor = relayd::DuplicateWindowOptions{}.keepFor;
  relayd::WallClock::time_point now = relayd::WallClock::now();
};

// A registration, an event or a delivery id longer than these is damage
// (the relay takes no such value): the load forgets it without reading it.
inline constexpr std::size_t kMaxStoredRegistrationBytes = 1024 * 1024;
inline constexpr std::size_t kMaxStoredEventBytes = 2 * relayd::kMaxDeliveryBytes;
inline constexpr std::size_t kMaxStoredIdBytes = 64 * 1024;

class RelayStateStore final : public relayd::RelayJournal {
public:
  // Opens the state file at `path`, creating it when it is missing or
  // empty. Fails, naming the file and the reason, and leaving the file as it
  // was, when it cannot be opened, is in use by another process, is not a
  // quarn relay state file, is damaged or has a newer schema. As it writes,
  // the store forgets the delivery ids that the window would forget (older
  // than keepFor, beyond the newest maxIds).
  [[nodiscard]] static Result<std::shared_ptr<RelayStateStore>>
  open(const std::string &path, relayd::DuplicateWindowOptions ids = {});
  ~RelayStateStore() override;
  RelayStateStore(const RelayStateStore &) = delete;
  RelayStateStore &operator=(const RelayStateStore &) = delete;

  // What the file holds, within the bounds: the registrations in the order
  // they were made, each one's waiting events oldest first (by event id),
  // the ids seen oldest first, and the highest event id. In one transaction
  // it first forgets what lies beyond the bounds (the registrations after
  // the first ones, the oldest events of a registration with too many, ids
  // too old or too many) and rows holding a value too long to read, so that
  // the file holds what the relay restores and nothing comes back later.
  [[nodiscard]] Result<relayd::RelayState> load(const RelayLoadBounds &bounds = {});

  // A registration of takenBy that the file does not hold takes nothing.
  [[nodiscard]] Result<void>
  recordDelivery(const std::string &deliveryId, relayd::WallClock::time_point seen,
                 const relayd::QueuedEvent &event,
                 const std::vector<relayd::Registration> &takenBy) override;
  // A registration that stands keeps its place.
  [[nodiscard]] Result<void> addRegistration(const relayd::Registration &registration) override;
  [[nodiscard]] Result<void> removeRegistration(const relayd::Registration &registration) override;
  [[nodiscard]] Result<void> eventDone(const relayd::Registration &registration,
                                       std::uint64_t eventId) override;

  // At a clean exit: folds the log into the file and closes the connection
  // (removing PATH-wal and PATH-shm); the lock stays held, and a write after
  // it opens the file again.
  [[nodiscard]] Result<void> checkpointAndClose();

  [[nodiscard]] const std::string &path() const { return file_->path(); }

private:
  RelayStateStore(std::unique_ptr<statefile::StateFile> file, relayd::DuplicateWindowOptions ids);

  std::unique_ptr<statefile::StateFile> file_;
  relayd::DuplicateWindowOptions ids_;
};

} // namespace quarn::relayservice
