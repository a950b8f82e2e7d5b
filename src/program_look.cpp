#include "program_look.hpp"

#include <elf.h>

#include <cstdint>
#include <cstring>

namespace {

// The interpreter of every x86-64 glibc program.
constexpr char glibc_interpreter[] = "/lib64/ld-linux-x86-64.so.2";

template <typename T>
bool read_at(const unsigned char *head, std::size_t length, std::uint64_t at, T &out) noexcept {
  if (at > length || length - at < sizeof(T))
    return false;
  std::memcpy(&out, head + at, sizeof(T));
  return true;
}

// Whether the notes at [at, at + size) hold a Go build id: name "Go" (its
// linker counts the padding NUL too), type 4. Notes past the bytes read
// count as absent.
bool has_go_note(const unsigned char *head, std::size_t length, std::uint64_t at, std::uint64_t size) noexcept {
  if (at > length)
    return false;
  std::uint64_t end = size > length - at ? length : at + size;
  while (at + sizeof(Elf64_Nhdr) <= end) {
    Elf64_Nhdr note;
    std::memcpy(&note, head + at, sizeof note);
    const std::uint64_t name_at = at + sizeof note;
    const std::uint64_t desc_at = name_at + ((std::uint64_t(note.n_namesz) + 3) & ~std::uint64_t(3));
    const std::uint64_t next = desc_at + ((std::uint64_t(note.n_descsz) + 3) & ~std::uint64_t(3));
    if ((note.n_namesz == 3 || note.n_namesz == 4) && note.n_type == 4 && name_at + 3 <= end &&
        std::memcmp(head + name_at, "Go", 3) == 0)
      return true;
    if (next <= at || next > end)
      break;
    at = next;
  }
  return false;
}

}  // namespace

program_reach program_reach_of(const unsigned char *head, std::size_t length) noexcept {
  if (length < EI_NIDENT || std::memcmp(head, ELFMAG, SELFMAG) != 0)
    return program_reach::reached;
  if (head[EI_CLASS] == ELFCLASS32) {
    Elf32_Ehdr e;
    if (!read_at(head, length, 0, e) || (e.e_type != ET_EXEC && e.e_type != ET_DYN))
      return program_reach::reached;
    // An i386 program: the library for it, when installed, leaves the
    // writes it finds supervised to the supervisor.
    for (unsigned i = 0; i < e.e_phnum; ++i) {
      Elf32_Phdr ph;
      if (!read_at(head, length, std::uint64_t(e.e_phoff) + std::uint64_t(i) * e.e_phentsize, ph))
        return program_reach::reached;
      if (ph.p_type == PT_INTERP)
        return program_reach::foreign;
    }
    return program_reach::static_build;
  }
  Elf64_Ehdr e;
  if (head[EI_CLASS] != ELFCLASS64 || !read_at(head, length, 0, e) || e.e_machine != EM_X86_64 ||
      (e.e_type != ET_EXEC && e.e_type != ET_DYN) || e.e_phentsize != sizeof(Elf64_Phdr))
    return program_reach::reached;
  bool interpreter = false, glibc = false, go = false;
  for (unsigned i = 0; i < e.e_phnum; ++i) {
    Elf64_Phdr ph;
    if (!read_at(head, length, e.e_phoff + std::uint64_t(i) * sizeof ph, ph))
      return program_reach::reached;  // headers past what was read: leave it be
    if (ph.p_type == PT_INTERP) {
      interpreter = true;
      glibc = ph.p_filesz == sizeof glibc_interpreter && ph.p_offset <= length &&
              length - ph.p_offset >= sizeof glibc_interpreter &&
              std::memcmp(head + ph.p_offset, glibc_interpreter, sizeof glibc_interpreter) == 0;
    } else if (ph.p_type == PT_NOTE && !go) {
      go = has_go_note(head, length, ph.p_offset, ph.p_filesz);
    }
  }
  if (!interpreter)
    return program_reach::static_build;  // a static PIE included
  if (!glibc)
    return program_reach::foreign;
  return go ? program_reach::go_cgo : program_reach::reached;
}
