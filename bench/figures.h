// What the benchmark programs share: clocks read as seconds, and the
// figures a run prints after Google Benchmark's own table.
#pragma once

#include <benchmark/benchmark.h>
#include <time.h>

#include <cstdio>
#include <map>
#include <string>

namespace ambrel::bench {

// CLOCK_MONOTONIC for wall time, CLOCK_THREAD_CPUTIME_ID for this thread's
// CPU time.
inline double clock_seconds(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Named figures, printed in name order once every benchmark has run.
inline std::map<std::string, double>& figures() {
  static std::map<std::string, double> values;
  return values;
}

// The body of a benchmark program's main: runs the benchmarks, then prints
// the figures. Returns the exit status.
inline int run_benchmarks_and_print_figures(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("\nFigures of this run:\n");
  for (const auto& [name, value] : figures()) std::printf("  %-58s %12.3f\n", name.c_str(), value);
  return 0;
}

}  // namespace ambrel::bench
