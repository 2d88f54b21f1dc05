#include "cli/entry.hpp"

int main(int argc, char **argv) { return quarn::cli::runMain(argc, argv); }
