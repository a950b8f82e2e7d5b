#include "exec_memory.hpp"

#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

namespace {

struct exec_region {
  void *base = nullptr;
  std::size_t bytes = 0;
  std::atomic<long> user{0};  // thread id of the call using it, or 0
};

constinit thread_local exec_region region [[gnu::tls_model("initial-exec")]];

constexpr std::size_t page = 4096;  // x86-64 and i386 alike

void *map(std::size_t bytes) noexcept {
  void *memory = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) {
    errno = ENOMEM;
    return nullptr;
  }
  return memory;
}

}  // namespace

void *exec_memory::get(std::size_t bytes) noexcept {
  if (bytes <= sizeof local_)
    return local_;
  if (bytes > SIZE_MAX / 2 - page) {
    errno = ENOMEM;
    return nullptr;
  }
  const std::size_t rounded = (bytes + page - 1) / page * page;
  const long self = syscall(SYS_gettid);
  if (region.user.exchange(self, std::memory_order_acquire) == self) {
    // An exec of this thread that a signal handler interrupted owns it.
    own_ = map(rounded);
    own_bytes_ = own_ != nullptr ? rounded : 0;
    return own_;
  }
  region_ = true;
  if (region.bytes < rounded) {
    std::size_t grown = region.bytes * 2 > rounded ? region.bytes * 2 : rounded;
    void *memory = map(grown);
    if (memory == nullptr)
      return nullptr;
    if (region.base != nullptr)
      munmap(region.base, region.bytes);
    region.base = memory;
    region.bytes = grown;
  }
  return region.base;
}

exec_memory::~exec_memory() {
  if (own_ != nullptr || region_) {
    int saved_errno = errno;
    if (own_ != nullptr)
      munmap(own_, own_bytes_);
    if (region_)
      region.user.store(0, std::memory_order_release);
    errno = saved_errno;
  }
}
