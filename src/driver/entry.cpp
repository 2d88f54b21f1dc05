#include "driver/entry.hpp"

#include <cerrno>
#include <cstring>
#include <exception>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "cli/parser.hpp"
#include "core/fd_stream.hpp"
#include "core/log.hpp"
#include "core/unique_fd.hpp"
#include "driver/root.hpp"
#include "net/http_client.hpp"

namespace quarn::driver {
namespace {

// A standard descriptor we were started without would go to the next file
// or socket opened, and output meant for it would land there: each closed
// one is taken by /dev/null. True when standard output was closed.
bool reserveStandardDescriptors() {
  bool outputClosed = false;
  for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    if (fd == STDOUT_FILENO) outputClosed = true;
    UniqueFd null(::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY));
    // The lowest free number: usually fd itself, which must stay open.
    if (null.get() == fd) (void)null.release();
    if (null.valid()) ::dup2(null.get(), fd);
  }
  return outputClosed;
}

int runCommandLine(int argc, char **argv, std::ostream &out) {
  std::unique_ptr<cli::Command> root;
  try {
    net::initHttpClient();
    root = newRootCommand();
    root->setOutput(&out, nullptr);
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

} // namespace

int runMain(int argc, char **argv) {
  FdOStream out(STDOUT_FILENO, reserveStandardDescriptors() ? EBADF : 0);
  int status = runCommandLine(argc, argv, out);
  // A service's last log lines may still wait for its writer thread.
  drainBufferedWriters();
  out.flush();
  // A reader that went away (`quarn ci logs | head`) wanted no more; any
  // other failure means output was lost.
  if (const int error = out.error(); error != 0 && error != EPIPE) {
    std::cerr << "writing standard output: " << std::strerror(error) << '\n' << std::flush;
    status = 1;
  }
  return status;
}

} // namespace quarn::driver
