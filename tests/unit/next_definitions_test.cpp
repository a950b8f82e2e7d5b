// The start-up's reading of the next definitions: for every slot, the
// address dlsym(RTLD_NEXT) gives, read from the symbol tables without it.
#include "next_definitions.hpp"
#include "slots.hpp"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <string>

namespace {

void *find(const char *name) {
  return next_definitions_find(name, symbol_name_length(name), symbol_name_hash(name));
}

// The unit tests link the internals into their executable, so "next" is
// after the executable: the C library, as for the preloaded library.
TEST(next_definitions, every_slot_reads_as_dlsym_finds_it) {
  ASSERT_TRUE(next_definitions_open());
  int slots = 0;
  for_each_slot([&](auto &slot) {
    ++slots;
    void *expected = dlsym(RTLD_NEXT, slot.name);
    ASSERT_NE(expected, nullptr) << slot.name;
    EXPECT_EQ(find(slot.name), expected) << slot.name;
  });
  EXPECT_GE(slots, 39);
}

// Versioned names as an unversioned dlsym picks them: the default version,
// not an older one kept for old programs; names nobody defines give null.
TEST(next_definitions, finds_default_versions_and_nothing_for_unknown_names) {
  ASSERT_TRUE(next_definitions_open());
  for (const char *name : {"realpath", "pthread_cond_wait", "memcpy", "fopen", "posix_spawn", "regexec"}) {
    void *expected = dlsym(RTLD_NEXT, name);
    void *read = find(name);
    // An indirect function (memcpy) is left to dlsym: null, never another
    // address.
    if (read != nullptr)
      EXPECT_EQ(read, expected) << name;
  }
  EXPECT_NE(find("realpath"), nullptr);
  EXPECT_EQ(find("vantorel_no_such_function_anywhere"), nullptr);
  EXPECT_EQ(find(""), nullptr);
}

}  // namespace
