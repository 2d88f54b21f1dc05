// `quarn doctor`: checks a dispatcher's set-up (the flags and environment
// of `dispatcher run`) before a request finds it broken. Each check gives
// one line, "ok" or "FAIL", and for a failure what to do.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "dispatcher/run.hpp"
#include "forgejo/token.hpp"
#include "net/http_client.hpp"

namespace quarn::dispatcher {

struct DoctorOptions {
  RunOptions run;       // its key and state files are checked when given
  std::string relayUrl; // --relay-url: the relay to check; empty: run.relay
};

struct DoctorEnvironment {
  net::HttpClient *http = nullptr;
  forgejo::TokenEnvironment tokenEnvironment{};
  // This machine's LAN address, the dispatcher's host without
  // --advertise-host.
  std::function<Result<std::string>()> lanIP{};
  std::chrono::milliseconds timeout{5000}; // per request
};

// The most of a relay's list of registrations that is read.
inline constexpr std::size_t kMaxRegistrationsReplyBytes = 16 * 1024 * 1024;

struct CheckResult {
  bool ok = false;      // a warning is ok too: it fails nothing
  bool warning = false; // works, but is worth a look
  std::string name{};   // "token", "relay", "slot slot-1", ...
  std::string detail{}; // what was found
  std::string fix{};    // what to do, for a failure
};

// "ok   <name>: <detail>", "warn <name>: <detail> → <fix>" or
// "FAIL <name>: <detail> → <fix>".
[[nodiscard]] std::string formatCheck(const CheckResult &check);

// Every check, in order: the URLs, the token and its account, the
// repository, who may command the agents, the relay (a quarn relay or
// another) and the dispatcher's registration with it, each slot, the key
// file and the state file. The key goes to the relay alone.
[[nodiscard]] std::vector<CheckResult> runDoctorChecks(const DoctorOptions &options,
                                                       const DoctorEnvironment &env);

// Writes one line per check; fails with "<n> of <m> checks failed" when any
// did.
[[nodiscard]] Result<void> runDoctor(const DoctorOptions &options, const DoctorEnvironment &env,
                                     std::ostream &out);

} // namespace quarn::dispatcher
