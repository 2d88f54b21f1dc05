// A local stand-in for the Forgejo server, for the demo and for trying
// `quarn ci` and the dispatcher by hand on one machine. It serves the demo
// repository zembrook/quarn (forgejo_demo.hpp) on 127.0.0.1 only, over HTTPS
// or, with --plain, over plain HTTP.
//
//   quarn-devstack-forgejo --cert cert.pem --key key.pem [--port N] [--token T]
//   quarn-devstack-forgejo --plain [--port N] [--token T] [--user LOGIN=TOKEN]...
//       [--webhook URL [--webhook-secret-file FILE]] [--slot-free]
//
// Once it accepts it prints "forgejo listening on 127.0.0.1:<port>" over
// HTTPS (the value for `quarn ci --host`), or "forgejo listening on
// http://127.0.0.1:<port>" with --plain (the value for `--forgejo-url`).
// Requests are logged on standard error, and so is each new comment with
// its author, thread number and text. Without --token any token is accepted; a
// request without one is refused like the server does. --user adds an
// account with its token (comments posted with it are that user's).
//
// With --webhook, the repository has a webhook to that URL: each comment
// posted and each pull request merged is delivered there as the server does
// it (forgejo_webhook.hpp), one delivery at a time in order, signed with
// the first line of the secret file, waiting at most 5 s for the reply and
// never retried; each delivery and its answer are logged. --slot-free also
// takes a slot's free notice (POST /slot/free) and logs it, for a listener
// tried without a dispatcher.
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include <httplib.h>

#include "core/log.hpp"
#include "core/quote.hpp"
#include "core/secret.hpp"
#include "devstack/forgejo_demo.hpp"
#include "devstack/forgejo_webhook.hpp"
#include "net/http_client.hpp"

namespace {

const quarn::Logger &stderrLog() {
  static const quarn::Logger logger = quarn::Logger::toStream(std::cerr);
  return logger;
}

struct Options {
  int port = 0;
  bool plain = false;
  bool slotFree = false;
  std::string cert, key, token, webhook, secretFile;
  quarn::devstack::DemoForgejo::Users users; // token -> login
};

constexpr const char *kUsage =
    "usage: quarn-devstack-forgejo --cert <file> --key <file> [--port <n>] [--token <token>]\n"
    "       quarn-devstack-forgejo --plain [--port <n>] [--token <token>]\n"
    "           [--user <login>=<token>]... [--webhook <url> [--webhook-secret-file <file>]]\n"
    "           [--slot-free]\n";

// Posts the webhook's deliveries, one at a time and in order, on a thread of
// its own; like the server, it gives a delivery 5 s and does not retry it.
class WebhookSender {
public:
  WebhookSender(std::string url, std::string secret)
      : url_(std::move(url)), secret_(std::move(secret)),
        thread_([this](const std::stop_token &stop) { run(stop); }) {}

  void enqueue(quarn::devstack::WebhookDelivery delivery) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      queue_.push_back(std::move(delivery));
    }
    ready_.notify_one();
  }

private:
  void run(const std::stop_token &stop) {
    while (true) {
      quarn::devstack::WebhookDelivery delivery;
      {
        std::unique_lock<std::mutex> lock(mu_);
        if (!ready_.wait(lock, stop, [this] { return !queue_.empty(); })) return;
        delivery = std::move(queue_.front());
        queue_.pop_front();
      }
      send(delivery);
    }
  }

  void send(const quarn::devstack::WebhookDelivery &delivery) const {
    const auto id = quarn::devstack::newDeliveryId();
    if (!id) {
      stderrLog().printf("forgejo: webhook {} not sent: {}", delivery.event, id.error().message());
      return;
    }
    quarn::net::HttpRequest request{.method = "POST",
                                    .url = url_,
                                    .headers =
                                        quarn::devstack::webhookHeaders(delivery, *id, secret_),
                                    .body = delivery.body,
                                    .timeout = std::chrono::seconds(5),
                                    .maxBodyBytes = 64 * 1024};
    const auto reply = quarn::net::defaultHttpClient().send(request);
    if (!reply) {
      stderrLog().printf("forgejo: webhook {} delivery {} failed: {}", delivery.event, *id,
                         reply.error().message());
      return;
    }
    stderrLog().printf("forgejo: webhook {} delivery {} -> {}", delivery.event, *id, reply->status);
  }

  std::string url_, secret_;
  std::mutex mu_; // guards queue_
  std::condition_variable_any ready_;
  std::deque<quarn::devstack::WebhookDelivery> queue_;
  std::jthread thread_; // last: it starts once the rest is in place
};

bool parseOptions(int argc, char **argv, Options &options) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (flag == "--plain" || flag == "--slot-free") {
      (flag == "--plain" ? options.plain : options.slotFree) = true;
      continue;
    }
    if (i + 1 >= argc) return false;
    const std::string value = argv[++i];
    if (flag == "--cert") {
      options.cert = value;
    } else if (flag == "--key") {
      options.key = value;
    } else if (flag == "--token") {
      options.token = value;
    } else if (flag == "--webhook") {
      options.webhook = value;
    } else if (flag == "--webhook-secret-file") {
      options.secretFile = value;
    } else if (flag == "--user") {
      const auto equals = value.find('=');
      if (equals == 0 || equals == std::string::npos || equals + 1 == value.size()) return false;
      options.users[value.substr(equals + 1)] = value.substr(0, equals);
    } else if (flag == "--port") {
      const auto [end, ec] =
          std::from_chars(value.data(), value.data() + value.size(), options.port);
      if (ec != std::errc() || end != value.data() + value.size() || options.port < 0 ||
          options.port > 65535)
        return false;
    } else {
      return false;
    }
  }
  if (!options.secretFile.empty() && options.webhook.empty()) return false;
  if (options.plain) return options.cert.empty() && options.key.empty();
  return !options.cert.empty() && !options.key.empty();
}

quarn::devstack::ForgejoRequest requestOf(const httplib::Request &req) {
  quarn::devstack::ForgejoRequest request{.method = req.method,
                                          .path = req.path,
                                          .query = {},
                                          .authorization = req.get_header_value("Authorization"),
                                          .body = req.body};
  for (const auto &[name, value] : req.params)
    request.query.emplace_back(name, value);
  return request;
}

// The webhook's sender, with --webhook (none without); false, said on
// standard error, when the secret file cannot be read.
bool newWebhookSender(const Options &options, std::unique_ptr<WebhookSender> &webhook) {
  if (options.webhook.empty()) return true;
  std::string secret;
  if (!options.secretFile.empty()) {
    auto read = quarn::readSecretFile(options.secretFile);
    if (!read) {
      std::fprintf(stderr, "%s\n", read.error().message().c_str());
      return false;
    }
    secret = std::move(*read);
  }
  webhook = std::make_unique<WebhookSender>(options.webhook, std::move(secret));
  return true;
}

// Every path and method to the stand-in, and with --slot-free a
// dispatcher's /slot/free.
void route(httplib::Server &server, quarn::devstack::DemoForgejo &forgejo, bool slotFree) {
  const auto handler = [&forgejo](const httplib::Request &req, httplib::Response &res) {
    const auto reply = forgejo.handle(requestOf(req));
    res.status = reply.status;
    if (!reply.body.empty()) res.set_content(reply.body, "application/json;charset=utf-8");
    stderrLog().printf("forgejo: {} {} -> {}", req.method, req.target, reply.status);
  };
  if (slotFree) {
    server.Post("/slot/free", [](const httplib::Request &req, httplib::Response &res) {
      stderrLog().printf("dispatcher stand-in: free notice {}", req.body);
      res.status = 200;
    });
  }
  server.Get(".*", handler);
  server.Post(".*", handler);
  server.Put(".*", handler);
  server.Patch(".*", handler);
  server.Delete(".*", handler);
}

} // namespace

int main(int argc, char **argv) {
  Options options;
  if (!parseOptions(argc, argv, options)) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  quarn::net::initHttpClient();
  std::unique_ptr<WebhookSender> webhook;
  if (!newWebhookSender(options, webhook)) return 1;
  std::unique_ptr<httplib::Server> listener;
  if (options.plain) {
    listener = std::make_unique<httplib::Server>();
  } else {
    listener = std::make_unique<httplib::SSLServer>(options.cert.c_str(), options.key.c_str());
  }
  httplib::Server &server = *listener;
  if (!server.is_valid()) {
    std::fprintf(stderr, "cannot use the certificate %s with the key %s\n", options.cert.c_str(),
                 options.key.c_str());
    return 1;
  }
  // As a real server does: a reply's head and body written apart must not
  // wait for the client's delayed ACK on a kept connection.
  server.set_tcp_nodelay(true);

  quarn::devstack::DemoForgejo::WebhookHook onWebhook;
  if (webhook) {
    onWebhook = [&webhook](quarn::devstack::WebhookDelivery delivery) {
      webhook->enqueue(std::move(delivery));
    };
  }
  quarn::devstack::DemoForgejo forgejo(
      options.token,
      [](const quarn::devstack::CommentShape &comment) {
        stderrLog().printf("forgejo: comment {} by {} on #{}: {}", comment.id, comment.login,
                           comment.number, quarn::quote(comment.body));
      },
      std::move(onWebhook), options.users);
  route(server, forgejo, options.slotFree);

  int port = options.port;
  if (port == 0) {
    port = server.bind_to_any_port("127.0.0.1");
  } else if (!server.bind_to_port("127.0.0.1", port)) {
    port = -1;
  }
  if (port <= 0) {
    std::fprintf(stderr, "cannot bind 127.0.0.1:%d\n", options.port);
    return 1;
  }
  std::printf("forgejo listening on %s127.0.0.1:%d\n", options.plain ? "http://" : "", port);
  std::fflush(stdout);
  return server.listen_after_bind() ? 0 : 1;
}
