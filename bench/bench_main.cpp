// The one entry point of every benchmark program: warns when the numbers
// come from a build that is not optimised or keeps assertions.
#include <benchmark/benchmark.h>

#include <cstdio>

int main(int argc, char** argv) {
#if !defined(__OPTIMIZE__) || !defined(NDEBUG)
  std::fprintf(stderr,
               "WARNING: built without optimisation or with assertions; "
               "numbers are not representative\n");
#endif
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
