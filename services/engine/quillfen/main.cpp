/*
 * Prints the program name and its version, then exits with success.
 */
#include <cstdio>

int main() {
  std::printf("quillfen %s\n", QF_VERSION);
  return 0;
}
