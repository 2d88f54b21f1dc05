#include "status/broadcast.hpp"

#include <ostream>

#include <fmt/format.h>

#include "cli/timeout_flag.hpp"
#include "core/secret.hpp"
#include "core/text.hpp"
#include "net/status_error.hpp"
#include "slot/messages.hpp"

namespace quarn::dispatcher {

Result<void> runBroadcast(const BroadcastOptions &options, net::HttpClient &http,
                          std::ostream &out) {
  const std::string body =
      slot::writeBroadcastRequest({.event = options.event, .message = options.message});
  const std::string url = fmt::format("http://127.0.0.1:{}/broadcast", options.dispatcherPort);
  net::HttpRequest request = net::jsonPost(url, body);
  if (!options.key.empty()) request.headers.emplace_back("Authorization", "Bearer " + options.key);
  request.timeout = cli::callTimeout(options.timeoutSeconds);
  request.maxBodyBytes = net::kMaxReplyBytes;
  auto reply = http.send(request);
  if (!reply) return failWrapped("posting to dispatcher", reply.error());
  if (reply->status >= 300) {
    return fail(net::statusErrorText(reply->status, reply->body, "dispatcher returned ",
                                     net::BodyShown::trimmed));
  }
  // A peer that echoes what it got never makes us print the key.
  out << redact(trimSpace(reply->body), options.key) << '\n' << std::flush;
  return {};
}

} // namespace quarn::dispatcher
