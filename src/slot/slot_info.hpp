// Slot identity: the slot's name and wakeup listener port, read from the
// worktree path (a directory named quarn-slot-N listens on 19998 + N).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace quarn::slot {

inline constexpr std::int64_t kSlotPortBase = 19998;

struct SlotInfo {
  std::string name; // the whole matching directory name, e.g. quarn-slot-3
  std::int64_t port = 0;
};

// Walks from the path upward; the innermost component that reads as
// quarn-slot-N with N > 0 wins. Does no input or output.
[[nodiscard]] Result<SlotInfo> slotInfoFromPath(std::string_view path);

// Picks the path that names the working directory: PWD when it is absolute
// and names the same directory as the system's answer (so a symbolic link
// named like a slot counts), else the system's answer.
[[nodiscard]] std::string chooseWorkingDirectory(const std::string &systemCwd,
                                                 const std::optional<std::string> &pwd);

// slotInfoFromPath for the process's working directory.
[[nodiscard]] Result<SlotInfo> currentSlotInfo();

} // namespace quarn::slot
