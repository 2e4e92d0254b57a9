#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "server/server.h"
#include "version.h"

int main(int argc, char** argv) {
  // Scrapes run on several handler threads, and glibc gives each thread that
  // allocates at once an arena of its own, which then keeps that thread's
  // peak: two arenas are enough for this workload. Buffers from 1 MB up (an
  // answer's body) are mapped on their own and go back to the system when
  // freed, instead of staying in an arena's free memory.
  mallopt(M_ARENA_MAX, 2);
  mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
  // Every probe of a scrape is in flight at once, each with its socket: take
  // the whole open-file allowance (the soft limit is often 1,024 while the
  // hard one is far higher). Probes and connections are bounded below it.
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    (void)setrlimit(RLIMIT_NOFILE, &files);
  }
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
