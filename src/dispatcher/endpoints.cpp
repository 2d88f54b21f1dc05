// The dispatcher's HTTP interface apart from event intake: /slot/free,
// /slots, /queue, /broadcast and /healthz, and the route table.
#include "dispatcher/dispatcher.hpp"
#include "dispatcher/status_json.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "core/json.hpp"

namespace quarn::dispatcher {

net::ServerOptions dispatcherServerOptions() {
  net::ServerOptions options;
  options.maxBodyBytes = kMaxBodyBytes;
  options.oversizedBody = net::OversizedBody::truncate;
  // Handlers wait on slots and on Forgejo for seconds: on the pool they
  // hold up neither other connections nor /healthz. Requests for slots take
  // turns on the dispatcher's lock, so a burst of them can keep many threads
  // waiting at once; the pool is deep enough that /healthz still finds a
  // thread of its own.
  options.handlers = net::HandlerThreads::pool;
  options.maxHandlerThreads = 128;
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
  // Most relay events need no slot: they are answered on the event loop.
  bind("/wakeup", &Dispatcher::HandleWakeup,
       [self](const net::ServerRequest &req, net::ServerReply &reply) {
         return self->AnswerWakeupOnLoop(req, reply);
       });
  bind("/slot/free", &Dispatcher::HandleSlotFree);
  bind("/slots", &Dispatcher::HandleSlots);
  bind("/queue", &Dispatcher::HandleQueue);
  bind("/broadcast", &Dispatcher::HandleBroadcast);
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
  {
    std::lock_guard<std::mutex> lock(mu);
    const auto it = slots.find(*name);
    if (it == slots.end()) return net::replyText(reply, 404, "unknown slot");
    slotState &slot = it->second;
    slot.Status = kFree;
    slot.AssignedIssue = 0;
    slot.AssignedRepo.clear();
    slot.AssignedAt.reset();
    if (slot.drainReserved) slot.freedWhileReserved = true;
  }
  log().printf("dispatcher: slot {} marked free", *name);
  reply.status = 200;
  startDrain();
}

void Dispatcher::HandleSlots(const net::ServerRequest &request, net::ServerReply &reply) {
  if (request.method != "GET") return net::replyMethodNotAllowed(reply);
  std::map<std::string, slotState> copy;
  std::size_t queueLength = 0;
  {
    std::lock_guard<std::mutex> lock(mu);
    copy = slots;
    queueLength = queue.size();
  }
  net::replyJson(reply, writeSlotsReply(copy, queueLength));
}

void Dispatcher::HandleQueue(const net::ServerRequest &request, net::ServerReply &reply) {
  if (request.method != "GET") return net::replyMethodNotAllowed(reply);
  net::replyJson(reply, writeQueueReply(queueSnapshot()));
}

void Dispatcher::HandleBroadcast(const net::ServerRequest &request, net::ServerReply &reply) {
  if (request.method != "POST") return net::replyMethodNotAllowed(reply);
  if (request.bodyIncomplete) return net::replyText(reply, 400, "failed to read body");
  // Anything but a JSON object is refused, the literal null included.
  auto payload = slot::broadcastMessageFrom(request.body);
  if (!payload) return net::replyText(reply, 400, "invalid JSON");

  std::vector<slotState> targets;
  {
    std::lock_guard<std::mutex> lock(mu);
    for (const auto &[name, slot] : slots)
      targets.push_back(slot);
  }
  int sent = 0, failed = 0;
  for (const slotState &slot : targets) {
    if (auto ok = postToSlot(slot, *payload); !ok) {
      log().printf("dispatcher: broadcast to slot {} failed: {}", slot.Config.Name,
                   ok.error().message());
      ++failed;
    } else {
      ++sent;
    }
  }
  log().printf("dispatcher: broadcast sent={} failed={}", sent, failed);
  net::replyJson(reply, writeJson(Json{{"failed", failed}, {"sent", sent}}));
}

} // namespace quarn::dispatcher
