// posix_spawn and posix_spawnp. The C library runs the new program in a
// child of its own, with no exec call the library sees. In a session with
// a supervisor, a program the library cannot reach is started through the
// vantorel command instead (same file actions and attributes), which execs
// it at once: the library there installs the filter as for any exec. Every
// other call goes straight on.

#include <spawn.h>

#include <cerrno>

#include "exec_memory.hpp"
#include "export.hpp"
#include "slots.hpp"
#include "supervised_exec.hpp"

namespace {

constexpr char trampoline_option[] = "--exec-supervised";

// Runs `spawn(path, argv)` through the trampoline when `target` needs it.
template <typename Spawn>
int spawn_with(const exec_target &target, char *const argv[], char *const envp[], Spawn spawn) noexcept {
  char *const *env = envp != nullptr ? envp : environ;
  session_view view;
  if (!supervision_wanted(env, view))
    return spawn(target.path, argv);
  const char *trampoline = supervision_trampoline(view);
  std::size_t count = 0;
  if (argv != nullptr)
    while (argv[count] != nullptr)
      ++count;
  // The look, the found path, then the trampoline's arguments.
  const std::size_t room = supervision_room_bytes();
  const std::size_t vector_at = room + 4096;
  exec_memory memory;
  char *base = trampoline != nullptr ? static_cast<char *>(memory.get(vector_at + (count + 4) * sizeof(char *)))
                                     : nullptr;
  if (base == nullptr || !spawn_needs_supervision(target, base, base + room))
    return spawn(target.path, argv);
  char **args = reinterpret_cast<char **>(base + vector_at);
  args[0] = const_cast<char *>(trampoline);
  args[1] = const_cast<char *>(trampoline_option);
  args[2] = base + room;
  static char empty[] = "";
  args[3] = count > 0 ? argv[0] : empty;
  for (std::size_t i = 1; i < count; ++i)
    args[3 + i] = argv[i];
  args[count > 0 ? count + 3 : 4] = nullptr;
  return spawn(trampoline, args);
}

}  // namespace

VANTOREL_EXPORT int posix_spawn(pid_t *pid, const char *path, const posix_spawn_file_actions_t *file_actions,
                                const posix_spawnattr_t *attrp, char *const argv[], char *const envp[]) {
  auto next = real_posix_spawn.get();
  return spawn_with({exec_target::kind::path, path}, argv, envp, [&](const char *file, char *const *args) {
    return next(pid, file, file_actions, attrp, args, envp);
  });
}

// The trampoline is a path: the search along PATH is done in the look, and
// the C library's posix_spawn runs it.
VANTOREL_EXPORT int posix_spawnp(pid_t *pid, const char *file, const posix_spawn_file_actions_t *file_actions,
                                 const posix_spawnattr_t *attrp, char *const argv[], char *const envp[]) {
  auto next = real_posix_spawnp.get();
  auto direct = real_posix_spawn.get();
  return spawn_with({exec_target::kind::search, file}, argv, envp, [&](const char *run, char *const *args) {
    return run == file ? next(pid, file, file_actions, attrp, args, envp)
                       : direct(pid, run, file_actions, attrp, args, envp);
  });
}
