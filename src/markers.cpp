#include "markers.hpp"

#include <unistd.h>

#include "environment.hpp"

const char *pre_string;
std::size_t pre_string_size;
const char *post_string;
std::size_t post_string_size;
constinit once_state markers_loaded{0};

constinit thread_local int handle_recursive [[gnu::tls_model("initial-exec")]];

namespace {

constexpr char default_pre_string[] = "\033[31m";
constexpr char default_post_string[] = "\033[0m";

}  // namespace

[[gnu::noinline]] int isatty_noinline(int fd) noexcept {
  int saved_errno = errno;
  int result = isatty(fd);
  errno = saved_errno;
  return result;
}

void init_pre_post_string() noexcept {
  auto load = [](const char *name, const char *fallback, const char *&string, std::size_t &size) {
    const char *value = environment_value(environ, name);
    string = value != nullptr ? value : fallback;
    size = 0;
    while (string[size] != '\0')
      ++size;
  };
  load("VANTOREL_PRE", default_pre_string, pre_string, pre_string_size);
  load("VANTOREL_POST", default_post_string, post_string, post_string_size);
}
