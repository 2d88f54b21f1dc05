// What the status commands print: one frame, or with --watch a frame every
// interval until Ctrl-C, the screen cleared between frames on a terminal.
#pragma once

#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace quarn::cli {

struct WatchOptions {
  bool watch = false;
  bool terminal = false; // clear the screen between frames
  std::chrono::milliseconds interval{2000};
  // Waits up to the pause between frames; true when the user asked to stop.
  std::function<bool(std::chrono::milliseconds)> pauseOrStop{};
};

// Prints frame()'s text: once (its error is the command's), or, watching,
// until pauseOrStop says stop, an error printed as a frame of its own (a
// service that stops answering may come back). Neither text nor error shows
// the key: a peer that echoes what it got never makes us print it.
[[nodiscard]] Result<void> showFrames(const std::function<Result<std::string>()> &frame,
                                      std::string_view key, const WatchOptions &options,
                                      std::ostream &out);

} // namespace quarn::cli
