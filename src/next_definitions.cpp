#include "next_definitions.hpp"

#include <cstddef>
#include <cstdint>
#include <elf.h>
#include <link.h>

// No string functions of the C library here, as in the rest of the
// start-up.

// This object's own dynamic section (<link.h>'s _DYNAMIC, which the linker
// defines in every object) tells it among the loaded ones.

namespace {

// What a lookup needs of one object: its symbol, string, version and GNU
// hash tables, read from its dynamic section when a lookup first reaches
// it (most end in the first object after this library, the C library).
struct object_tables {
  ElfW(Addr) base = 0;
  const ElfW(Dyn) *dynamic = nullptr;
  bool read = false;
  bool usable = false;
  const ElfW(Sym) *symbols = nullptr;
  const char *strings = nullptr;
  const ElfW(Half) *versions = nullptr;
  // The GNU hash table, taken apart: its Bloom filter (a power of two of
  // words), buckets, and chain (indexed by symbol).
  const ElfW(Addr) *bloom = nullptr;
  std::uint32_t bloom_mask = 0, bloom_shift = 0, buckets_count = 0, first_hashed = 0;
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
ElfW(Addr) absolute(ElfW(Addr) base, ElfW(Addr) address) noexcept {
  return address < base ? address + base : address;
}

bool read_tables(object_tables &t) noexcept {
  t.read = true;
  const std::uint32_t *hash = nullptr;
  for (const ElfW(Dyn) *d = t.dynamic; d->d_tag != DT_NULL; ++d) {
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
        hash = reinterpret_cast<const std::uint32_t *>(at);
        break;
      default:
        break;
    }
  }
  if (t.symbols == nullptr || t.strings == nullptr || hash == nullptr || hash[0] == 0 || hash[2] == 0 ||
      (hash[2] & (hash[2] - 1)) != 0)
    return false;
  t.buckets_count = hash[0];
  t.first_hashed = hash[1];
  t.bloom_mask = hash[2] - 1;
  t.bloom_shift = hash[3];
  t.bloom = reinterpret_cast<const ElfW(Addr) *>(hash + 4);
  t.buckets = reinterpret_cast<const std::uint32_t *>(t.bloom + hash[2]);
  t.chain = t.buckets + t.buckets_count - t.first_hashed;
  t.usable = true;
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
unsigned symbol_type(const ElfW(Sym) &s) noexcept { return s.st_info & 0xfu; }

// A definition the dynamic linker would bind to. The GNU hash table holds
// only the defined global and weak symbols; of those it skips the ones
// without an address, and thread-local ones are no functions.
bool binds(const ElfW(Sym) &s) noexcept {
  return s.st_value != 0 && s.st_shndx != SHN_UNDEF && symbol_type(s) != STT_TLS;
}

// `name` in one object through its GNU hash table. Without a version asked
// for, the dynamic linker takes an unversioned definition, else the one
// default (not hidden) version: an object has at most one of those for a
// name, so the first is the answer. The start-up makes one lookup for
// every slot, so the chain's hashes are compared first, and only a match
// is looked at.
const ElfW(Sym) *lookup(const object_tables &t, const char *name, std::size_t length,
                        std::uint32_t hash) noexcept {
  constexpr unsigned bits = sizeof(ElfW(Addr)) * 8;
  const ElfW(Addr) word = t.bloom[(hash / bits) & t.bloom_mask];
  const ElfW(Addr) mask = ElfW(Addr){1} << (hash % bits) | ElfW(Addr){1} << ((hash >> t.bloom_shift) % bits);
  if ((word & mask) != mask)
    return nullptr;
  std::uint32_t i = t.buckets[hash % t.buckets_count];
  if (i < t.first_hashed)
    return nullptr;
  const std::uint32_t wanted = hash | 1;
  for (;; ++i) {
    const std::uint32_t h = t.chain[i];
    if ((h | 1) == wanted) {
      const ElfW(Sym) &s = t.symbols[i];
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

// The dynamic linker's list of loaded objects, as debuggers read it: the
// C library's _r_debug, which needs no call (a first call of
// dl_iterate_phdr would cost a symbol binding in every program) and takes
// no lock. Weak, as musl's dynamic linker binds every strong reference at
// load time and defines none (a musl program's start-up never reads it).
#pragma weak _r_debug

bool next_definitions_open() noexcept {
  object_count = 0;
  if (&_r_debug == nullptr)
    return false;
  bool after_self = false;
  for (const link_map *map = _r_debug.r_map; map != nullptr && object_count < most_objects; map = map->l_next) {
    if (map->l_ld == nullptr)
      continue;
    if (!after_self)
      after_self = map->l_ld == _DYNAMIC;
    else
      objects[object_count++] = object_tables{map->l_addr, map->l_ld};
  }
  return object_count > 0;
}

// An indirect function (STT_GNU_IFUNC) is left to dlsym, which calls its
// resolver.
void next_definitions_find_all(next_definition_query *queries, std::size_t count) noexcept {
  for (std::size_t q = 0; q < count; ++q) {
    next_definition_query &query = queries[q];
    query.address = nullptr;
    for (std::size_t i = 0; i < object_count; ++i) {
      object_tables &t = objects[i];
      if (!t.read)
        read_tables(t);
      if (!t.usable)
        continue;
      if (const ElfW(Sym) *s = lookup(t, query.name, query.length, query.hash)) {
        if (symbol_type(*s) != STT_GNU_IFUNC)
          query.address = reinterpret_cast<void *>(t.base + s->st_value);
        break;
      }
    }
  }
}
