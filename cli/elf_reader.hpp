// Reading an ELF file's headers, dynamic section, notes and section names:
// what --check needs to tell how a program is linked, without running it.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace vantorel_cli {

// What the ELF headers of a file say.
struct elf_info {
  bool elf64 = false;
  bool little_endian = false;
  std::uint16_t machine = 0;
  std::uint16_t type = 0;
  bool has_interpreter = false;       // PT_INTERP: dynamically linked
  std::string interpreter;
  std::vector<std::string> needed;    // DT_NEEDED, in order
  std::set<std::string> imports;      // undefined dynamic symbols, version stripped
  bool go = false;                    // Go build info, build id or Go's sections
  bool pie = false;                   // DF_1_PIE: a position-independent program
};

// Reads the ELF file `path`; nullopt with `error` set when it is not one or
// cannot be read. Little-endian files of either class (64-bit and 32-bit)
// are read in full; of any other ELF file only the class, the byte order,
// the type and the machine.
std::optional<elf_info> read_elf(const std::string &path, std::string &error);

// Machine name for messages ("x86-64", "i386", "AArch64", or "machine 183").
std::string machine_name(std::uint16_t machine);

// Bounded reads at offsets of an open file: only the parts asked for are
// read, never the whole file.
struct elf_file {
  int fd = -1;
  std::uint64_t size = 0;
  bool read_at(std::uint64_t offset, void *out, std::size_t n) const;
  template <typename T>
  bool read(std::uint64_t offset, T &out) const {
    return read_at(offset, &out, sizeof(T));
  }
  std::string bytes(std::uint64_t offset, std::uint64_t n) const;
  // A NUL-terminated string at `offset`, not past `limit` (nor 4 KiB).
  std::string c_string(std::uint64_t offset, std::uint64_t limit) const;
};

// The file opened once for all that is read of it.
struct open_file {
  elf_file file;
  int error = 0;
  explicit open_file(const std::string &path);
  ~open_file();
  open_file(const open_file &) = delete;
  open_file &operator=(const open_file &) = delete;
};

// The ELF headers of an open file, as read_elf reads them.
std::optional<elf_info> read_elf_file(const elf_file &file, std::string &error);

}  // namespace vantorel_cli
