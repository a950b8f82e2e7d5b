/*
 * Works out how a program is linked, and whether Go built it, from its ELF tables alone. read_elf
 * opens the file and read_elf_file checks the magic and picks the 64-bit or 32-bit structures; the
 * program headers are then read before the sections, both adding to one elf_info. Offsets and
 * counts come from the file itself, so reads go through the bounded helpers of elf_file, and a
 * table that does not fit is taken as empty rather than as an error. Only a missing magic, a
 * header cut short or a failed open gives no result.
 */
#include "elf_reader.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vantorel_cli {

bool elf_file::read_at(std::uint64_t offset, void *out, std::size_t n) const {
  // Written as a subtraction because offset + n could wrap around for a huge offset. A short read
  // is a failure too, so on true `out` is filled completely.
  if (offset > size || size - offset < n)
    return false;
  ssize_t got = ::pread(fd, out, n, static_cast<off_t>(offset));
  return got == static_cast<ssize_t>(n);
}

std::string elf_file::bytes(std::uint64_t offset, std::uint64_t n) const {
  if (offset >= size)
    return {};
  // Unlike read_at, this clips at the end of the file: 16 bytes asked for at offset 90 of a
  // 100-byte file give 10. Callers must expect fewer bytes than they asked for, or none.
  n = std::min<std::uint64_t>(n, size - offset);
  std::string out(n, '\0');
  ssize_t got = ::pread(fd, out.data(), n, static_cast<off_t>(offset));
  out.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  return out;
}

std::string elf_file::c_string(std::uint64_t offset, std::uint64_t limit) const {
  if (offset >= limit)
    return {};
  std::string chunk = bytes(offset, std::min<std::uint64_t>(limit - offset, 4096));
  // Without a NUL in the chunk, find gives npos and the whole chunk is returned.
  return chunk.substr(0, chunk.find('\0'));
}

open_file::open_file(const std::string &path) {
  file.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  // When fstat fails the descriptor is still open; the destructor closes it, as it does after
  // success.
  if (file.fd < 0 || ::fstat(file.fd, &st) != 0)
    error = errno;
  else
    file.size = static_cast<std::uint64_t>(st.st_size);
}

open_file::~open_file() {
  if (file.fd >= 0)
    ::close(file.fd);
}

namespace {

// Cuts at the first '@', so "puts@V" and "puts@@V" both become "puts".
std::string strip_version(std::string name) {
  std::size_t at = name.find('@');
  if (at != std::string::npos)
    name.resize(at);
  return name;
}

// A table of `count` entries of type T at `offset`, read in one piece.
template <typename T>
std::vector<T> table(const elf_file &file, std::uint64_t offset, std::uint64_t count) {
  // Dividing the room left, instead of multiplying count, avoids overflow: with 100 bytes left and
  // 56-byte entries there is room for 1, so a count of 2 is refused. The check comes before the
  // vector is allocated, so a false count in the file cannot ask for huge memory.
  if (count == 0 || count > (1u << 24) || offset > file.size || (file.size - offset) / sizeof(T) < count)
    return {};
  std::vector<T> out(count);
  if (!file.read_at(offset, out.data(), count * sizeof(T)))
    return {};
  return out;
}

// The libraries a dynamic section at `ph` names (DT_NEEDED, read from the
// string table that the load segments `phdrs` map), and whether it is a
// position-independent program.
template <typename Phdr, typename Dyn>
void read_dynamic(const elf_file &file, const Phdr &ph, const std::vector<Phdr> &phdrs, elf_info &info) {
  // The dynamic section gives the string table's address in memory, but reading needs its place in
  // the file. With a load segment at address 0x400000 and file offset 0x1000, address 0x400250
  // becomes 0x1250. The bound is p_filesz because memory beyond it has no bytes in the file.
  auto file_offset = [&](std::uint64_t vaddr) -> std::optional<std::uint64_t> {
    for (const Phdr &load : phdrs)
      if (load.p_type == PT_LOAD && vaddr >= load.p_vaddr && vaddr - load.p_vaddr < load.p_filesz)
        return load.p_offset + (vaddr - load.p_vaddr);
    return std::nullopt;
  };
  // Name offsets are collected first and resolved after the loop, since DT_STRTAB and DT_STRSZ may
  // follow the DT_NEEDED entries that depend on them.
  std::vector<std::uint64_t> needed_offsets;
  std::optional<std::uint64_t> strtab;
  std::uint64_t strsz = 0;
  for (const Dyn &d : table<Dyn>(file, ph.p_offset, ph.p_filesz / sizeof(Dyn))) {
    if (d.d_tag == DT_NULL)
      break;
    if (d.d_tag == DT_NEEDED)
      needed_offsets.push_back(d.d_un.d_val);
    else if (d.d_tag == DT_STRTAB)
      strtab = file_offset(d.d_un.d_ptr);
    else if (d.d_tag == DT_STRSZ)
      strsz = d.d_un.d_val;
    else if (d.d_tag == DT_FLAGS_1 && (d.d_un.d_val & DF_1_PIE))
      info.pie = true;
  }
  if (strtab)
    for (std::uint64_t n : needed_offsets)
      if (n < strsz)
        info.needed.push_back(file.c_string(*strtab + n, *strtab + strsz));
}

// Whether the notes at `ph` hold a Go build id: name "Go", type 4 (Go's
// linker counts the name's padding NUL too: a size of 4).
template <typename Phdr, typename Nhdr>
bool has_go_note(const elf_file &file, const Phdr &ph) {
  std::string notes = file.bytes(ph.p_offset, std::min<std::uint64_t>(ph.p_filesz, 1 << 16));
  std::size_t off = 0;
  while (off + sizeof(Nhdr) <= notes.size()) {
    Nhdr nh;
    std::memcpy(&nh, notes.data() + off, sizeof nh);
    std::size_t name_at = off + sizeof nh;
    // name_at is at most notes.size(), so compare meets a shorter string at the end and reports a
    // difference instead of throwing.
    if ((nh.n_namesz == 3 || nh.n_namesz == 4) && nh.n_type == 4 &&
        notes.compare(name_at, 3, std::string("Go\0", 3)) == 0)
      return true;
    // Name and descriptor are each padded to 4 bytes: sizes 3 and 5 take 4 and 8, so with the
    // 12-byte header the next note starts 24 bytes on.
    off = name_at + ((std::size_t(nh.n_namesz) + 3) & ~std::size_t(3)) +
          ((std::size_t(nh.n_descsz) + 3) & ~std::size_t(3));
  }
  return false;
}

// The program headers: the interpreter, the dynamic section, Go's marks.
template <typename Ehdr, typename Phdr, typename Dyn, typename Nhdr>
void read_segments(const elf_file &file, const Ehdr &eh, elf_info &info) {
  std::vector<Phdr> phdrs;
  // An entry size other than the structure's would misplace each entry after the first, so the
  // table is then left empty and no segment is looked at.
  if (eh.e_phentsize == sizeof(Phdr))
    phdrs = table<Phdr>(file, eh.e_phoff, eh.e_phnum);
  // Go's build information opens the writable segment of a program Go's
  // own linker wrote, also in a file stripped of its section headers.
  static constexpr std::string_view go_buildinfo_magic = "\xff Go buildinf:";
  for (const Phdr &ph : phdrs) {
    if (ph.p_type == PT_INTERP) {
      info.has_interpreter = true;
      info.interpreter = file.c_string(ph.p_offset, ph.p_offset + ph.p_filesz);
    } else if (ph.p_type == PT_LOAD && (ph.p_flags & PF_W)) {
      if (file.bytes(ph.p_offset, go_buildinfo_magic.size()) == go_buildinfo_magic)
        info.go = true;
    } else if (ph.p_type == PT_DYNAMIC) {
      // Gets all the headers, not just this one, because the string table's address is looked up
      // in the load segments, wherever they stand in the table.
      read_dynamic<Phdr, Dyn>(file, ph, phdrs, info);
    } else if (ph.p_type == PT_NOTE && has_go_note<Phdr, Nhdr>(file, ph)) {
      info.go = true;
    }
  }
}

// Sections, when present: Go's own sections and the dynamic symbols (the
// full symbol table is left unread: it is large and says nothing more).
template <typename Ehdr, typename Shdr, typename Sym>
void read_sections(const elf_file &file, const Ehdr &eh, elf_info &info) {
  std::vector<Shdr> shdrs;
  if (eh.e_shentsize == sizeof(Shdr) && eh.e_shoff != 0)
    shdrs = table<Shdr>(file, eh.e_shoff, eh.e_shnum);
  // Also false when no section table was read, so a file stripped of its section headers passes
  // through here without effect.
  if (eh.e_shstrndx < shdrs.size()) {
    const Shdr &names_header = shdrs[eh.e_shstrndx];
    std::string names = file.bytes(names_header.sh_offset, std::min<std::uint64_t>(names_header.sh_size, 1 << 20));
    for (const Shdr &sh : shdrs) {
      if (sh.sh_name >= names.size())
        continue;
      // The view ends at the next NUL. A last name cut off by the 1 MiB limit still ends, at the
      // string's own terminator.
      std::string_view name(names.c_str() + sh.sh_name);
      if (name == ".go.buildinfo" || name == ".note.go.buildid" || name == ".gopclntab" || name == ".gosymtab")
        info.go = true;
    }
  }
  for (const Shdr &sh : shdrs) {
    // For a dynamic symbol table, sh_link is the index of the section with its strings, so it must
    // be a valid index before it is used below.
    if (sh.sh_type != SHT_DYNSYM || sh.sh_entsize != sizeof(Sym) || sh.sh_link >= shdrs.size())
      continue;
    const Shdr &strings_header = shdrs[sh.sh_link];
    std::string strings = file.bytes(strings_header.sh_offset, std::min<std::uint64_t>(strings_header.sh_size, 1 << 24));
    for (const Sym &sym : table<Sym>(file, sh.sh_offset, sh.sh_size / sizeof(Sym)))
      if (sym.st_name != 0 && sym.st_name < strings.size() && sym.st_shndx == SHN_UNDEF)
        info.imports.insert(strip_version(strings.c_str() + sym.st_name));
  }
}

// The program headers, dynamic section, notes and sections of an ELF file of
// one class (the Elf64_* or the Elf32_* types) into `info`; false, with
// `error`, when the header is cut short.
template <typename Ehdr, typename Phdr, typename Dyn, typename Nhdr, typename Shdr, typename Sym>
bool read_elf_tables(const elf_file &file, elf_info &info, std::string &error) {
  Ehdr eh;
  if (!file.read(0, eh)) {
    error = "truncated ELF header";
    return false;
  }
  read_segments<Ehdr, Phdr, Dyn, Nhdr>(file, eh, info);
  read_sections<Ehdr, Shdr, Sym>(file, eh, info);
  // Must follow read_segments, which fills `needed`. The prefix matches whatever version number
  // follows the library's name; libgo is the runtime of gccgo, whose programs may lack the marks
  // of Go's own linker.
  for (const std::string &n : info.needed)
    if (n.starts_with("libgo.so"))
      info.go = true;
  return true;
}

}  // namespace

std::optional<elf_info> read_elf_file(const elf_file &file, std::string &error) {
  // The 4 extra bytes are e_type (at 16) and e_machine (at 18), which stand at the same offsets in
  // both classes and can be read before the class is known.
  unsigned char ident[EI_NIDENT + 4];
  if (!file.read(0, ident) || std::memcmp(ident, ELFMAG, SELFMAG) != 0) {
    error = "not an ELF file";
    return std::nullopt;
  }
  elf_info info;
  info.elf64 = ident[EI_CLASS] == ELFCLASS64;
  info.little_endian = ident[EI_DATA] == ELFDATA2LSB;
  auto half = [&](int at) {
    // Little-endian bytes 3e 00 give 0x003e, 62, which is EM_X86_64; a big-endian file stores the
    // same number as 00 3e.
    return info.little_endian ? std::uint16_t(ident[at] | ident[at + 1] << 8)
                              : std::uint16_t(ident[at + 1] | ident[at] << 8);
  };
  info.type = half(16);
  info.machine = half(18);
  // The tables are copied straight into structures with no byte swapping, so other byte orders
  // stop here. The result still counts as success, with `needed` and `imports` empty.
  if (!info.little_endian || (ident[EI_CLASS] != ELFCLASS64 && ident[EI_CLASS] != ELFCLASS32))
    return info;
  bool read = info.elf64 ? read_elf_tables<Elf64_Ehdr, Elf64_Phdr, Elf64_Dyn, Elf64_Nhdr, Elf64_Shdr, Elf64_Sym>(
                               file, info, error)
                         : read_elf_tables<Elf32_Ehdr, Elf32_Phdr, Elf32_Dyn, Elf32_Nhdr, Elf32_Shdr, Elf32_Sym>(
                               file, info, error);
  if (!read)
    return std::nullopt;
  return info;
}

std::optional<elf_info> read_elf(const std::string &path, std::string &error) {
  open_file f(path);
  // Opening and fstat errors are reported here in the system's words; read_elf_file then sets its
  // own message for a file that opens but is not ELF.
  if (f.error != 0) {
    error = std::strerror(f.error);
    return std::nullopt;
  }
  return read_elf_file(f.file, error);
}

std::string machine_name(std::uint16_t machine) {
  switch (machine) {
    case EM_X86_64: return "x86-64";
    case EM_386: return "i386";
    case EM_AARCH64: return "AArch64";
    case EM_ARM: return "ARM";
    case EM_RISCV: return "RISC-V";
    case EM_PPC64: return "PowerPC64";
    case EM_S390: return "s390";
    case EM_MIPS: return "MIPS";
    default: return "machine " + std::to_string(machine);
  }
}

}  // namespace vantorel_cli
