/*
 * Gives tests a scratch directory that lives as long as its object, and helpers that run programs
 * and collect their output. The constructor fixes one resolved path; the file-making methods build
 * on it, hand back full paths to use in a command line, and throw when a step fails. A command
 * wrapped to keep its state in that directory is a plain argument vector, ready for the capturing
 * helper.
 */
#include "temp_dir.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

temp_dir::temp_dir() {
  const char *base = std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/vantorel-cli-XXXXXX";
  // mkdtemp replaces the X's in place, so from here on the pattern holds the real name.
  if (::mkdtemp(pattern.data()) == nullptr)
    throw std::runtime_error("mkdtemp failed");
  // Resolved, so that paths compare equal to realpath results.
  path_ = std::filesystem::canonical(pattern).string();
}

temp_dir::~temp_dir() {
  // With an error code remove_all reports failure without a filesystem exception, which would end
  // the process if it left a destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string temp_dir::write(const std::string &name, const std::string &content, unsigned mode) const {
  std::string p = *this / name;
  {
    // The inner block closes the stream, flushing it, before the mode changes and the path is
    // handed out.
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out)
      throw std::runtime_error("cannot write " + p);
  }
  // Set explicitly because the umask limits a new file's mode; this also allows bits such as
  // 04755.
  if (::chmod(p.c_str(), mode) != 0)
    throw std::runtime_error("cannot chmod " + p);
  return p;
}

std::string temp_dir::copy(const std::string &from, const std::string &name, unsigned mode) const {
  std::string p = *this / name;
  std::filesystem::copy_file(from, p, std::filesystem::copy_options::overwrite_existing);
  if (::chmod(p.c_str(), mode) != 0)
    throw std::runtime_error("cannot chmod " + p);
  return p;
}

std::string temp_dir::symlink(const std::string &target, const std::string &name) const {
  std::string p = *this / name;
  std::filesystem::create_symlink(target, p);
  return p;
}

std::string temp_dir::mkdir(const std::string &name) const {
  std::string p = *this / name;
  std::filesystem::create_directories(p);
  return p;
}

std::string temp_dir::fifo(const std::string &name) const {
  std::string p = *this / name;
  if (::mkfifo(p.c_str(), 0600) != 0)
    throw std::runtime_error("mkfifo " + p);
  return p;
}

std::string file_text(const std::string &path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

#include <sys/wait.h>

std::string capture_output(const std::vector<std::string> &argv, int *status) {
  int p[2];
  if (::pipe(p) != 0)
    throw std::runtime_error("pipe failed");
  std::vector<char *> args;
  for (const std::string &a : argv)
    args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid < 0)
    throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::dup2(p[1], 1);
    ::close(p[0]);
    ::close(p[1]);
    int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(p[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  // Draining comes before waitpid: a child blocked on a full pipe would never exit. An interrupted
  // read is retried and appends nothing.
  while ((n = ::read(p[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
    if (n > 0)
      out.append(buf, static_cast<std::size_t>(n));
  ::close(p[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  // Exit 3 gives 3, a failed exec 127, death by a signal -1.
  if (status != nullptr)
    *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

std::vector<std::string> in_home(const temp_dir &home, const std::vector<std::string> &argv) {
  std::vector<std::string> run = {"env"};
  for (const char *name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME",
                           "XDG_RUNTIME_DIR", "TMPDIR"})
    run.push_back(std::string(name) + "=" + home.path());
  // The assignments must precede the command: {"ls", "-l"} becomes env HOME=... TMPDIR=... ls -l.
  run.insert(run.end(), argv.begin(), argv.end());
  return run;
}
