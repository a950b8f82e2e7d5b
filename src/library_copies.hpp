// More than one copy of this library in a process.
#pragma once

#include <link.h>

// The dynamic linker's r_debug (its list of loaded objects), found through
// the program's DT_DEBUG entry, as a debugger finds it; null when there is
// none. No lock and no symbol bound at load time.
const r_debug *loader_debug() noexcept;

// This library's own entry in that list, or null.
const link_map *own_link_map() noexcept;

// Whether another copy of this library (an object with its soname) was
// loaded ahead of this one: two installs in one LD_PRELOAD, or one in
// /etc/ld.so.preload as well. The program's calls reach the first copy,
// whose forwarding slots then hold this copy's definitions: this copy
// passes everything through, so that the first one alone marks. Reads the
// dynamic linker's list of objects only, with no lock and no call: a forked
// or vforked child and a signal handler may ask.
bool earlier_copy_loaded() noexcept;
