/*
 * Prints a command's output once or repeatedly, removing the key from text and errors alike before
 * either reaches the stream or the caller.
 */
#include "cli/watch.hpp"

#include "core/secret.hpp"

namespace quarn::cli {
namespace {

Result<std::string> withoutKey(Result<std::string> text, std::string_view key) {
  if (key.empty()) return text;
  // The error is rebuilt with its kind kept, so only the message changes.
  if (!text) return fail(Error(redact(text.error().message(), key), text.error().kind()));
  return redact(*text, key);
}

} // namespace

Result<void> showFrames(const std::function<Result<std::string>()> &frame, std::string_view key,
                        const WatchOptions &options, std::ostream &out) {
  if (!options.watch) {
    QUARN_TRY(text, withoutKey(frame(), key));
    out << text << std::flush;
    return {};
  }
  // Only pauseOrStop ends this loop, and it also provides the pause; a failed frame does neither.
  for (;;) {
    auto text = withoutKey(frame(), key);
    if (options.terminal) out << "\x1b[H\x1b[2J";
    out << (text ? *text : text.error().message() + "\n");
    if (!options.terminal) out << '\n';
    out << std::flush;
    if (options.pauseOrStop && options.pauseOrStop(options.interval)) return {};
  }
}

} // namespace quarn::cli
