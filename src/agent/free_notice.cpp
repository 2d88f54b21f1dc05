/*
 * Sends one POST to the dispatcher and reduces the answer to success or an error. A request that
 * fails in the client returns the client's error, while an unwelcome status becomes an error built
 * from status and body.
 */
#include "agent/free_notice.hpp"

#include "net/status_error.hpp"
#include "slot/messages.hpp"

namespace quarn::agent {

Result<void> notifyDispatcherDone(net::HttpClient &client, std::string_view dispatcherUrl,
                                  std::string_view slotName,
                                  std::optional<std::chrono::milliseconds> timeout,
                                  std::optional<std::int64_t> issue, std::string_view key) {
  // Joined by plain concatenation, so dispatcherUrl is expected without a trailing slash.
  net::HttpRequest request = net::jsonPost(std::string(dispatcherUrl) + "/slot/free",
                                           slot::writeFreeNotice(slotName, issue));
  request.timeout = timeout;
  request.maxBodyBytes = net::kMaxReplyBytes;
  if (!key.empty()) request.headers.emplace_back("Authorization", "Bearer " + std::string(key));
  QUARN_TRY(reply, client.send(request));
  if (reply.status < 300) return {};
  return fail(net::statusErrorText(reply.status, reply.body));
}

} // namespace quarn::agent
