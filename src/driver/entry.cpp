#include "driver/entry.hpp"

#include <exception>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "cli/parser.hpp"
#include "driver/root.hpp"
#include "net/http_client.hpp"

namespace quarn::driver {

int runMain(int argc, char **argv) {
  std::unique_ptr<cli::Command> root;
  try {
    net::initHttpClient();
    root = newRootCommand();
    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    auto result = cli::executeCommandLine(*root, args);
    root->out().flush();
    if (!result) {
      root->err() << result.error().message() << '\n' << std::flush;
      return 1;
    }
    return 0;
  } catch (const std::exception &e) {
    // Before the tree exists there is only standard error to write to.
    std::ostream &err = root ? root->err() : std::cerr;
    err << e.what() << '\n' << std::flush;
    return 1;
  }
}

} // namespace quarn::driver
