// Reading one request out of a connection's bytes as the server does:
// Beast's request parser under the server's limits and checks, and what the
// server decides from the head alone. The server feeds it what it reads;
// the request-framing fuzz target feeds it arbitrary bytes. No Boost here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "core/hmac.hpp"
#include "net/http_server.hpp"

namespace quarn::net {

// A reply the server makes without calling a handler.
struct Refusal {
  int status = 0;
  std::string_view message{};
};

// Why a request cannot be read; the connection closes after the reply.
enum class FramingFault {
  malformed,     // 400 "bad request"
  headTooLarge,  // 431 "request header fields too large"
  bodyTooLarge,  // 413 "request body too large"
  unknownCoding, // 501 "not implemented"
};
[[nodiscard]] Refusal refusalFor(FramingFault fault);

// What one call of RequestFraming::put made of the bytes.
struct FramingStep {
  enum class State {
    progressed, // parsed on: look at headDone() and done()
    needMore,   // the rest of what was not used comes with more bytes
    failed,     // the request cannot be read (fault())
  };
  std::size_t used = 0; // bytes taken from the front of those given
  State state = State::progressed;
};

// One request as it is read: the target split and decoded, the header
// fields counted and checked, the body kept up to the server's limit.
// The fields below are filled as the head is read.
class RequestFraming {
public:
  explicit RequestFraming(const ServerOptions &options);
  ~RequestFraming();
  RequestFraming(const RequestFraming &) = delete;
  RequestFraming &operator=(const RequestFraming &) = delete;

  // Parses from the front of bytes, at most up to the end of the head or of the body.
  [[nodiscard]] FramingStep put(std::string_view bytes);
  // Why the last put() failed.
  [[nodiscard]] FramingFault fault() const { return fault_; }

  [[nodiscard]] bool headDone() const;
  [[nodiscard]] bool done() const;
  // Whether the connection may carry another request after this one.
  [[nodiscard]] bool keepAlive() const;
  [[nodiscard]] bool chunked() const;
  // The announced Content-Length; nullopt when there is none.
  [[nodiscard]] std::optional<std::uint64_t> contentLength() const;

  ServerRequest request;
  // Only POST, PUT, PATCH and DELETE hand their body to the handler; the
  // body of any other method is read and dropped.
  bool keepsBody = false;
  bool hasOrigin = false;
  bool expectsContinue = false;
  bool http10 = false;
  // A Transfer-Encoding other than one field of exactly "chunked": a coding
  // we do not implement (501), or framing that two parties could read two
  // ways (400). Either way the parse stops at once.
  bool unknownCoding = false;
  bool authorized = false;      // the request carries the server's key
  RequestSignature signature{}; // its signature fields, when signatures count
  // Host names neither an address, localhost nor the advertised host, or
  // comes twice (only looked at when the server asks for it).
  bool foreignHost = false;

private:
  class Parser;
  std::unique_ptr<Parser> parser_;
  FramingFault fault_ = FramingFault::malformed;
};

// What the server makes of a request once its head is in, before it reads
// any body: a refusal, or on it goes (and whether the body's signature then
// decides). Refusals in this order: an Origin with refuseBrowserRequests
// 403, a foreign Host 421, no route (routed false) 404, no key 401, a body
// announced to a bodyless path 413, a Content-Length over the limit 413.
struct HeadVerdict {
  std::optional<Refusal> refusal{};
  bool signatureDecides = false;
};
[[nodiscard]] HeadVerdict judgeHead(const ServerOptions &options, const RequestFraming &framing,
                                    bool routed);

} // namespace quarn::net
