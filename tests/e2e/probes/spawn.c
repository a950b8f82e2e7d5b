/* Spawn probe: one posix_spawn or posix_spawnp, with a file action that
 * moves descriptor 2 to 2 (dup2 onto itself: kept), then waits.
 *
 *   probe_spawn FUNC TARGET [ARG...]
 *
 * FUNC is posix_spawn or posix_spawnp. Reports, once the child has ended
 * (what it reports comes first), "spawn=R" (the call's result) and
 * "status=S" (its exit status, or 128+signal). */
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>

#include "probe.h"

extern char **environ;

int main(int argc, char **argv) {
  if (argc < 3)
    return 2;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, 2, 2);
  pid_t pid = 0;
  int r = strcmp(argv[1], "posix_spawnp") == 0 ? posix_spawnp(&pid, argv[2], &actions, NULL, argv + 2, environ)
                                               : posix_spawn(&pid, argv[2], &actions, NULL, argv + 2, environ);
  int status = 0;
  const int waited = r == 0 && waitpid(pid, &status, 0) == pid;
  report("spawn=%d\n", r);
  if (waited)
    report("status=%d\n", WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
  return 0;
}
