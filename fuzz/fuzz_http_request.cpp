// Requests as the HTTP server frames them off a connection: Beast's parser
// under the server's limits and checks, and its refusals from the head.
// The first byte picks the server's options, the second the size of the
// reads; the rest arrives on the connection. The same bytes must read the
// same in reads of that size as in the server's largest reads, and every
// request that gets through must be framed one way only. (Only a head that
// never ends may read two ways: Beast refuses a faulty field in it at once
// when its bytes come together, but once it has waited for more it reads
// the fields only when the head's end is in.)
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/text.hpp"
#include "net/http_wire.hpp"
#include "net/request_framing.hpp"

namespace {

using quarn::net::FramingStep;
using quarn::net::HeadVerdict;
using quarn::net::OversizedBody;
using quarn::net::RequestFraming;
using quarn::net::ServerOptions;
using quarn::net::ServerRequest;

// The server's reads, and what its buffer holds at most.
constexpr std::size_t kReadChunk = 16 * 1024;

void check(bool holds) {
  if (!holds) std::abort();
}

// What the server promises of a request it hands to a handler.
void checkHandedOn(const ServerOptions &options, const RequestFraming &framing) {
  const ServerRequest &request = framing.request;
  check(request.body.size() <= options.maxBodyBytes);
  check(!request.bodyTruncated || options.oversizedBody == OversizedBody::truncate);
  check(framing.keepsBody || request.body.empty());
  check(request.headers.size() <= options.maxHeaderFields);
  std::size_t codings = 0;
  std::size_t lengths = 0;
  for (const auto &[name, value] : request.headers) {
    if (quarn::equalFold(name, "Transfer-Encoding")) {
      ++codings;
      check(quarn::equalFold(quarn::net::trimFieldValue(value), "chunked"));
    }
    if (quarn::equalFold(name, "Content-Length")) ++lengths;
  }
  // One way to find the body's end: no coding beside a length, at most one
  // coding, and none at all in HTTP/1.0.
  check(codings <= 1);
  check(codings == 0 || lengths == 0);
  check(codings == 0 || !framing.http10);
  check(codings == 0 || framing.chunked());
  if (quarn::net::listed(options.bodylessPaths, request.path)) {
    check(!framing.chunked() && framing.contentLength().value_or(0) == 0);
  }
}

// What became of the requests on a connection: what each handler got, and
// how the connection ended (a refusal, a request cut short, ...).
struct Told {
  std::vector<std::string> requests;
  std::string end;
};

Told ended(Told &told, std::string end) {
  told.end = std::move(end);
  return std::move(told);
}

// Feeds the bytes in reads of `read` bytes as the server's connection does.
Told frameAll(const ServerOptions &options, std::string_view bytes, std::size_t read) {
  const std::size_t bufferCap = options.maxHeadBytes + kReadChunk;
  Told told;
  std::string buffer;
  std::size_t fed = 0;
  for (;;) {
    RequestFraming framing(options);
    bool headSeen = false;
    bool parsed = false;
    while (!parsed) {
      while (!buffer.empty()) {
        const FramingStep step = framing.put(buffer);
        check(step.used <= buffer.size());
        buffer.erase(0, step.used);
        if (step.state == FramingStep::State::needMore) break;
        if (step.state == FramingStep::State::failed) {
          const auto refusal = quarn::net::refusalFor(framing.fault());
          return ended(told, "refused " + std::to_string(refusal.status));
        }
        if (!headSeen && framing.headDone()) {
          headSeen = true;
          const HeadVerdict verdict = quarn::net::judgeHead(
              options, framing, !framing.request.path.starts_with("/nowhere"));
          if (verdict.refusal) {
            return ended(told, "refused " + std::to_string(verdict.refusal->status));
          }
        }
        if (framing.done()) {
          parsed = true;
          break;
        }
        if (step.used == 0) break;
      }
      if (parsed) break;
      if (fed == bytes.size()) {
        // The client stops sending: a body cut short still reaches the
        // handler, marked incomplete.
        if (headSeen) {
          check(framing.request.body.size() <= options.maxBodyBytes);
          return ended(told, "cut short [" + framing.request.body + "]");
        }
        return ended(told, "idle");
      }
      const std::size_t room = std::min(kReadChunk, bufferCap - buffer.size());
      if (room == 0) return ended(told, "refused 431");
      const std::size_t n = std::min({read, room, bytes.size() - fed});
      buffer.append(bytes.substr(fed, n));
      fed += n;
    }
    checkHandedOn(options, framing);
    const ServerRequest &request = framing.request;
    told.requests.push_back(request.method + " " + request.path + " ?" + request.query + " [" +
                            request.body + "]" + (request.bodyTruncated ? " truncated" : ""));
    if (!framing.keepAlive()) return ended(told, "closed");
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint8_t flags = data[0];
  const std::size_t read = 1 + data[1] % 32;
  const std::string_view bytes(reinterpret_cast<const char *>(data + 2), size - 2);

  ServerOptions options;
  options.maxBodyBytes = 64;
  options.maxHeaderFields = 12;
  options.maxHeadBytes = 1024;
  options.oversizedBody = (flags & 1) != 0 ? OversizedBody::truncate : OversizedBody::reject;
  options.refuseBrowserRequests = (flags & 2) != 0;
  options.refuseForeignHosts = (flags & 4) != 0;
  options.advertisedHost = "box.lan:19999";
  if ((flags & 8) != 0) {
    options.key = "0123456789abcdef";
    options.openPaths = {"/healthz"};
    options.relayToken = "feedface";
    options.relayPaths = {"/wakeup"};
  }
  if ((flags & 16) != 0) options.signatureAudience = "dispatcher";
  options.bodylessPaths = {"/healthz", "/slots"};

  const Told whole = frameAll(options, bytes, kReadChunk);
  const Told pieces = frameAll(options, bytes, read);
  check(whole.requests == pieces.requests);
  const auto unfinishedBadHead = [](const Told &a, const Told &b) {
    return a.end.starts_with("refused ") && b.end == "idle";
  };
  check(whole.end == pieces.end || unfinishedBadHead(whole, pieces) ||
        unfinishedBadHead(pieces, whole));
  return 0;
}
