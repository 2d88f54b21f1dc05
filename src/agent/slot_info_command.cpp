// `agent slot-info`: prints the slot name and listener port of the worktree.
#include <ostream>

#include <fmt/format.h>

#include "agent/agent_command.hpp"
#include "slot/slot_info.hpp"

namespace quarn::agent {
namespace {

// The ports follow 19998 + N, so slot-3 gives 20001. This text repeats the mapping behind
// slot::currentSlotInfo and has to change with it.
constexpr char kSlotInfoLong[] =
    "Derives the slot name and wakeup listener port from the current working\n"
    "directory path. Slot directories follow the naming convention quarn-slot-N,\n"
    "where N maps to a fixed port: slot-1=19999, slot-2=20000, slot-3=20001, etc.\n"
    "\n"
    "Prints two lines:\n"
    "  slot=slot-N\n"
    "  port=NNNNN\n"
    "\n"
    "Use this at the start of a session to discover your slot's identity without\n"
    "consulting the documentation:\n"
    "\n"
    "  eval $(quarn agent slot-info)   # sets $slot and $port in your shell\n"
    "  curl -s http://127.0.0.1:$port/pending | jq .\n"
    "  quarn agent wakeup --all &";

Result<void> printSlotInfo(cli::Command &self, const std::vector<std::string> &) {
  // When the lookup fails, its error is returned before anything is printed, so a shell evaluating
  // the output gets no partial assignment.
  QUARN_TRY(info, slot::currentSlotInfo());
  // The output is shell input: eval in the help above sees slot=slot-2 port=20000 for slot 2, so
  // any extra text on standard output would be evaluated too.
  self.out() << fmt::format("slot={}\nport={}\n", info.name, info.port) << std::flush;
  return {};
}

} // namespace

std::unique_ptr<cli::Command> newSlotInfoCommand() {
  auto command = std::make_unique<cli::Command>(
      "slot-info", "Print the slot name and wakeup listener port for the current worktree",
      kSlotInfoLong);
  command->setRun(printSlotInfo);
  return command;
}

} // namespace quarn::agent
