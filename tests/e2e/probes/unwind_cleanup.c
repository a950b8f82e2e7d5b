/* Cleanup handlers of C code built with -fexceptions, where
 * pthread_cleanup_push runs its handler while the forced unwind of a
 * cancellation passes the frame.
 *
 *   probe_unwind_cleanup fprintf   a thread blocks in fprintf (fully buffered
 *   probe_unwind_cleanup write     stream, text longer than its buffer) or in
 *                                  write on the full pipe of cancel.h and is
 *                                  cancelled; its handler reports
 *                                  "cleanup ran" */
#ifndef __EXCEPTIONS
#error "build with -fexceptions: the cleanup handlers under test are the unwinding kind"
#endif

#include "cancel.h"

static void cleanup(void *what) { report("cleanup ran after %s\n", (const char *)what); }

static void *cancel_in_fprintf(void *arg) {
  (void)arg;
  cancel_hold();
  pthread_cleanup_push(cleanup, "fprintf");
  cancel_arm();
  int n = fprintf(pipe_stream, "%*d", 3 * (int)sizeof pipe_stream_buffer, 1);
  report("fprintf returned %d\n", n);
  pthread_cleanup_pop(0);
  return NULL;
}

static void *cancel_in_write(void *arg) {
  (void)arg;
  static const char text[64] = "text";
  cancel_hold();
  pthread_cleanup_push(cleanup, "write");
  cancel_arm();
  ssize_t n = write(CANCEL_PIPE_FD, text, sizeof text);
  report("write returned %zd\n", n);
  pthread_cleanup_pop(0);
  return NULL;
}

int main(int argc, char **argv) {
  if (argc != 2) {
    report("usage: probe_unwind_cleanup fprintf|write\n");
    return 2;
  }
  cancel_case(argv[1], cancel_in_fprintf, cancel_in_write);
  _exit(0);
}
