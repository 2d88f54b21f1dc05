/*
 * Does the work of the one-shot agent commands: checks the options, makes a single HTTP call
 * through the client passed in and returns the line to print. Nothing is written to a stream here;
 * that is left to the run handlers. The relay path removes keys from its error text itself,
 * whereas runDone returns errors as they come and its caller redacts them.
 */
#include "agent/register_and_done.hpp"

#include "agent/free_notice.hpp"
#include "core/secret.hpp"
#include "relay/relay_client.hpp"

namespace quarn::agent {

Result<std::string> runRelayCommand(RelayVerb verb, const RelayOptions &options,
                                    net::HttpClient &client,
                                    std::optional<std::chrono::milliseconds> timeout,
                                    const std::string &key) {
  const bool registering = verb == RelayVerb::registration;
  // --all does not count here: a one-shot call needs an issue number or a branch, with 0 and empty
  // meaning not given.
  if (options.issue == 0 && options.branch.empty()) {
    return fail("one of --issue or --branch is required");
  }
  if (options.url.empty()) {
    return fail("--url is required for {}", registering ? "register" : "deregister");
  }
  const relay::agentRegistration registration{options.repo, options.issue, options.branch,
                                              options.url};
  // The URL may carry a key for the relay to send back, and a reply may
  // echo the relay's key: neither is shown.
  if (auto ok =
          relay::relayCall(client, verb, options.relay + "/register", registration, timeout, key);
      !ok) {
    // Only the text is rewritten; the error's kind is passed on below unchanged.
    const std::string message = redact(redactUrlKey(ok.error().message(), options.url), key);
    return failWrapped(registering ? "registering" : "deregistering",
                       Error(message, ok.error().kind()));
  }
  return fmt::format("{}: relay={} repo={} url={}\n", registering ? "registered" : "deregistered",
                     options.relay, options.repo, maskKey(options.url));
}

Result<std::string> runDone(const DoneOptions &options, net::HttpClient &client,
                            const SlotLookup &currentSlot) {
  std::string slotName = options.slot;
  if (slotName.empty()) {
    // Reached only without --slot, so a named slot works from any directory.
    auto info = currentSlot();
    if (!info)
      return failWrapped("--slot not set and could not auto-detect from path", info.error());
    slotName = info->name;
  }
  // An issue of 42 is passed on as 42, while 0 becomes nullopt, which notifyDispatcherDone takes
  // as unknown.
  const auto issue = options.issue != 0 ? std::optional<std::int64_t>(options.issue) : std::nullopt;
  if (auto ok = notifyDispatcherDone(client, options.dispatcherUrl, slotName,
                                     callTimeout(options.timeoutSeconds), issue, options.key);
      !ok) {
    return failWrapped("notifying dispatcher", ok.error());
  }
  return fmt::format("slot {} marked free\n", slotName);
}

} // namespace quarn::agent
