// Real programs from Debian's packages, run without the library and then
// with it (descriptor 2 tracked), once with standard error on a pty and once
// on a pipe with VANTOREL_FORCE_WRITE. With the library, the exit code and
// standard output must be those of the run without it, standard error the
// same once the markers are taken out, every pre string closed by its post
// string before the next one, and the files the programs leave in their
// scratch directory byte for byte the same.
//
// Each case and mode runs in a scratch directory of its own, the same path
// for the run without and the run with the library, emptied and prepared
// anew before each run by a setup script that runs without the library.
#include "corpus_support.hpp"
#include "harness.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using strings = std::vector<std::string>;

struct corpus_case {
  std::string name;     // begins with the program under test and "_" (the tool it needs)
  std::string program;  // full path: the harness does not search PATH
  strings args;
  int exit_code;        // of the run without the library, as a check of the case
  std::string setup;    // bash script run first in the scratch directory
  std::string stdin_data;
  // The stderr bytes that leave unmarked, in order: text that reaches
  // descriptor 2 in a way the library does not see. Everything else must be
  // inside a marker pair.
  std::string unmarked;
};

const std::string bash = "/bin/bash";

// The environment of every run: fixed time zone, names and dates, so that
// nothing in the output depends on the machine or the moment, and no user
// or system configuration of git.
const strings fixed_environment = {
    "TZ=UTC",
    "GIT_AUTHOR_NAME=A U Thor",
    "GIT_AUTHOR_EMAIL=author@example.com",
    "GIT_COMMITTER_NAME=C O Mitter",
    "GIT_COMMITTER_EMAIL=committer@example.com",
    "GIT_AUTHOR_DATE=2020-01-01T00:00:00Z",
    "GIT_COMMITTER_DATE=2020-01-01T00:00:00Z",
    "GIT_CONFIG_NOSYSTEM=1",
    "GIT_CONFIG_GLOBAL=/dev/null",
    "GIT_PAGER=cat",
    "PAGER=cat",
    "PYTHONDONTWRITEBYTECODE=1",
    "PYTHONHASHSEED=0",
};

const std::string text_files = R"(printf 'alpha\nbeta\ngamma\n' > a
printf 'one\ntwo\n' > b
printf '10\n2\n33\n1\n' > nums
printf 'pear\napple\nfig\n' > words
)";

const std::vector<corpus_case> cases = {
    // ---- shells ----
    {"bash_pipes_and_redirections", bash, {"-c", R"(
echo out
echo err >&2
ls /nonexistent 2>&1 | tr a-z A-Z
cat missing 2>err.txt
echo "cat status $?"
ls /nonexistent 2>>err.txt >/dev/null
echo appended >>out.txt
printf 'both\n' >both.txt 2>&1
echo "to stdout and stderr" | tee /dev/stderr
exit 3
)"}, 3, "", "",
     // tee opens /dev/stderr anew: a descriptor of its own, not a copy of 2.
     "to stdout and stderr"},
    {"bash_saved_descriptors", bash, {"-c", R"(
exec 3>&2
exec 2>log.txt
echo to-log >&2
ls /nonexistent
exec 2>&3 3>&-
echo back on stderr >&2
ls /nonexistent-too
exec 4>&2 5>&1
echo four >&4
echo five >&5
exec 4>&- 5>&-
{ echo group-out; echo group-err >&2; } 2>group.txt
{ echo inner >&2; } 2>&1 | cat
{ ls /nonexistent-saved; } 7>&2 2>&-
ls /nonexistent-three
)"}, 2, "", ""},
    {"bash_subshells_and_functions", bash, {"-c", R"(
( echo sub-out; echo sub-err >&2; exit 4 )
echo "subshell $?"
f() { echo "fn-err $1" >&2; return 5; }
f one
echo "function $?"
out=$(ls /nonexistent 2>&1); echo "captured: $out"
err=$( { ls /nonexistent; } 2>&1 >/dev/null ); echo "captured: $err"
( exec ls /nonexistent-sub )
echo "exec in subshell $?"
x=$(echo in-substitution >&2; echo value); echo "$x"
set -x
: traced
set +x
bash -c 'echo nested >&2; exit 6'
echo "nested $?"
(echo background >&2) & wait
echo done
)"}, 0, "", ""},
    {"bash_descriptor_swap_and_here_documents", bash, {"-c", R"(
ls /nonexistent 3>&1 1>&2 2>&3 | wc -c
while read -r line; do echo "line: $line" >&2; done <<'EOF'
alpha
beta
EOF
cat <<EOF >&2
here-doc on stderr
EOF
read -r first; echo "stdin: $first" >&2
)"}, 0, "", "from stdin\n"},
    {"bash_runtime_errors", bash, {"-c", R"(
nosuchcommand-xyz
echo "rc=$?"
cd /nonexistent
echo "rc=$?"
set -u
echo "$unset_variable"
echo not reached
)"}, 127, "", ""},
    {"bash_syntax_error", bash, {"-c", "echo before; if then fi"}, 2, "", ""},
    {"bash_exec_chain", bash, {"-c", R"(echo bash >&2; exec sh -c 'echo sh >&2; exec ls /nonexistent')"}, 2,
     "", ""},
    {"sh_script", "/bin/sh", {"-c", R"(
echo out
echo err 1>&2
exec 4>&2
echo four >&4
(cd /nonexistent-dir)
ls /nonexistent || echo "ls failed"
{ echo group >&2; } 2>group.txt
exec ls /nonexistent-final
)"}, 2, "", ""},

    // ---- coreutils ----
    {"ls_long_listing_and_missing", "/usr/bin/ls", {"-lnR", "--time-style=+T", "d", "/nonexistent"}, 2,
     "mkdir d d/sub; : > d/a; printf x > d/c; chmod 640 d/c; ln -s a d/link; : > d/sub/e", ""},
    {"cat_files_stdin_and_missing", "/usr/bin/cat", {"a", "-", "missing", "b"}, 1, text_files,
     "from stdin\n"},
    {"cp_copies_and_failures", bash, {"-c", R"(
cp -v a copy-of-a
cp -r dir dir2
cp missing c; echo "rc=$?"
cp a /nonexistent/x; echo "rc=$?"
cp -v a b dir
)"}, 0, text_files + "mkdir dir; printf 'in dir\\n' > dir/f", ""},
    {"sort_outputs_and_errors", bash, {"-c", R"(
sort -n nums -o sorted.txt
sort -c nums; echo "rc=$?"
sort -r words
sort missing; echo "rc=$?"
sort --bogus
)"}, 2, text_files, ""},
    {"head_and_wc", bash, {"-c", R"(
head -n 2 a b missing; echo "rc=$?"
head -c 5
echo
wc a b missing; echo "rc=$?"
wc -l < a
)"}, 0, text_files, "stdin bytes\n"},
    {"env_runs_programs", bash, {"-c", R"(
env -i A=1 B=2 /usr/bin/printenv A B
env -u HOME /usr/bin/printenv HOME; echo "rc=$?"
env /nonexistent/cmd; echo "rc=$?"
env --bogus; echo "rc=$?"
env A=3 sh -c 'echo "A=$A" >&2'
)"}, 0, "", ""},
    {"xargs_runs_commands", bash, {"-c", R"(
printf 'a\nmissing\nb\n' | xargs -n1 cat; echo "rc=$?"
printf '1 2 3\n' | xargs -n1 sh -c 'echo "item $0" >&2'
printf 'x\n' | xargs /nonexistent; echo "rc=$?"
)"}, 0, text_files, ""},

    // ---- text tools ----
    {"grep_matches_and_errors", bash, {"-c", R"(
grep -n beta a missing; echo "rc=$?"
grep -c a a b
grep -E '(' a; echo "rc=$?"
grep -rl alpha . | sort
grep -q nomatch a; echo "rc=$?"
)"}, 0, text_files, ""},
    {"sed_edits_and_errors", bash, {"-c", R"(
sed -n 's/alpha/ALPHA/p' a
cp b edit.txt
sed -i 's/two/TWO/' edit.txt
sed 'w sed-out.txt' a > /dev/null
sed 'bogus' a; echo "rc=$?"
sed -n '$=' missing a; echo "rc=$?"
)"}, 0, text_files, ""},
    {"awk_streams_and_errors", bash, {"-c", R"(
awk '{ print NR ": " $0; print "to stderr " NR > "/dev/stderr" } END { print "lines", NR > "awk-out.txt" }' a
awk 'BEGIN { printf "no newline" > "/dev/stderr"; exit 3 }'; echo " rc=$?"
awk '{' ; echo "rc=$?"
awk '{ print }' missing; echo "rc=$?"
)"}, 0, text_files, ""},
    {"find_walks_and_errors", bash, {"-c", R"(
find . -name '*.txt' -type f | sort
find . /nonexistent -maxdepth 0; echo "rc=$?"
find . -type f -name 'a*' -exec wc -c {} + | sort
find . -name b -exec sh -c 'echo "found $1" >&2' sh {} \;
find . -newer /nonexistent; echo "rc=$?"
find . -printf '%y %m %p\n' | sort
)"}, 0, text_files + "mkdir -p t/u; printf 1 > t/one.txt; printf 2 > t/u/two.txt; printf x > t/u/a3", ""},
    {"tar_archives", bash, {"-c", R"(
fixed='--sort=name --mtime=@0 --owner=0 --group=0 --numeric-owner'
tar $fixed -cvf out.tar dir
tar -tvf out.tar
mkdir x
tar -xvf out.tar -C x
tar -xf missing.tar; echo "rc=$?"
tar $fixed -cvf - dir | gzip -n > out.tgz
gzip -dc out.tgz | tar -tvf -
tar -tf out.tgz -z dir/nonexistent; echo "rc=$?"
)"}, 0, "mkdir -p dir/sub; printf 'data\\n' > dir/f; printf 'more\\n' > dir/sub/g", ""},

    // ---- build tools ----
    {"make_with_a_failing_rule", bash, {"-c", R"(
make; echo "rc=$?"
make -k after broken; echo "rc=$?"
make nosuchtarget; echo "rc=$?"
)"}, 0, R"(cat > Makefile <<'EOF'
all: first second broken after

first:
	@echo "making first"
	echo first > first.out

second: first
	@echo "second to stderr" >&2
	cp first.out second.out

broken:
	@echo "about to fail" >&2
	ls /nonexistent-make

after:
	@echo after
EOF
)", ""},
    {"gcc_compiles_with_errors", bash, {"-c", R"(
gcc -Wall -c bad.c -o bad.o; echo "rc=$?"
TERM=xterm gcc -Wall -c bad.c -o bad.o; echo "rc=$?"
gcc -Wall -O1 good.c -o good; echo "rc=$?"
./good; echo "rc=$?"
gcc -c missing.c; echo "rc=$?"
)"}, 0, R"(cat > bad.c <<'EOF'
int f(void) {
  int unused;
  return undeclared + 1;
}
EOF
cat > good.c <<'EOF'
#include <stdio.h>
#include <errno.h>
int main(void) {
  printf("good on stdout\n");
  fprintf(stderr, "good on stderr %d\n", 42);
  errno = ENOENT;
  perror("good perror");
  return 7;
}
EOF
)", ""},
    {"git_commands_and_hooks", bash, {"-c", R"(
cd repo
git commit --allow-empty -m second; echo "rc=$?"
git commit --allow-empty -m 'reject me'; echo "rc=$?"
git log --format='%H %an %ad %s' --date=iso
git checkout no-such-branch; echo "rc=$?"
git rev-parse --verify nope; echo "rc=$?"
git frobnicate; echo "rc=$?"
git status --short
git show --stat --format=fuller HEAD
)"}, 0, R"(git init -q -b main repo
cd repo
cat > .git/hooks/pre-commit <<'EOF'
#!/bin/sh
echo "pre-commit hook: checking" >&2
EOF
cat > .git/hooks/commit-msg <<'EOF'
#!/bin/sh
if grep -q reject "$1"; then echo "commit-msg hook: rejected" >&2; exit 1; fi
EOF
cat > .git/hooks/post-commit <<'EOF'
#!/bin/sh
echo "post-commit hook" >&2
EOF
chmod +x .git/hooks/pre-commit .git/hooks/commit-msg .git/hooks/post-commit
git commit -q --allow-empty -m initial
)", ""},

    // ---- interpreters ----
    {"python3_streams_children_threads_raise", "/usr/bin/python3", {"-c", R"(
import logging, os, subprocess, sys, threading, warnings
print("out line")
sys.stderr.write("err line\n")
print("print to stderr", file=sys.stderr, flush=True)
logging.basicConfig(format="%(levelname)s:%(message)s")
logging.warning("a warning from logging")
warnings.warn("a python warning")
r = subprocess.run(["/usr/bin/ls", "/nonexistent"])
print("ls", r.returncode, flush=True)
r = subprocess.run("echo shell-child >&2; exit 4", shell=True)
print("sh", r.returncode, flush=True)
os.system("cat /nonexistent")
events = [threading.Event() for _ in range(4)]
def work(i):
    events[i].wait()
    sys.stderr.write("thread %d\n" % i)
threads = [threading.Thread(target=work, args=(i,)) for i in range(4)]
for t in threads:
    t.start()
for i, t in enumerate(threads):
    events[i].set()
    t.join()
with open("py.txt", "w") as f:
    f.write("python data\n")
raise RuntimeError("raised at the end")
)"}, 1, "", ""},
    {"python3_killed_by_a_signal", "/usr/bin/python3", {"-c", R"(
import os, signal, sys
sys.stderr.write("about to be killed\n")
sys.stderr.flush()
os.kill(os.getpid(), signal.SIGTERM)
)"}, 128 + 15, "", ""},
    {"perl_streams_children_threads_die", "/usr/bin/perl", {"-e", R"(
use threads;
$| = 1;
print "out line\n";
print STDERR "err line\n";
printf STDERR "%s %d\n", "formatted", 42;
warn "a warning\n";
warn "warning with line";
system("/usr/bin/ls", "/nonexistent"); print "ls ", $? >> 8, "\n";
system("echo shell-child >&2; exit 4"); print "sh ", $? >> 8, "\n";
my $pid = fork();
if ($pid == 0) { print STDERR "forked child\n"; exit 3 }
waitpid($pid, 0); print "child ", $? >> 8, "\n";
open(my $fh, ">", "perl.txt") or die; print $fh "perl data\n"; close $fh;
for my $i (1..3) { threads->create(sub { print STDERR "thread $i\n" })->join(); }
$! = 0; print STDERR "last line\n"; print "errno after print: ", $! + 0, "\n";
$! = 0; $? = 0;
die "dying at the end\n";
)"}, 255, "", ""},

    // ---- descriptors closed behind the library's back ----
    // A copy of 2 closed with close_range, and a file opened next on its
    // number: the file gets its data only.
    {"python3_closerange_then_open", "/usr/bin/python3", {"-c", R"(
import os
n = os.open("/dev/null", os.O_RDONLY)
os.close(n)
os.dup2(2, n)
os.write(n, b"through a copy\n")
os.closerange(n, n + 1)
fd = os.open("data.txt", os.O_WRONLY | os.O_CREAT, 0o644)
os.write(fd, b"file data\n")
print(fd == n)
)"}, 0, "", ""},
    // Inside { ...; } 2>file bash keeps its saved copy of 2 on a close-on-exec
    // descriptor, which the exec of the program it runs there closes: the
    // files that program opens, one of them on that number, get their data
    // only.
    {"bash_saved_copy_closed_by_exec", bash, {"-c", R"(
echo before >&2
{ /usr/bin/python3 -c '
import os
fds = [os.open("f%d" % i, os.O_WRONLY | os.O_CREAT, 0o644) for i in range(20)]
for fd in fds:
    os.write(fd, b"data\n")
'; } 2>err.txt
echo after >&2
)"}, 0, "", ""},
    // Saved copies of descriptor 2 made with fcntl(F_DUPFD_CLOEXEC), as
    // perl's open(">&") and Python's os.dup make them, are tracked like every
    // other copy: what goes through them is marked.
    {"perl_saved_copy_of_stderr", "/usr/bin/perl", {"-e", R"(
open(my $save, ">&", \*STDERR) or die; print $save "through a saved copy\n"; close $save;
print STDERR "on stderr\n";
)"}, 0, "", ""},
    {"python3_saved_copy_of_stderr", "/usr/bin/python3", {"-c", R"(
import os
fd = os.dup(2)
os.write(fd, b"through a saved copy\n")
os.close(fd)
os.write(2, b"on stderr\n")
)"}, 0, "", ""},
};

enum class mode { terminal, forced_pipe };

struct corpus_param {
  const corpus_case *c;
  mode m;
};

std::string name_of(const corpus_param &p) {
  return p.c->name + (p.m == mode::terminal ? "_on_a_terminal" : "_on_a_forced_pipe");
}

void PrintTo(const corpus_param &p, std::ostream *out) { *out << name_of(p); }

struct corpus_param_name {
  std::string operator()(const ::testing::TestParamInfo<corpus_param> &info) const {
    return name_of(info.param);
  }
};

class corpus : public ::testing::TestWithParam<corpus_param> {};

TEST_P(corpus, same_results_as_without_the_library) {
  const corpus_case &c = *GetParam().c;
  const mode m = GetParam().m;
  VANTOREL_REQUIRE_TOOL(c.name.substr(0, c.name.find('_')));
  scratch_dir dir(c.name);
  working_directory in_dir(dir.path());

  probe_options opt;
  opt.env = fixed_environment;
  opt.env.push_back("VANTOREL_FDS=2,");
  opt.env.push_back("VANTOREL_PRE=" + std::string(corpus_pre));
  opt.env.push_back("VANTOREL_POST=" + std::string(corpus_post));
  if (m == mode::terminal) {
    opt.fds = {{1, channel::pipe}, {2, channel::terminal}};
  } else {
    opt.fds = {{1, channel::pipe}, {2, channel::pipe}};
    opt.env.push_back("VANTOREL_FORCE_WRITE=1");
  }
  opt.stdin_data = c.stdin_data;
  opt.timeout_seconds = 60;

  auto run = [&](bool preload) {
    dir.clear();
    if (!c.setup.empty()) {
      probe_options setup_opt = opt;
      setup_opt.preload = false;
      setup_opt.fds = {{1, channel::pipe}, {2, channel::pipe}};
      setup_opt.stdin_data.clear();
      probe_result s = run_probe(bash, {"-e", "-c", c.setup}, setup_opt);
      EXPECT_EQ(s.exit_code, 0) << "setup failed" << s;
    }
    probe_options run_opt = opt;
    run_opt.preload = preload;
    probe_result r = run_probe(c.program, c.args, run_opt);
    return std::pair(r, list_directory(dir.path()));
  };
  const auto [plain, plain_files] = run(false);
  const auto [with, with_files] = run(true);
  auto stderr_of = [&](const probe_result &r) {
    return m == mode::terminal ? r.terminal : r.pipes.at(2);
  };

  // The case itself does what it says without the library.
  ASSERT_FALSE(plain.timed_out) << plain;
  ASSERT_EQ(plain.exit_code, c.exit_code) << plain;
  ASSERT_FALSE(stderr_of(plain).empty()) << "the case writes nothing to stderr" << plain;
  ASSERT_EQ(scan_markers(stderr_of(plain)).pairs, 0u) << plain;

  EXPECT_FALSE(with.timed_out) << with;
  EXPECT_EQ(with.exit_code, plain.exit_code) << with;
  EXPECT_EQ(with.pipes.at(1), plain.pipes.at(1)) << "stdout differs" << with << "without:" << plain;
  marker_scan scan = scan_markers(stderr_of(with));
  EXPECT_EQ(scan.fault, "") << with;
  EXPECT_EQ(scan.text, stderr_of(plain)) << "stderr differs" << with << "without:" << plain;
  EXPECT_GT(scan.pairs, 0u) << "nothing marked" << with;
  EXPECT_EQ(scan.unmarked, c.unmarked) << "unmarked stderr" << with;
  EXPECT_TRUE(with_files == plain_files) << "files differ:" << listing_difference(plain_files, with_files);
}

std::vector<corpus_param> params_of(const std::vector<corpus_case> &table) {
  std::vector<corpus_param> out;
  for (const corpus_case &c : table)
    for (mode m : {mode::terminal, mode::forced_pipe})
      out.push_back({&c, m});
  return out;
}

INSTANTIATE_TEST_SUITE_P(programs, corpus, ::testing::ValuesIn(params_of(cases)), corpus_param_name{});

}  // namespace
