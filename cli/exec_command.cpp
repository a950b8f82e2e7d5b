/*
 * Turns a command into ready-made exec attempts and the resulting failures into exit statuses. An
 * exec_plan is built first, doing all the allocation: the candidate paths, the argument vector and
 * a second vector for /bin/sh. Its run then walks the candidates with direct execve calls and
 * comes back only with an errno. That errno is meant for report_exec_failure or
 * exec_failure_status, which map it to 127 or 126. exec_supervised stands apart: it takes a ready
 * file and argv, goes through the C library's execv and does its own reporting and mapping.
 */
#include "exec_command.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sys/syscall.h>
#include <unistd.h>

// Read at the moment of each execve, so environment changes made after a plan is built still reach
// COMMAND. PATH is different: the constructor reads it once, and later changes do not alter the
// candidates.
extern char **environ;

namespace vantorel_cli {

namespace {

int raw_execve(const char *path, char *const argv[]) {
  ::syscall(SYS_execve, path, argv, environ);
  // A successful execve never returns, so getting here means it failed and errno holds the reason.
  return errno;
}

// Errors of a candidate along PATH after which the search goes on.
bool not_there(int err) {
  // ENOENT covers a missing file or directory, ENOTDIR a PATH entry that is really a file. EACCES
  // is not listed because run must remember it as well as go on.
  return err == ENOENT || err == ENOTDIR || err == ESTALE || err == ENODEV || err == ETIMEDOUT;
}

}  // namespace

// The command must have at least one element, since front() is taken unchecked. The argument
// vectors borrow pointers into its strings, so it must outlive the plan and stay unmodified until
// run is done.
exec_plan::exec_plan(const std::vector<std::string> &command) {
  const std::string &name = command.front();
  // An empty name leaves paths_ and both vectors empty, which run reports as ENOENT.
  if (name.empty())
    return;
  if (name.find('/') != std::string::npos) {
    paths_.push_back(name);
  } else {
    // Lets run go on to the next candidate after a failure; a name with a slash has just one.
    searched_ = true;
    const char *path_env = std::getenv("PATH");
    // The default applies only when PATH is unset. A PATH that is set but empty yields one empty
    // entry, hence the current directory.
    std::string path_list = path_env != nullptr ? path_env : "/bin:/usr/bin";
    // An empty entry means the current directory: with PATH "/bin::/opt" and the name ls, start
    // takes the values 0, 5 and 6, giving /bin/ls, ./ls and /opt/ls. A trailing colon also adds a
    // "./" candidate, as substr accepts a start equal to the length.
    for (std::size_t start = 0;;) {
      std::size_t colon = path_list.find(':', start);
      std::string dir = path_list.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
      paths_.push_back((dir.empty() ? "." : dir) + "/" + name);
      if (colon == std::string::npos)
        break;
      start = colon + 1;
    }
  }
  for (const std::string &a : command)
    argv_.push_back(const_cast<char *>(a.c_str()));
  // execve finds the end of the arguments by this null.
  argv_.push_back(nullptr);
  // A file the kernel cannot run (a script without #!) goes to sh, with the
  // candidate's path in place of the name.
  sh_argv_ = {const_cast<char *>("/bin/sh"), nullptr};
  // Skips the name but copies the closing null: for {"job", "a"} the result is {"/bin/sh", null,
  // "a", null}. The null in slot 1 is a placeholder that run fills with the candidate's path.
  sh_argv_.insert(sh_argv_.end(), argv_.begin() + 1, argv_.end());
}

// Allocates nothing: the only member it changes is slot 1 of sh_argv_, which already exists.
int exec_plan::run() noexcept {
  if (paths_.empty())
    return ENOENT;
  bool denied = false;
  int last = ENOENT;
  for (std::string &path : paths_) {
    int err = raw_execve(path.c_str(), argv_.data());
    if (err == ENOEXEC) {
      // The slot takes a char *, so the loop holds the paths by non-const reference.
      sh_argv_[1] = path.data();
      // The result is dropped on purpose of the return value: if sh cannot be started either, err
      // is still ENOEXEC, which ends the search below and maps to 126.
      raw_execve("/bin/sh", sh_argv_.data());
    }
    // With a slash in the name there is nothing further to try, so even ENOENT is final.
    if (!searched_)
      return err;
    // A later directory may hold a runnable file of the same name, so a refusal is noted and the
    // search continues.
    if (err == EACCES)
      denied = true;
    else if (!not_there(err))
      return err;  // found, but it cannot be run
    last = err;
  }
  // A refusal outranks a later miss: EACCES in the first directory and ENOENT in the second give
  // EACCES, so status 126 rather than 127.
  return denied ? EACCES : last;
}

int exec_command(const std::vector<std::string> &command) {
  // The temporary plan borrows from command, which the caller keeps alive for the whole call.
  return exec_plan(command).run();
}

int report_exec_failure(const std::string &name, int err) {
  // Uses the errno passed in, because the global one may have changed since the exec failed.
  std::fprintf(stderr, "vantorel: cannot run '%s': %s\n", name.c_str(), std::strerror(err));
  return exec_failure_status(err);
}

// Only ENOENT counts as not found, which includes the empty name; EACCES and ENOEXEC, for example,
// give 126.
int exec_failure_status(int err) {
  return err == ENOENT ? 127 : 126;
}

int exec_supervised(const char *file, char *const argv[]) {
  ::execv(file, argv);
  // Saved at once, since fprintf may overwrite errno before the status is chosen.
  const int err = errno;
  std::fprintf(stderr, "vantorel: %s: %s\n", file, std::strerror(err));
  // The fallback is the reverse of exec_failure_status: an errno other than these two gives 127
  // here but, unless it is ENOENT, 126 there.
  return err == EACCES || err == ENOEXEC ? 126 : 127;
}

}  // namespace vantorel_cli
