// A stand-in for the vantorel command's supervisor, for the library's own
// tests: it listens on an abstract socket, takes registrations as the
// command does and records them, and lets every write it is handed through
// unmarked (the kernel runs it). What the library did is then read off
// what it recorded.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class fake_supervisor {
 public:
  enum class behaviour {
    serve,               // take every registration and listener
    refuse,              // refuse each registration with a reason
    refuse_silently,     // refuse with no reason
    vanish_after_ready,  // answer the registration, then close the connection
  };
  explicit fake_supervisor(behaviour how = behaviour::serve);
  ~fake_supervisor();
  fake_supervisor(const fake_supervisor &) = delete;
  fake_supervisor &operator=(const fake_supervisor &) = delete;

  // VANTOREL_SUPERVISOR=NAME:PATH naming it, with `trampoline` as PATH.
  std::string variable(const std::string &trampoline = "/bin/false") const;

  struct registration {
    std::vector<int> fds;  // the numbers the program has them under
    std::uint32_t program = 0;
    std::string path;
    std::string pre, post;
    bool proof_read = false;  // its proof bytes read back from the caller
    bool listener = false;    // a listener came after it
    bool exec_failed = false; // and then word of a failed exec
  };
  // Every connection so far, once it has ended.
  std::vector<registration> registrations();
  // Waits (up to 10 s) until `n` connections have ended.
  bool wait_for(std::size_t n);
  // Notifications answered.
  int notifications() const { return notifications_.load(); }
  // The connections taken before this call: it connects once itself and
  // waits for that connection to be taken, so that every connection made
  // before the call is counted (they are taken in order).
  int connections_before_now();

  static constexpr const char *refusal = "vantorel: fake supervisor refuses\n";

 private:
  void accept_loop();
  void serve_connection(int c);
  void serve_listener(int listener);

  behaviour how_;
  std::string name_;
  int socket_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> notifications_{0};
  std::atomic<int> accepted_{0};
  std::atomic<int> sentinels_{0};
  std::thread acceptor_;
  std::mutex lock_;
  std::vector<registration> done_;
  std::vector<std::thread> workers_;
  std::vector<int> listeners_;
};
