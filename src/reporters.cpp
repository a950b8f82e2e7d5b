// The diagnostic reporters that the C library prints itself: perror, the
// warn and err families, psignal and psiginfo.

#include <cstdarg>
#include <cstdlib>
#include <err.h>
#include <signal.h>

#include "export.hpp"
#include "markers.hpp"
#include "reporter_support.hpp"

// perror and the warn family write their text through `stderr`: they are
// tested on its descriptor and marked in the stream itself.

// perror leaves an unoriented stderr so and writes through a stream of its
// own, straight to the descriptor.
VANTOREL_EXPORT void perror(const char *s) {
  marked_call<real_perror>(reporter_target{program_stderr(), false}, s);
}
VANTOREL_EXPORT void vwarn(const char *fmt, va_list args) {
  marked_call<real_vwarn>(reporter_target{program_stderr()}, fmt, args);
}
VANTOREL_EXPORT void vwarnx(const char *fmt, va_list args) {
  marked_call<real_vwarnx>(reporter_target{program_stderr()}, fmt, args);
}
VANTOREL_OWN_NAME(vwarn);
VANTOREL_OWN_NAME(vwarnx);
VANTOREL_EXPORT void warn(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  own_vwarn(fmt, ap);
  va_end(ap);
}
VANTOREL_EXPORT void warnx(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  own_vwarnx(fmt, ap);
  va_end(ap);
}
// The post marker is out before exit: vwarn and vwarnx write it on return.
VANTOREL_EXPORT void verr(int eval, const char *fmt, va_list args) {
  own_vwarn(fmt, args);
  exit(eval);
}
VANTOREL_EXPORT void verrx(int eval, const char *fmt, va_list args) {
  own_vwarnx(fmt, args);
  exit(eval);
}
// The argument list is ended before exit, as every va_start needs its
// va_end.
VANTOREL_EXPORT void err(int eval, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  own_vwarn(fmt, ap);
  va_end(ap);
  exit(eval);
}
VANTOREL_EXPORT void errx(int eval, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  own_vwarnx(fmt, ap);
  va_end(ap);
  exit(eval);
}

// psignal prints through `stderr`, as perror does. psiginfo formats its line
// in memory and writes it to descriptor 2 with one write of its own, past
// the stream: it is tested on descriptor 2 and marked there.

namespace {

struct descriptor_2_target {
  int descriptor() const noexcept { return STDERR_FILENO; }
  void pre() const noexcept {
    marker_pre([](const char *s, std::size_t n) { write_whole(STDERR_FILENO, s, n); });
  }
  void post() const noexcept {
    marker_post([](const char *s, std::size_t n) { write_whole(STDERR_FILENO, s, n); });
  }
};

}  // namespace

VANTOREL_EXPORT void psignal(int sig, const char *s) {
  marked_call<real_psignal>(reporter_target{program_stderr()}, sig, s);
}
VANTOREL_EXPORT void psiginfo(const siginfo_t *pinfo, const char *s) {
  marked_call<real_psiginfo>(descriptor_2_target{}, pinfo, s);
}
