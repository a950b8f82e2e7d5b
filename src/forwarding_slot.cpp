#include "forwarding_slot.hpp"

#include <cerrno>
#include <cstdlib>
#include <dlfcn.h>

// A failed lookup returns null, so the null test alone tells it; dlerror()
// is not called: it would take the program's own pending message away, and
// it frees memory, which a first call inside a signal handler must not do.
void *dlsym_next(const char *name) noexcept {
  int saved_errno = errno;
  void *address = dlsym(RTLD_NEXT, name);
  errno = saved_errno;
  return address;
}

void *dlsym_function(const char *name) noexcept {
  void *address = dlsym_next(name);
  if (address == nullptr)
    abort();
  return address;
}

void *dlsym_data(const char *name) noexcept {
  int saved_errno = errno;
  void *address = dlsym(RTLD_DEFAULT, name);
  errno = saved_errno;
  return address;
}
