// `dispatcher broadcast`: asks the dispatcher on this machine to send one
// message to every slot, and prints its answer.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>

#include "cli/command.hpp"
#include "core/error.hpp"
#include "net/http_client.hpp"

namespace quarn::dispatcher {

struct BroadcastOptions {
  std::int64_t dispatcherPort = 0;
  std::string message;
  std::string event;
  std::string key;                 // sent as "Authorization: Bearer <key>"; none when empty
  std::int64_t timeoutSeconds = 0; // 0: none
};

// POSTs {"event":...,"message":...} to http://127.0.0.1:<port>/broadcast
// and writes the trimmed reply and a newline to out. Without --timeout
// there is no time-out: the dispatcher answers once every slot was tried.
[[nodiscard]] Result<void> runBroadcast(const BroadcastOptions &options, net::HttpClient &http,
                                        std::ostream &out);

// The `broadcast` command: the key of QUARN_KEY_FILE, when set, goes with
// the request.
std::unique_ptr<cli::Command> newBroadcastCommand();

} // namespace quarn::dispatcher
