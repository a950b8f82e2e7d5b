#include "configuration.hpp"

#include <atomic>
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "environment.hpp"
#include "fds_text.hpp"
#include "glibc_file.hpp"
#include "interactive_shell.hpp"
#include "library_copies.hpp"
#include "marker_strings.hpp"
#include "slots.hpp"
#include "tracked_set.hpp"

// No string or conversion functions of the C library here: this code runs
// in the start-up of every program, in forked children and in exec
// interposers, where each first call of a C library function costs a symbol
// binding and fresh pages, and not all of them are safe.

constinit once_state initialized{0};
int force_write_to_non_tty;
int colour_refused;
int used_fds_set_by_user;
int passes_through;
int later_copy;
const char *received_private_fds;
text_digest user_fds_text;

int is_program_ignored(const char *filename, const char *ignore) noexcept {
  for (;;) {
    while (*ignore == vantorel::paths_separator)
      ++ignore;
    if (*ignore == '\0')
      return 0;
    const char *f = filename;
    while (*ignore != vantorel::paths_separator && *ignore != '\0' && *ignore == *f)
      ++ignore, ++f;
    if ((*ignore == vantorel::paths_separator || *ignore == '\0') && *f == '\0')
      return 1;
    while (*ignore != vantorel::paths_separator && *ignore != '\0')
      ++ignore;
  }
}

namespace {

bool same_text(const char *a, const char *b) noexcept {
  while (*a != '\0' && *a == *b)
    ++a, ++b;
  return *a == *b;
}

// Room for an executable's path or a shell's command line. The start-up runs
// once, so one static page serves it and the stack stays small (a signal
// handler on a small alternate stack may run it). A second user at the same
// moment (another thread, a signal handler inside the first, an exec that
// judges the program again) gets a page of its own from mmap instead; each
// gives its memory back before it returns, also in a vforked child, whose
// parent must find the static page free.
constexpr std::size_t scratch_size = PATH_MAX;
char scratch_page[scratch_size];
std::atomic<bool> scratch_page_busy;

class scratch {
 public:
  scratch() noexcept {
    if (!scratch_page_busy.exchange(true, std::memory_order_acquire)) {
      data_ = scratch_page;
      return;
    }
    void *memory = mmap(nullptr, scratch_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory != MAP_FAILED) {
      data_ = static_cast<char *>(memory);
      mapped_ = true;
    }
  }
  scratch(const scratch &) = delete;
  scratch &operator=(const scratch &) = delete;
  ~scratch() {
    if (mapped_)
      munmap(data_, scratch_size);
    else if (data_ != nullptr)
      scratch_page_busy.store(false, std::memory_order_release);
  }
  char *get() const noexcept { return data_; }

 private:
  char *data_ = nullptr;
  bool mapped_ = false;
};

// The running executable's path in `buffer`, NUL-terminated, or false (a
// path that does not fit counts as none).
bool read_executable(char *buffer) noexcept {
  ssize_t written = readlink("/proc/self/exe", buffer, scratch_size);
  if (written <= 0 || static_cast<std::size_t>(written) >= scratch_size)
    return false;
  buffer[written] = '\0';
  return true;
}

// Whether the listed shell at `path` runs interactively, from its command
// line; `buffer` (holding `path`) is reused for the line.
bool runs_interactively(char *buffer) noexcept {
  const shell_family family = shell_family_of(buffer);
  const int terminal = isatty(0);
  if (!terminal)
    return false;
  int fd = open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return false;
  std::size_t size = 0;
  bool complete = false;
  for (;;) {
    if (size == scratch_size) {
      char probe;
      complete = read(fd, &probe, 1) == 0;
      break;
    }
    ssize_t got = read(fd, buffer + size, scratch_size - size);
    if (got < 0 && errno == EINTR)
      continue;
    if (got <= 0) {
      complete = got == 0;
      break;
    }
    size += static_cast<std::size_t>(got);
  }
  // Not through close: the library's own would untrack, and its slot may be
  // empty here (an exec before the start-up, perhaps in a vforked child).
  syscall(SYS_close, fd);
  return complete || size > 0 ? shell_runs_interactively(buffer, size, complete, family, terminal) != 0
                              : false;
}

// A copy of `text` that lives as long as the process: the program may free
// the environment it was read from. Null for a null text, or when the memory
// cannot be had.
const char *copy_of(const char *text) noexcept {
  if (text == nullptr)
    return nullptr;
  std::size_t length = 0;
  while (text[length] != '\0')
    ++length;
  void *memory = mmap(nullptr, length + 1, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED)
    return nullptr;
  char *copy = static_cast<char *>(memory);
  for (std::size_t i = 0; i <= length; ++i)
    copy[i] = text[i];
  return copy;
}

// Set when the program's C library is not glibc (a dynamically linked musl
// program has loaded the library).
int foreign_c_library;

// The start-up proper: one pass over the environment, then the ignored-
// programs and interactive-shell tests and the descriptor list.
void read_configuration() noexcept {
  const configuration_source source = read_configuration_source(environ);
  // Under another C library (a dynamically linked musl program) everything
  // passes through, as in an ignored program: the library knows only
  // glibc's streams.
  foreign_c_library = stdout != nullptr && !is_glibc_stream(stdout);
  if (foreign_c_library || program_passes_through(source)) {
    passes_through = 1;
    received_private_fds = copy_of(source.inherited);
    return;
  }

  if (source.force != nullptr && source.force[0] != '\0')
    force_write_to_non_tty = 1;
  // The user's standing refusal of colour; tracking goes on, so that the
  // programs started from here still hand the set on.
  if ((source.no_color != nullptr && source.no_color[0] != '\0') ||
      (source.term != nullptr && same_text(source.term, "dumb")))
    colour_refused = 1;
  marker_strings_load(source.pre, source.post);

  const char *list = source.user;
  if (list != nullptr) {
    used_fds_set_by_user = 1;
    user_fds_text = digest_of(list);
  } else if ((list = source.inherited) == nullptr) {
    return;
  }
  tracked_fds_read(list, true);
}

void start_up() noexcept {
  int saved_errno = errno;
  tracked_fds_list_clear();
  later_copy = earlier_copy_loaded();
  if (!later_copy)
    read_configuration();
  // musl has no execveat, and a slot that finds no next definition ends
  // the process; its exec functions are looked up at their first call.
  if (foreign_c_library) {
    errno = saved_errno;
    return;
  }
  // Filled here, so that an exec in a forked or vforked child of a started
  // program looks nothing up: dlsym takes the dynamic linker's lock, which
  // another thread may have held at the fork.
  real_execve.get();
  real_execvpe.get();
  real_fexecve.get();
  real_execveat.get();
  real_fcntl.get();
  real_close.get();
  errno = saved_errno;
}

}  // namespace

configuration_source read_configuration_source(char *const *env) noexcept {
  configuration_source source;
  constexpr auto &prefix = vantorel::variable_prefix;
  for (; env != nullptr && *env != nullptr; ++env) {
    const char *entry = *env;
    // getenv's answer is the first entry of a name.
    const char *value;
    std::size_t i = 0;
    while (i < sizeof prefix - 1 && entry[i] == prefix[i])
      ++i;
    if (i < sizeof prefix - 1) {
      if (source.no_color == nullptr && (value = entry_value(entry, "NO_COLOR")))
        source.no_color = value;
      else if (source.term == nullptr && (value = entry_value(entry, "TERM")))
        source.term = value;
      continue;
    }
    if (source.ignore == nullptr && (value = entry_value(entry, vantorel::ignored_binaries_variable)))
      source.ignore = value;
    else if (source.shells == nullptr && (value = entry_value(entry, vantorel::shells_variable)))
      source.shells = value;
    else if (source.force == nullptr && (value = entry_value(entry, vantorel::force_write_variable)))
      source.force = value;
    else if (source.user == nullptr && (value = entry_value(entry, vantorel::fds_variable)))
      source.user = value;
    else if (source.inherited == nullptr && (value = entry_value(entry, vantorel::private_fds_variable)))
      source.inherited = value;
    else if (source.pre == nullptr && (value = entry_value(entry, vantorel::pre_variable)))
      source.pre = value;
    else if (source.post == nullptr && (value = entry_value(entry, vantorel::post_variable)))
      source.post = value;
  }
  return source;
}

int program_passes_through(const configuration_source &source) noexcept {
  if (source.ignore == nullptr && source.shells == nullptr)
    return 0;
  scratch buffer;
  char *path = buffer.get();
  if (path == nullptr || !read_executable(path))
    return 0;
  if (source.ignore != nullptr && is_program_ignored(path, source.ignore))
    return 1;
  return source.shells != nullptr && is_program_ignored(path, source.shells) && runs_interactively(path);
}

void init_from_environment() noexcept {
  run_once(initialized, start_up);
}
