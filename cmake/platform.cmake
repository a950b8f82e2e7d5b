# The platform: x86-64 Linux with the GNU C library, and the i386 build made
# on the same host with -m32.
#
# The library holds system call assembly for x86-64 and i386, assumes 4 KiB
# pages and reads glibc's FILE structure, so any other target stops here
# with a message instead of building a library that would fail inside other
# people's programs.
#
# Sets:
#   VANTOREL_LIB_DIR     what `$LIB` stands for in LD_PRELOAD for a 64-bit
#                        program (lib/x86_64-linux-gnu on Debian)
#   VANTOREL_LIB32_DIRS  every directory `$LIB` stands for in a 32-bit
#                        program (lib32 for the biarch C library,
#                        lib/i386-linux-gnu for the multiarch one); the
#                        first holds the i386 build, the others link to it
#   VANTOREL_I386        whether the i386 build is made (option, ON)
# and defines vantorel_layout_link().

include(CheckSymbolExists)
include(CheckCXXSourceCompiles)

if(NOT CMAKE_SYSTEM_NAME STREQUAL "Linux" OR NOT CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$"
   OR NOT CMAKE_SIZEOF_VOID_P EQUAL 8)
  message(FATAL_ERROR
    "vantorel builds for x86-64 Linux only (with an i386 build beside it), not for "
    "${CMAKE_SYSTEM_NAME} on ${CMAKE_SYSTEM_PROCESSOR} with ${CMAKE_SIZEOF_VOID_P}-byte "
    "pointers: the library uses x86-64 system call assembly, 4 KiB pages and the GNU C "
    "library's FILE layout.")
endif()
check_symbol_exists(__GLIBC__ "features.h" VANTOREL_HAVE_GLIBC)
if(NOT VANTOREL_HAVE_GLIBC)
  message(FATAL_ERROR
    "vantorel needs the GNU C library: ${CMAKE_C_COMPILER} does not build against it "
    "(the library reads glibc's FILE structure, which musl and other C libraries lay out "
    "differently).")
endif()

# What the dynamic linker of each ABI expands `$LIB` to, asked of the linker
# itself (glibc 2.33 or later). The interpreter paths are fixed by the ABIs.
function(vantorel_dynamic_linker_lib interpreter out)
  set(${out} "" PARENT_SCOPE)
  if(NOT EXISTS ${interpreter})
    return()
  endif()
  execute_process(COMMAND ${interpreter} --list-diagnostics
                  OUTPUT_VARIABLE diagnostics ERROR_QUIET RESULT_VARIABLE status)
  if(status EQUAL 0 AND diagnostics MATCHES "dl_dst_lib=\"([^\"]*)\"")
    set(${out} "${CMAKE_MATCH_1}" PARENT_SCOPE)
  endif()
endfunction()

vantorel_dynamic_linker_lib(/lib64/ld-linux-x86-64.so.2 lib_64)
if(NOT lib_64)
  message(FATAL_ERROR
    "cannot tell what $LIB stands for: /lib64/ld-linux-x86-64.so.2 --list-diagnostics "
    "(glibc 2.33 or later) did not say")
endif()
set(VANTOREL_LIB_DIR "${lib_64}" CACHE STRING "What $LIB stands for in a 64-bit program")
message(STATUS "$LIB in 64-bit programs: ${VANTOREL_LIB_DIR}")

option(VANTOREL_I386 "Build the library for 32-bit (i386) programs too" ON)
if(VANTOREL_I386)
  set(CMAKE_REQUIRED_FLAGS -m32)
  set(CMAKE_REQUIRED_LINK_OPTIONS -m32)
  set(CMAKE_REQUIRED_QUIET ON)
  # A failed check is not kept: the next configure looks again, so that
  # installing the 32-bit libraries is enough.
  if(DEFINED VANTOREL_COMPILER_HAS_M32 AND NOT VANTOREL_COMPILER_HAS_M32)
    unset(VANTOREL_COMPILER_HAS_M32 CACHE)
  endif()
  check_cxx_source_compiles([[
    #include <atomic>
    #include <cstdint>
    #include <cstdio>
    int main() { std::atomic<std::int64_t> a{0}; return std::puts("") + int(a.load()); }
  ]] VANTOREL_COMPILER_HAS_M32)
  unset(CMAKE_REQUIRED_FLAGS)
  unset(CMAKE_REQUIRED_LINK_OPTIONS)
  unset(CMAKE_REQUIRED_QUIET)
  if(NOT VANTOREL_COMPILER_HAS_M32)
    # A machine without the 32-bit libraries still builds and tests the
    # 64-bit library; CI, which must run everything, stops here instead.
    set(vantorel_no_m32
      "the i386 build needs ${CMAKE_CXX_COMPILER} -m32 with the 32-bit C and C++ "
      "libraries (Debian: apt-get install gcc-multilib g++-multilib)")
    if("$ENV{VANTOREL_REQUIRE_ALL_TOOLS}" STREQUAL "1")
      message(FATAL_ERROR ${vantorel_no_m32})
    endif()
    message(WARNING ${vantorel_no_m32} "; building for 64-bit programs only "
      "(missing package: gcc-multilib g++-multilib). The next configure looks again.")
    set(VANTOREL_I386 OFF)
  endif()
endif()
if(VANTOREL_I386)
  vantorel_dynamic_linker_lib(/lib/ld-linux.so.2 lib_32)
  if(CMAKE_LIBRARY_ARCHITECTURE)
    # A multiarch system: either C library may be the one 32-bit programs get.
    set(lib32_default "lib32;lib/i386-linux-gnu")
  else()
    set(lib32_default "${lib_32}")
  endif()
  set(VANTOREL_LIB32_DIRS "${lib32_default}" CACHE STRING
      "What $LIB stands for in 32-bit programs (a list; the first holds the i386 build)")
  if(NOT VANTOREL_LIB32_DIRS)
    message(FATAL_ERROR "cannot tell what $LIB stands for in 32-bit programs: set VANTOREL_LIB32_DIRS")
  endif()
  if(lib_32 AND NOT lib_32 IN_LIST VANTOREL_LIB32_DIRS)
    message(FATAL_ERROR
      "32-bit programs here expand $LIB to ${lib_32}, which VANTOREL_LIB32_DIRS "
      "(${VANTOREL_LIB32_DIRS}) leaves out")
  endif()
  message(STATUS "$LIB in 32-bit programs: ${VANTOREL_LIB32_DIRS} (here: ${lib_32})")
endif()

# vantorel_layout_link(<target> <link> <file>)
# A symbolic link <build dir>/<link> to <build dir>/<file>, relative, made by
# the target <target> (built by default).
function(vantorel_layout_link target link file)
  set(link_path ${PROJECT_BINARY_DIR}/${link})
  get_filename_component(link_dir ${link_path} DIRECTORY)
  file(RELATIVE_PATH relative ${link_dir} ${PROJECT_BINARY_DIR}/${file})
  add_custom_target(${target} ALL
    COMMAND ${CMAKE_COMMAND} -E make_directory ${link_dir}
    COMMAND ${CMAKE_COMMAND} -E create_symlink ${relative} ${link_path}
    VERBATIM)
endfunction()
