// The 64 bytes of an ELF header of class `cls` for `machine`, little-endian,
// with no program or section headers, for tests of what is read from it.
#pragma once

#include <cstdint>
#include <string>

#include <elf.h>

inline std::string elf_header(unsigned char cls, std::uint16_t machine) {
  std::string h(64, '\0');
  h[0] = 0x7f, h[1] = 'E', h[2] = 'L', h[3] = 'F';
  h[EI_CLASS] = static_cast<char>(cls);
  h[EI_DATA] = ELFDATA2LSB;
  h[EI_VERSION] = EV_CURRENT;
  h[16] = ET_EXEC;
  h[18] = static_cast<char>(machine & 0xff);
  h[19] = static_cast<char>(machine >> 8);
  return h;
}
