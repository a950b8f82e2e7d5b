/* Start-up probe: one line to each standard stream, then exit. */
#include <stdio.h>

int main(void) {
  fputs("a line on standard output\n", stdout);
  fputs("a line on standard error\n", stderr);
  return 0;
}
