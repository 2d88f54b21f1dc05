#include "driver/entry.hpp"

#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "cli/parser.hpp"
#include "driver/root.hpp"
#include "net/http_client.hpp"

namespace quarn::driver {

int runMain(int argc, char **argv) {
  try {
    net::initHttpClient();
    auto root = newRootCommand();
    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    auto result = cli::executeCommandLine(*root, args);
    std::cout.flush();
    if (!result) {
      std::cerr << result.error().message() << '\n' << std::flush;
      return 1;
    }
    return 0;
  } catch (const std::exception &e) {
    std::cerr << e.what() << '\n' << std::flush;
    return 1;
  }
}

} // namespace quarn::driver
