#include "remedies.hpp"

#include <cctype>

#include "paths.hpp"
#include "text.hpp"

namespace vantorel_cli {

std::string shell_word(std::string_view word) {
  // No shell expands or splits these; '=' and '%' only not first (zsh's
  // =cmd, fish's %job).
  bool plain = !word.empty() && word.front() != '=' && word.front() != '%';
  for (char c : word)
    plain = plain && (std::isalnum(static_cast<unsigned char>(c)) ||
                      std::string_view("_@%+=:,./-").find(c) != std::string_view::npos);
  return plain ? std::string(word) : sh_quote(word);
}

std::string command_line(const std::vector<std::string> &words) {
  std::string out;
  for (const std::string &w : words)
    out += (out.empty() ? "" : " ") + shell_word(w);
  return out;
}

std::string vantorel_word(const std::string &own_path, bool own_on_path, bool privileged) {
  if (own_path.empty())
    return "vantorel";
  if (!own_on_path)
    return own_path;
  if (!privileged)
    return "vantorel";
  // The directories of sudo's secure_path and of su's and doas's defaults.
  std::string_view dir = own_path;
  dir.remove_suffix(base_name(own_path).size() + 1);
  for (std::string_view system : {"/usr/local/sbin", "/usr/local/bin", "/usr/sbin", "/usr/bin", "/sbin", "/bin"})
    if (dir == system)
      return "vantorel";
  return own_path;
}

bool resets_environment(std::string_view name) {
  return name == "sudo" || name == "doas" || name == "su" || name == "pkexec" || name == "run0";
}

namespace {

// The options of each runner that take the next word as their argument.
bool takes_argument(std::string_view runner, std::string_view option) {
  std::string_view list;
  if (runner == "sudo")
    list = " -u -g -C -D -h -p -r -t -T -U --user --group --close-from --chdir --host --prompt --role --type "
           "--command-timeout --other-user ";
  else if (runner == "doas")
    list = " -a -C -u ";
  else if (runner == "pkexec")
    list = " --user ";
  else if (runner == "run0")
    list = " -u -g -D --user --group --chdir --nice --setenv --property --unit --slice --machine ";
  else if (runner == "su")
    list = " -c -g -G -s -w --command --group --supp-group --shell --whitelist-environment --session-command ";
  return list.find(" " + std::string(option) + " ") != std::string_view::npos;
}

// su: the command of -c run by vantorel, or the shell su starts.
std::string su_form(std::string_view runner, const std::vector<std::string> &args,
                    const std::vector<std::string> &vantorel) {
  auto under_vantorel = [&](const std::string &command) {
    // A command of plain words runs as words; anything else through sh.
    bool words = !command.empty();
    for (const std::string &w : split(command, " \t", empty_pieces::drop))
      words = words && shell_word(w) == w;
    return sh_quote(command_line(vantorel) + " " + (words ? command : command_line({"sh", "-c", command})));
  };
  std::string line = shell_word(runner);
  bool given = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string &a = args[i];
    if ((a == "-c" || a == "--command") && i + 1 < args.size()) {
      line += " " + a + " " + under_vantorel(args[++i]);
      given = true;
    } else if (a.starts_with("--command=")) {
      line += " --command=" + under_vantorel(a.substr(10));
      given = true;
    } else if (a.size() > 2 && a.starts_with("-c")) {
      line += " -c " + under_vantorel(a.substr(2));
      given = true;
    } else {
      line += " " + shell_word(a);
    }
  }
  // No command: the shell su starts, run by vantorel (su sets SHELL to it).
  if (!given)
    line += " -c " + sh_quote(command_line(vantorel) + " \"$SHELL\"");
  return line;
}

}  // namespace

std::string privileged_form(std::string_view runner, const std::vector<std::string> &args,
                            const std::vector<std::string> &vantorel) {
  std::string_view name = base_name(runner);
  if (name == "su")
    return su_form(runner, args, vantorel);
  std::size_t at = 0;
  while (at < args.size() && args[at].starts_with("-")) {
    if (args[at] == "--") {
      ++at;
      break;
    }
    if (args[at].find('=') == std::string::npos && takes_argument(name, args[at]))
      ++at;
    ++at;
  }
  std::vector<std::string> options(args.begin(), args.begin() + static_cast<std::ptrdiff_t>(std::min(at, args.size())));
  std::vector<std::string> command(args.begin() + static_cast<std::ptrdiff_t>(std::min(at, args.size())), args.end());
  std::string line = command_line({std::string(runner)});
  if (!options.empty())
    line += " " + command_line(options);
  line += " " + command_line(vantorel);
  return line + " " + (command.empty() ? std::string("\"$SHELL\"") : command_line(command));
}

std::string diagnostics_program(std::string_view driver) {
  std::string_view name = base_name(driver);
  // A version after the name: gcc-12, g++-12.2.
  if (std::size_t dash = name.rfind('-'); dash != std::string_view::npos &&
                                          name.find_first_not_of("0123456789.", dash + 1) == std::string_view::npos &&
                                          dash + 1 < name.size())
    name = name.substr(0, dash);
  // A target triplet before it: x86_64-linux-gnu-gcc.
  if (std::size_t dash = name.rfind('-'); dash != std::string_view::npos)
    name = name.substr(dash + 1);
  if (name == "gcc" || name == "cc" || name == "c89" || name == "c99")
    return "cc1";
  if (name == "g++" || name == "c++")
    return "cc1plus";
  if (name == "gfortran")
    return "f951";
  if (name == "gccgo")
    return "go1";
  return {};
}

}  // namespace vantorel_cli
