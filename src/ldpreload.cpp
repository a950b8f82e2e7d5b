#include "ldpreload.hpp"

#include <cerrno>
#include <cstdlib>
#include <dlfcn.h>

void *dlsym_function(const char *name) noexcept {
  int saved_errno = errno;
  dlerror();  // clear an error left pending by an earlier call
  void *address = dlsym(RTLD_NEXT, name);
  if (dlerror() != nullptr || address == nullptr)
    abort();
  errno = saved_errno;
  return address;
}
