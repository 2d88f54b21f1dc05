/*
 * Defines an entry point that ignores its arguments and returns 0.
 */
#include "cli/entry.hpp"

namespace quarn::cli {

int runMain(int, char**) { return 0; }

} // namespace quarn::cli
