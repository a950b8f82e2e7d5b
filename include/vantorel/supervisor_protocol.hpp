// How a process of a session reaches the supervisor above it, to have a
// program the library cannot reach (static, musl, Go) supervised: the
// messages on the SOCK_SEQPACKET Unix socket named by VANTOREL_SUPERVISOR.
// The library's exec path is one end (async-signal-safe, on a small stack:
// fixed-size plain data only), the vantorel command the other.
//
// One connection per exec, in the process about to exec:
//  1. connect to the abstract address NAME (VANTOREL_SUPERVISOR is
//     "NAME:PATH"); the peer's SO_PEERCRED uid must be the caller's.
//  2. send a `registration`, with the watched descriptors themselves
//     (SCM_RIGHTS, in the order of `fds`): the supervisor learns which files
//     they are from them, not from the caller's word, and closes them.
//  3. the supervisor reads the caller's `proof` bytes (the proof that it can
//     read this process), starts the listener's first workers and answers
//     one `answer`. Only on `answer_ready` does the caller go on.
//  4. the caller sets no-new-privileges, installs the filter and sends a
//     `listener_message` with the listener (SCM_RIGHTS); the supervisor
//     serves it from then on and answers `answer_ready`.
//  5. the caller closes the listener, keeps the connection (close-on-exec)
//     and execs. When the exec fails it sends `exec_failed_message` and
//     waits for `answer_ready`: the supervisor lets every call of that
//     listener through from then on (the process goes on with its library,
//     which marks itself). A successful exec closes the connection.
#pragma once

#include <cstdint>

namespace vantorel {

inline constexpr std::uint32_t protocol_magic = 0x4c525456;  // "VTRL"
inline constexpr std::uint32_t protocol_version = 1;

// At most this many watched descriptors, and marker bytes per marker.
inline constexpr std::uint32_t registration_max_fds = 16;
inline constexpr std::uint32_t registration_max_marker = 256;

enum message_kind : std::uint32_t {
  message_registration = 1,
  message_listener = 2,
  message_exec_failed = 3,
};

struct message_head {
  std::uint32_t magic = protocol_magic;
  std::uint32_t version = protocol_version;
  std::uint32_t kind = 0;
};

// What the program to be supervised is, as the exec path found it.
enum program_kind : std::uint32_t {
  program_static = 1,      // no dynamic linker (static glibc or musl, Go without cgo)
  program_foreign = 2,     // a dynamic linker the library is not for (musl, i386)
  program_go_cgo = 3,      // Go with cgo: its library passes the marked writes through
};

// The bytes the supervisor reads back from the caller's memory, at
// `proof_address`, to prove it can before the filter goes in.
inline constexpr char proof_text[16] = "vantorel-proof!";

struct registration {
  message_head head{protocol_magic, protocol_version, message_registration};
  std::uint32_t fd_count = 0;      // descriptors sent, and numbers in fds
  std::int32_t fds[registration_max_fds] = {};  // their numbers in the program
  std::uint32_t pre_length = 0;
  std::uint32_t post_length = 0;
  char pre[registration_max_marker] = {};
  char post[registration_max_marker] = {};
  std::uint32_t program = 0;       // a program_kind
  std::uint32_t reserved = 0;
  std::uint64_t proof_address = 0; // of proof_text in the caller
  char program_path[256] = {};     // for what the supervisor says; cut, NUL-ended
};

struct listener_message {
  message_head head{protocol_magic, protocol_version, message_listener};
};

struct exec_failed_message {
  message_head head{protocol_magic, protocol_version, message_exec_failed};
};

enum answer_code : std::uint32_t {
  answer_ready = 1,    // go on
  answer_refused = 2,  // do not install the filter; `why`, when not empty, is said once by the caller
};

struct answer {
  std::uint32_t code = 0;
  char why[220] = {};  // NUL-ended
};

}  // namespace vantorel
