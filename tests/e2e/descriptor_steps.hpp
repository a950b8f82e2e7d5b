// Helpers of the tests that drive probes/descriptor_steps.c, a probe that
// runs a list of descriptor and exec steps and reports what each returned.
#pragma once

#include "harness.hpp"

#include <filesystem>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace descriptor_steps {

namespace fs = std::filesystem;
using strings = std::vector<std::string>;
using fd_list = std::vector<std::pair<int, channel>>;

inline std::string probe(std::string_view variant = "o0") { return probe_path("descriptor_steps", variant); }

inline std::string probe_dir() { return fs::path(probe()).parent_path().string(); }

// PATH with the probe directory first, for execvp, execlp and execvpe.
inline std::string search_path() { return "PATH=" + probe_dir() + ":/usr/local/bin:/usr/bin:/bin"; }

// Report lines that start with `prefix`, whole, in order.
inline strings lines_with(const std::string &report, const std::string &prefix) {
  strings out;
  std::istringstream in(report);
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(prefix))
      out.push_back(line);
  return out;
}

inline std::string on(int fd) { return marked(tag(fd)); }  // tracked: marked tag
inline std::string off(int fd) { return tag(fd); }         // untracked: bare tag

struct run_options {
  strings env;
  bool preload = true;
  fd_list fds = {{2, channel::terminal}};
  int timeout_seconds = 20;
  std::string program;  // the -O0 probe when empty
};

inline probe_result run(const strings &steps, const run_options &o) {
  probe_options opt;
  opt.env = o.env;
  opt.preload = o.preload;
  opt.fds = o.fds;
  opt.timeout_seconds = o.timeout_seconds;
  return run_probe(o.program.empty() ? probe() : o.program, steps, opt);
}

inline strings concat(strings a, const strings &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// `steps` with every occurrence of `placeholder` in a step replaced by
// `path`: a file of one run, named in the table before the run has one.
inline strings with_path(strings steps, std::string_view placeholder, const std::string &path) {
  for (std::string &s : steps)
    for (std::size_t at = 0; (at = s.find(placeholder, at)) != std::string::npos; at += path.size())
      s.replace(at, placeholder.size(), path);
  return steps;
}

// The same steps run without the library and with it, each run with a data
// file of its own in `dir` (DATA_FILE in the steps names it), for tests
// whose results must be those of the run without the library.
struct paired_runs {
  probe_result with, without;
  std::string with_file, without_file;
};
inline paired_runs run_with_and_without(const scratch_dir &dir, const strings &steps, run_options o) {
  static int n = 0;
  paired_runs p;
  for (bool preload : {false, true}) {
    std::string &file = preload ? p.with_file : p.without_file;
    file = dir.file("data" + std::to_string(n++));
    o.preload = preload;
    (preload ? p.with : p.without) = run(with_path(steps, "DATA_FILE", file), o);
  }
  return p;
}

inline const strings all_exec_functions = {"execve", "execv",  "execvp",  "execl",   "execlp",
                                         "execle", "execvpe", "fexecve", "execveat"};

}  // namespace descriptor_steps
