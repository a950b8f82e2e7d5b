/*
 * Reads from /proc what a running shell is and turns that into shell text that makes it exec
 * itself. read_shell_process fills the record, asking maps_have_library about the mapped files,
 * and restart_code answers with the text or an empty string. Nothing restarts until the shell
 * evaluates that text.
 */
#include "shell_restart.hpp"

#include <unistd.h>

#include "paths.hpp"
#include "text.hpp"
#include "vantorel/contract.hpp"

namespace vantorel_cli {

namespace {

// The whole of a file of /proc (its size says nothing), or empty.
std::string read_file(const std::string &path) {
  constexpr std::size_t limit = 64 << 20;  // beyond any shell's memory map
  return read_text_file(path, limit).value_or(std::string());
}

}  // namespace

bool maps_have_library(const std::string &maps) {
  for (std::size_t at = 0; at < maps.size();) {
    std::size_t end = maps.find('\n', at);
    if (end == std::string::npos)
      end = maps.size();
    const std::string_view line(maps.data() + at, end - at);
    const std::size_t slash = line.rfind('/');
    // Only the start of the file name is compared, so "/opt/x/libvantorel.so.1" counts too.
    if (slash != std::string_view::npos && line.substr(slash + 1).starts_with("libvantorel.so"))
      return true;
    at = end + 1;
  }
  return false;
}

std::optional<shell_process> read_shell_process(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid);
  shell_process p;
  p.pid = pid;
  char exe[4096];
  const long n = ::readlink((dir + "/exe").c_str(), exe, sizeof exe);
  // readlink cuts a long path silently, so a result that fills the buffer counts as a failure.
  if (n <= 0 || n >= long(sizeof exe))
    return std::nullopt;
  p.exe.assign(exe, std::size_t(n));
  const std::string cmdline = read_file(dir + "/cmdline");
  for (std::size_t at = 0; at < cmdline.size();) {
    std::size_t end = cmdline.find('\0', at);
    if (end == std::string::npos)
      end = cmdline.size();
    p.argv.push_back(cmdline.substr(at, end - at));
    at = end + 1;
  }
  const std::string maps = read_file(dir + "/maps");
  // Going on with empty maps would report has_library as false for a shell that may have it.
  if (p.argv.empty() || maps.empty())
    return std::nullopt;
  p.has_library = maps_have_library(maps);
  return p;
}

std::string restart_code(shell_kind kind, const shell_process &shell, const char *restarted) {
  // exec keeps the pid, so a restarted shell finds its own in `restarted` and gets no code; a
  // child shell inheriting the variable has another pid and may still restart.
  if ((kind != shell_kind::bash && kind != shell_kind::zsh) || shell.has_library || shell.argv.empty() ||
      shell.exe.ends_with(" (deleted)") || (restarted != nullptr && std::to_string(shell.pid) == restarted))
    return {};
  // argv[0] is passed apart from the path, so a login shell's "-bash" keeps its dash.
  std::string exec = "exec -a " + sh_quote(shell.argv[0]) + " " + sh_quote(shell.exe);
  for (std::size_t i = 1; i < shell.argv.size(); ++i)
    exec += " " + sh_quote(shell.argv[i]);
  const std::string from_a_file =
      kind == shell_kind::bash ? "[ -n \"${BASH_SOURCE[0]-}\" ] && case $- in *i*) true ;; *) false ;; esac"
                               : "[[ $ZSH_EVAL_CONTEXT == *file* && -o interactive ]]";
  return "# Run from a start-up file: this shell starts again once, with the library in it, so that the\n"
         "# programs it starts itself that the library cannot reach are supervised too.\n"
         "if " + from_a_file + "; then\n"
         "  export " + std::string(vantorel::restarted_shell_variable) + "=$$\n"
         "  " + exec + "\n"
         "fi\n";
}

}  // namespace vantorel_cli
