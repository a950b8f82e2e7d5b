// Finding the next definitions of the forwarded functions by reading the
// dynamic symbol tables of the objects loaded after this library, as
// dlsym(RTLD_NEXT) would find them, without the dynamic linker's lookup:
// the start-up fills every slot so, and nothing looks anything up after
// it.
#pragma once

#include <cstddef>
#include <cstdint>

// The GNU hash of a symbol name, as the dynamic linker computes it; the
// slots compute theirs at compile time.
constexpr std::size_t symbol_name_length(const char *name) noexcept {
  std::size_t length = 0;
  while (name[length] != '\0')
    ++length;
  return length;
}
constexpr std::uint32_t symbol_name_hash(const char *name) noexcept {
  std::uint32_t h = 5381;
  for (; *name != '\0'; ++name)
    h = h * 33 + static_cast<unsigned char>(*name);
  return h;
}

// Finds the objects after this library (its successors in the dynamic
// linker's list of loaded objects). False when there are none; then
// next_definitions_find finds nothing. For the start-up only: one caller
// at a time.
bool next_definitions_open() noexcept;

// The definition of `name` (`length` bytes, its hash `hash`) in the first
// of those objects that defines it, its default version where it has
// versions (as an unversioned dlsym picks it); null when none does, or for
// a kind of definition this reading leaves to dlsym.
void *next_definitions_find(const char *name, std::size_t length, std::uint32_t hash) noexcept;

// Once the start-up has read the tables (next_definitions_publish), a slot
// it left empty is read from them at its first call, with no lock taken.
bool next_definitions_ready() noexcept;
void next_definitions_publish() noexcept;
