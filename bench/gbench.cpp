// Nanoseconds per call of the cases in cases.hpp, for a sense of scale.
// compare runs it once per environment and preload with
// --benchmark_filter, and --high when the descriptor-400 cases are selected,
// --pty when the pseudo-terminal ones are.
#include <benchmark/benchmark.h>

#include "cases.hpp"

int main(int argc, char **argv) {
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--high") == 0)
      bench::setup_high();
    else if (strcmp(argv[i], "--pty") == 0)
      bench::setup_pty();
    else
      argv[kept++] = argv[i];
  }
  argc = kept;
  for (const auto &c : bench::cases) {
    auto *run = c.run;
    benchmark::RegisterBenchmark(c.name, [run](benchmark::State &state) {
      for (auto _ : state)
        run();
    });
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 2;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
