/*
 * Tests how request bytes become a request or a refusal status. The first test runs whole byte
 * streams through a small copy of the connection loop, once in one piece and once byte by byte,
 * and expects the same outcome. The second gives a single head to RequestFraming and then to
 * judgeHead, to fix which refusal wins when several apply. Both depend on the same order of calls:
 * put until headDone, then judgeHead, and only then the body.
 */
#include "net/request_framing.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/hmac.hpp"

namespace quarn::net {
namespace {

// Reads requests off bytes arriving `piece` bytes at a time, the way the
// server's connection does, and tells what became of each: its refusal, or
// what a handler would get. Every path but /nowhere has a route.
std::string frameAll(const ServerOptions &options, std::string_view bytes, std::size_t piece) {
  std::string told;
  // Lives across requests along with fed, so bytes left over from one request begin the next, as
  // pipelining needs. A piece of 0 would never advance fed and the loop would not end.
  std::string buffer;
  std::size_t fed = 0;
  for (;;) {
    // Each request starts with a new framing, because path, body and fault belong to one request.
    RequestFraming framing(options);
    bool headSeen = false;
    for (;;) {
      bool parsed = false;
      while (!buffer.empty()) {
        const FramingStep step = framing.put(buffer);
        // put reports how much it took, and those bytes must go before the next call or they would
        // be read twice.
        buffer.erase(0, step.used);
        if (step.state == FramingStep::State::needMore) break;
        if (step.state == FramingStep::State::failed) {
          return told + std::to_string(refusalFor(framing.fault()).status);
        }
        // Judged once per request and as soon as the head is complete, so a refusal comes before
        // the rest of the body is waited for.
        if (!headSeen && framing.headDone()) {
          headSeen = true;
          const HeadVerdict verdict =
              judgeHead(options, framing, framing.request.path != "/nowhere");
          if (verdict.refusal) return told + std::to_string(verdict.refusal->status);
        }
        if (framing.done()) {
          parsed = true;
          break;
        }
        // No progress and no finished request: leave to fetch more bytes, since putting the same
        // buffer again would spin.
        if (step.used == 0) break;
      }
      if (parsed) break;
      // Running out of input between requests is the normal end. Only a request whose head was
      // already accepted is told as cut short; an unfinished head adds nothing.
      if (fed == bytes.size()) return told + (headSeen ? "cut short" : "");
      const std::size_t n = std::min(piece, bytes.size() - fed);
      buffer.append(bytes.substr(fed, n));
      fed += n;
    }
    const ServerRequest &request = framing.request;
    told += request.method + " " + request.path +
            (request.query.empty() ? "" : "?" + request.query) + " [" + request.body + "]" +
            (request.bodyTruncated ? " truncated" : "") + "; ";
    // Bytes after a closing request stay unread, which is why the second HTTP/1.0 GET never shows
    // up in the result.
    if (!framing.keepAlive()) return told;
  }
}

// Limits small enough to cross with short literals: a 9-byte body, a Host field plus four more, or
// a field value of 300 characters each go over one of them.
ServerOptions smallLimits() {
  ServerOptions options;
  options.maxBodyBytes = 8;
  options.maxHeaderFields = 4;
  options.maxHeadBytes = 256;
  options.bodylessPaths = {"/healthz"};
  return options;
}

TEST(RequestFraming, RequestsReadTheSameWholeOrAByteAtATime) {
  ServerOptions truncating = smallLimits();
  truncating.oversizedBody = OversizedBody::truncate;
  struct Case {
    std::string_view name;
    // A reference, so the options have to be locals that outlive the loop, as both sets here are.
    const ServerOptions &options;
    std::string bytes;
    std::string told;
  };
  const ServerOptions options = smallLimits();
  // Stops before the blank line, so that each case can add fields and end the head itself.
  const std::string head = "POST /echo HTTP/1.1\r\nHost: h\r\n";
  // Chunks are counted together: 5 and 5 make 10, over the limit of 8, so the answer is 413. When
  // truncating, the ninth byte is dropped from the body but still consumed, which lets the
  // following GET parse. A POST without a length has no body, so its "abc" is read as the next
  // request and gives 400.
  for (const Case &c : {
           Case{"get", options, "GET /a%20b%zz?x=%41 HTTP/1.1\r\nHost: h\r\n\r\n",
                "GET /a b%zz?x=%41 []; "},
           Case{"length", options, head + "Content-Length: 5\r\n\r\nhello", "POST /echo [hello]; "},
           Case{"chunked with an extension", options,
                head + "Transfer-Encoding: chunked\r\n\r\n2;x=y\r\nhe\r\n3\r\nllo\r\n0\r\n\r\n",
                "POST /echo [hello]; "},
           Case{"pipelined", options,
                head + "Content-Length: 2\r\n\r\nab" + "DELETE /x HTTP/1.1\r\n\r\n" +
                    "GET /y HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc",
                "POST /echo [ab]; DELETE /x []; GET /y []; "},
           Case{"http/1.0 closes", options, "GET /a HTTP/1.0\r\n\r\nGET /b HTTP/1.0\r\n\r\n",
                "GET /a []; "},
           Case{"no length, no body", options, head + "\r\nabc\r\n\r\n", "POST /echo []; 400"},
           Case{"over the limit", options, head + "Content-Length: 9\r\n\r\n123456789", "413"},
           Case{"chunked over the limit", options,
                head + "Transfer-Encoding: chunked\r\n\r\n5\r\n12345\r\n5\r\n67890\r\n0\r\n\r\n",
                "413"},
           Case{"truncated", truncating,
                head + "Content-Length: 9\r\n\r\n123456789GET / HTTP/1.1\r\n\r\n",
                "POST /echo [12345678] truncated; GET / []; "},
           Case{"cut short", options, head + "Content-Length: 5\r\n\r\nhel", "cut short"},
           Case{"too many fields", options, head + "A: 1\r\nB: 2\r\nC: 3\r\nD: 4\r\n\r\n", "431"},
           Case{"head too long", options, head + "A: " + std::string(300, 'a') + "\r\n\r\n", "431"},
           Case{"gzip", options, head + "Transfer-Encoding: gzip\r\n\r\n", "501"},
           Case{"chunked then gzip", options, head + "Transfer-Encoding: chunked, gzip\r\n\r\n",
                "501"},
           Case{"chunked twice", options,
                head + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n", "400"},
           Case{"length and chunked", options,
                head + "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\nabc", "400"},
           Case{"two lengths", options, head + "Content-Length: 3\r\nContent-Length: 4\r\n\r\nabcd",
                "400"},
           Case{"chunked in 1.0", options,
                "POST /echo HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", "400"},
           Case{"bodyless", options, "POST /healthz HTTP/1.1\r\nContent-Length: 1\r\n\r\nx", "413"},
           Case{"bodyless, empty", options, "GET /healthz HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
                "GET /healthz []; "},
           Case{"no route", options, "GET /nowhere HTTP/1.1\r\n\r\n", "404"},
           Case{"garbage", options, "\r\nGET / HTTP/1.1\r\n\r\n", "400"},
       }) {
    EXPECT_EQ(frameAll(c.options, c.bytes, c.bytes.size()), c.told) << c.name;
    // One byte at a time puts a break at every position, including inside a CRLF or a chunk size.
    EXPECT_EQ(frameAll(c.options, c.bytes, 1), c.told) << c.name << ", a byte at a time";
  }
}

// The head's refusals come in the server's order: a browser, a foreign
// host, no route, no key, then a body where none may come.
TEST(RequestFraming, HeadRefusalsComeInTheServersOrder) {
  ServerOptions keyless = smallLimits();
  keyless.refuseBrowserRequests = true;
  keyless.refuseForeignHosts = true;
  // Keeps both refusal flags, yet its first case gets 404 and not 421: with a key set, a foreign
  // host is not refused.
  ServerOptions keyed = keyless;
  keyed.key = "0123456789abcdef";
  keyed.openPaths = {"/healthz"};
  // Opens only the relay paths: the same token gives 401 on /a and is accepted on /wakeup.
  keyed.relayToken = "feedface";
  keyed.relayPaths = {"/wakeup"};
  // With this set, a request that carries a signature and no key passes the head with
  // signatureDecides true. The signature's value is not judged at this point, as "00" gets
  // through.
  keyed.signatureAudience = "dispatcher";
  struct Case {
    const ServerOptions &options;
    std::string head;
    int status; // 0: the request is read
  };
  // Several rows break more than one rule, and the status shows which is checked first: an Origin,
  // a foreign host and a missing route together give 403, and without the Origin 421. On /wakeup
  // the declared length is held against the 8-byte limit, so 9 is refused and 8 is read.
  for (const Case &c : {
           Case{keyless, "GET /nowhere HTTP/1.1\r\nOrigin: x\r\nHost: evil.example\r\n", 403},
           Case{keyless, "GET /nowhere HTTP/1.1\r\nHost: evil.example\r\n", 421},
           Case{keyless, "GET /a HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: 127.0.0.1\r\n", 421},
           Case{keyless, "GET /nowhere HTTP/1.1\r\nHost: 127.0.0.1\r\n", 404},
           Case{keyless, "POST /healthz HTTP/1.1\r\nHost: [::1]:8\r\nContent-Length: 1\r\n", 413},
           Case{keyless, "GET /a HTTP/1.1\r\nHost: localhost\r\n", 0},
           Case{keyed, "GET /nowhere HTTP/1.1\r\nHost: evil.example\r\n", 404},
           Case{keyed, "POST /healthz HTTP/1.1\r\nTransfer-Encoding: chunked\r\n", 413},
           Case{keyed, "GET /a HTTP/1.1\r\nAuthorization: Bearer 0123456789abcdeF\r\n", 401},
           Case{keyed, "GET /a?key=0123456789abcdef HTTP/1.1\r\n", 0},
           Case{keyed, "GET /a HTTP/1.1\r\nAuthorization: bearer 0123456789abcdef\r\n", 0},
           Case{keyed, "GET /a?token=feedface HTTP/1.1\r\n", 401},
           Case{keyed, "POST /wakeup?token=feedface HTTP/1.1\r\nContent-Length: 9\r\n", 413},
           Case{keyed, "POST /wakeup?token=feedface HTTP/1.1\r\nContent-Length: 8\r\n", 0},
           Case{keyed, "GET /a HTTP/1.1\r\nX-Quarn-Signature: 00\r\n", 0},
       }) {
    RequestFraming framing(c.options);
    // Every head in the table ends with one CRLF; this second one closes it.
    const std::string bytes = c.head + "\r\n";
    const FramingStep step = framing.put(bytes);
    ASSERT_EQ(step.state, FramingStep::State::progressed) << c.head;
    ASSERT_TRUE(framing.headDone()) << c.head;
    const HeadVerdict verdict = judgeHead(c.options, framing, framing.request.path != "/nowhere");
    EXPECT_EQ(verdict.refusal ? verdict.refusal->status : 0, c.status) << c.head;
    // The expectation comes from the head's text, so a new row containing the word "Signature" is
    // expected to leave the decision to the signature.
    EXPECT_EQ(verdict.signatureDecides, c.head.find("Signature") != std::string::npos) << c.head;
  }
}

} // namespace
} // namespace quarn::net
