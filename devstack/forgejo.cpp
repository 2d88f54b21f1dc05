// A local stand-in for the Forgejo server, for the demo and for trying
// `quarn ci` and the dispatcher by hand on one machine. It serves the demo
// repository zembrook/quarn (forgejo_demo.hpp) on 127.0.0.1 only, over HTTPS
// or, with --plain, over plain HTTP.
//
//   quarn-devstack-forgejo --cert cert.pem --key key.pem [--port N] [--token T]
//   quarn-devstack-forgejo --plain [--port N] [--token T]
//
// Once it accepts it prints "forgejo listening on 127.0.0.1:<port>" over
// HTTPS (the value for `quarn ci --host`), or "forgejo listening on
// http://127.0.0.1:<port>" with --plain (the value for `--forgejo-url`).
// Requests are logged on standard error, and so is each new comment with
// its thread number and text. Without --token any token is accepted; a
// request without one is refused like the server does.
#include <charconv>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>

#include <httplib.h>

#include "core/log.hpp"
#include "core/quote.hpp"
#include "devstack/forgejo_demo.hpp"

namespace {

const quarn::Logger &stderrLog() {
  static const quarn::Logger logger = quarn::Logger::toStream(std::cerr);
  return logger;
}

struct Options {
  int port = 0;
  bool plain = false;
  std::string cert, key, token;
};

constexpr const char *kUsage =
    "usage: quarn-devstack-forgejo --cert <file> --key <file> [--port <n>] [--token <token>]\n"
    "       quarn-devstack-forgejo --plain [--port <n>] [--token <token>]\n";

bool parseOptions(int argc, char **argv, Options &options) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (flag == "--plain") {
      options.plain = true;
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

} // namespace

int main(int argc, char **argv) {
  Options options;
  if (!parseOptions(argc, argv, options)) {
    std::fputs(kUsage, stderr);
    return 2;
  }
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

  quarn::devstack::DemoForgejo forgejo(
      options.token, [](const quarn::devstack::CommentShape &comment) {
        stderrLog().printf("forgejo: comment {} on #{}: {}", comment.id, comment.number,
                           quarn::quote(comment.body));
      });
  const auto handler = [&forgejo](const httplib::Request &req, httplib::Response &res) {
    const auto reply = forgejo.handle(requestOf(req));
    res.status = reply.status;
    if (!reply.body.empty()) res.set_content(reply.body, "application/json;charset=utf-8");
    stderrLog().printf("forgejo: {} {} -> {}", req.method, req.target, reply.status);
  };
  server.Get(".*", handler);
  server.Post(".*", handler);
  server.Put(".*", handler);
  server.Patch(".*", handler);
  server.Delete(".*", handler);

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
