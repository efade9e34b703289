// Times copy_file_for_owner on one file: convert_bench_copy SOURCE TARGET.
// Prints the seconds the copy took; the target is left for the caller to remove.
#include <chrono>
#include <cstdio>
#include <exception>

#include "platform/file_copy.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: convert_bench_copy SOURCE TARGET\n");
    return 2;
  }
  try {
    auto start = std::chrono::steady_clock::now();
    kalvoro::copy_file_for_owner(argv[1], argv[2]);
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    std::printf("%.6f\n", took.count());
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  }
  return 0;
}
