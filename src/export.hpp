// How the library defines a C library function in the program's place.
#pragma once

// Interposers have default visibility, as the C library's own definitions
// do. A protected definition would bind our own calls inside the library,
// but the dynamic linker warns about it ("direct reference to protected
// function") in every non-PIE program that takes the function's address,
// and such a program's pointer to it would differ from ours.
#define VANTOREL_EXPORT extern "C" [[gnu::visibility("default")]]

// A hidden second name for the interposer `name`, defined in the same file:
// the library's own calls of an interposer go through it, bound inside the
// library, never through the dynamic linker (where the program, or another
// preloaded library, could have put a definition of its own first).
#define VANTOREL_OWN_NAME(name) \
  extern "C" [[gnu::visibility("hidden"), gnu::alias(#name)]] decltype(::name) own_##name
