#pragma once

// A test that needs an outside tool (a headless browser, promtool) skips
// with its reason where the tool is missing, so a developer's machine
// without it still runs the rest. The test command installs every such
// tool and sets QUARN_REQUIRE_TEST_TOOLS, under which a missing tool fails
// the test instead: there, a skip would hide that nothing was checked.

#include <cstdlib>
#include <string_view>

#include <gtest/gtest.h>

namespace quarn::testing {

inline bool testToolsRequired() {
  const char *value = std::getenv("QUARN_REQUIRE_TEST_TOOLS");
  return value != nullptr && *value != '\0' && std::string_view(value) != "0";
}

} // namespace quarn::testing

// Skips the test, or fails it where the test command requires every tool.
// The reason is streamed: QUARN_SKIP_WITHOUT_TOOL("no promtool: " << why).
#define QUARN_SKIP_WITHOUT_TOOL(reason)                                                            \
  do {                                                                                             \
    if (::quarn::testing::testToolsRequired()) {                                                   \
      GTEST_FAIL() << "a tool the test command installs is missing: " << reason;                   \
    }                                                                                              \
    GTEST_SKIP() << reason;                                                                        \
  } while (false)
