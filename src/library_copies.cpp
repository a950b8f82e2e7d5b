#include "library_copies.hpp"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <elf.h>
#include <link.h>

// The dynamic linker keeps its objects in load order (the program, the
// preloaded libraries in LD_PRELOAD's order, then their dependencies), and
// dl_iterate_phdr walks them in that order. Only memory the dynamic linker
// has mapped is read, each address checked against the object's segments
// first: no lookup, no allocation, nothing written.

namespace {

constexpr char own_soname[] = "libvantorel.so.0";

// Whether [address, address + size) lies in a loaded segment of `info`.
bool mapped_in(const dl_phdr_info *info, ElfW(Addr) address, std::size_t size) noexcept {
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr) &segment = info->dlpi_phdr[i];
    if (segment.p_type != PT_LOAD)
      continue;
    const ElfW(Addr) start = info->dlpi_addr + segment.p_vaddr;
    if (address >= start && size <= segment.p_memsz && address - start <= segment.p_memsz - size)
      return true;
  }
  return false;
}

// The object's soname, or null. The dynamic linker has usually made the
// string table's address in the dynamic section absolute (not where that
// section is read-only, as in the vDSO), so both readings are tried against
// the object's segments.
const char *soname_of(const dl_phdr_info *info) noexcept {
  const ElfW(Dyn) *dynamic = nullptr;
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i)
    if (info->dlpi_phdr[i].p_type == PT_DYNAMIC)
      dynamic = reinterpret_cast<const ElfW(Dyn) *>(info->dlpi_addr + info->dlpi_phdr[i].p_vaddr);
  if (dynamic == nullptr)
    return nullptr;
  ElfW(Addr) strtab = 0;
  std::size_t strsz = 0;
  std::size_t soname = SIZE_MAX;
  for (; dynamic->d_tag != DT_NULL; ++dynamic) {
    if (dynamic->d_tag == DT_STRTAB)
      strtab = dynamic->d_un.d_ptr;
    else if (dynamic->d_tag == DT_STRSZ)
      strsz = dynamic->d_un.d_val;
    else if (dynamic->d_tag == DT_SONAME)
      soname = dynamic->d_un.d_val;
  }
  if (soname == SIZE_MAX || strsz == 0 || soname + sizeof own_soname > strsz)
    return nullptr;
  if (!mapped_in(info, strtab, strsz)) {
    strtab += info->dlpi_addr;
    if (!mapped_in(info, strtab, strsz))
      return nullptr;
  }
  return reinterpret_cast<const char *>(strtab + soname);
}

bool is_own_soname(const char *name) noexcept {
  for (std::size_t i = 0; i < sizeof own_soname; ++i)
    if (name[i] != own_soname[i])
      return false;
  return true;
}

enum : int { still_looking, this_copy_first, other_copy_first };

int visit(dl_phdr_info *info, std::size_t, void *) noexcept {
  const auto self = reinterpret_cast<ElfW(Addr)>(&earlier_copy_loaded);
  if (mapped_in(info, self, 1))
    return this_copy_first;
  const char *name = soname_of(info);
  return name != nullptr && is_own_soname(name) ? other_copy_first : still_looking;
}

}  // namespace

bool earlier_copy_loaded() noexcept {
  const int saved_errno = errno;
  const bool earlier = dl_iterate_phdr(visit, nullptr) == other_copy_first;
  errno = saved_errno;
  return earlier;
}
