# Sanitizer builds: VANTOREL_SANITIZE=thread or address,undefined builds the
# library, its internals and every test with that -fsanitize= list.
#
# The library links the runtime by hand, since it is linked without the
# default libraries. Probes get the runtime in LD_PRELOAD ahead of the
# library (the harness reads VANTOREL_PRELOAD_FIRST). With the runtime's
# log_path pointing into VANTOREL_SANITIZER_REPORTS (see the sanitizer test
# presets), every report of any process becomes a file there, and the test
# sanitizer.no_reports, which runs after all others, fails on any.
# UndefinedBehaviorSanitizer next to AddressSanitizer ignores log_path with
# g++ 12: its reports go to the process's standard error, and
# -fno-sanitize-recover=all ends the process with status 1, which the test
# sees.
#
# What the test presets leave out, and why:
# - tsan: handler_interrupting_the_start_up. Under that case's storm of
#   signals (ThreadSanitizer holds each back until the thread enters an
#   intercepted function) the runtime fails an internal check of its own
#   allocator ("IsAligned(p, page_size_)") and hangs. The case runs in the
#   other builds.
# - tsan: clone_vm_child_and_parent_at_once and
#   clone_vm_child_writing_during_the_parents_start_up. ThreadSanitizer
#   cannot follow a clone(CLONE_VM) child, which shares the parent's thread
#   block: the runtime itself crashes in it ("nested bug in the same
#   thread", or a jump to a null page).
# - asan: chk_entries_pass_flag_unchanged. The AddressSanitizer runtime's own
#   __printf_chk/__fprintf_chk interceptors go on to vfprintf without the
#   flag, so the C library's %n check is gone even without this library.
#   check_printf=0: its printf interceptors warn on stderr about format
#   specifiers registered with register_printf_specifier.
# - asan: unwind.cancelled_thread_runs_its_destructors and ..._cleanup_handlers.
#   A thread cancelled inside a marked call on a locked stream leaves through
#   the stream's cleanup (pthread_cleanup_push), which the C library reaches
#   with a longjmp of its own; AddressSanitizer does not see it, keeps the
#   skipped frames' redzones poisoned and reports its own next call there.
#   The cases run in the other builds.
# - asan: valgrind.* and long_descriptor_list.start_up_cost_grows_about_linearly
#   (callgrind), since valgrind cannot run AddressSanitizer code.
# - both (tests/CMakeLists.txt): the link checks, which are about the release
#   library's dynamic interface; the vantorel command's tests and the
#   package tests, which test the command and the install tree rather than
#   the library inside other programs (the command preloads the library
#   without the runtime, and one of its fixtures is a static program).
set(VANTOREL_SANITIZE "" CACHE STRING "Build with -fsanitize=<list> (thread, or address,undefined)")

if(VANTOREL_SANITIZE)
  set(VANTOREL_SANITIZER_FLAGS -fsanitize=${VANTOREL_SANITIZE} -fno-sanitize-recover=all
      -fno-omit-frame-pointer)
  if(VANTOREL_SANITIZE MATCHES "thread")
    set(runtimes tsan)
  else()
    set(runtimes)
    if(VANTOREL_SANITIZE MATCHES "address")
      list(APPEND runtimes asan)
    endif()
    if(VANTOREL_SANITIZE MATCHES "undefined")
      list(APPEND runtimes ubsan)
    endif()
  endif()

  target_compile_options(vantorel_internals PRIVATE ${VANTOREL_SANITIZER_FLAGS})
  target_compile_options(vantorel PRIVATE ${VANTOREL_SANITIZER_FLAGS})
  target_link_libraries(vantorel PRIVATE ${runtimes})

  # The runtime that must come first in LD_PRELOAD: the first of the list.
  list(GET runtimes 0 first_runtime)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=lib${first_runtime}.so
                  OUTPUT_VARIABLE runtime_path OUTPUT_STRIP_TRAILING_WHITESPACE)
  get_filename_component(VANTOREL_PRELOAD_FIRST "${runtime_path}" REALPATH)
  if(NOT EXISTS "${VANTOREL_PRELOAD_FIRST}")
    message(FATAL_ERROR "no sanitizer runtime lib${first_runtime}.so for ${CMAKE_CXX_COMPILER}")
  endif()
  message(STATUS "Sanitizer runtime preloaded in end-to-end tests: ${VANTOREL_PRELOAD_FIRST}")

  # Everything made from here on (the tests) is instrumented too.
  add_compile_options(${VANTOREL_SANITIZER_FLAGS})
  add_link_options(-fsanitize=${VANTOREL_SANITIZE})

  set(VANTOREL_SANITIZER_REPORTS ${CMAKE_BINARY_DIR}/sanitizer-reports)
  if(VANTOREL_BUILD_TESTS)
    enable_testing()
    add_test(NAME sanitizer.clear_reports
             COMMAND sh -c "rm -rf \"$0\" && mkdir -p \"$0\"" ${VANTOREL_SANITIZER_REPORTS})
    add_test(NAME sanitizer.no_reports
             COMMAND sh -c "if [ -n \"$(ls -A \"$0\" 2>/dev/null)\" ]; then cat \"$0\"/*; exit 1; fi"
                     ${VANTOREL_SANITIZER_REPORTS})
    set_tests_properties(sanitizer.clear_reports PROPERTIES FIXTURES_SETUP sanitizer_reports)
    set_tests_properties(sanitizer.no_reports PROPERTIES FIXTURES_CLEANUP sanitizer_reports)
    # Every other test requires the fixture (added by the test functions).
    set(VANTOREL_TEST_PROPERTIES FIXTURES_REQUIRED sanitizer_reports)
  endif()
endif()
