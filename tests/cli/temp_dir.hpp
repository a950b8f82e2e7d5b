// A temporary directory for one test, removed with everything in it.
#pragma once

#include <string>

class temp_dir {
 public:
  temp_dir();
  ~temp_dir();
  temp_dir(const temp_dir &) = delete;
  temp_dir &operator=(const temp_dir &) = delete;
  const std::string &path() const { return path_; }
  // path() + "/" + name
  std::string operator/(const std::string &name) const { return path_ + "/" + name; }
  // Writes `content` to `name` with mode `mode`; returns the full path.
  std::string write(const std::string &name, const std::string &content, unsigned mode = 0644) const;
  // Copies the file `from` to `name` with mode `mode`; returns the full path.
  std::string copy(const std::string &from, const std::string &name, unsigned mode = 0755) const;
  // A symbolic link `name` pointing to `target`; returns the full path.
  std::string symlink(const std::string &target, const std::string &name) const;
  // A directory `name`; returns the full path.
  std::string mkdir(const std::string &name) const;
  // A named pipe `name`; returns the full path.
  std::string fifo(const std::string &name) const;

 private:
  std::string path_;
};

#include <vector>

// The whole of the file `path`, empty when it cannot be read.
std::string file_text(const std::string &path);

// Runs argv[0] (a path or a name along PATH) with `argv` and returns what it
// wrote to standard output; `status` gets its exit status (-1 if it did not
// exit normally). Standard input is /dev/null; standard error is inherited.
std::string capture_output(const std::vector<std::string> &argv, int *status = nullptr);

// `argv` run through env(1) with HOME, the XDG directories and TMPDIR in
// `home`: a shell keeps its state there, not in the user's home (fish makes
// ~/.config/fish and ~/.local/share/fish even with --no-config).
std::vector<std::string> in_home(const temp_dir &home, const std::vector<std::string> &argv);
