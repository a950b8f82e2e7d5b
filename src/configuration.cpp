#include "configuration.hpp"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "environment.hpp"
#include "fds_text.hpp"
#include "glibc_file.hpp"
#include "glibc_thread.hpp"
#include "interactive_shell.hpp"
#include "library_copies.hpp"
#include "marker_strings.hpp"
#include "next_definitions.hpp"
#include "slots.hpp"
#include "supervised_fds.hpp"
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
// line; `buffer` (holding `path`) is reused for the line. A line longer
// than the buffer is read whole into memory of its own, grown by doubling
// (the shell's arguments may be long: a command string, exec -a); only
// where that memory cannot be had is the verdict made on the line cut
// short.
bool runs_interactively(char *buffer) noexcept {
  const shell_family family = shell_family_of(buffer);
  const int terminal = isatty(0);
  if (!terminal)
    return false;
  int fd = open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return false;
  char *line = buffer;
  std::size_t room = scratch_size, size = 0;
  bool complete = false;
  for (;;) {
    if (size == room) {
      void *grown = room > SIZE_MAX / 2 ? MAP_FAILED
                                        : mmap(nullptr, room * 2, PROT_READ | PROT_WRITE,
                                               MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (grown == MAP_FAILED)
        break;
      for (std::size_t i = 0; i < size; ++i)
        static_cast<char *>(grown)[i] = line[i];
      if (line != buffer)
        munmap(line, room);
      line = static_cast<char *>(grown);
      room *= 2;
    }
    ssize_t got = read(fd, line + size, room - size);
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
  const bool interactive =
      (complete || size > 0) && shell_runs_interactively(line, size, complete, family, terminal) != 0;
  if (line != buffer)
    munmap(line, room);
  return interactive;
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
  const program_role role = foreign_c_library ? program_role::ignored : role_of_program(source);
  if (role == program_role::ignored) {
    passes_through = 1;
    received_private_fds = copy_of(source.inherited);
    return;
  }

  // An interactive shell marks nothing of its own, but follows its
  // redirections (`cmd 2>&1` typed at its prompt) and hands the set it
  // holds on to the programs it starts.
  if (role == program_role::interactive_shell)
    colour_refused = 1;
  else if (source.force != nullptr && source.force[0] != '\0')
    force_write_to_non_tty = 1;
  // The user's standing refusal of colour; tracking goes on, so that the
  // programs started from here still hand the set on.
  if ((source.no_color != nullptr && source.no_color[0] != '\0') ||
      (source.term != nullptr && same_text(source.term, "dumb")))
    colour_refused = 1;
  marker_strings_load(source.pre, source.post);
  // Under a supervisor's filter, which marks these itself.
  supervised_fds_read(source.supervised, supervised_by_environment);
  if (supervised_by_environment.count != 0)
    supervised_any = 1;

  const char *list = source.user;
  if (list != nullptr) {
    used_fds_set_by_user = 1;
    user_fds_text = digest_of(list);
  } else if ((list = source.inherited) == nullptr) {
    return;
  }
  tracked_fds_read(list, true);
}

// Every slot, filled last, so that a thread that finds a slot filled finds
// the rest of the start-up done: from the symbol tables of the objects
// after this library, and what that reading leaves (an indirect function)
// from dlsym. No output, descriptor or exec call looks anything up after
// this: dlsym takes the dynamic linker's lock, which another thread may
// have held at a fork, and which a clone(CLONE_VM) child sharing its
// parent's thread block cannot take safely beside its parent.
void fill_slots() noexcept {
  const bool readable = next_definitions_open();
  for_each_slot([readable](auto &slot) {
    void *address = readable ? next_definitions_find(slot.name, slot.name_length, slot.name_hash) : nullptr;
    if (address != nullptr)
      slot.offer(address);
    else
      slot.prefill();
  });
  if (readable)
    next_definitions_publish();
}

void start_up() noexcept {
  int saved_errno = errno;
  tracked_fds_list_clear();
  later_copy = earlier_copy_loaded();
  if (!later_copy)
    read_configuration();
  // musl has no execveat, and its exec functions are looked up at their
  // first call.
  if (!foreign_c_library)
    fill_slots();
  errno = saved_errno;
}

}  // namespace

configuration_source read_configuration_source(char *const *env) noexcept {
  configuration_source source;
  constexpr auto &prefix = vantorel::variable_prefix;
  constexpr std::size_t prefix_length = sizeof prefix - 1;
  // A variable's name past the prefix, which the entry's rest is compared
  // with: every program's start-up reads its whole environment.
  auto named = [](const char *rest, const char *variable) { return entry_value(rest, variable + prefix_length); };
  for (; env != nullptr && *env != nullptr; ++env) {
    const char *entry = *env;
    // getenv's answer is the first entry of a name. Most entries are none
    // of these: their first byte says so.
    const char *value;
    switch (entry[0]) {
      case 'N':
        if (source.no_color == nullptr && (value = entry_value(entry, "NO_COLOR")))
          source.no_color = value;
        continue;
      case 'T':
        if (source.term == nullptr && (value = entry_value(entry, "TERM")))
          source.term = value;
        continue;
      case prefix[0]:
        break;
      default:
        continue;
    }
    std::size_t i = 1;
    while (i < prefix_length && entry[i] == prefix[i])
      ++i;
    if (i < prefix_length)
      continue;
    const char *rest = entry + prefix_length;
    if (source.ignore == nullptr && (value = named(rest, vantorel::ignored_binaries_variable)))
      source.ignore = value;
    else if (source.shells == nullptr && (value = named(rest, vantorel::shells_variable)))
      source.shells = value;
    else if (source.force == nullptr && (value = named(rest, vantorel::force_write_variable)))
      source.force = value;
    else if (source.user == nullptr && (value = named(rest, vantorel::fds_variable)))
      source.user = value;
    else if (source.inherited == nullptr && (value = named(rest, vantorel::private_fds_variable)))
      source.inherited = value;
    else if (source.pre == nullptr && (value = named(rest, vantorel::pre_variable)))
      source.pre = value;
    else if (source.post == nullptr && (value = named(rest, vantorel::post_variable)))
      source.post = value;
    else if (source.supervised == nullptr && (value = named(rest, vantorel::supervised_fds_variable)))
      source.supervised = value;
  }
  return source;
}

program_role role_of_program(const configuration_source &source) noexcept {
  if (source.ignore == nullptr && source.shells == nullptr)
    return program_role::ordinary;
  scratch buffer;
  char *path = buffer.get();
  if (path == nullptr || !read_executable(path))
    return program_role::ordinary;
  if (source.ignore != nullptr && is_program_ignored(path, source.ignore))
    return program_role::ignored;
  if (source.shells != nullptr && is_program_ignored(path, source.shells) && runs_interactively(path))
    return program_role::interactive_shell;
  return program_role::ordinary;
}

// A vforked child runs in its parent's memory until it execs: a start-up
// there would publish what the child sees (its descriptors, perhaps 2
// closed) as the parent's. It is left to the parent, and the child's calls
// find nothing tracked; its exec works out what to hand on by itself.
// One running while its parent's start-up runs on another thread (a
// clone(CLONE_VM) child) waits for it, so that it finds the slots filled.
void init_from_environment() noexcept {
  if (!has_run(initialized) && running_in_parents_memory()) {
    wait_for_once(initialized);
    return;
  }
  run_once(initialized, start_up);
}
