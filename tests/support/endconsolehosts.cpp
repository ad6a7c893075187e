// Run after each test program, in the same Wine prefix (scripts/run-test):
// ends the console hosts whose agents are gone, so that none holds the
// program's output open after its end.
#include <cstdio>
#include <exception>

#include "support/consolehosts.h"

int main() {
  try {
    if (std::size_t ended = testing_support::endOrphanedConsoleHosts())
      std::printf("run-test: ended %zu console hosts left by terminated agents\n", ended);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "run-test: %s\n", e.what());
    return 1;
  }
}
