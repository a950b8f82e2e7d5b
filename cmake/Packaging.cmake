# Installation of the command, its manual page, shell completions and
# documentation, and the Debian package made with `cpack -G DEB`.
#
# Included from the top-level CMakeLists.txt after the library and the
# command are defined. The library's own install rule stays there.

include(GNUInstallDirs)

# Directories made by the install get the usual modes whatever the umask.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(VANTOREL_COMMAND_TARGET vantorel_cli)
if(TARGET ${VANTOREL_COMMAND_TARGET})
  install(TARGETS ${VANTOREL_COMMAND_TARGET} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

# ---- manual page ----
# Version and library path filled in, then compressed with gzip -9n (no name,
# no time stamp), so that the installed page is the same at every build.
set(VANTOREL_VERSION ${PROJECT_VERSION})
set(VANTOREL_MAN_LIBRARY /usr/${VANTOREL_INSTALL_PKGLIBDIR}/libvantorel.so.0)
set(VANTOREL_MANUAL ${PROJECT_BINARY_DIR}/doc/vantorel.1)
configure_file(${PROJECT_SOURCE_DIR}/doc/vantorel.1 ${VANTOREL_MANUAL} @ONLY)
add_custom_command(
  OUTPUT ${VANTOREL_MANUAL}.gz
  COMMAND sh -c "gzip -9n -c \"$0\" > \"$1\"" ${VANTOREL_MANUAL} ${VANTOREL_MANUAL}.gz
  DEPENDS ${VANTOREL_MANUAL}
  VERBATIM)
add_custom_target(vantorel_manual ALL DEPENDS ${VANTOREL_MANUAL}.gz)
install(FILES ${VANTOREL_MANUAL}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# ---- shell completions ----
# Each goes where its shell looks with no settings of the user's, for the
# prefix given at install time (cpack's /usr, `--prefix`, or the configured
# one):
# - bash-completion searches every $XDG_DATA_DIRS (by default /usr/local/share
#   and /usr/share), so share/bash-completion/completions under the prefix.
# - zsh: Debian's fpath has /usr/share/zsh/vendor-completions for packages
#   and <prefix>/share/zsh/site-functions for /usr/local (zsh's own default).
# - fish searches /usr/share/fish/vendor_completions.d (what its pkg-config
#   file names) but no folder under /usr/local unless $XDG_DATA_DIRS says so:
#   for the /usr/local prefix its file goes to fish's own folder; for any
#   other prefix (a staging tree too) it stays under the prefix.
set(vantorel_fish_completionsdir "")
find_program(VANTOREL_PKG_CONFIG pkg-config)
if(VANTOREL_PKG_CONFIG)
  execute_process(COMMAND ${VANTOREL_PKG_CONFIG} --variable=completionsdir fish
    OUTPUT_VARIABLE vantorel_fish_completionsdir OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()
if(NOT IS_ABSOLUTE "${vantorel_fish_completionsdir}")
  set(vantorel_fish_completionsdir "")
endif()
install(CODE "
  set(vantorel_data \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}\")
  if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
    set(vantorel_zsh_dir \"\${vantorel_data}/zsh/vendor-completions\")
  else()
    set(vantorel_zsh_dir \"\${vantorel_data}/zsh/site-functions\")
  endif()
  set(vantorel_fish_dir \"\${vantorel_data}/fish/vendor_completions.d\")
  if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr/local\" AND NOT \"${vantorel_fish_completionsdir}\" STREQUAL \"\")
    set(vantorel_fish_dir \"${vantorel_fish_completionsdir}\")
  endif()
  file(INSTALL \"${PROJECT_SOURCE_DIR}/completions/vantorel.bash\"
    DESTINATION \"\${vantorel_data}/bash-completion/completions\" RENAME vantorel)
  file(INSTALL \"${PROJECT_SOURCE_DIR}/completions/_vantorel\" DESTINATION \"\${vantorel_zsh_dir}\")
  file(INSTALL \"${PROJECT_SOURCE_DIR}/completions/vantorel.fish\" DESTINATION \"\${vantorel_fish_dir}\")
")

# ---- documentation ----
# The licence is installed as `copyright`, in Debian's machine-readable form
# (it holds the whole MIT text), together with the Debian changelog that
# dpkg tools and lintian expect next to it.
set(VANTOREL_DEB_VERSION ${PROJECT_VERSION}-1)
configure_file(${PROJECT_SOURCE_DIR}/doc/changelog.Debian.in
  ${PROJECT_BINARY_DIR}/doc/changelog.Debian @ONLY)
add_custom_command(
  OUTPUT ${PROJECT_BINARY_DIR}/doc/changelog.Debian.gz
  COMMAND sh -c "gzip -9n -c \"$0\" > \"$1\""
          ${PROJECT_BINARY_DIR}/doc/changelog.Debian ${PROJECT_BINARY_DIR}/doc/changelog.Debian.gz
  DEPENDS ${PROJECT_BINARY_DIR}/doc/changelog.Debian
  VERBATIM)
add_custom_target(vantorel_changelog ALL DEPENDS ${PROJECT_BINARY_DIR}/doc/changelog.Debian.gz)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/doc/copyright
              ${PROJECT_BINARY_DIR}/doc/changelog.Debian.gz
  DESTINATION ${CMAKE_INSTALL_DOCDIR})

# ---- Debian package ----
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vantorel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "vantorel maintainers <maintainers@users.noreply.c-seed-e23149c5.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "colour the standard error of programs on a terminal")
set(CPACK_PACKAGE_DESCRIPTION
  "vantorel runs a program with a small library preloaded that wraps what it\n"
  "writes to standard error (or other chosen descriptors) in colour when the\n"
  "descriptor is a terminal. Standard output, files, pipes, results and errno\n"
  "stay unchanged, and the order of output is kept.\n"
  "\n"
  "The vantorel command sets up the preload, colours whole shell sessions,\n"
  "and explains why a given program would stay uncoloured.")
string(JOIN "" CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Depends: from the libraries the command and the preload library need.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/package)
# The i386 build (install component i386) goes into a companion package,
# vantorel-i386: in the main package it would make every user depend on the
# 32-bit C library. It is an amd64 package, since it serves 32-bit programs
# on an amd64 system under either 32-bit C library: the biarch one (lib32)
# and the multiarch one (lib/i386-linux-gnu, where a link to the lib32 file
# lies). The command names the library through $LIB only when both are
# there, so without the companion 32-bit programs see what they saw before.
if(TARGET vantorel_i386)
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_ALL Unspecified i386)
  set(CPACK_DEBIAN_UNSPECIFIED_PACKAGE_NAME vantorel)
  set(CPACK_DEBIAN_I386_PACKAGE_NAME vantorel-i386)
  set(CPACK_DEBIAN_I386_PACKAGE_DEPENDS "vantorel (= ${PROJECT_VERSION}-1)")
  # First line the summary, as in a control file. CPack puts the package's
  # summary in front of every component's description when there is one,
  # so each package gets its own here instead.
  set(CPACK_DEBIAN_UNSPECIFIED_DESCRIPTION
    "${CPACK_PACKAGE_DESCRIPTION_SUMMARY}\n${CPACK_PACKAGE_DESCRIPTION}")
  unset(CPACK_PACKAGE_DESCRIPTION_SUMMARY)
  set(CPACK_DEBIAN_I386_DESCRIPTION
    "colour the standard error of 32-bit programs too\n"
    "The i386 build of the vantorel preload library, for 32-bit programs on an\n"
    "amd64 system, under the biarch (lib32) or the multiarch 32-bit C library.\n"
    "With it installed, vantorel and its shell sessions name the library\n"
    "through the dynamic linker's $LIB token, so that each program loads the\n"
    "build of its own ABI without a word.")
  string(JOIN "" CPACK_DEBIAN_I386_DESCRIPTION ${CPACK_DEBIAN_I386_DESCRIPTION})
  # Its documentation, which Debian wants in every package, and the
  # overrides of the two lintian tags that its layout raises on purpose.
  install(FILES ${PROJECT_SOURCE_DIR}/doc/copyright ${PROJECT_BINARY_DIR}/doc/changelog.Debian.gz
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/vantorel-i386 COMPONENT i386)
  install(FILES ${PROJECT_SOURCE_DIR}/doc/vantorel-i386.lintian-overrides
    DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME vantorel-i386 COMPONENT i386)
endif()

# ---- the last words of an install ----
# Under a prefix other than /usr and /usr/local no shell looks for the
# completions by itself: the install ends by saying what each one needs
# (the README has the same lines). bash-completion and fish read
# XDG_DATA_DIRS (fish when it starts), zsh its fpath at compinit.
string(CONFIGURE [[
  if(NOT CMAKE_INSTALL_PREFIX STREQUAL "/usr" AND NOT CMAKE_INSTALL_PREFIX STREQUAL "/usr/local")
    set(vantorel_data "${CMAKE_INSTALL_PREFIX}/@CMAKE_INSTALL_DATADIR@")
    string(JOIN "\n" vantorel_lines
      "The shell completions are in ${vantorel_data}, where no shell looks by itself."
      "For bash and fish, put in the environment before the shell starts (~/.profile):"
      "  export XDG_DATA_DIRS=\"${vantorel_data}:\${XDG_DATA_DIRS:-/usr/local/share:/usr/share}\""
      "For zsh, in ~/.zshrc before compinit:"
      "  fpath+=(\"${vantorel_data}/zsh/site-functions\")")
    message(NOTICE "${vantorel_lines}")
  endif()
]] vantorel_last_words @ONLY)
install(CODE "${vantorel_last_words}")

include(CPack)
