#include "reporter_support.hpp"

#include <cerrno>
#include <cstdint>
#include <cwchar>

#include "ldpreload.hpp"
#include "markers.hpp"
#include "once.hpp"

namespace {

program_globals globals;
constinit once_state globals_loaded{0};

template <typename T>
T *data(const char *name) noexcept {
  return static_cast<T *>(dlsym_data(name));
}

void load_globals() noexcept {
  globals.stderr_stream = data<FILE *>("stderr");
  globals.error_message_count = data<unsigned int>("error_message_count");
  globals.error_one_per_line = data<int>("error_one_per_line");
  globals.error_print_progname = data<void (*)()>("error_print_progname");
  globals.invocation_name = data<char *>("program_invocation_name");
  globals.invocation_short_name = data<char *>("program_invocation_short_name");
  globals.argp_err_exit_status = data<int>("argp_err_exit_status");
}

}  // namespace

const program_globals &c_library_globals() noexcept {
  run_once(globals_loaded, load_globals);
  return globals;
}

int reporter_vprintf(FILE *stream, const char *format, va_list ap) noexcept {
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
