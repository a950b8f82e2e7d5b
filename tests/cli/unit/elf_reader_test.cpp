// Reading ELF files: the fixture programs, a copy without section headers
// and with Go's build information, files cut short or pointing past their
// end.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>

#include <elf.h>

#include "elf_header.hpp"
#include "elf_reader.hpp"
#include "temp_dir.hpp"

using namespace vantorel_cli;

namespace {

std::string fixture(const std::string &name) {
  return std::string(VANTOREL_CLI_FIXTURE_DIR) + "/fixture_" + name;
}

TEST(read_elf, finds_the_interpreter_libraries_and_imports_of_a_dynamic_program) {
  std::string error;
  auto info = read_elf(fixture("dynamic"), error);
  ASSERT_TRUE(info) << error;
  EXPECT_TRUE(info->elf64);
  EXPECT_EQ(info->machine, EM_X86_64);
  EXPECT_TRUE(info->has_interpreter);
  EXPECT_EQ(info->interpreter, "/lib64/ld-linux-x86-64.so.2");
  EXPECT_EQ(info->needed, std::vector<std::string>{"libc.so.6"});
  // fputs of a constant becomes fwrite; the symbol is fwrite@GLIBC_2.2.5.
  EXPECT_TRUE(info->imports.contains("fwrite")) << "version suffix stripped";
  EXPECT_FALSE(info->go);
}

TEST(read_elf, finds_go_build_information_without_section_headers) {
  temp_dir t;
  std::ifstream in(fixture("dynamic"), std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Section headers gone (as after sstrip), build info magic in the data.
  Elf64_Ehdr eh;
  std::memcpy(&eh, bytes.data(), sizeof eh);
  eh.e_shoff = 0;
  eh.e_shnum = 0;
  eh.e_shstrndx = 0;
  std::memcpy(bytes.data(), &eh, sizeof eh);
  std::string plain = t.write("plain", bytes, 0755);
  std::string error;
  auto info = read_elf(plain, error);
  ASSERT_TRUE(info) << error;
  EXPECT_FALSE(info->go);
  EXPECT_EQ(info->needed, std::vector<std::string>{"libc.so.6"}) << "from the dynamic segment";
  // Go's linker puts the build information at the start of the writable
  // segment; only that spot is read.
  std::string go_bytes = bytes;
  for (int i = 0; i < eh.e_phnum; ++i) {
    Elf64_Phdr ph;
    std::memcpy(&ph, bytes.data() + eh.e_phoff + i * sizeof ph, sizeof ph);
    if (ph.p_type == PT_LOAD && (ph.p_flags & PF_W))
      go_bytes.replace(ph.p_offset, 16, std::string("\xff Go buildinf:\x08\x02", 16));
  }
  ASSERT_NE(go_bytes, bytes);
  auto go = read_elf(t.write("go", go_bytes, 0755), error);
  ASSERT_TRUE(go) << error;
  EXPECT_TRUE(go->go);
  // A Go build id note, its name's size counted with the padding as Go's
  // linker writes it ("Go\0\0", 4).
  std::string note_bytes = bytes;
  for (int i = 0; i < eh.e_phnum; ++i) {
    Elf64_Phdr ph;
    std::memcpy(&ph, bytes.data() + eh.e_phoff + i * sizeof ph, sizeof ph);
    if (ph.p_type == PT_NOTE && ph.p_filesz >= sizeof(Elf64_Nhdr) + 4) {
      Elf64_Nhdr nh;
      std::memcpy(&nh, bytes.data() + ph.p_offset, sizeof nh);
      nh.n_namesz = 4;
      nh.n_type = 4;
      note_bytes.replace(ph.p_offset, sizeof nh, reinterpret_cast<const char *>(&nh), sizeof nh);
      note_bytes.replace(ph.p_offset + sizeof nh, 4, std::string("Go\0\0", 4));
      break;
    }
  }
  ASSERT_NE(note_bytes, bytes);
  auto noted = read_elf(t.write("go-note", note_bytes, 0755), error);
  ASSERT_TRUE(noted) << error;
  EXPECT_TRUE(noted->go);
}

TEST(read_elf, refuses_other_and_cut_short_files_and_survives_tables_past_the_end) {
  temp_dir t;
  std::string error;
  EXPECT_FALSE(read_elf(t.write("text", "hello"), error));
  EXPECT_FALSE(read_elf(t / "missing", error));
  // A header cut short, and one whose tables point past the end: no crash.
  std::string header = elf_header(ELFCLASS64, EM_X86_64);
  EXPECT_FALSE(read_elf(t.write("short", header.substr(0, 20)), error));
  Elf64_Ehdr eh{};
  std::memcpy(&eh, header.data(), sizeof eh);
  eh.e_phoff = 1 << 20;
  eh.e_phnum = 5;
  eh.e_phentsize = sizeof(Elf64_Phdr);
  eh.e_shoff = 1 << 20;
  eh.e_shnum = 5;
  eh.e_shentsize = sizeof(Elf64_Shdr);
  std::string bad(reinterpret_cast<const char *>(&eh), sizeof eh);
  auto info = read_elf(t.write("bad", bad), error);
  ASSERT_TRUE(info) << error;
  EXPECT_FALSE(info->has_interpreter);
}

}  // namespace
