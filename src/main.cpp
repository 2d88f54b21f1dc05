/*
 * Hands the command line to runMain and exits with its result.
 */
#include "driver/entry.hpp"

int main(int argc, char **argv) { return quarn::driver::runMain(argc, argv); }
