#include "library_copies.hpp"

#include <cstddef>
#include <cstdint>
#include <elf.h>
#include <link.h>
#include <sys/auxv.h>

// The dynamic linker's list of objects (the one debuggers read) holds them
// in load order: the program, the preloaded libraries in LD_PRELOAD's
// order, then their dependencies. It is read from its head to this
// library's entry, without a lock: the objects loaded before this one are
// never unloaded, and new ones are only appended. So a child forked at any
// moment (which may run the start-up again) can ask; dl_iterate_phdr would
// take a lock of the dynamic linker's that fork does not reset. The list is
// found as a debugger finds it, through the program's DT_DEBUG entry, which
// the dynamic linker points at it: no symbol to bind at load time.

const r_debug *loader_debug() noexcept {
  const auto *headers = reinterpret_cast<const ElfW(Phdr) *>(getauxval(AT_PHDR));
  const std::size_t count = getauxval(AT_PHNUM);
  if (headers == nullptr)
    return nullptr;
  ElfW(Addr) bias = 0;
  for (std::size_t i = 0; i < count; ++i)
    if (headers[i].p_type == PT_PHDR)
      bias = reinterpret_cast<ElfW(Addr)>(headers) - headers[i].p_vaddr;
  for (std::size_t i = 0; i < count; ++i) {
    if (headers[i].p_type != PT_DYNAMIC)
      continue;
    for (const auto *entry = reinterpret_cast<const ElfW(Dyn) *>(bias + headers[i].p_vaddr);
         entry->d_tag != DT_NULL; ++entry)
      if (entry->d_tag == DT_DEBUG)
        return reinterpret_cast<const r_debug *>(entry->d_un.d_ptr);
  }
  return nullptr;
}

#if defined(__x86_64__)
// The start of this object's PLT part of the global offset table, where
// lazy binding keeps the object's own entry of the dynamic linker's list
// (its second word), to find it on a lazy call. Empty where the object is
// bound at load time (LD_BIND_NOW, -z now).
extern "C" [[gnu::visibility("hidden")]] void *_GLOBAL_OFFSET_TABLE_[];
#endif

// From the global offset table where it holds the entry (no call at all:
// getauxval's first call costs a symbol binding in every program), else
// from the list.
const link_map *own_link_map() noexcept {
#if defined(__x86_64__)
  const auto *self = static_cast<const link_map *>(_GLOBAL_OFFSET_TABLE_[1]);
  if (self != nullptr && self->l_ld == _DYNAMIC)
    return self;
#endif
  const r_debug *debug = loader_debug();
  if (debug == nullptr)
    return nullptr;
  for (const link_map *object = debug->r_map; object != nullptr; object = object->l_next)
    if (object->l_ld == _DYNAMIC)
      return object;
  return nullptr;
}

namespace {

constexpr char own_soname[] = "libvantorel.so.0";

// The object's soname, or null. The dynamic linker makes the addresses in
// an object's dynamic section absolute where the section is writable (not
// in the vDSO, say): one below the object's load address is still relative.
const char *soname_of(const link_map *object) noexcept {
  ElfW(Addr) strtab = 0;
  std::size_t strsz = 0;
  std::size_t soname = SIZE_MAX;
  for (const ElfW(Dyn) *entry = object->l_ld; entry != nullptr && entry->d_tag != DT_NULL; ++entry) {
    if (entry->d_tag == DT_STRTAB)
      strtab = entry->d_un.d_ptr;
    else if (entry->d_tag == DT_STRSZ)
      strsz = entry->d_un.d_val;
    else if (entry->d_tag == DT_SONAME)
      soname = entry->d_un.d_val;
    else
      continue;
    if (strtab != 0 && strsz != 0 && soname != SIZE_MAX)
      break;
  }
  if (soname == SIZE_MAX || strtab == 0 || soname >= strsz || strsz - soname < sizeof own_soname)
    return nullptr;
  if (strtab < object->l_addr)
    strtab += object->l_addr;
  return reinterpret_cast<const char *>(strtab + soname);
}

bool is_own_soname(const char *name) noexcept {
  for (std::size_t i = 0; i < sizeof own_soname; ++i)
    if (name[i] != own_soname[i])
      return false;
  return true;
}

}  // namespace

bool earlier_copy_loaded() noexcept {
  const link_map *self = own_link_map();
  if (self == nullptr)
    return false;
  // The objects before this one; the list's head, the program, is none.
  for (const link_map *object = self->l_prev; object != nullptr && object->l_prev != nullptr;
       object = object->l_prev) {
    const char *name = soname_of(object);
    if (name != nullptr && is_own_soname(name))
      return true;
  }
  return false;
}
