/*
 * Runs the command line through cli::main; returning from it ends the process with status 0.
 */
#include "quillfen/web/cli.hpp"

int main(int argc, char** argv) { quillfen::cli::main(argc, argv); }
