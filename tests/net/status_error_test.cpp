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
       "relay returned HTTP 503:  busy \r\n"},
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
