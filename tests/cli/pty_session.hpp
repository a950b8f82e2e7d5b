// An interactive program on a pseudo-terminal of its own (standard input,
// output and error, controlling terminal, cooked mode with echo), driven by
// typing into the master side: for testing shells the way people use them.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

class pty_session {
 public:
  // Starts `argv` (argv[0] a path) with exactly `env`, in a session of its
  // own. Throws std::runtime_error when it cannot be started.
  pty_session(const std::vector<std::string> &argv, const std::vector<std::string> &env);
  // Kills what is still running (the whole process group) and reaps it.
  ~pty_session();
  pty_session(const pty_session &) = delete;
  pty_session &operator=(const pty_session &) = delete;

  // Types `text` (add "\n" to press Enter).
  void send(std::string_view text);
  // Reads until `needle` appears at or after `from` in output(), or until
  // `timeout_seconds` have passed; true if it appeared.
  bool wait_for(std::string_view needle, std::size_t from = 0, int timeout_seconds = 15);
  // Reads until the program has exited; its exit status, 128+signal, or -1
  // if it did not exit in time (it is then killed).
  int finish(int timeout_seconds = 15);
  // The process started.
  pid_t pid() const { return pid_; }
  // Every byte read from the master so far.
  const std::string &output() const { return output_; }

 private:
  // Reads what is there within `timeout_ms`: 1 bytes read, 0 none in that
  // time, -1 end of output (every slave descriptor closed).
  int read_some(int timeout_ms);
  // Reads until every byte written to the pty so far has arrived.
  void read_to_the_end(std::chrono::steady_clock::time_point deadline);

  int master_ = -1;
  pid_t pid_ = -1;
  bool reaped_ = false;
  std::string output_;
  std::string slave_path_;
};
