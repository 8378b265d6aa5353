// hv-bench-opener: the desktop's URL opener for the benchmark, installed as "xdg-open". It notes
// the monotonic time first and then the URL in $HV_BENCH_OPENED, and links nothing but the C
// library, statically, so that its own start adds as little as possible to the program's.

#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  const char* path = std::getenv("HV_BENCH_OPENED");
  if (!path || argc < 2) return 1;
  std::string part = std::string(path) + ".part";
  FILE* f = std::fopen(part.c_str(), "w");
  if (!f) return 1;
  std::fprintf(f, "%llu %s\n", static_cast<unsigned long long>(now.tv_sec) * 1000000000ull + now.tv_nsec, argv[1]);
  std::fclose(f);
  return std::rename(part.c_str(), path) == 0 ? 0 : 1;
}
