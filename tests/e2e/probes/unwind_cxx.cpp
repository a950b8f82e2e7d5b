// Unwinding through the library from C++: forced unwinds of a cancelled
// thread and exceptions thrown from a printf handler.
//
//   probe_unwind_cxx cancel fprintf  a thread with a local object blocks in
//   probe_unwind_cxx cancel write    fprintf (fully buffered stream, text
//                                    longer than its buffer) or write on the
//                                    full pipe of cancel.h and is cancelled;
//                                    the object's destructor reports
//                                    "destructor ran"
//   probe_unwind_cxx throw printf    "%W" is registered with a handler that
//   probe_unwind_cxx throw fprintf   throws; printf("<%W>\n") or the same
//                                    fprintf to stderr is called in a try
//                                    block, and the catch reports "caught"
#include <printf.h>

#include <cstring>
#include <stdexcept>
#include <string>

#include "cancel.h"

namespace {

struct sentinel {
  ~sentinel() { report("destructor ran\n"); }
};


void *cancel_in_fprintf(void *) {
  cancel_hold();
  sentinel s;
  cancel_arm();
  int n = fprintf(pipe_stream, "%*d", 3 * (int)sizeof pipe_stream_buffer, 1);
  report("fprintf returned %d\n", n);
  return nullptr;
}

void *cancel_in_write(void *) {
  cancel_hold();
  sentinel s;
  static const char text[64] = "text";
  cancel_arm();
  ssize_t n = write(CANCEL_PIPE_FD, text, sizeof text);
  report("write returned %zd\n", n);
  return nullptr;
}

int throwing_handler(FILE *, const printf_info *, const void *const *args) {
  throw std::runtime_error("handler threw " + std::to_string(*static_cast<const int *>(args[0])));
}

int int_argument(const printf_info *, size_t n, int *argtypes, int *size) {
  if (n > 0) {
    argtypes[0] = PA_INT;
    size[0] = sizeof(int);
  }
  return 1;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 3) {
    report("usage: probe_unwind_cxx cancel|throw fprintf|write|printf\n");
    return 2;
  }
  std::string mode = argv[1], call = argv[2];
  if (mode == "cancel") {
    cancel_case(call.c_str(), cancel_in_fprintf, cancel_in_write);
    _exit(0);
  }
  if (register_printf_specifier('W', throwing_handler, int_argument) != 0) {
    report("register_printf_specifier: %s\n", errno_name(errno));
    return 1;
  }
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
#pragma GCC diagnostic ignored "-Wformat-extra-args"
  try {
    int n = call == "printf" ? printf("<%W>\n", 42) : fprintf(stderr, "<%W>\n", 42);
    report("returned %d\n", n);
  } catch (const std::exception &e) {
    report("caught: %s\n", e.what());
  }
#pragma GCC diagnostic pop
  return 0;
}
