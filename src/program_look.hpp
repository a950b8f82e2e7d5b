// What the exec path learns from the first bytes of the file it is about to
// run: whether the library will be in the new program, or the program is
// one it cannot reach (no dynamic linker, another one, or Go, whose
// runtime writes with raw system calls).
#pragma once

#include <cstddef>

// Bytes read from the start of the file: the ELF header, the program
// headers and, in the programs of every linker in practice, the notes.
inline constexpr std::size_t program_head_bytes = 4096;

enum class program_reach {
  reached,       // an x86-64 glibc program (or a script, or not a program)
  static_build,  // no dynamic linker: static glibc or musl, Go without cgo
  foreign,       // a dynamic linker the library is not for (musl, i386)
  go_cgo,        // a dynamically linked Go program: its Go half bypasses the library
};

// Reads the `length` bytes at the start of a file. Anything it cannot make
// out is `reached`: the exec goes on as it always did.
program_reach program_reach_of(const unsigned char *head, std::size_t length) noexcept;
