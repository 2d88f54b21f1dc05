/*
 * Maps HTTP paths onto calls of the relay. The handlers check the method and that the body arrived
 * whole, then pass the relay's own status and text through, so what a delivery or registration
 * means is decided there and not here. relayServerOptions sets the limits and the key rule that
 * the server is constructed with; RelayRouter then adds the routes. The handlers share one relay,
 * which they own jointly with the caller.
 */
#include "relayservice/endpoints.hpp"

#include <utility>

#include "relayservice/status_json.hpp"
#include "reporting/metrics.hpp"

namespace quarn::relayservice {

net::ServerOptions relayServerOptions(const std::string &key, const Logger &log) {
  net::ServerOptions options;
  options.maxBodyBytes = relayd::kMaxDeliveryBytes;
  options.oversizedBody = net::OversizedBody::reject;
  options.refuseBrowserRequests = true;
  // Forgejo reaches the relay by whatever name its webhook gives, so Host
  // is not looked at; a browser's request is refused by its Origin.
  options.refuseForeignHosts = false;
  options.bodylessPaths = {"/healthz"};
  // The lambda holds its own copy of the logger, so the options may outlive the reference passed
  // in.
  options.logLine = [log](std::string_view line) { log.line(line); };
  // Without a key neither field is set, and no exceptions are needed. With one, a new route
  // requires the key unless it is added to openPaths.
  if (!key.empty()) {
    options.key = key;
    options.openPaths = {"/healthz", "/forgejo"};
  }
  return options;
}

namespace {

void replyOutcome(net::ServerReply &reply, const relayd::Outcome &outcome) {
  net::replyText(reply, outcome.status, outcome.text);
}

void HandleForgejo(relayd::Relay &relay, const net::ServerRequest &request,
                   net::ServerReply &reply) {
  // The method is looked at first, so a GET gets the method error whatever its body.
  if (request.method != "POST") return net::replyMethodNotAllowed(reply);
  // A partial body must stop here: its signature could not match, and the sender would be told of
  // a bad signature instead of a failed read.
  if (request.bodyIncomplete) return net::replyText(reply, 400, "failed to read body");
  replyOutcome(reply, relay.takeDelivery(request.headers, request.body));
}

void HandleRegister(relayd::Relay &relay, const net::ServerRequest &request,
                    net::ServerReply &reply) {
  // Here the body is checked before the method, so a broken body answers 400 even for a method
  // this path does not take.
  if (request.bodyIncomplete) return net::replyText(reply, 400, "failed to read body");
  if (request.method == "POST") return replyOutcome(reply, relay.registerListener(request.body));
  if (request.method == "DELETE") {
    return replyOutcome(reply, relay.deregisterListener(request.body));
  }
  net::replyMethodNotAllowed(reply);
}

} // namespace

void RelayRouter(net::HttpServer &server, const std::shared_ptr<relayd::Relay> &relay) {
  // Only a shorthand: each lambda captures self by value, which copies the shared_ptr and not the
  // reference. Capturing by reference would leave the handlers dangling once the caller's pointer
  // is gone.
  const auto &self = relay;
  server.route("/forgejo", [self](const net::ServerRequest &req, net::ServerReply &reply) {
    HandleForgejo(*self, req, reply);
  });
  server.route("/register", [self](const net::ServerRequest &req, net::ServerReply &reply) {
    HandleRegister(*self, req, reply);
  });
  server.route("/registrations", [self](const net::ServerRequest &req, net::ServerReply &reply) {
    if (req.method != "GET") return net::replyMethodNotAllowed(reply);
    net::replyJson(reply, self->registrationsJson());
  });
  server.route("/status", [self](const net::ServerRequest &req, net::ServerReply &reply) {
    if (req.method != "GET") return net::replyMethodNotAllowed(reply);
    net::replyJson(reply, writeRelayStatus(self->status()));
  });
  server.route("/metrics", [self](const net::ServerRequest &req, net::ServerReply &reply) {
    if (req.method != "GET") return net::replyMethodNotAllowed(reply);
    // The reply is filled in by hand because metrics need a content type of their own.
    reply.status = 200;
    reply.contentType = reporting::kMetricsContentType;
    reply.body = self->metricsText();
  });
  // Rendered once, when the routes are set up, and copied into the handler. Anything that changes
  // while the relay runs would not show up in it.
  const std::string health = relay->healthzJson();
  auto healthz = [health](const net::ServerRequest &req, net::ServerReply &reply) {
    if (req.method != "GET" && req.method != "HEAD") return net::replyMethodNotAllowed(reply);
    net::replyJson(reply, health);
  };
  // The same lambda serves both handlers of this route, so they cannot give different answers.
  server.route("/healthz", healthz, [healthz](net::ServerRequest &req, net::ServerReply &reply) {
    healthz(req, reply);
    return true;
  });
}

} // namespace quarn::relayservice
