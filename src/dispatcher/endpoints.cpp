// The dispatcher's HTTP interface: /wakeup, /slot/free, /slots, /queue,
// /broadcast, /status, /metrics, the status page at / and /healthz, and the
// route table.
#include "dispatcher/endpoints.hpp"
#include "dispatcher/status_json.hpp"
#include "dispatcher/status_page.hpp"

#include <functional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/json.hpp"

namespace quarn::dispatcher {

net::ServerOptions dispatcherServerOptions() {
  net::ServerOptions options;
  options.maxBodyBytes = kMaxBodyBytes;
  options.oversizedBody = net::OversizedBody::truncate;
  // What waits on slots and on Forgejo (/wakeup's decisions, /broadcast)
  // runs on the dispatcher's own threads and answers through a deferred
  // reply, and a request waiting for its issue's turn holds no thread at
  // all. The server's pool is left to the status and control routes, which
  // take the table's lock only to copy or change it: a flood of requests
  // for one issue never keeps them waiting for a thread.
  options.handlers = net::HandlerThreads::pool;
  options.maxHandlerThreads = 16;
  return options;
}

namespace {

// A JSON reply written a piece at a time as it is made: a long queue never
// sits in memory as one text.
void replyJsonPieces(net::ServerReply &reply, std::function<std::string()> pieces) {
  reply.status = 200;
  reply.contentType = "application/json";
  reply.produce = std::move(pieces);
}

void HandleBroadcast(Dispatcher &dispatcher, const net::ServerRequest &request,
                     net::ServerReply &reply) {
  if (request.method != "POST") return net::replyMethodNotAllowed(reply);
  if (request.bodyIncomplete) return net::replyText(reply, 400, "failed to read body");
  // Anything but a JSON object is refused, the literal null included.
  auto payload = slot::broadcastMessageFrom(request.body);
  if (!payload) return net::replyText(reply, 400, "invalid JSON");
  const auto count = dispatcher.broadcast(*payload);
  net::replyJson(reply, writeJson(Json{{"failed", count.failed}, {"sent", count.sent}}));
}

void HandleStatus(const Dispatcher &dispatcher, const net::ServerRequest &request,
                  net::ServerReply &reply) {
  if (request.method != "GET") return net::replyMethodNotAllowed(reply);
  replyJsonPieces(reply, statusReplyPieces(dispatcher.statusSnapshot()));
}

void HandleMetrics(const Dispatcher &dispatcher, const net::ServerRequest &request,
                   net::ServerReply &reply) {
  if (request.method != "GET") return net::replyMethodNotAllowed(reply);
  reply.status = 200;
  reply.contentType = kMetricsContentType;
  reply.body = dispatcher.metricsText();
}

void HandleStatusPage(const net::ServerRequest &request, net::ServerReply &reply) {
  if (request.method != "GET") return net::replyMethodNotAllowed(reply);
  replyStatusPage(reply);
}

} // namespace

void Router(net::HttpServer &server, const std::shared_ptr<Dispatcher> &dispatcher) {
  // Handlers run on the server's threads and may outlive a stop: each keeps
  // the dispatcher alive for as long as it runs.
  const auto &self = dispatcher;
  // Relay events are read on the event loop: most need no slot and are
  // answered there; the others answer when their turn has come and gone.
  server.routeDeferred("/wakeup",
                       [self](net::ServerRequest &&req, const net::DeferredReply &reply) {
                         AcceptWakeup(self, std::move(req), reply);
                       });
  server.route("/slot/free", [self](const net::ServerRequest &req, net::ServerReply &reply) {
    HandleSlotFree(*self, req, reply);
  });
  server.route("/slots", [self](const net::ServerRequest &req, net::ServerReply &reply) {
    HandleSlots(*self, req, reply);
  });
  server.route("/queue", [self](const net::ServerRequest &req, net::ServerReply &reply) {
    HandleQueue(*self, req, reply);
  });
  // A broadcast waits on every slot in turn: on a dispatch thread.
  server.routeDeferred("/broadcast",
                       [self](net::ServerRequest &&req, const net::DeferredReply &reply) {
                         self->runJob([self, req = std::move(req), reply] {
                           net::ServerReply made;
                           HandleBroadcast(*self, req, made);
                           reply.send(std::move(made));
                         });
                       });
  // Like /slots, these wait a moment for the table's lock (held across a
  // state file write), so they stay off the event loop.
  server.route("/status", [self](const net::ServerRequest &req, net::ServerReply &reply) {
    HandleStatus(*self, req, reply);
  });
  server.route("/metrics", [self](const net::ServerRequest &req, net::ServerReply &reply) {
    HandleMetrics(*self, req, reply);
  });
  // The page is fixed text: answered on the event loop.
  server.route("/", HandleStatusPage, [](net::ServerRequest &req, net::ServerReply &reply) {
    HandleStatusPage(req, reply);
    return true;
  });
  server.route(
      "/healthz", [](const net::ServerRequest &, net::ServerReply &reply) { reply.status = 200; },
      [](const net::ServerRequest &, net::ServerReply &reply) {
        reply.status = 200;
        return true;
      });
}

void AcceptWakeup(const std::shared_ptr<Dispatcher> &dispatcher, net::ServerRequest &&request,
                  const net::DeferredReply &reply) {
  net::ServerReply now;
  if (request.method != "POST") {
    net::replyMethodNotAllowed(now);
    return reply.send(std::move(now));
  }
  if (request.bodyIncomplete) {
    net::replyText(now, 400, "failed to read body");
    return reply.send(std::move(now));
  }
  auto evt = slot::readWakeupEvent(request.body);
  if (!evt) {
    net::replyText(now, 400, "invalid JSON");
    return reply.send(std::move(now));
  }
  dispatcher->takeEvent(std::move(*evt), EventAnswer([reply](const EventReply &made) {
                          net::ServerReply answer;
                          if (made.text.empty()) {
                            answer.status = made.status;
                          } else {
                            net::replyText(answer, made.status, made.text);
                          }
                          reply.send(std::move(answer));
                        }));
}

void HandleSlotFree(Dispatcher &dispatcher, const net::ServerRequest &request,
                    net::ServerReply &reply) {
  if (request.method != "POST") return net::replyMethodNotAllowed(reply);
  auto name = slot::readFreeNotice(request.body);
  if (!name) return net::replyText(reply, 400, "slot is required");
  auto issue = slot::readFreeNoticeIssue(request.body);
  if (!issue) return net::replyText(reply, 400, "invalid issue");
  switch (dispatcher.slotFree(*name, *issue).outcome) {
  case FreeOutcome::unknownSlot:
    return net::replyText(reply, 404, "unknown slot");
  case FreeOutcome::busyElsewhere:
    return net::replyText(reply, 409, "slot is busy on another issue");
  case FreeOutcome::ignored:
  case FreeOutcome::deferred:
  case FreeOutcome::released:
    reply.status = 200;
    return;
  }
}

void HandleSlots(const Dispatcher &dispatcher, const net::ServerRequest &request,
                 net::ServerReply &reply) {
  if (request.method != "GET") return net::replyMethodNotAllowed(reply);
  const auto [slots, queueLength] = dispatcher.slotsAndQueueLength();
  net::replyJson(reply, writeSlotsReply(slots, queueLength));
}

void HandleQueue(const Dispatcher &dispatcher, const net::ServerRequest &request,
                 net::ServerReply &reply) {
  if (request.method != "GET") return net::replyMethodNotAllowed(reply);
  // The entries are shared with the table, not copied.
  replyJsonPieces(reply, queueReplyPieces(dispatcher.sharedQueue()));
}

} // namespace quarn::dispatcher
