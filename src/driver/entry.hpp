// The entry point: builds the command tree, runs the command line, and turns
// an error into one line on the root command's error stream (standard error)
// and exit status 1. Standard output that could not be written is such an
// error too ("writing standard output: <reason>"), except for a reader that
// closed its end of a pipe.
#pragma once

namespace quarn::driver {

// Returns the process exit status.
int runMain(int argc, char **argv);

} // namespace quarn::driver
