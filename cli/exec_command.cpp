/*
 * Tries one execve after another until the kernel accepts one, and from that moment nothing here
 * returns. exec_command picks the candidate paths, try_exec builds the argument array for each and
 * falls back on /bin/sh, and raw_execve hands back the errno of the failure. report_exec_failure
 * turns the errno left at the end into a message and an exit status.
 */
#include "exec_command.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sys/syscall.h>
#include <unistd.h>

extern char **environ;

namespace vantorel_cli {

namespace {

int raw_execve(const char *path, char *const argv[]) {
  ::syscall(SYS_execve, path, argv, environ);
  // Reached only after a failure, since a successful execve does not return.
  return errno;
}

// One candidate; ENOEXEC means a script without #!, which sh runs.
int try_exec(const std::string &path, const std::vector<std::string> &command) {
  std::vector<char *> argv;
  for (const std::string &a : command)
    argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  int err = raw_execve(path.c_str(), argv.data());
  if (err != ENOEXEC)
    return err;
  std::vector<char *> sh_argv = {const_cast<char *>("/bin/sh"), const_cast<char *>(path.c_str())};
  // Skips argv[0], which the script's path replaces, and copies the closing null pointer with the
  // arguments.
  sh_argv.insert(sh_argv.end(), argv.begin() + 1, argv.end());
  raw_execve("/bin/sh", sh_argv.data());
  return ENOEXEC;
}

}  // namespace

int exec_command(const std::vector<std::string> &command) {
  const std::string &name = command.front();
  if (name.empty())
    return ENOENT;
  if (name.find('/') != std::string::npos)
    return try_exec(name, command);
  const char *path_env = std::getenv("PATH");
  std::string path_list = path_env != nullptr ? path_env : "/bin:/usr/bin";
  bool denied = false;
  int last = ENOENT;
  std::size_t start = 0;
  for (;;) {
    std::size_t colon = path_list.find(':', start);
    std::string dir = path_list.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    // An empty PATH element is the current directory: "/bin::/opt" gives /bin/name, ./name,
    // /opt/name.
    int err = try_exec((dir.empty() ? "." : dir) + "/" + name, command);
    // The search goes on, as a later directory may hold a runnable file; if none does, EACCES is
    // reported rather than a later ENOENT.
    if (err == EACCES)
      denied = true;
    else if (err != ENOENT && err != ENOTDIR && err != ESTALE && err != ENODEV && err != ETIMEDOUT)
      return err;  // found, but it cannot be run
    last = err;
    if (colon == std::string::npos)
      break;
    start = colon + 1;
  }
  return denied ? EACCES : last;
}

int report_exec_failure(const std::string &name, int err) {
  std::fprintf(stderr, "vantorel: cannot run '%s': %s\n", name.c_str(), std::strerror(err));
  return err == ENOENT ? 127 : 126;
}

}  // namespace vantorel_cli
