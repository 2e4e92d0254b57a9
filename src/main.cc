#include <unistd.h>

#include <cstdio>
#include <string>

#include "server/server.h"
#include "version.h"

int main(int argc, char** argv) {
  auto st = reachmeter::Run("reachmeter", reachmeter::kVersion, argc, argv);
  int code = 0;
  if (!st) {
    std::string line = st.error().message + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    code = 1;
  }
  std::fflush(stdout);
  std::fflush(stderr);
  // Abandoned work (scrapes, probes, connections past the deadline) may still
  // run in other threads; skip static destruction under their feet.
  std::_Exit(code);
}
