// Finding the next definitions of the forwarded functions by reading the
// dynamic symbol tables of the objects loaded after this library, as
// dlsym(RTLD_NEXT) would find them, without the dynamic linker's lookup:
// the start-up fills every slot so, at the cost of one call into the
// dynamic linker, and nothing looks anything up after it.
#pragma once

// Reads the objects after this library (its successors in the dynamic
// linker's list of loaded objects). False when they cannot be read; then
// next_definitions_find finds nothing. Takes the dynamic linker's lock once
// (dladdr1). For the start-up only: one caller at a time.
bool next_definitions_open() noexcept;

// The definition of `name` in the first of those objects that defines it,
// its default version where it has versions (as an unversioned dlsym picks
// it); null when none does, or for a kind of definition this reading
// leaves to dlsym.
void *next_definitions_find(const char *name) noexcept;
