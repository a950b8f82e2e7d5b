/*
 * Looks up the C library's reporting globals by name and prints formatted text for the reporters.
 * The lookups store addresses rather than values, so a later change to a variable such as `stderr`
 * is still seen through them.
 */
#include "reporter_support.hpp"

#include <cerrno>
#include <cstdint>
#include <cwchar>

#include "forwarding_slot.hpp"
#include "markers.hpp"

program_globals loaded_program_globals;
// Constant-initialised, so it is valid before any dynamic constructor runs.
constinit once_state program_globals_loaded{0};

namespace {

template <typename T>
T *data(const char *name) noexcept {
  return static_cast<T *>(dlsym_data(name));
}

}  // namespace

void load_program_globals() noexcept {
  program_globals &g = loaded_program_globals;
  g.stderr_stream = data<FILE *>("stderr");
  g.error_message_count = data<unsigned int>("error_message_count");
  g.error_one_per_line = data<int>("error_one_per_line");
  g.error_print_progname = data<void (*)()>("error_print_progname");
  g.invocation_name = data<char *>("program_invocation_name");
  g.invocation_short_name = data<char *>("program_invocation_short_name");
  g.argp_err_exit_status = data<int>("argp_err_exit_status");
}

int reporter_vprintf(FILE *stream, const char *format, va_list ap) noexcept {
  // Mode 0 only queries: an unoriented stream gives 0 and takes the byte path.
  if (fwide(stream, 0) <= 0)
    return output_next(real_vfprintf)(stream, format, ap);
  // Each byte of the format makes at most one wide character.
  std::size_t length = 0;
  while (format[length] != '\0')
    ++length;
  if (length + 1 > SIZE_MAX / sizeof(wchar_t)) {
    errno = EOVERFLOW;
    return -1;
  }
  call_buffer<wchar_t, 64> room;
  wchar_t *wide_format = room.get(length + 1);
  if (wide_format == nullptr)
    return -1;
  std::mbstate_t state{};
  // For UTF-8 "é\n", 3 bytes give room for 4 wide characters and 3 are used, terminator included.
  // Success leaves `format` null; an invalid sequence fails with EILSEQ before anything is
  // printed.
  if (std::mbsrtowcs(wide_format, &format, length + 1, &state) == static_cast<std::size_t>(-1))
    return -1;
  return std::vfwprintf(stream, wide_format, ap);
}

int reporter_printf(FILE *stream, const char *format, ...) noexcept {
  va_list ap;
  va_start(ap, format);
  const int result = reporter_vprintf(stream, format, ap);
  va_end(ap);
  return result;
}
