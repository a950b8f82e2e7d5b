/*
 * Holds the two marker strings and their lengths, which start as the built-in defaults and are
 * replaced separately, each only when a value is given for it.
 */
#include "marker_strings.hpp"

#include <cerrno>
#include <sys/mman.h>

#include "vantorel/contract.hpp"

namespace {

// Room for the usual markers (colour sequences, a few words); longer ones
// are mapped.
constexpr std::size_t static_room = 128;
char pre_room[static_room];
char post_room[static_room];

const char *copied(const char *value, char *room, std::size_t &size) noexcept {
  size = 0;
  while (value[size] != '\0')
    ++size;
  char *to = room;
  // The terminating null needs a byte too: 127 characters still fit the room, 128 are mapped.
  if (size >= static_room) {
    int saved_errno = errno;
    void *memory = mmap(nullptr, size + 1, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    errno = saved_errno;
    // The size is already set here, so it matches the uncopied string as well.
    if (memory == MAP_FAILED)
      return value;
    to = static_cast<char *>(memory);
  }
  for (std::size_t i = 0; i <= size; ++i)
    to[i] = value[i];
  return to;
}

}  // namespace

const char *pre_string = vantorel::default_pre;
// Leaves out the terminating null, as copied does.
std::size_t pre_string_size = sizeof vantorel::default_pre - 1;
const char *post_string = vantorel::default_post;
std::size_t post_string_size = sizeof vantorel::default_post - 1;

void marker_strings_load(const char *pre, const char *post) noexcept {
  if (pre != nullptr)
    pre_string = copied(pre, pre_room, pre_string_size);
  if (post != nullptr)
    post_string = copied(post, post_room, post_string_size);
}
