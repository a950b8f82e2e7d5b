// How the library defines a C library function in the program's place.
#pragma once

// Interposers are bound inside the library (protected), so that our own calls
// between them never go through the dynamic linker. The few that nothing in
// the library calls keep default visibility.
#define VANTOREL_EXPORT extern "C" [[gnu::visibility("protected")]]
#define VANTOREL_EXPORT_DEFAULT extern "C" [[gnu::visibility("default")]]
