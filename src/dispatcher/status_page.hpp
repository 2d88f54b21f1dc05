// GET /: one self-contained HTML page (no outside assets) that shows the
// slots, the queue and the recent events of /status and fetches it again
// every few seconds. Opened as /?key=K it sends that key on its own
// requests. Every text from the dispatcher is put into the page with
// textContent, never parsed as HTML: titles, users and intents come from
// anyone who can comment.
#pragma once

#include <string_view>

#include "net/http_server.hpp"

namespace quarn::dispatcher {

[[nodiscard]] std::string_view statusPageHtml();

// 200 with the page, text/html, and headers that keep it to itself: a
// Content-Security-Policy that allows only its own inline script and style
// and requests to its own origin, no Referer (the URL may carry the key),
// no content sniffing, no framing.
void replyStatusPage(net::ServerReply &reply);

} // namespace quarn::dispatcher
