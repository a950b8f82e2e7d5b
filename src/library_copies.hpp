// More than one copy of this library in a process.
#pragma once

// Whether another copy of this library (an object with its soname) was
// loaded ahead of this one: two installs in one LD_PRELOAD, or one in
// /etc/ld.so.preload as well. The program's calls reach the first copy,
// whose forwarding slots then hold this copy's definitions: this copy
// passes everything through, so that the first one alone marks. Reads the
// dynamic linker's list of objects only, with no lock and no call: a forked
// or vforked child and a signal handler may ask.
bool earlier_copy_loaded() noexcept;
