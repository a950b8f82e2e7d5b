/* backtrace() from inside the library's write: the program writes "hello\n"
 * to descriptor 2 with write() and reports the result; the backtrace_write
 * preload library, placed after libvantorel, reports for every write to
 * descriptor 2 whether the stack it sees reaches main. Linked with -rdynamic
 * so that main has a name. */
#include "probe.h"

int main(void) {
  ssize_t n = write(2, "hello\n", 6);
  report("ret=%zd\n", n);
  return 0;
}
