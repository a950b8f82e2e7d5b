// What the exec path makes of a program's first bytes: which programs the
// library reaches, and which go to the supervisor.
#include <elf.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "program_look.hpp"

namespace {

// The start of an ELF file, built as a linker lays one out: the header, the
// program headers, then the interpreter's name and the notes they point at.
struct elf_head {
  unsigned char elf_class = ELFCLASS64;
  std::uint16_t machine = EM_X86_64;
  std::string interpreter;  // none when empty
  std::string note_name;    // a note of type 4 with this name ("Go"), none when empty
  std::uint32_t note_name_size = 0;  // as the note says; the name's length + 1 when 0
  std::uint32_t note_desc_size = 8;

  std::vector<unsigned char> bytes() const {
    std::vector<unsigned char> out(program_head_bytes, 0);
    const bool wide = elf_class == ELFCLASS64;
    const std::size_t ehdr = wide ? sizeof(Elf64_Ehdr) : sizeof(Elf32_Ehdr);
    const std::size_t phdr = wide ? sizeof(Elf64_Phdr) : sizeof(Elf32_Phdr);
    std::size_t count = (interpreter.empty() ? 0 : 1) + (note_name.empty() ? 0 : 1) + 1;  // and a PT_LOAD
    std::size_t data = ehdr + count * phdr;
    std::size_t interp_at = data, note_at = (data + interpreter.size() + 1 + 3) & ~std::size_t(3);
    std::memcpy(out.data(), ELFMAG, SELFMAG);
    out[EI_CLASS] = elf_class;
    out[EI_DATA] = ELFDATA2LSB;
    out[EI_VERSION] = EV_CURRENT;
    std::vector<std::array<std::uint64_t, 3>> headers;  // type, offset, size
    headers.push_back({PT_LOAD, 0, 4096});
    if (!interpreter.empty()) {
      std::memcpy(out.data() + interp_at, interpreter.c_str(), interpreter.size() + 1);
      headers.push_back({PT_INTERP, interp_at, interpreter.size() + 1});
    }
    if (!note_name.empty()) {
      Elf64_Nhdr n{note_name_size != 0 ? note_name_size : std::uint32_t(note_name.size() + 1), note_desc_size, 4};
      std::memcpy(out.data() + note_at, &n, sizeof n);
      std::memcpy(out.data() + note_at + sizeof n, note_name.c_str(), note_name.size());
      headers.push_back({PT_NOTE, note_at, sizeof n + ((note_name.size() + 4) & ~std::size_t(3)) + 8});
    }
    if (wide) {
      Elf64_Ehdr e{};
      std::memcpy(e.e_ident, out.data(), EI_NIDENT);
      e.e_type = ET_DYN, e.e_machine = machine, e.e_phoff = ehdr, e.e_phentsize = phdr;
      e.e_phnum = std::uint16_t(headers.size());
      std::memcpy(out.data(), &e, sizeof e);
      for (std::size_t i = 0; i < headers.size(); ++i) {
        Elf64_Phdr p{};
        p.p_type = std::uint32_t(headers[i][0]), p.p_offset = headers[i][1], p.p_filesz = headers[i][2];
        std::memcpy(out.data() + ehdr + i * phdr, &p, sizeof p);
      }
    } else {
      Elf32_Ehdr e{};
      std::memcpy(e.e_ident, out.data(), EI_NIDENT);
      e.e_type = ET_EXEC, e.e_machine = EM_386, e.e_phoff = std::uint32_t(ehdr), e.e_phentsize = std::uint16_t(phdr);
      e.e_phnum = std::uint16_t(headers.size());
      std::memcpy(out.data(), &e, sizeof e);
      for (std::size_t i = 0; i < headers.size(); ++i) {
        Elf32_Phdr p{};
        p.p_type = std::uint32_t(headers[i][0]), p.p_offset = std::uint32_t(headers[i][1]);
        p.p_filesz = std::uint32_t(headers[i][2]);
        std::memcpy(out.data() + ehdr + i * phdr, &p, sizeof p);
      }
    }
    return out;
  }
};

constexpr const char *glibc = "/lib64/ld-linux-x86-64.so.2";

struct reach_case {
  const char *what;
  elf_head head;
  program_reach expected;
};

TEST(program_reach, of_each_kind_of_program) {
  const reach_case cases[] = {
      {"glibc program", {ELFCLASS64, EM_X86_64, glibc}, program_reach::reached},
      {"static program", {ELFCLASS64, EM_X86_64, ""}, program_reach::static_build},
      {"static Go program", {ELFCLASS64, EM_X86_64, "", "Go"}, program_reach::static_build},
      {"Go with cgo, name size as Go writes it", {ELFCLASS64, EM_X86_64, glibc, "Go", 4}, program_reach::go_cgo},
      {"Go with cgo, name size 3", {ELFCLASS64, EM_X86_64, glibc, "Go", 3}, program_reach::go_cgo},
      {"glibc program with another note", {ELFCLASS64, EM_X86_64, glibc, "GNU"}, program_reach::reached},
      {"musl program", {ELFCLASS64, EM_X86_64, "/lib/ld-musl-x86_64.so.1"}, program_reach::foreign},
      {"i386 program", {ELFCLASS32, EM_386, "/lib/ld-linux.so.2"}, program_reach::foreign},
      {"static i386 program", {ELFCLASS32, EM_386, ""}, program_reach::static_build},
      // Another machine's program the kernel refuses: the exec goes on as always.
      {"aarch64 program", {ELFCLASS64, EM_AARCH64, ""}, program_reach::reached},
      // A note claiming more than the file holds is read no further.
      {"note sizes past the end", {ELFCLASS64, EM_X86_64, glibc, "Go", 0xfffffff0u, 0xfffffff0u},
       program_reach::reached},
  };
  for (const auto &c : cases) {
    auto bytes = c.head.bytes();
    EXPECT_EQ(program_reach_of(bytes.data(), bytes.size()), c.expected) << c.what;
  }
}

TEST(program_reach, what_cannot_be_made_out_is_reached) {
  auto whole = elf_head{ELFCLASS64, EM_X86_64, ""}.bytes();
  // Cut before the header, within the program headers, before the interpreter.
  for (std::size_t length : {0ul, 4ul, 40ul, sizeof(Elf64_Ehdr) + 10})
    EXPECT_EQ(program_reach_of(whole.data(), length), program_reach::reached) << length;
  const std::string script = "#!/bin/sh\necho hi\n";
  EXPECT_EQ(program_reach_of(reinterpret_cast<const unsigned char *>(script.data()), script.size()),
            program_reach::reached);
  // Program headers said to lie past the bytes read.
  Elf64_Ehdr e;
  std::memcpy(&e, whole.data(), sizeof e);
  e.e_phoff = program_head_bytes - 8;
  std::memcpy(whole.data(), &e, sizeof e);
  EXPECT_EQ(program_reach_of(whole.data(), whole.size()), program_reach::reached);
  e.e_phoff = ~std::uint64_t(0) - 16;  // wraps
  std::memcpy(whole.data(), &e, sizeof e);
  EXPECT_EQ(program_reach_of(whole.data(), whole.size()), program_reach::reached);
}

TEST(program_reach, of_programs_on_this_machine) {
  for (const char *path : {"/bin/true", "/bin/sh"}) {
    unsigned char head[program_head_bytes];
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << path;
    long n = ::pread(fd, head, sizeof head, 0);
    ::close(fd);
    ASSERT_GT(n, 0);
    EXPECT_EQ(program_reach_of(head, std::size_t(n)), program_reach::reached) << path;
  }
}

}  // namespace
