// Instruction counter driver, run under callgrind by compare:
//
//   vantorel_bench_calls CASE N
//
// Makes one call of CASE (first use: slots, start-up), zeroes the counters,
// runs N calls and dumps, then runs 2N calls and dumps again. compare takes
// (second dump - first dump) / N as the instructions per call, so that
// start-up, the dumps and the loop's entry and exit drop out.
#include <valgrind/callgrind.h>

#include "cases.hpp"

namespace {

[[gnu::noinline]] void repeat(void (*run)(), long n) {
  for (long i = 0; i < n; ++i)
    run();
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s CASE N\n", argv[0]);
    return 2;
  }
  const bench::bench_case *c = bench::find_case(argv[1]);
  long n = strtol(argv[2], nullptr, 10);
  if (c == nullptr || n <= 0) {
    fprintf(stderr, "%s: unknown case or bad count\n", argv[0]);
    return 2;
  }
  if (bench::is_high(c->name))
    bench::setup_high();
  if (bench::is_pty(c->name))
    bench::setup_pty();
  c->run();
  CALLGRIND_ZERO_STATS;
  repeat(c->run, n);
  CALLGRIND_DUMP_STATS_AT("n");
  repeat(c->run, 2 * n);
  CALLGRIND_DUMP_STATS_AT("2n");
  return 0;
}
