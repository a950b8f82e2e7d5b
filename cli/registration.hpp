// The supervisor's side of one message of a process of the tree (see
// vantorel/supervisor_protocol.hpp): received whole or not at all, with
// every descriptor that came along; and a registration checked field by
// field, its descriptors looked at and closed, and the proof read from the
// caller's memory, before a listener of it is served.
#pragma once

#include <cstddef>
#include <string>

#include <sys/types.h>

#include "supervisor.hpp"
#include "vantorel/supervisor_protocol.hpp"

namespace vantorel_cli {

// One message as it came, with its descriptors (close-on-exec), which are
// closed with it unless taken.
struct received_message {
  long size = 0;     // bytes; 0 at the end of the connection, -1 on error
  int err = 0;       // with -1: EAGAIN when nothing is there yet
  bool cut = false;  // longer than any message of the protocol
  bool too_many_fds = false;  // more descriptors than a message may carry (those beyond are dropped)
  int fds[vantorel::registration_max_fds + 1] = {};
  std::size_t fd_count = 0;
  alignas(8) unsigned char bytes[sizeof(vantorel::registration) + 8] = {};

  received_message() = default;
  received_message(const received_message &) = delete;
  received_message &operator=(const received_message &) = delete;
  ~received_message();
  // Descriptor `i`, now the caller's to close.
  int take(std::size_t i);
};

// Receives the next message of `connection` (non-blocking) into `m`.
void receive_message(int connection, received_message &m);

// The process at the other end of a connection, as the kernel knows it:
// its pid and user, and a pidfd of it (SO_PEERPIDFD, Linux 6.5; before, one
// opened from the pid while the connection shows the process still there).
struct peer_process {
  pid_t pid = 0;
  uid_t uid = 0;
  int pidfd = -1;
};
// False when it cannot be known.
bool identify_peer(int connection, peer_process &p);

// The kind of a message of `size` bytes whose head is `m`: one of
// message_kind when the head is right and the size is that kind's, else 0.
std::uint32_t message_kind_of(const received_message &m);

// Whether the head of `m` is the protocol's, of this version.
bool speaks_protocol(const received_message &m);

// Checks the registration in `m` from `p`: every field, the descriptors sent
// (as many as it names, each then fetched from the caller by the number it
// gives and found to be the same file), and the proof, read from the
// caller's memory (the caller is checked still to be the process that
// connected after the read). Fills `st` for its listener and `program` with
// the program's path as it gave it (or ""). Empty, or why it is refused.
std::string check_registration(const received_message &m, const peer_process &p, supervisor_state &st,
                               std::string &program);

// Whether `fd` is a seccomp listener.
bool is_listener(int fd);

}  // namespace vantorel_cli
