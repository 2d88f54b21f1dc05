// The slot's wakeup listener: every POST /wakeup becomes a "WAKEUP <body>"
// line for the agent session and an entry in the pending list, which
// GET /pending hands out once; /healthz names the slot.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/unique_fd.hpp"
#include "net/http_server.hpp"

namespace quarn::agent {

// Where WAKEUP lines go: a file descriptor, one whole line per write, the
// writes serialised. Once closed, writes are dropped. A write that stops
// part way (a full disk) leaves a cut line behind; the next line then starts
// with a newline of its own, so it never continues the cut one.
class LineOutput {
public:
  // Whether close() (and the destructor) closes the descriptor.
  enum class Ownership { borrowed, owned };

  LineOutput(int fd, Ownership ownership)
      : fd_(fd), owned_(ownership == Ownership::owned ? fd : -1) {}
  ~LineOutput() { close(); }
  LineOutput(const LineOutput &) = delete;
  LineOutput &operator=(const LineOutput &) = delete;

  // Opens path for appending, creating it rw-r--r-- (less the umask).
  // Fails with the system's error: "open <path>: <reason>".
  // ownFileOnly is for names in a shared directory such as /tmp: the path
  // must not be a symbolic link and the file must be a regular file of ours,
  // so nobody can point our lines at another file. Such a path is opened
  // without blocking, so a FIFO in its place is refused, not waited on.
  [[nodiscard]] static Result<std::shared_ptr<LineOutput>> openAppend(const std::string &path,
                                                                      bool ownFileOnly = false);

  bool write(std::string_view text);
  void close();

private:
  std::mutex mu_;
  int fd_;               // -1 once closed
  UniqueFd owned_;       // fd_ when it is ours to close
  bool midLine_ = false; // the last write ended inside a line
};

using EventFilter = std::set<std::string>;

// Splits at commas, trims white space, drops empty pieces. Empty: no filter.
[[nodiscard]] EventFilter parseEventFilter(std::string_view text);
// The members in byte order joined with commas: "action_run,dispatch".
[[nodiscard]] std::string describeEventFilter(const EventFilter &filter);
// The top-level "event" member of a JSON object body (matched exactly, else
// without regard to case) when it is a string; empty otherwise.
[[nodiscard]] std::string eventTypeOf(std::string_view body);
// Whether a body gives a line: an empty filter admits every body, else the
// body's event type must be in it. Bodies that cannot name a member of the
// filter (no escapes, no member's name in their text) are refused without
// parsing them.
[[nodiscard]] bool filterAdmits(const EventFilter &filter, std::string_view body);
// The bytes a body takes in the /pending reply: compacted when it is JSON,
// else a JSON string holding its text. Counted in one pass, nothing built.
[[nodiscard]] std::size_t pendingElementSize(std::string_view body);

struct WakeupListenerConfig {
  std::string slot{}; // empty: /healthz answers with an empty body
  // The shared key: /healthz then answers a challenge with its proof, for
  // the slot's name (core/hmac). Empty: challenges are ignored.
  std::string key{};
  EventFilter filter{}; // empty: every body gives a line
  // Bound on what the pending list holds: each entry as the /pending reply
  // writes it (compacted and escaped) plus a small charge. Beyond it the
  // oldest entries are dropped.
  std::size_t maxPendingBytes = 64 * 1024 * 1024;
  // Bound on the /pending replies held at once, built and not yet written,
  // over all connections: a client that stops reading holds its reply until
  // the write times out. A reply that would pass it gets 503 and the list
  // stays as it was; a reply is always made when no other is held.
  std::size_t maxPendingReplyBytes = 64 * 1024 * 1024;
  // At most one warning about dropped notifications in this time: a flood
  // into a full list would otherwise write a line for every request. The
  // drops in between are counted in the next warning, or in one written
  // when /pending takes the list.
  std::chrono::milliseconds dropWarningInterval{1000};
};

// What the listener's server lets through with a key: the key itself (in
// the query or a Bearer field), a request the dispatcher signed for this
// slot, and, on /wakeup, the relay token of this run; /healthz stays open.
void guardWithKey(net::ServerOptions &options, const std::string &key, std::string_view slot,
                  const std::string &relayToken);

class WakeupListener {
public:
  // warn gets one line (with its newline) for each time entries are dropped.
  WakeupListener(WakeupListenerConfig config, std::shared_ptr<LineOutput> output,
                 std::function<void(std::string_view)> warn);

  // Adds /wakeup, /pending and /healthz. The routes share the listener's
  // state and keep it alive as long as they run.
  void addRoutes(net::HttpServer &server) const;
  // The issue of the last dispatch message received, if any: what the
  // shutdown's free notice names.
  [[nodiscard]] std::optional<std::int64_t> lastDispatchIssue() const;
  // The bytes of /pending replies held now, built and not yet written.
  [[nodiscard]] std::size_t pendingReplyBytes() const;

  struct State;

private:
  std::shared_ptr<State> state_;
};

} // namespace quarn::agent
