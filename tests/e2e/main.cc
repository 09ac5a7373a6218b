/*
 * Hands the command line to the sandbox, whose result becomes the exit status.
 */
#include "tests/e2e/sandbox.h"

int main(int argc, char** argv) { return e2e::SandboxMain(argc, argv); }
