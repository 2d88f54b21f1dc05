/*
 * Parses one request from bytes as they arrive and decides from its head whether it is refused.
 * put feeds Beast's parser, whose callbacks fill in the request and flags such as hasOrigin,
 * foreignHost and authorized on the RequestFraming; an error raised in a callback comes back
 * through put and is sorted into a fault, which refusalFor turns into a status. judgeHead reads
 * those flags, so it belongs after the head is complete and before the body is taken. A signature
 * is merely noted there, and the caller is told that the body decides.
 */
#include "net/request_framing.hpp"

#include <algorithm>
#include <limits>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include "core/text.hpp"
#include "net/http_wire.hpp"

namespace quarn::net {
namespace {

namespace beast = boost::beast;
namespace http = boost::beast::http;
using boost::system::error_code;

// The most an announced length reserves of a body before it arrives.
constexpr std::size_t kBodyReserve = 16 * 1024;

// Copies no characters, so the callbacks assign what they want to keep to strings of their own.
std::string_view view(beast::string_view text) { return {text.data(), text.size()}; }

} // namespace

// Beast's parser, its callbacks filling in the RequestFraming it belongs to.
class RequestFraming::Parser final : public http::basic_parser<true> {
public:
  // Both arguments are kept as references and must outlive the parser.
  Parser(const ServerOptions &options, RequestFraming &out) : options_(options), out_(out) {
    // header_limit takes 32 bits; without the cap a limit of 2^32 would narrow to 0.
    header_limit(static_cast<std::uint32_t>(
        std::min<std::size_t>(options.maxHeadBytes, std::numeric_limits<std::uint32_t>::max())));
    // keep() applies the server's own limit. Not boost::none: Beast 1.74
    // compares a length with the empty limit as greater and refuses it.
    body_limit(std::numeric_limits<std::uint64_t>::max());
  }

private:
  void on_request_impl(http::verb, beast::string_view method, beast::string_view target,
                       int version, error_code &) override {
    ServerRequest &read = out_.request;
    read.method.assign(view(method));
    out_.keepsBody = read.method == "POST" || read.method == "PUT" || read.method == "PATCH" ||
                     read.method == "DELETE";
    const std::string_view raw = view(target);
    const auto query = raw.find('?');
    // The split at '?' comes before decoding, so an encoded one stays in the path: "/a%3Fb?x=1"
    // gives the path "/a?b" and the query "x=1". The query stays encoded, since
    // queryParameterMatches decodes each value itself.
    read.path = percentDecode(raw.substr(0, query));
    if (query != std::string_view::npos) read.query.assign(raw.substr(query + 1));
    out_.http10 = version < 11;
  }
  void on_response_impl(int, beast::string_view, int, error_code &) override {}
  void on_field_impl(http::field field, beast::string_view name, beast::string_view value,
                     error_code &ec) override {
    // Repeated fields count too. The error is the one for an oversized head, so put reports both
    // as headTooLarge.
    if (++fields_ > options_.maxHeaderFields) {
      ec = http::error::header_limit;
      return;
    }
    if (field == http::field::origin) out_.hasOrigin = true;
    if (field == http::field::host && options_.refuseForeignHosts && options_.key.empty()) {
      // Once set, the flag stays. A second Host field sets it even when both values would be
      // accepted, as it leaves the intended host unclear.
      out_.foreignHost = out_.foreignHost || ++hostFields_ > 1 ||
                         !hostAccepted(view(value), options_.advertisedHost);
    }
    if (field == http::field::transfer_encoding) {
      // Beast reads "gzip" or "chunked, identity" as no body at all, and the
      // body would then be taken for the next request on the connection.
      ++transferEncodings_;
      if (transferEncodings_ > 1 || !equalFold(trimFieldValue(view(value)), "chunked")) {
        // Set along with the error because put cannot tell this case by the code alone:
        // on_header_impl raises the same one for chunked HTTP/1.0, which counts as malformed.
        out_.unknownCoding = true;
        ec = http::error::bad_transfer_encoding;
        return;
      }
    }
    if (field == http::field::authorization && !options_.key.empty()) {
      out_.authorized = out_.authorized || bearerMatches(view(value), options_.key);
    }
    if (field == http::field::unknown && !options_.signatureAudience.empty() &&
        !options_.key.empty()) {
      // When one of these fields is repeated, the last value wins.
      if (equalFold(view(name), kTimestampField)) out_.signature.timestamp.assign(view(value));
      if (equalFold(view(name), kSignatureField)) out_.signature.signature.assign(view(value));
    }
    if (field == http::field::expect) out_.expectsContinue = equalFold(view(value), "100-continue");
    out_.request.headers.emplace_back(std::string(view(name)), std::string(view(value)));
  }
  void on_header_impl(error_code &ec) override {
    // An HTTP/1.0 request cannot be chunked: its framing is in doubt.
    if (out_.http10 && transferEncodings_ > 0) ec = http::error::bad_transfer_encoding;
  }
  void on_body_init_impl(const boost::optional<std::uint64_t> &length, error_code &) override {
    // An announced length is only a hint: reserving it would let idle
    // clients claim memory they never send.
    if (length) out_.request.body.reserve(std::min<std::uint64_t>(*length, kBodyReserve));
  }
  std::size_t on_body_impl(beast::string_view data, error_code &ec) override {
    keep(view(data), ec);
    // Reports the full size as consumed even when keep dropped some of it, so parsing moves on to
    // the end of the body.
    return data.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code &) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view data, error_code &ec) override {
    keep(view(data), ec);
    return data.size();
  }
  void on_finish_impl(error_code &) override {}

  void keep(std::string_view data, error_code &ec) {
    if (!out_.keepsBody) return;
    std::string &body = out_.request.body;
    // The body never grows past maxBodyBytes, so this cannot wrap. With a limit of 10 and 8 bytes
    // held, 5 more find room for 2: reject fails and adds none of them, otherwise 2 are added and
    // the body is marked truncated.
    const std::size_t room = options_.maxBodyBytes - body.size();
    if (data.size() <= room) {
      body.append(data);
      return;
    }
    if (options_.oversizedBody == OversizedBody::reject) {
      ec = http::error::body_limit;
      return;
    }
    body.append(data.substr(0, room));
    out_.request.bodyTruncated = true;
  }

  const ServerOptions &options_;
  RequestFraming &out_;
  std::size_t transferEncodings_ = 0;
  std::size_t fields_ = 0;
  std::size_t hostFields_ = 0;
};

Refusal refusalFor(FramingFault fault) {
  switch (fault) {
  case FramingFault::headTooLarge:
    return {431, "request header fields too large"};
  case FramingFault::bodyTooLarge:
    return {413, "request body too large"};
  case FramingFault::unknownCoding:
    return {501, "not implemented"};
  case FramingFault::malformed:
    // Shares the answer after the switch, which also covers a value outside the enumeration.
    break;
  }
  return {400, "bad request"};
}

RequestFraming::RequestFraming(const ServerOptions &options)
    : parser_(std::make_unique<Parser>(options, *this)) {}

// Defined here because destroying the unique_ptr needs the complete Parser type.
RequestFraming::~RequestFraming() = default;

FramingStep RequestFraming::put(std::string_view bytes) {
  error_code ec;
  const std::size_t used = parser_->put(boost::asio::const_buffer(bytes.data(), bytes.size()), ec);
  // need_more is no fault: the bytes beyond used must be offered again together with the ones that
  // follow.
  if (ec == http::error::need_more) return {used, FramingStep::State::needMore};
  if (!ec) return {used, FramingStep::State::progressed};
  if (unknownCoding) {
    fault_ = FramingFault::unknownCoding;
  } else if (ec == http::error::header_limit) {
    fault_ = FramingFault::headTooLarge;
  } else if (ec == http::error::body_limit) {
    fault_ = FramingFault::bodyTooLarge;
  } else {
    fault_ = FramingFault::malformed;
  }
  return {used, FramingStep::State::failed};
}

bool RequestFraming::headDone() const { return parser_->is_header_done(); }
bool RequestFraming::done() const { return parser_->is_done(); }
// Beast gives this, chunked and the content length a meaning only once the head is done.
bool RequestFraming::keepAlive() const { return parser_->keep_alive(); }
bool RequestFraming::chunked() const { return parser_->chunked(); }

std::optional<std::uint64_t> RequestFraming::contentLength() const {
  const auto length = parser_->content_length();
  if (!length) return std::nullopt;
  return *length;
}

namespace {

// Whether the head lets a request through: no key set, an open path, the
// key in the query or a Bearer field, the relay token on a relay path; or
// signature fields, which the body decides on.
enum class Access { granted, refused, bodyDecides };
Access accessFor(const ServerOptions &options, const RequestFraming &framing) {
  if (options.key.empty()) return Access::granted;
  const ServerRequest &request = framing.request;
  if (listed(options.openPaths, request.path) || framing.authorized ||
      queryParameterMatches(request.query, "key", options.key))
    return Access::granted;
  // An unset relay token grants nothing, and the token counts on the relay paths alone.
  if (!options.relayToken.empty() && listed(options.relayPaths, request.path) &&
      queryParameterMatches(request.query, kRelayTokenParameter, options.relayToken))
    return Access::granted;
  // Asked last, so a request already granted by its path, key or token does not have to wait for
  // its body. The signature's presence is all that is tested here.
  if (!framing.signature.signature.empty()) return Access::bodyDecides;
  return Access::refused;
}

} // namespace

// The order settles which refusal a request gets when several apply: an unrouted path is answered
// 404 even without a key, and size is judged after access, so a request lacking the key gets 401
// rather than 413.
HeadVerdict judgeHead(const ServerOptions &options, const RequestFraming &framing, bool routed) {
  if (options.refuseBrowserRequests && framing.hasOrigin) return {Refusal{403, "forbidden"}};
  if (framing.foreignHost) return {Refusal{421, "misdirected request"}};
  if (!routed) return {Refusal{404, "404 page not found"}};
  const Access access = accessFor(options, framing);
  if (access == Access::refused) return {Refusal{401, "unauthorized"}};
  constexpr Refusal kTooLarge{413, "request body too large"};
  const auto length = framing.contentLength();
  // A chunked body is refused here whatever its size, which is not known yet; an announced length
  // of 0 passes.
  if ((framing.chunked() || length.value_or(0) > 0) &&
      listed(options.bodylessPaths, framing.request.path))
    return {kTooLarge};
  // Refuses before any body is read: with a limit of 1024, a length of 1025 fails and 1024 passes.
  // Chunked bodies announce no length and meet the limit in keep, and methods whose body is
  // dropped are exempt.
  if (options.oversizedBody == OversizedBody::reject && framing.keepsBody && length &&
      *length > options.maxBodyBytes)
    return {kTooLarge};
  return {std::nullopt, access == Access::bodyDecides};
}

} // namespace quarn::net
