#include "next_definitions.hpp"

#include <cstddef>
#include <cstdint>
#include <dlfcn.h>
#include <elf.h>
#include <link.h>

// No string functions of the C library here, as in the rest of the
// start-up.

// glibc's alone: a weak reference, so that a musl program, whose dynamic
// linker binds every strong one at load time, still loads the library (it
// never reads the tables: its start-up stops before).
#pragma weak dladdr1

namespace {

// What a lookup needs of one object: its symbol, string, version and GNU
// hash tables.
struct object_tables {
  ElfW(Addr) base;
  const ElfW(Sym) *symbols;
  const char *strings;
  const ElfW(Half) *versions;
  const std::uint32_t *hash;
};

// Enough for the objects between this library and the C library (other
// preloaded libraries, the vDSO); the C library defines every function
// this library forwards.
constexpr std::size_t most_objects = 16;
object_tables objects[most_objects];
std::size_t object_count;

// The dynamic linker relocates the addresses in an object's dynamic
// section when it loads it, but not those of the vDSO: an address below the
// object's base is still relative.
ElfW(Addr) absolute(ElfW(Addr) base, ElfW(Addr) address) noexcept {
  return address < base ? address + base : address;
}

bool read_tables(const link_map *map, object_tables &t) noexcept {
  t = {map->l_addr, nullptr, nullptr, nullptr, nullptr};
  if (map->l_ld == nullptr)
    return false;
  for (const ElfW(Dyn) *d = map->l_ld; d->d_tag != DT_NULL; ++d) {
    const ElfW(Addr) at = absolute(t.base, d->d_un.d_ptr);
    switch (d->d_tag) {
      case DT_SYMTAB:
        t.symbols = reinterpret_cast<const ElfW(Sym) *>(at);
        break;
      case DT_STRTAB:
        t.strings = reinterpret_cast<const char *>(at);
        break;
      case DT_VERSYM:
        t.versions = reinterpret_cast<const ElfW(Half) *>(at);
        break;
      case DT_GNU_HASH:
        t.hash = reinterpret_cast<const std::uint32_t *>(at);
        break;
      default:
        break;
    }
  }
  return t.symbols != nullptr && t.strings != nullptr && t.hash != nullptr;
}

std::uint32_t gnu_hash(const char *name) noexcept {
  std::uint32_t h = 5381;
  for (; *name != '\0'; ++name)
    h = h * 33 + static_cast<unsigned char>(*name);
  return h;
}

bool same_name(const char *a, const char *b) noexcept {
  while (*a != '\0' && *a == *b)
    ++a, ++b;
  return *a == *b;
}

// st_info: the type in the low four bits, the binding above (ELF32_ST_TYPE
// and ELF64_ST_TYPE alike).
unsigned symbol_type(const ElfW(Sym) &s) noexcept { return s.st_info & 0xfu; }
unsigned symbol_binding(const ElfW(Sym) &s) noexcept { return s.st_info >> 4; }

// A definition the dynamic linker would bind to: defined, with an address,
// of a kind it binds, and global or weak.
bool binds(const ElfW(Sym) &s) noexcept {
  const unsigned type = symbol_type(s), binding = symbol_binding(s);
  return s.st_shndx != SHN_UNDEF && s.st_value != 0 &&
         (type == STT_FUNC || type == STT_OBJECT || type == STT_NOTYPE || type == STT_GNU_IFUNC) &&
         (binding == STB_GLOBAL || binding == STB_WEAK || binding == STB_GNU_UNIQUE);
}

// `name` in one object through its GNU hash table. Without a version asked
// for, an unversioned definition is taken at once, else the one default
// (not hidden) version.
const ElfW(Sym) *lookup(const object_tables &t, const char *name, std::uint32_t hash) noexcept {
  const std::uint32_t buckets_count = t.hash[0], first_hashed = t.hash[1], bloom_words = t.hash[2],
                      bloom_shift = t.hash[3];
  if (buckets_count == 0 || bloom_words == 0)
    return nullptr;
  const auto *bloom = reinterpret_cast<const ElfW(Addr) *>(t.hash + 4);
  constexpr unsigned bits = sizeof(ElfW(Addr)) * 8;
  const ElfW(Addr) word = bloom[(hash / bits) % bloom_words];
  const ElfW(Addr) mask = ElfW(Addr){1} << (hash % bits) | ElfW(Addr){1} << ((hash >> bloom_shift) % bits);
  if ((word & mask) != mask)
    return nullptr;
  const auto *buckets = reinterpret_cast<const std::uint32_t *>(bloom + bloom_words);
  const std::uint32_t *chain = buckets + buckets_count;
  std::uint32_t i = buckets[hash % buckets_count];
  if (i < first_hashed)
    return nullptr;
  const ElfW(Sym) *versioned = nullptr;
  int default_versions = 0;
  for (;; ++i) {
    const std::uint32_t h = chain[i - first_hashed];
    const ElfW(Sym) &s = t.symbols[i];
    if ((h | 1) == (hash | 1) && binds(s) && same_name(name, t.strings + s.st_name)) {
      const unsigned version = t.versions != nullptr ? t.versions[i] : 0;
      if ((version & 0x7fff) < 2)
        return &s;
      if ((version & 0x8000) == 0 && default_versions++ == 0)
        versioned = &s;
    }
    if ((h & 1) != 0)
      break;
  }
  return default_versions == 1 ? versioned : nullptr;
}

}  // namespace

bool next_definitions_open() noexcept {
  object_count = 0;
  Dl_info info;
  link_map *self = nullptr;
  if (&dladdr1 == nullptr)
    return false;
  if (dladdr1(reinterpret_cast<void *>(&next_definitions_open), &info, reinterpret_cast<void **>(&self),
              RTLD_DL_LINKMAP) == 0 ||
      self == nullptr)
    return false;
  for (const link_map *map = self->l_next; map != nullptr && object_count < most_objects; map = map->l_next)
    if (read_tables(map, objects[object_count]))
      ++object_count;
  return object_count > 0;
}

// An indirect function (STT_GNU_IFUNC) is left to dlsym, which calls its
// resolver.
void *next_definitions_find(const char *name) noexcept {
  const std::uint32_t hash = gnu_hash(name);
  for (std::size_t i = 0; i < object_count; ++i) {
    if (const ElfW(Sym) *s = lookup(objects[i], name, hash)) {
      if (symbol_type(*s) == STT_GNU_IFUNC)
        return nullptr;
      return reinterpret_cast<void *>(objects[i].base + s->st_value);
    }
  }
  return nullptr;
}
