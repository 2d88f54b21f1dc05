// The dispatcher's HTTP interface apart from event intake: /slot/free,
// /slots, /queue, /broadcast, /status, /metrics, the status page at / and
// /healthz, and the route table.
#include "dispatcher/dispatcher.hpp"
#include "dispatcher/status_json.hpp"
#include "dispatcher/status_page.hpp"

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

void Dispatcher::Router(net::HttpServer &server) {
  // Handlers run on the server's threads and may outlive a stop: each keeps
  // the dispatcher alive for as long as it runs.
  auto self = shared_from_this();
  using Handler = void (Dispatcher::*)(const net::ServerRequest &, net::ServerReply &);
  const auto bind = [&](const std::string &path, Handler handler, net::LoopHandler onLoop = {}) {
    server.route(
        path,
        [self, handler](const net::ServerRequest &req, net::ServerReply &reply) {
          ((*self).*handler)(req, reply);
        },
        std::move(onLoop));
  };
  // Relay events are read on the event loop: most need no slot and are
  // answered there; the others answer when their turn has come and gone.
  server.routeDeferred("/wakeup",
                       [self](net::ServerRequest &&req, const net::DeferredReply &reply) {
                         self->AcceptWakeup(std::move(req), reply);
                       });
  bind("/slot/free", &Dispatcher::HandleSlotFree);
  bind("/slots", &Dispatcher::HandleSlots);
  bind("/queue", &Dispatcher::HandleQueue);
  // A broadcast waits on every slot in turn: on a dispatch thread.
  server.routeDeferred("/broadcast",
                       [self](net::ServerRequest &&req, const net::DeferredReply &reply) {
                         self->startJob([self, req = std::move(req), reply] {
                           net::ServerReply made;
                           self->HandleBroadcast(req, made);
                           reply.send(std::move(made));
                         });
                       });
  // Like /slots, these wait a moment for the table's lock (held across a
  // state file write), so they stay off the event loop.
  bind("/status", &Dispatcher::HandleStatus);
  bind("/metrics", &Dispatcher::HandleMetrics);
  // The page is fixed text: answered on the event loop.
  bind("/", &Dispatcher::HandleStatusPage,
       [self](net::ServerRequest &req, net::ServerReply &reply) {
         self->HandleStatusPage(req, reply);
         return true;
       });
  server.route(
      "/healthz", [](const net::ServerRequest &, net::ServerReply &reply) { reply.status = 200; },
      [](const net::ServerRequest &, net::ServerReply &reply) {
        reply.status = 200;
        return true;
      });
}

void Dispatcher::HandleSlotFree(const net::ServerRequest &request, net::ServerReply &reply) {
  if (request.method != "POST") return net::replyMethodNotAllowed(reply);
  auto name = slot::readFreeNotice(request.body);
  if (!name) return net::replyText(reply, 400, "slot is required");
  auto issue = slot::readFreeNoticeIssue(request.body);
  if (!issue) return net::replyText(reply, 400, "invalid issue");
  const auto result = table_.freeNotice(*name, *issue);
  switch (result.outcome) {
  case FreeOutcome::unknownSlot:
    return net::replyText(reply, 404, "unknown slot");
  case FreeOutcome::busyElsewhere:
    log().printf("dispatcher: refused free notice for slot {} naming issue={}: it is busy on "
                 "issue={} repo={}",
                 *name, **issue, result.issue.second, result.issue.first);
    return net::replyText(reply, 409, "slot is busy on another issue");
  case FreeOutcome::ignored:
    log().printf("dispatcher: ignored free notice for slot {}: it is being handed issue={} "
                 "repo={}, the notice is about earlier work",
                 *name, result.issue.second, result.issue.first);
    reply.status = 200;
    return;
  case FreeOutcome::deferred:
    // The hand-over under way ends with the slot free, and drains then.
    log().printf("dispatcher: slot {} marked free", *name);
    reply.status = 200;
    return;
  case FreeOutcome::released:
    log().printf("dispatcher: slot {} marked free", *name);
    if (!result.issue.first.empty()) {
      noteEvent(kEventFree, {.repo = result.issue.first, .issue = result.issue.second},
                freed(*name));
    }
    reply.status = 200;
    startDrain();
    return;
  }
}

void Dispatcher::HandleSlots(const net::ServerRequest &request, net::ServerReply &reply) {
  if (request.method != "GET") return net::replyMethodNotAllowed(reply);
  const auto [slots, queueLength] = table_.slotsAndQueueLength();
  net::replyJson(reply, writeSlotsReply(slots, queueLength));
}

void Dispatcher::HandleQueue(const net::ServerRequest &request, net::ServerReply &reply) {
  if (request.method != "GET") return net::replyMethodNotAllowed(reply);
  // The entries are shared with the table, not copied, and the reply is
  // written as it is made: a long queue never sits in memory as one text.
  reply.status = 200;
  reply.contentType = "application/json";
  reply.produce = queueReplyPieces(table_.queue());
}

void Dispatcher::HandleBroadcast(const net::ServerRequest &request, net::ServerReply &reply) {
  if (request.method != "POST") return net::replyMethodNotAllowed(reply);
  if (request.bodyIncomplete) return net::replyText(reply, 400, "failed to read body");
  // Anything but a JSON object is refused, the literal null included.
  auto payload = slot::broadcastMessageFrom(request.body);
  if (!payload) return net::replyText(reply, 400, "invalid JSON");

  // Names and URLs never change: no lock to copy them.
  int sent = 0, failed = 0;
  for (const SlotConfig &slot : table_.configs()) {
    if (auto ok = postToSlot(slot, *payload); !ok) {
      log().printf("dispatcher: broadcast to slot {} failed: {}", slot.Name, ok.error().message());
      noteContactFailure(slot.Name, SlotContact::wakeup, ok.error(), {}, nullptr);
      ++failed;
    } else {
      table_.contactSucceeded(slot.Name);
      ++sent;
    }
  }
  log().printf("dispatcher: broadcast sent={} failed={}", sent, failed);
  net::replyJson(reply, writeJson(Json{{"failed", failed}, {"sent", sent}}));
}

void Dispatcher::HandleStatus(const net::ServerRequest &request, net::ServerReply &reply) {
  if (request.method != "GET") return net::replyMethodNotAllowed(reply);
  // Written a piece at a time from the snapshot: a long queue never sits
  // in memory as one text.
  reply.status = 200;
  reply.contentType = "application/json";
  reply.produce = statusReplyPieces(statusSnapshot());
}

void Dispatcher::HandleMetrics(const net::ServerRequest &request, net::ServerReply &reply) {
  if (request.method != "GET") return net::replyMethodNotAllowed(reply);
  reply.status = 200;
  reply.contentType = kMetricsContentType;
  reply.body = metricsText();
}

void Dispatcher::HandleStatusPage(const net::ServerRequest &request, net::ServerReply &reply) {
  if (request.method != "GET") return net::replyMethodNotAllowed(reply);
  replyStatusPage(reply);
}

} // namespace quarn::dispatcher
