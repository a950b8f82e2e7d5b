#include "next_definitions.hpp"

#include "library_copies.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <elf.h>
#include <link.h>

// No string functions of the C library here, as in the rest of the
// start-up.


namespace {

// The ELF types of this ABI (<link.h>'s ElfW, spelt out).
#if defined(__x86_64__)
using elf_addr = Elf64_Addr;
using elf_dyn = Elf64_Dyn;
using elf_sym = Elf64_Sym;
using elf_half = Elf64_Half;
#else
using elf_addr = Elf32_Addr;
using elf_dyn = Elf32_Dyn;
using elf_sym = Elf32_Sym;
using elf_half = Elf32_Half;
#endif

// What a lookup needs of one object: its symbol, string, version and GNU
// hash tables, read from its dynamic section.
struct object_tables {
  elf_addr base = 0;
  const elf_dyn *dynamic = nullptr;
  const elf_sym *symbols = nullptr;
  const char *strings = nullptr;
  const elf_half *versions = nullptr;
  // The GNU hash table, taken apart: its buckets, and its chain (indexed by
  // symbol), past the Bloom filter.
  std::uint32_t buckets_count = 0, first_hashed = 0;
  const std::uint32_t *buckets = nullptr, *chain = nullptr;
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
elf_addr absolute(elf_addr base, elf_addr address) noexcept {
  return address < base ? address + base : address;
}

bool read_tables(object_tables &t) noexcept {
  const std::uint32_t *hash = nullptr;
  for (const elf_dyn *d = t.dynamic; d->d_tag != DT_NULL; ++d) {
    const elf_addr at = absolute(t.base, d->d_un.d_ptr);
    switch (d->d_tag) {
      case DT_SYMTAB:
        t.symbols = reinterpret_cast<const elf_sym *>(at);
        break;
      case DT_STRTAB:
        t.strings = reinterpret_cast<const char *>(at);
        break;
      case DT_VERSYM:
        t.versions = reinterpret_cast<const elf_half *>(at);
        break;
      case DT_GNU_HASH:
        hash = reinterpret_cast<const std::uint32_t *>(at);
        break;
      default:
        break;
    }
  }
  if (t.symbols == nullptr || t.strings == nullptr || hash == nullptr || hash[0] == 0)
    return false;
  t.buckets_count = hash[0];
  t.first_hashed = hash[1];
  t.buckets = reinterpret_cast<const std::uint32_t *>(reinterpret_cast<const elf_addr *>(hash + 4) + hash[2]);
  t.chain = t.buckets + t.buckets_count - t.first_hashed;
  return true;
}

// Whether the `n` bytes at `a` and `b` agree, `n` from 4 on: in words of
// 8 or 4 bytes, the last one overlapping where `n` is no multiple. Every
// word read lies within the `n` bytes.
template <typename Word>
bool same_words(const char *a, const char *b, std::size_t n) noexcept {
  Word x, y;
  for (std::size_t k = 0; k + sizeof x < n; k += sizeof x) {
    __builtin_memcpy(&x, a + k, sizeof x);
    __builtin_memcpy(&y, b + k, sizeof y);
    if (x != y)
      return false;
  }
  __builtin_memcpy(&x, a + n - sizeof x, sizeof x);
  __builtin_memcpy(&y, b + n - sizeof y, sizeof y);
  return x == y;
}

// `name` (of `length` bytes) is the NUL-terminated `text`. Compared with
// its NUL, so that `text` is read no further than a string as long as
// `name`, or one that differs before.
bool same_name(const char *name, std::size_t length, const char *text) noexcept {
  const std::size_t n = length + 1;
  if (n >= 8)
    return same_words<std::uint64_t>(name, text, n);
  if (n >= 4)
    return same_words<std::uint32_t>(name, text, n);
  for (std::size_t k = 0; k < n; ++k)
    if (name[k] != text[k])
      return false;
  return true;
}

// st_info: the type in the low four bits (ELF32_ST_TYPE and ELF64_ST_TYPE
// alike).
unsigned symbol_type(const elf_sym &s) noexcept { return s.st_info & 0xfu; }

// A definition the dynamic linker would bind to. The GNU hash table holds
// only the defined global and weak symbols; of those it skips the ones
// without an address.
bool binds(const elf_sym &s) noexcept {
  return s.st_value != 0;
}

// `name` in one object through its GNU hash table. Without a version asked
// for, the dynamic linker takes an unversioned definition, else the one
// default (not hidden) version: an object has at most one of those for a
// name, so the first is the answer. The start-up makes one lookup for
// every slot, so the chain's hashes are compared first, and only a match
// is looked at.
const elf_sym *lookup(const object_tables &t, const char *name, std::size_t length,
                        std::uint32_t hash) noexcept {
  // No Bloom filter test: it only tells a name that is not there, and the
  // names looked up are nearly all in the first object asked.
  std::uint32_t i = t.buckets[hash % t.buckets_count];
  if (i < t.first_hashed)
    return nullptr;
  const std::uint32_t wanted = hash | 1;
  for (;; ++i) {
    const std::uint32_t h = t.chain[i];
    if ((h | 1) == wanted) {
      const elf_sym &s = t.symbols[i];
      if (binds(s) && same_name(name, length, t.strings + s.st_name)) {
        const unsigned version = t.versions != nullptr ? t.versions[i] : 0;
        if ((version & 0x7fff) < 2 || (version & 0x8000) == 0)
          return &s;
      }
    }
    if ((h & 1) != 0)
      return nullptr;
  }
}

}  // namespace

// The dynamic linker's list of loaded objects, from this library's own
// entry on (library_copies.hpp): no lock, and no call of dl_iterate_phdr,
// whose first call would cost a symbol binding in every program.
bool next_definitions_open() noexcept {
  object_count = 0;
  const link_map *self = own_link_map();
  if (self == nullptr)
    return false;
  for (const link_map *map = self->l_next; map != nullptr && object_count < most_objects; map = map->l_next) {
    objects[object_count] = object_tables{map->l_addr, map->l_ld};
    if (map->l_ld != nullptr && read_tables(objects[object_count]))
      ++object_count;
  }
  return object_count > 0;
}

// An indirect function (STT_GNU_IFUNC) is left to dlsym, which calls its
// resolver.
void *next_definitions_find(const char *name, std::size_t length, std::uint32_t hash) noexcept {
  for (std::size_t i = 0; i < object_count; ++i) {
    const object_tables &t = objects[i];
    if (const elf_sym *s = lookup(t, name, length, hash))
      return symbol_type(*s) == STT_GNU_IFUNC ? nullptr : reinterpret_cast<void *>(t.base + s->st_value);
  }
  return nullptr;
}

namespace {
// Set once, after the start-up's reading: the tables are only read then.
constinit std::atomic<int> tables_published{0};
}  // namespace

bool next_definitions_ready() noexcept { return tables_published.load(std::memory_order_acquire) != 0; }
void next_definitions_publish() noexcept { tables_published.store(1, std::memory_order_release); }
