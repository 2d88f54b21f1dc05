#include "net/status_error.hpp"

#include <gtest/gtest.h>

namespace quarn::net {
namespace {

TEST(StatusErrorText, PrefixStatusAndBodyWholeOrTrimmed) {
  struct Case {
    int status;
    std::string body;
    std::string prefix;
    BodyShown shown;
    std::string want;
  };
  const std::vector<Case> cases = {
      {404, "  not found\n", "", BodyShown::whole, "HTTP 404:   not found\n"},
      {503, " busy \r\n", "relay returned ", BodyShown::whole,
       "relay returned HTTP 503:  busy \uFFFD\n"},
      // Nothing of a reply reaches the terminal as an escape: a window
      // title (OSC), hidden text, a carriage return that overwrites the
      // line, an invalid byte; tabs and line feeds stay.
      {401, "\x1b]0;owned\x07\rfake ok\x1b[8mhidden\x9b\xff\tend\n", "", BodyShown::whole,
       "HTTP 401: \uFFFD]0;owned\uFFFD\uFFFDfake ok\uFFFD[8mhidden\uFFFD\uFFFD\tend\n"},
      {500, " \x1b[2J x \r\n", "dispatcher returned ", BodyShown::trimmed,
       "dispatcher returned HTTP 500: \uFFFD[2J x"},
      {500, "\x1b[2J" + std::string(1100, 'a'), "", BodyShown::firstKiB,
       "HTTP 500: \uFFFD[2J" + std::string(1020, 'a') + "... (1104 bytes in all)"},
      {422, "\t\v{\"message\":\"x y\"}\f\n ", "Forgejo returned ", BodyShown::trimmed,
       "Forgejo returned HTTP 422: {\"message\":\"x y\"}"},
      {500, " \n\t", "Forgejo returned ", BodyShown::trimmed, "Forgejo returned HTTP 500: "},
      {302, "", "", BodyShown::whole, "HTTP 302: "},
      {500, std::string(1024, 'a'), "", BodyShown::firstKiB, "HTTP 500: " + std::string(1024, 'a')},
      {500, std::string(1025, 'a'), "", BodyShown::firstKiB,
       "HTTP 500: " + std::string(1024, 'a') + "... (1025 bytes in all)"},
      // A two-byte character across the cut is left out whole.
      {404, std::string(1023, 'a') + "\xc3\xa4z", "", BodyShown::firstKiB,
       "HTTP 404: " + std::string(1023, 'a') + "... (1026 bytes in all)"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(statusErrorText(c.status, c.body, c.prefix, c.shown), c.want) << c.want;
  }
}

} // namespace
} // namespace quarn::net
