// Per-call memory of a size the caller's data decides.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <sys/mman.h>

// Memory for one call's vectors and text: a fixed buffer on the stack serves
// the common case, so that stack use stays small whatever the caller's data;
// what does not fit comes from mmap (safe in a forked child and in a signal
// handler, unlike malloc) and goes when the object does.
template <typename T, std::size_t N>
class call_buffer {
 public:
  // cppcheck-suppress uninitMemberVar ; local_ is scratch space, written before it is read
  call_buffer() = default;
  call_buffer(const call_buffer &) = delete;
  call_buffer &operator=(const call_buffer &) = delete;
  ~call_buffer() {
    if (mapped_ != 0) {
      int saved_errno = errno;
      munmap(data_, mapped_);
      errno = saved_errno;
    }
  }

  // Room for `n` elements, or null with errno ENOMEM.
  T *get(std::size_t n) noexcept {
    if (n <= N)
      return local_;
    if (n > SIZE_MAX / sizeof(T)) {
      errno = ENOMEM;
      return nullptr;
    }
    void *memory = mmap(nullptr, n * sizeof(T), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED)
      return nullptr;
    data_ = memory;
    mapped_ = n * sizeof(T);
    return static_cast<T *>(memory);
  }

 private:
  T local_[N];
  void *data_ = nullptr;
  std::size_t mapped_ = 0;
};
