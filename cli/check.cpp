#include "check.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string_view>

#include <elf.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "environment.hpp"
#include "paths.hpp"

namespace vantorel_cli {

namespace {

// Bounds-checked reads from the file's bytes.
struct bytes_view {
  const std::string &data;
  template <typename T>
  bool read(std::uint64_t offset, T &out) const {
    if (offset > data.size() || data.size() - offset < sizeof(T))
      return false;
    std::memcpy(&out, data.data() + offset, sizeof(T));
    return true;
  }
  std::string c_string(std::uint64_t offset, std::uint64_t limit) const {
    if (offset >= data.size())
      return {};
    std::uint64_t end = std::min<std::uint64_t>(data.size(), limit);
    if (offset >= end)
      return {};
    const char *start = data.data() + offset;
    std::size_t n = strnlen(start, end - offset);
    return std::string(start, n);
  }
};

std::string strip_version(std::string name) {
  std::size_t at = name.find('@');
  if (at != std::string::npos)
    name.resize(at);
  return name;
}

bool is_go_runtime_symbol(std::string_view name) {
  return name == "runtime.main" || name == "runtime.goexit" || name == "runtime.morestack" ||
         name.starts_with("runtime.rt0_go");
}

}  // namespace

std::optional<elf_info> read_elf(const std::string &path, std::string &error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = std::strerror(errno);
    return std::nullopt;
  }
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (data.size() < EI_NIDENT + 4 || std::memcmp(data.data(), ELFMAG, SELFMAG) != 0) {
    error = "not an ELF file";
    return std::nullopt;
  }
  elf_info info;
  info.elf64 = data[EI_CLASS] == ELFCLASS64;
  info.little_endian = data[EI_DATA] == ELFDATA2LSB;
  unsigned char m0 = static_cast<unsigned char>(data[18]), m1 = static_cast<unsigned char>(data[19]);
  unsigned char t0 = static_cast<unsigned char>(data[16]), t1 = static_cast<unsigned char>(data[17]);
  info.machine = info.little_endian ? std::uint16_t(m0 | m1 << 8) : std::uint16_t(m1 | m0 << 8);
  info.type = info.little_endian ? std::uint16_t(t0 | t1 << 8) : std::uint16_t(t1 | t0 << 8);
  if (!info.elf64 || !info.little_endian)
    return info;

  bytes_view file{data};
  Elf64_Ehdr eh;
  if (!file.read(0, eh)) {
    error = "truncated ELF header";
    return std::nullopt;
  }
  std::vector<Elf64_Phdr> phdrs;
  if (eh.e_phentsize == sizeof(Elf64_Phdr))
    for (unsigned i = 0; i < eh.e_phnum; ++i) {
      Elf64_Phdr ph;
      if (!file.read(eh.e_phoff + std::uint64_t(i) * sizeof ph, ph))
        break;
      phdrs.push_back(ph);
    }
  auto file_offset = [&](std::uint64_t vaddr) -> std::optional<std::uint64_t> {
    for (const Elf64_Phdr &ph : phdrs)
      if (ph.p_type == PT_LOAD && vaddr >= ph.p_vaddr && vaddr - ph.p_vaddr < ph.p_filesz)
        return ph.p_offset + (vaddr - ph.p_vaddr);
    return std::nullopt;
  };

  for (const Elf64_Phdr &ph : phdrs) {
    if (ph.p_type == PT_INTERP) {
      info.has_interpreter = true;
      info.interpreter = file.c_string(ph.p_offset, ph.p_offset + ph.p_filesz);
    } else if (ph.p_type == PT_DYNAMIC) {
      std::vector<std::uint64_t> needed_offsets;
      std::optional<std::uint64_t> strtab;
      std::uint64_t strsz = 0;
      for (std::uint64_t off = ph.p_offset; off + sizeof(Elf64_Dyn) <= ph.p_offset + ph.p_filesz;
           off += sizeof(Elf64_Dyn)) {
        Elf64_Dyn d;
        if (!file.read(off, d) || d.d_tag == DT_NULL)
          break;
        if (d.d_tag == DT_NEEDED)
          needed_offsets.push_back(d.d_un.d_val);
        else if (d.d_tag == DT_STRTAB)
          strtab = file_offset(d.d_un.d_ptr);
        else if (d.d_tag == DT_STRSZ)
          strsz = d.d_un.d_val;
      }
      if (strtab)
        for (std::uint64_t n : needed_offsets)
          if (n < strsz)
            info.needed.push_back(file.c_string(*strtab + n, *strtab + strsz));
    } else if (ph.p_type == PT_NOTE) {
      // A Go build id note: name "Go", type 4.
      std::uint64_t off = ph.p_offset, end = ph.p_offset + ph.p_filesz;
      while (off + sizeof(Elf64_Nhdr) <= end) {
        Elf64_Nhdr nh;
        if (!file.read(off, nh))
          break;
        std::uint64_t name_at = off + sizeof nh;
        if (nh.n_namesz == 3 && nh.n_type == 4 && file.c_string(name_at, name_at + 3) == "Go")
          info.go = true;
        off = name_at + ((std::uint64_t(nh.n_namesz) + 3) & ~3ull) + ((std::uint64_t(nh.n_descsz) + 3) & ~3ull);
      }
    }
  }

  // Sections, when present: Go's own sections and the dynamic symbols.
  std::vector<Elf64_Shdr> shdrs;
  if (eh.e_shentsize == sizeof(Elf64_Shdr) && eh.e_shoff != 0)
    for (unsigned i = 0; i < eh.e_shnum; ++i) {
      Elf64_Shdr sh;
      if (!file.read(eh.e_shoff + std::uint64_t(i) * sizeof sh, sh))
        break;
      shdrs.push_back(sh);
    }
  if (eh.e_shstrndx < shdrs.size()) {
    const Elf64_Shdr &names = shdrs[eh.e_shstrndx];
    for (const Elf64_Shdr &sh : shdrs) {
      std::string name = file.c_string(names.sh_offset + sh.sh_name, names.sh_offset + names.sh_size);
      if (name == ".go.buildinfo" || name == ".note.go.buildid" || name == ".gopclntab" ||
          name == ".gosymtab")
        info.go = true;
    }
  }
  for (const Elf64_Shdr &sh : shdrs) {
    if ((sh.sh_type != SHT_DYNSYM && sh.sh_type != SHT_SYMTAB) || sh.sh_entsize != sizeof(Elf64_Sym) ||
        sh.sh_link >= shdrs.size())
      continue;
    const Elf64_Shdr &strings = shdrs[sh.sh_link];
    for (std::uint64_t off = sh.sh_offset; off + sizeof(Elf64_Sym) <= sh.sh_offset + sh.sh_size;
         off += sizeof(Elf64_Sym)) {
      Elf64_Sym sym;
      if (!file.read(off, sym))
        break;
      if (sym.st_name == 0)
        continue;
      std::string name = file.c_string(strings.sh_offset + sym.st_name, strings.sh_offset + strings.sh_size);
      if (is_go_runtime_symbol(name))
        info.go = true;
      if (sh.sh_type == SHT_DYNSYM && sym.st_shndx == SHN_UNDEF)
        info.imports.insert(strip_version(name));
    }
  }
  // Go's build information, also in a file stripped of its section headers.
  static constexpr std::string_view go_buildinfo_magic = "\xff Go buildinf:";
  if (data.find(go_buildinfo_magic) != std::string::npos)
    info.go = true;
  for (const std::string &n : info.needed)
    if (n.starts_with("libgo.so"))
      info.go = true;
  return info;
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

const std::vector<std::string> &interposed_functions() {
  static const std::vector<std::string> names = {
      "write", "fwrite", "fputs", "fputc", "_IO_putc", "putc", "putchar", "puts", "printf",
      "fprintf", "vprintf", "vfprintf", "__printf_chk", "__fprintf_chk", "__vprintf_chk",
      "__vfprintf_chk", "fwrite_unlocked", "fputs_unlocked", "fputc_unlocked", "putc_unlocked",
      "putchar_unlocked", "__overflow", "perror", "vwarn", "vwarnx", "warn", "warnx", "verr",
      "verrx", "err", "errx", "error", "error_at_line", "dup", "dup2", "dup3", "fcntl", "fcntl64",
      "close", "fclose", "close_range", "closefrom", "execve", "execv", "execvp", "execl", "execlp", "execle", "execvpe",
      "fexecve", "execveat"};
  return names;
}

const std::vector<std::string> &marked_output_functions() {
  static const std::vector<std::string> names = [] {
    // The descriptor and exec functions pass tracking on but write nothing.
    static constexpr std::string_view bookkeeping[] = {
        "dup", "dup2", "dup3", "fcntl", "fcntl64", "close", "fclose", "close_range", "closefrom",
        "execve", "execv", "execvp", "execl", "execlp", "execle", "execvpe", "fexecve",
        "execveat"};
    std::vector<std::string> out;
    for (const std::string &f : interposed_functions())
      if (std::find(std::begin(bookkeeping), std::end(bookkeeping), f) == std::end(bookkeeping))
        out.push_back(f);
    return out;
  }();
  return names;
}

const std::vector<std::string> &unmarked_output_functions() {
  static const std::vector<std::string> names = {
      "writev", "pwrite", "pwrite64", "pwritev", "pwritev2", "send", "sendmsg", "dprintf",
      "vdprintf", "__dprintf_chk", "__vdprintf_chk", "wprintf", "fwprintf", "vwprintf",
      "vfwprintf", "__wprintf_chk", "__fwprintf_chk", "__vwprintf_chk", "__vfwprintf_chk",
      "fputws", "fputwc", "putwc", "putwchar", "fputws_unlocked", "fputwc_unlocked",
      "putwc_unlocked", "putwchar_unlocked", "syscall"};
  return names;
}

namespace {

verdict not_marked(const std::string &program, std::string reason, std::string remedy) {
  return {false, program, std::move(reason), std::move(remedy)};
}

bool is_ignored(const std::string &resolved, const check_context &ctx, std::string &error) {
  auto list = effective_ignore_list(ctx.opts, ctx.getenv_);
  if (!list) {
    error = list.error;
    return false;
  }
  return std::find(list.value->begin(), list.value->end(), resolved) != list.value->end();
}

// Everything after the file type: the settings and the descriptors.
verdict judge_settings(const std::string &program, const check_context &ctx) {
  std::string error;
  if (is_ignored(program, ctx, error))
    return not_marked(program, program + " is on the ignore list (VANTOREL_IGNORED_BINARIES or --ignore)",
                      "take it off the list: drop the --ignore option, or remove it from "
                      "VANTOREL_IGNORED_BINARIES");
  if (!error.empty())
    return not_marked(program, error, "fix the --ignore option");
  std::string off = marking_off_reason(ctx.opts, ctx.getenv_);
  if (!off.empty())
    return not_marked(program, "marking is switched off: " + off,
                      ctx.opts.color == color_when::never
                          ? "drop --color=never"
                          : "give --color=always (or --style) to mark anyway, or unset it");
  if (ctx.opts.color != color_when::always) {
    std::string fds = ctx.opts.fds, terminals, others;
    bool any_terminal = false;
    std::size_t start = 0;
    while (start < fds.size()) {
      std::size_t comma = fds.find(',', start);
      int fd = std::stoi(fds.substr(start, comma - start));
      any_terminal = any_terminal || ctx.is_terminal(fd);
      start = comma + 1;
    }
    if (!any_terminal) {
      std::string list = fds.substr(0, fds.size() - 1);
      bool one = list.find(',') == std::string::npos;
      return not_marked(program,
                        std::string(one ? "descriptor " : "descriptors ") + list +
                            (one ? " is" : " are") +
                            " not a terminal now (a pipe or a file), and only terminals are "
                            "marked by default",
                        "give --color=always to mark pipes and files too");
    }
  }
  return {true, program, "", ""};
}

verdict judge(const std::string &command, const check_context &ctx, int depth,
              const std::string &script_prefix);

// A file starting with "#!": judged by its interpreter, `env NAME` resolved.
verdict judge_script(const std::string &script, const std::string &first_line,
                     const check_context &ctx, int depth) {
  std::string line = first_line.substr(2);
  auto words_of = [](const std::string &text) {
    std::vector<std::string> words;
    std::size_t i = 0;
    while (i < text.size()) {
      std::size_t start = text.find_first_not_of(" \t", i);
      if (start == std::string::npos)
        break;
      std::size_t end = text.find_first_of(" \t", start);
      if (end == std::string::npos)
        end = text.size();
      words.push_back(text.substr(start, end - start));
      i = end;
    }
    return words;
  };
  std::vector<std::string> words = words_of(line);
  if (words.empty())
    return not_marked(script, "the script " + script + " names no interpreter on its #! line",
                      "put the interpreter's path after #!");
  std::string interpreter = words[0];
  std::string how = "the script " + script + " is run by " + interpreter;
  if (base_name(interpreter) == "env") {
    // env [-S] [-i] [NAME=VALUE]... PROGRAM
    std::string program;
    for (std::size_t k = 1; k < words.size(); ++k) {
      const std::string &w = words[k];
      if (w == "-S" || w.starts_with("-"))
        continue;
      if (w.find('=') != std::string::npos)
        continue;
      program = w;
      break;
    }
    if (program.empty())
      return not_marked(script, how + " without a program to run", "name the interpreter after env");
    const char *path = ctx.getenv_("PATH");
    auto found = find_program(program, path != nullptr ? path : "");
    if (!found)
      return not_marked(script, how + ", which looks for " + program + " along PATH: not found",
                        "install " + program + " or fix the #! line");
    how = "the script " + script + " is run by " + program + " (" + *found + ", through env)";
    interpreter = *found;
  }
  if (depth >= 4)
    return not_marked(script, how + ": too many nested interpreters", "run the interpreter directly");
  return judge(interpreter, ctx, depth + 1, how + "; ");
}

verdict judge(const std::string &command, const check_context &ctx, int depth,
              const std::string &prefix) {
  const char *path_env = ctx.getenv_("PATH");
  auto found = find_program(command, path_env != nullptr ? path_env : "");
  if (!found) {
    bool bare = command.find('/') == std::string::npos;
    return not_marked(command, prefix + command + (bare ? " is not found along PATH" : " does not exist"),
                      bare ? "check the name, or give the program's path" : "check the path");
  }
  std::string program = resolved_path(*found).value_or(*found);
  struct stat st {};
  if (::stat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return not_marked(program, prefix + program + " is not a regular file", "name a program");
  if (::access(program.c_str(), X_OK) != 0)
    return not_marked(program, prefix + program + " is not executable", "chmod +x " + program);

  std::string error;
  std::string head;
  {
    std::ifstream in(program, std::ios::binary);
    if (!in)
      return not_marked(program, prefix + program + " cannot be read: " + std::strerror(errno),
                        "run --check as a user who may read it");
    std::getline(in, head);
  }
  if (head.starts_with("#!"))
    return judge_script(program, head.substr(0, 256), ctx, depth);
  auto elf = read_elf(program, error);
  if (!elf) {
    // execvp hands a file the kernel cannot run to /bin/sh.
    if (depth >= 4)
      return not_marked(program, prefix + program + " is not a program", "give a program");
    return judge("/bin/sh", ctx, depth + 1,
                 prefix + program + " is no ELF program and has no #! line, so /bin/sh runs it; ");
  }
  if (!elf->elf64)
    return not_marked(program, prefix + program + " is a 32-bit program (" + machine_name(elf->machine) +
                                   "); the library is built for 64-bit x86-64 programs only",
                      "use a 64-bit x86-64 build of the program");
  if (elf->machine != EM_X86_64 || !elf->little_endian)
    return not_marked(program, prefix + program + " is built for another architecture (" +
                                   machine_name(elf->machine) + "), not x86-64",
                      "use an x86-64 build of the program");
  bool setuid = (st.st_mode & S_ISUID) && st.st_uid != ctx.uid;
  bool setgid = (st.st_mode & S_ISGID) && (st.st_mode & S_IXGRP) && st.st_gid != ctx.gid;
  if (setuid || setgid)
    return not_marked(program,
                      prefix + program + " is set-" + (setuid ? "user" : "group") +
                          "-ID, so the dynamic linker ignores LD_PRELOAD for it",
                      "run a copy without the set-" + std::string(setuid ? "user" : "group") +
                          "-ID bit, or run it as its owner");
  // Capabilities make the exec secure for everyone but root.
  if (ctx.uid != 0 && ctx.has_file_capabilities(program))
    return not_marked(program, prefix + program +
                                   " has file capabilities, so the dynamic linker ignores LD_PRELOAD for it",
                      "run a copy without capabilities (cp drops them), or run it as root");
  if (!elf->has_interpreter)
    return not_marked(program, prefix + program +
                                   " is statically linked: no dynamic linker runs, so nothing can be "
                                   "preloaded into it",
                      "use a dynamically linked build of the program");
  if (elf->go)
    return not_marked(program, prefix + program +
                                   " is a Go program: it writes with system calls of its own, not "
                                   "through the C library, even when dynamically linked",
                      "nothing to preload can mark it; a Go program has to colour its own output");
  if (std::find(elf->needed.begin(), elf->needed.end(), "libc.so.6") == elf->needed.end()) {
    std::string links;
    for (const std::string &n : elf->needed)
      links += (links.empty() ? "" : ", ") + n;
    return not_marked(program, prefix + program + " is not linked against libc.so.6 (" +
                                   (links.empty() ? std::string("it links no library") : "it links " + links) +
                                   "), so its output does not go through the functions the library replaces",
                      "use a build linked against the GNU C library");
  }
  bool asan = std::any_of(elf->imports.begin(), elf->imports.end(),
                          [](const std::string &s) { return s.starts_with("__asan_init"); }) ||
              std::any_of(elf->needed.begin(), elf->needed.end(),
                          [](const std::string &s) { return s.starts_with("libasan.so"); });
  if (asan) {
    const char *asan_options = ctx.getenv_("ASAN_OPTIONS");
    if (asan_options == nullptr ||
        std::string_view(asan_options).find("verify_asan_link_order=0") == std::string_view::npos)
      return not_marked(program, prefix + program +
                                     " is built with AddressSanitizer: its runtime aborts when another "
                                     "library is preloaded ahead of it",
                        "run it with ASAN_OPTIONS=verify_asan_link_order=0 in the environment, e.g. "
                        "ASAN_OPTIONS=verify_asan_link_order=0 vantorel " + program);
  }
  verdict settings = judge_settings(program, ctx);
  if (!settings.marked) {
    settings.reason = prefix + settings.reason;
    return settings;
  }
  // A program that imports none of the library's functions but other output
  // functions writes around it.
  const auto &ours = marked_output_functions();
  const auto &others = unmarked_output_functions();
  bool any_ours = std::any_of(ours.begin(), ours.end(),
                              [&](const std::string &f) { return elf->imports.contains(f); });
  std::string theirs;
  for (const std::string &f : others)
    if (elf->imports.contains(f))
      theirs += (theirs.empty() ? "" : ", ") + f;
  if (!any_ours && !theirs.empty())
    return not_marked(program, prefix + program + " probably stays unmarked: it writes with " + theirs +
                                   ", which the library does not replace, and calls none of the functions "
                                   "it does (write, fwrite, printf, ...)",
                      "nothing to set; such output is only marked if the program writes through "
                      "write or stdio");
  std::string fds = ctx.opts.fds.substr(0, ctx.opts.fds.size() - 1);
  settings.reason = prefix + program + " is dynamically linked against the C library; output to descriptor" +
                    (fds.find(',') == std::string::npos ? " " : "s ") + fds + " will be marked";
  return settings;
}

}  // namespace

verdict check_command(const std::string &command, const check_context &ctx) {
  return judge(command, ctx, 0, "");
}

std::string format_verdict(const std::string &command, const verdict &v) {
  if (v.marked)
    return command + ": would be marked: " + v.reason + ".\n";
  return command + ": not marked: " + v.reason + ".\n" + "  what to do: " + v.remedy + ".\n";
}

check_context process_check_context(const options &o) {
  check_context ctx;
  ctx.opts = o;
  ctx.getenv_ = [](const char *name) -> const char * { return std::getenv(name); };
  ctx.is_terminal = [](int fd) { return ::isatty(fd) == 1; };
  ctx.uid = ::getuid();
  ctx.gid = ::getgid();
  ctx.has_file_capabilities = [](const std::string &path) {
    return ::getxattr(path.c_str(), "security.capability", nullptr, 0) > 0;
  };
  return ctx;
}

}  // namespace vantorel_cli
