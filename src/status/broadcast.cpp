/*
 * Posts one message to the dispatcher over loopback HTTP and prints the reply, as a command-line
 * subcommand. The command builder ties the flags to a shared options object; when the command
 * runs, its callback adds the key to those options and hands them to the function that builds and
 * sends the request. Errors travel back through the callback, which redacts the key from them.
 */
#include "status/broadcast.hpp"

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cli/timeout_flag.hpp"
#include "config/defaults.hpp"
#include "core/secret.hpp"
#include "core/text.hpp"
#include "net/status_error.hpp"
#include "slot/messages.hpp"

namespace quarn::dispatcher {
namespace {

// The last two literals have no newline between them, so the example prints as one command line.
constexpr char kBroadcastLong[] =
    "POSTs a JSON message to POST /broadcast on the local dispatcher, which fans\n"
    "it out to every configured slot's /wakeup endpoint. Each slot prints a WAKEUP\n"
    "line to stdout, so any armed Monitor in that session sees it immediately.\n"
    "\n"
    "Example — ask all agents to restart their wakeup listener after a brew upgrade:\n"
    "  quarn dispatcher broadcast --message \"Please restart your wakeup listener: brew reinstall "
    "quarn-gearchest && quarn agent wakeup ...\"";

} // namespace

Result<void> runBroadcast(const BroadcastOptions &options, net::HttpClient &http,
                          std::ostream &out) {
  const std::string body =
      slot::writeBroadcastRequest({.event = options.event, .message = options.message});
  const std::string url = fmt::format("http://127.0.0.1:{}/broadcast", options.dispatcherPort);
  net::HttpRequest request = net::jsonPost(url, body);
  // An empty key leaves the header out altogether, rather than sending "Bearer " with nothing
  // after it.
  if (!options.key.empty()) request.headers.emplace_back("Authorization", "Bearer " + options.key);
  request.timeout = cli::callTimeout(options.timeoutSeconds);
  request.maxBodyBytes = net::kMaxReplyBytes;
  auto reply = http.send(request);
  if (!reply) return failWrapped("posting to dispatcher", reply.error());
  // A 302 handed back by the client fails just like a 500, and nothing is written to out. The
  // error may quote the reply with the key still in it, so a caller must redact it before showing
  // it, as the command below does.
  if (reply->status >= 300) {
    return fail(net::statusErrorText(reply->status, reply->body, "dispatcher returned ",
                                     net::BodyShown::trimmed));
  }
  // A peer that echoes what it got never makes us print the key.
  out << redact(trimSpace(reply->body), options.key) << '\n' << std::flush;
  return {};
}

std::unique_ptr<cli::Command> newBroadcastCommand() {
  // Shared because the flags are given pointers into it that must outlive this function; the copy
  // captured by the run callback keeps it alive.
  auto options = std::make_shared<BroadcastOptions>();
  auto command = std::make_unique<cli::Command>(
      "broadcast", "Send a message to all slot wakeup listeners via the local dispatcher",
      kBroadcastLong);
  command->addIntFlag("dispatcher-port", &options->dispatcherPort, config::kDefaultDispatcherPort,
                      "Local dispatcher port");
  command->addStringFlag("message", &options->message, "",
                         "Human-readable message to include in the broadcast");
  command->addStringFlag("event", &options->event, "broadcast",
                         "Event type to set in the broadcast payload");
  cli::addTimeoutFlag(*command, options->timeoutSeconds, 0,
                      "seconds to wait for the dispatcher to answer (0: no limit)");
  command->setRun([options](cli::Command &self, const std::vector<std::string> &) -> Result<void> {
    // The key is read when the command runs, not when it is built, and a failed read ends the
    // command before any request is sent.
    QUARN_TRY(key, readKey(keyFileFromEnvironment()));
    // Stored in the options because runBroadcast needs it twice: for the header and for redacting
    // the reply.
    options->key = key;
    auto sent = runBroadcast(*options, net::defaultHttpClient(), self.out());
    // A reply may echo what it got: the error never shows the key.
    if (!sent) return fail(Error(redact(sent.error().message(), key), sent.error().kind()));
    return sent;
  });
  return command;
}

} // namespace quarn::dispatcher
