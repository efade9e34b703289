// Joins one segment GIF into another file as the best mode's join does, and prints the
// process's peak resident memory before and after, in KiB: "<before> <after> <error>".
// usage: join_memory_bench SEGMENT OUTPUT
#include <sys/resource.h>

#include <cstdio>

#include "conversion/gif_join.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: join_memory_bench SEGMENT OUTPUT\n");
    return 2;
  }
  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  const kalvoro::GifJoinResult joined = kalvoro::join_gif_segments({{argv[1], "", 0}}, 0, argv[2]);
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  std::printf("%ld %ld %s\n", before.ru_maxrss, after.ru_maxrss,
              joined.error.empty() ? "-" : joined.error.c_str());
  return joined.error.empty() ? 0 : 1;
}
