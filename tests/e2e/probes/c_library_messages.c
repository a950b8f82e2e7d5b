/* Messages the C library prints itself on the program's behalf: getopt's
 * complaints, failed assertions, psignal and psiginfo, argp's errors.
 *
 *   probe_c_library_messages SCENARIO [STDERR]
 *
 * getopt_* scenarios call the getopt family on argument vectors of their
 * own (argv[0] "prog") until it returns -1, reporting each call as
 * "ret=R optind=I optopt=O optarg=A"; see the table below. assert_*
 * scenarios fail an assertion (the process ends with SIGABRT). psignal_*,
 * psiginfo_* print one line. argp_* run argp_parse with one option, -n NUM,
 * whose parser complains about a value that is not a number (argp_error) or
 * about a NUM of 0 (argp_failure, status 3, ENOENT), and report
 * "returned=R" when argp_parse returns.
 *
 * The probe calls setlocale(LC_ALL, ""), so LANGUAGE and LC_ALL choose the
 * C library's translations.
 *
 * STDERR, when given: "line" (line buffered) or "full" (fully buffered),
 * each with "a;" written into it first and flushed at the end; "wide"
 * (wide-oriented by fwprintf(stderr, L"w;")). */
/* Assertions are what is tested here, whatever the build type says. */
#undef NDEBUG
#include <argp.h>
#include <assert.h>
#include <getopt.h>
#include <locale.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include "probe.h"

int __posix_getopt(int argc, char *const *argv, const char *shortopts);

enum family { plain, posix, long_options, long_only };

struct getopt_case {
  const char *name;
  enum family family;
  const char *optstring;
  const char *args[6]; /* after "prog", null-terminated */
  int opterr;
};

static const struct option long_opts[] = {
    {"verbose", no_argument, NULL, 'v'},
    {"version", no_argument, NULL, 'V'},
    {"file", required_argument, NULL, 'f'},
    {NULL, 0, NULL, 0},
};

static const struct getopt_case getopt_cases[] = {
    {"getopt_invalid", plain, "ab", {"-z"}, 1},
    {"getopt_missing_argument", plain, "a:", {"-a"}, 1},
    {"getopt_fine", plain, "ab", {"-a", "-b", "x"}, 1},
    /* A complaint from the middle of a cluster, between good options. */
    {"getopt_cluster", plain, "ab", {"-azb", "-a"}, 1},
    {"getopt_quiet", plain, "ab", {"-z"}, 0},
    {"getopt_colon", plain, ":ab", {"-z"}, 1},
    /* '?' as an option of the program's own: returned, not complained of. */
    {"getopt_question_mark", plain, "a?", {"-?"}, 1},
    {"posix_getopt_invalid", posix, "ab", {"-a", "-z"}, 1},
    {"long_unrecognized", long_options, "v", {"--bogus=1"}, 1},
    {"long_ambiguous", long_options, "v", {"--ver"}, 1},
    {"long_needs_argument", long_options, "v", {"--file"}, 1},
    {"long_takes_no_argument", long_options, "v", {"--verbose=1", "-v"}, 1},
    {"long_fine", long_options, "vf:", {"--verbose", "--file", "x", "-v"}, 1},
    {"long_only_unrecognized", long_only, "v", {"-bogus"}, 1},
};

static int run_getopt(const struct getopt_case *c) {
  char *argv[8] = {"prog"};
  int argc = 1;
  for (int i = 0; c->args[i] != NULL; ++i)
    argv[argc++] = (char *)c->args[i];
  argv[argc] = NULL;
  opterr = c->opterr;
  for (;;) {
    int r;
    switch (c->family) {
      case plain: r = getopt(argc, argv, c->optstring); break;
      case posix: r = __posix_getopt(argc, argv, c->optstring); break;
      case long_options: r = getopt_long(argc, argv, c->optstring, long_opts, NULL); break;
      default: r = getopt_long_only(argc, argv, c->optstring, long_opts, NULL); break;
    }
    report("ret=%d optind=%d optopt=%d optarg=%s\n", r, optind, optopt, optarg != NULL ? optarg : "-");
    if (r == -1)
      return 0;
  }
}

static error_t parse_number(int key, char *arg, struct argp_state *state) {
  if (key != 'n')
    return ARGP_ERR_UNKNOWN;
  char *end;
  long n = strtol(arg, &end, 10);
  if (*end != '\0')
    argp_error(state, "not a number: '%s'", arg);
  else if (n == 0)
    argp_failure(state, 3, ENOENT, "no file %ld", n);
  else if (n == 1)
    argp_failure(state, 0, EACCES, NULL);
  return 0;
}

static int run_argp(const char *value, unsigned flags) {
  static const struct argp_option options[] = {{"number", 'n', "NUM", 0, "a number", 0}, {0}};
  const struct argp argp = {options, parse_number, NULL, NULL, NULL, NULL, NULL};
  char *argv[] = {"prog", "-n", (char *)value, NULL};
  error_t r = argp_parse(&argp, 3, argv, flags, NULL, NULL);
  report("returned=%d\n", r);
  return 0;
}

static int run(const char *s) {
  for (size_t i = 0; i < sizeof getopt_cases / sizeof getopt_cases[0]; ++i)
    if (strcmp(s, getopt_cases[i].name) == 0)
      return run_getopt(&getopt_cases[i]);
  if (strcmp(s, "assert") == 0)
    assert(strcmp(s, "no") == 0);
  else if (strcmp(s, "assert_perror") == 0)
    assert_perror(ENOENT);
  else if (strcmp(s, "assert_old_entry") == 0)
    __assert("x > 1", "f.c", 3);
  else if (strcmp(s, "psignal") == 0)
    psignal(SIGINT, "ctx");
  else if (strcmp(s, "psignal_unknown") == 0)
    psignal(1000, NULL);
  else if (strcmp(s, "psiginfo") == 0) {
    siginfo_t info;
    memset(&info, 0, sizeof info);
    info.si_signo = SIGSEGV;
    info.si_code = SEGV_MAPERR;
    info.si_addr = (void *)0x1234;
    psiginfo(&info, "ctx");
  } else if (strcmp(s, "argp_error") == 0)
    return run_argp("x", 0);
  else if (strcmp(s, "argp_error_no_exit") == 0)
    return run_argp("x", ARGP_NO_EXIT);
  else if (strcmp(s, "argp_error_no_errs") == 0)
    return run_argp("x", ARGP_NO_ERRS);
  else if (strcmp(s, "argp_failure") == 0)
    return run_argp("0", 0);
  else if (strcmp(s, "argp_failure_no_exit") == 0)
    return run_argp("0", ARGP_NO_EXIT);
  else if (strcmp(s, "argp_failure_no_format") == 0)
    return run_argp("1", 0);
  else {
    report("unknown scenario %s\n", s);
    return 2;
  }
  return 0;
}

int main(int argc, char **argv) {
  if (argc < 2) {
    report("usage: probe_c_library_messages SCENARIO [line|full|wide]\n");
    return 2;
  }
  setlocale(LC_ALL, "");
  const char *mode = argc > 2 ? argv[2] : "";
  if (strcmp(mode, "line") == 0 || strcmp(mode, "full") == 0) {
    setvbuf(stderr, NULL, mode[0] == 'l' ? _IOLBF : _IOFBF, BUFSIZ);
    fputs("a;", stderr);
  } else if (strcmp(mode, "wide") == 0) {
    fwprintf(stderr, L"w;");
  }
  int status = run(argv[1]);
  fflush(stderr);
  return status;
}
