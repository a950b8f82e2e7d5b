/* A program that defines and exports its own vprintf (linked with
 * -rdynamic), then calls printf. Its vprintf writes "program's vprintf"; the
 * library's printf must reach the library's own vprintf and through it the C
 * library's, never this one. */
#include <stdarg.h>
#include <stdio.h>

#include "probe.h"

int vprintf(const char *format, va_list ap) {
  (void)format;
  (void)ap;
  static const char text[] = "program's vprintf";
  probe_raw_write(2, text, sizeof text - 1);
  return (int)sizeof text - 1;
}

int main(int argc, char **argv) {
  setvbuf(stdout, NULL, _IONBF, 0);
  int result = printf("%d-%s", argc, argc > 1 ? argv[1] : "");
  report("result=%d\n", result);
  return 0;
}
