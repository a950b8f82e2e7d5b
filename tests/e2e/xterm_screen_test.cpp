// What a person sees: a script writing coloured and UTF-8 text to stderr a
// byte at a time (bash's printf and echo builtins), in xterm under Xvfb.
// With the library the text reads as without it: xterm's own dump of its
// screen (its print-screen, CSI i, to a command), made when xterm has read
// everything before it, is the same. A screenshot of each run stays in the
// build tree for a look (<build>/tests/e2e/xterm_screens); it is not
// compared, since xterm paints when it likes.
#include "harness.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

const char script[] = R"(printf '\033[1;31merror:\033[0m %s\n' "disk full" >&2
echo -e "\033[32mG\033[0m \033[4mplain\033[0m" >&2
printf "Fehler: Datei \303\274bergr\303\266\303\237e \342\234\227\n" >&2
printf '\033]0;title\007after a title\n' >&2
echo "last line" >&2
printf '\033[i'
until grep -q "last line" "$1" 2>/dev/null; do sleep 0.05; done
xwd -root -silent -out "$2"
)";

// An X server of its own on a display number it picks (-displayfd).
class x_server {
 public:
  x_server() {
    int ends[2];
    if (pipe(ends) != 0)
      return;
    pid_ = fork();
    if (pid_ == 0) {
      close(ends[0]);
      int null = open("/dev/null", O_RDWR);
      dup2(null, 1);
      dup2(null, 2);
      std::string fd = std::to_string(ends[1]);
      // -noreset: an X server starts over when its last client goes, and
      // refuses connections meanwhile; the readiness probe below and the
      // run without the library are each such a last client.
      execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-noreset", "-screen", "0", "660x200x24", "-nolisten",
             "tcp", static_cast<char *>(nullptr));
      _exit(127);
    }
    close(ends[1]);
    // The server writes its number, then a newline in a write of its own,
    // and ends when that one fails: the pipe is closed only once the
    // newline is in.
    std::string number;
    for (pollfd ready{ends[0], POLLIN, 0}; number.find('\n') == std::string::npos && poll(&ready, 1, 20000) == 1;) {
      char chunk[16];
      long n = read(ends[0], chunk, sizeof chunk);
      if (n <= 0)
        break;
      number.append(chunk, std::size_t(n));
    }
    if (number.find('\n') != std::string::npos)
      display_ = ":" + number.substr(0, number.find('\n'));
    close(ends[0]);
    // The server takes connections on its socket once it is up.
    const std::string socket_path = "/tmp/.X11-unix/X" + display_.substr(display_.empty() ? 0 : 1);
    for (int tries = 0; !display_.empty() && !accepts(socket_path); ++tries) {
      if (tries == 2000 || waitpid(pid_, nullptr, WNOHANG) == pid_) {
        display_.clear();
        break;
      }
      usleep(10000);
    }
  }
  x_server(const x_server &) = delete;
  x_server &operator=(const x_server &) = delete;
  ~x_server() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  const std::string &display() const { return display_; }

 private:
  static bool accepts(const std::string &path) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    bool ok = fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    if (fd >= 0)
      close(fd);
    return ok;
  }

  pid_t pid_ = -1;
  std::string display_;
};

struct screen {
  std::string dump;  // xterm's print of its screen
  probe_result run;
};

std::string output_of(const std::string &command) {
  std::string out;
  if (FILE *pipe = popen(command.c_str(), "r")) {
    char buf[4096];
    for (std::size_t n; (n = fread(buf, 1, sizeof buf, pipe)) > 0;)
      out.append(buf, n);
    pclose(pipe);
  }
  return out;
}

screen show(const x_server &x, const scratch_dir &dir, const std::string &name, bool with_library) {
  const std::string dump = dir.file(name + ".dump"), shot = dir.file(name + ".xwd");
  const std::string script_file = dir.file("show.sh");
  {
    FILE *out = std::fopen(script_file.c_str(), "w");
    std::fputs(script, out);
    std::fclose(out);
  }
  std::vector<std::string> args = {"-geometry", "80x8+0+0", "-bg", "black", "-fg", "white", "+sb",
                                   "-xrm", "XTerm*printerCommand: cat > " + dump,
                                   "-xrm", "XTerm*printAttributes: 0", "-xrm", "XTerm*printerAutoClose: true",
                                   "-e", "env"};
  if (with_library) {
    args.push_back("LD_PRELOAD=" + preload_list());
    args.push_back("VANTOREL_FDS=2,");
  }
  for (const char *rest : {"/bin/bash", script_file.c_str(), dump.c_str(), shot.c_str()})
    args.push_back(rest);
  probe_options opt;
  opt.preload = false;
  opt.env = {"DISPLAY=" + x.display(), "LC_ALL=C.UTF-8", "LANG=C.UTF-8", "TERM=xterm"};
  opt.fds = {{1, channel::pipe}, {2, channel::pipe}};
  opt.timeout_seconds = 120;  // xterm's dump is waited for without a bound of its own
  screen s;
  s.run = run_probe(find_tool("xterm"), args, opt);
  s.dump = read_file(dump);
  const std::string keep = VANTOREL_XTERM_SCREENS "/" + name + "-" + std::string(test_abi()) + ".png";
  mkdir(VANTOREL_XTERM_SCREENS, 0755);
  output_of("convert '" + shot + "' '" + keep + "'");
  return s;
}

TEST(xterm_screen, text_reads_as_without_the_library) {
  VANTOREL_REQUIRE_TOOL("xterm", "xvfb:Xvfb", "x11-apps:xwd", "imagemagick:/usr/bin/convert");
  x_server x;
  ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
  scratch_dir dir("xterm_screen");
  screen plain = show(x, dir, "without-library", false);
  ASSERT_EQ(plain.run.exit_code, 0) << plain.run;
  ASSERT_NE(plain.dump.find("error: disk full\nG plain\nFehler: Datei \303\274bergr\303\266\303\237e"),
            std::string::npos)
      << escaped(plain.dump);
  screen with = show(x, dir, "with-library", true);
  ASSERT_EQ(with.run.exit_code, 0) << with.run;
  EXPECT_EQ(with.dump, plain.dump) << escaped(with.dump) << " (screenshots in " VANTOREL_XTERM_SCREENS ")";
}

}  // namespace
