#include "exec_memory.hpp"

#include <pthread.h>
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

// A thread's region goes back when the thread ends: a thread-specific key
// whose destructor unmaps it, registered with the first region of the
// process. The destructor runs on the ending thread itself, so never while
// a vforked child of that thread uses the region: vfork stops the thread
// until its child has exec'd or exited. No allocation: the key's value is
// set only where glibc keeps it inside the thread descriptor (the first 32
// keys); a thread whose key is beyond those keeps its region as before.
// 0 no key yet, 1 being made, 2 made (`region_key` valid), 3 none to be had.
constinit std::atomic<int> key_state{0};
pthread_key_t region_key;
constexpr unsigned int keys_kept_in_the_descriptor = 32;  // PTHREAD_KEY_2NDLEVEL_SIZE

// A user left in the region can only be a vforked child that exec'd: the
// ending thread is running, so no child of its own still runs in its memory.
void give_back(void *value) noexcept {
  auto *r = static_cast<exec_region *>(value);
  if (r->base != nullptr) {
    munmap(r->base, r->bytes);
    r->base = nullptr;
    r->bytes = 0;
  }
}

// Registers the calling thread's region for giving back at its end.
void give_back_at_thread_end() noexcept {
  int state = key_state.load(std::memory_order_acquire);
  if (state == 0 && key_state.compare_exchange_strong(state, 1, std::memory_order_acq_rel)) {
    const int saved_errno = errno;
    const bool made = pthread_key_create(&region_key, give_back) == 0 && region_key < keys_kept_in_the_descriptor;
    errno = saved_errno;
    key_state.store(made ? 2 : 3, std::memory_order_release);
    state = made ? 2 : 3;
  }
  if (state == 2)
    pthread_setspecific(region_key, &region);
}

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
    else
      give_back_at_thread_end();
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
    // Stays false when the region was busy, so the interrupted exec keeps its claim.
    if (region_)
      region.user.store(0, std::memory_order_release);
    errno = saved_errno;
  }
}
