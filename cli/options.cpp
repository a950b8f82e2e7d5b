#include "options.hpp"

namespace vantorel_cli {

namespace {

using parsed = result<options>;

// Added to command-line errors only; an error in the file is prefixed with its path instead.
constexpr std::string_view try_help = "\nTry 'vantorel --help' for more information.";
constexpr std::string_view from_command_line = "command line";

// The settings of one source (the command line, or the file) before they
// are combined.
struct settings {
  options o;
  std::optional<std::string> style;  // every --style, joined by commas
  std::optional<std::string> pre;    // --pre, expanded
  bool fds = false, supervise = false, quiet = false, verbose = false;  // given
  bool help = false, version = false, print = false, check = false, shell = false;
  std::size_t command_at = 0;  // index of COMMAND in the words
};

// GNU's words for --color.
std::optional<color_when> color_word(std::string_view w) {
  if (w == "always" || w == "yes" || w == "force")
    return color_when::always;
  if (w == "never" || w == "no" || w == "none")
    return color_when::never;
  if (w == "auto" || w == "tty" || w == "if-tty")
    return color_when::automatic;
  // The comparison is exact, so "Always" or an empty word ends here and becomes an error in the
  // caller.
  return std::nullopt;
}

// How an option takes its argument.
enum class takes {
  nothing,        // a flag: --name=... is no such option
  argument,       // inline (--name=V, -xV) or the next word
  inline_only,    // --color: alone it means always, a value only inline
  optional_word,  // --shell: inline, or the next word unless it is an option
};

// One option as given: its name as the user wrote it (for messages), its
// argument, and where it came from.
struct option_use {
  std::string name;
  std::optional<std::string> value;
  bool inline_value = false;  // given as --name=V or -xV
  const std::string &source;
};

using error = std::optional<std::string>;

error set_fds(settings &s, const option_use &u) {
  auto list = descriptor_list(*u.value);
  if (!list)
    return u.name + ": " + list.error;
  s.o.fds = *list.value;
  s.fds = true;
  s.o.origin["fds"] = u.source;
  return {};
}

error add_style(settings &s, const option_use &u) {
  auto seq = style_sequence(*u.value);  // each one checked as given
  if (!seq)
    return u.name + ": " + seq.error;
  s.style = s.style ? *s.style + "," + *u.value : *u.value;
  s.o.origin["markers"] = u.source;
  return {};
}

// --pre or --post into `to`, escapes expanded.
error set_marker(settings &s, const option_use &u, std::optional<std::string> &to) {
  auto bytes = expand_escapes(*u.value);
  if (!bytes)
    return u.name + ": " + bytes.error;
  to = *bytes.value;
  s.o.origin["markers"] = u.source;
  return {};
}
// The source keeps its --pre (it may meet a --style there); --post goes
// into the options.
error set_pre(settings &s, const option_use &u) { return set_marker(s, u, s.pre); }
error set_post(settings &s, const option_use &u) { return set_marker(s, u, s.o.post); }

error set_color(settings &s, const option_use &u) {
  std::string when = u.value.value_or("always");
  auto c = color_word(when);
  if (!c)
    return u.name + ": '" + when + "' is not always (yes, force), never (no, none) or auto (tty, if-tty)";
  s.o.color = *c;
  s.o.color_given = true;
  s.o.origin["color"] = u.source;
  return {};
}

error add_ignore(settings &s, const option_use &u) {
  if (u.value->empty())
    return u.name + ": empty program name";
  s.o.ignore.push_back(*u.value);
  std::string &from = s.o.origin["ignore"];
  if (from.find(u.source) == std::string::npos)
    from += (from.empty() ? "" : ", ") + u.source;
  return {};
}

error set_supervise(settings &s, const option_use &u) {
  if (*u.value == "auto")
    s.o.supervise = supervise_when::automatic;
  else if (*u.value == "always")
    s.o.supervise = supervise_when::always;
  else if (*u.value == "never")
    s.o.supervise = supervise_when::never;
  else
    return u.name + ": '" + *u.value + "' is not auto, always or never";
  s.supervise = true;
  s.o.origin["supervise"] = u.source;
  return {};
}

error set_shell(settings &s, const option_use &u) {
  s.shell = true;
  if (u.value)
    s.o.shell = *u.value;
  if (u.inline_value && u.value->empty())
    return u.name + ": empty shell name";
  return {};
}

// A flag of the source or of the options.
template <bool settings::*flag>
error source_flag(settings &s, const option_use &) {
  s.*flag = true;
  return {};
}
template <bool options::*flag>
error option_flag(settings &s, const option_use &) {
  s.o.*flag = true;
  return {};
}
error set_quiet(settings &s, const option_use &) {
  s.o.quiet = s.quiet = true;
  return {};
}
error set_verbose(settings &s, const option_use &) {
  s.o.verbose = s.verbose = true;
  return {};
}

struct option_entry {
  std::string_view long_name;
  std::string_view other_long_name;  // another spelling, or empty
  char short_name;                   // 0: none
  takes argument;
  bool in_file;  // allowed in the configuration file: a setting
  error (*apply)(settings &, const option_use &);
};

constexpr option_entry option_table[] = {
    {"--fds", {}, 'd', takes::argument, true, set_fds},
    {"--style", {}, 's', takes::argument, true, add_style},
    {"--pre", {}, 0, takes::argument, true, set_pre},
    {"--post", {}, 0, takes::argument, true, set_post},
    {"--color", "--colour", 0, takes::inline_only, true, set_color},
    {"--ignore", {}, 'i', takes::argument, true, add_ignore},
    {"--supervise", {}, 0, takes::argument, true, set_supervise},
    {"--quiet", {}, 'q', takes::nothing, true, set_quiet},
    {"--verbose", {}, 'v', takes::nothing, true, set_verbose},
    {"--shell", {}, 0, takes::optional_word, false, set_shell},
    {"--print-env", {}, 0, takes::nothing, false, source_flag<&settings::print>},
    {"--check", {}, 0, takes::nothing, false, source_flag<&settings::check>},
    {"--exec", {}, 0, takes::nothing, false, option_flag<&options::replace>},
    {"--help", {}, 'h', takes::nothing, false, source_flag<&settings::help>},
    {"--version", {}, 0, takes::nothing, false, source_flag<&settings::version>},
};

// "--fds, --style, ... and --verbose": the settings a file may hold.
std::string file_settings() {
  std::vector<std::string_view> names;
  for (const option_entry &entry : option_table)
    if (entry.in_file)
      names.push_back(entry.long_name);
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i)
    out += std::string(i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") + std::string(names[i]);
  return out;
}

// The options of one source being read: `args`, at `i`.
struct word_reader {
  const std::vector<std::string> &args;
  std::size_t i;
  settings &s;
  const std::string &source;
  bool in_file;

  // Applies `entry`, given as `name` with `inline_value`, taking its
  // argument from the next word when it needs one.
  error use(const option_entry &entry, std::string name, std::optional<std::string> inline_value) {
    if (in_file && !entry.in_file)
      return "'" + name + "' is not a setting (only " + file_settings() + " are)";
    option_use u{std::move(name), std::move(inline_value), false, source};
    u.inline_value = u.value.has_value();
    if (u.value)
      return entry.apply(s, u);
    if (entry.argument == takes::argument) {
      if (i + 1 >= args.size())
        return "option '" + u.name + "' needs an argument";
      u.value = args[++i];
    } else if (entry.argument == takes::optional_word && i + 1 < args.size() && !args[i + 1].starts_with("-")) {
      u.value = args[++i];
    }
    return entry.apply(s, u);
  }

  // --name or --name=value.
  error read_long(const std::string &arg) {
    for (const option_entry &entry : option_table)
      for (std::string_view name : {entry.long_name, entry.other_long_name}) {
        if (name.empty() || !arg.starts_with(name))
          continue;
        if (arg.size() == name.size())
          return use(entry, std::string(name), std::nullopt);
        if (arg[name.size()] == '=' && entry.argument != takes::nothing)
          return use(entry, std::string(name), arg.substr(name.size() + 1));
      }
    return "unknown option '" + arg + "'";
  }

  // A cluster of short options: flags first, one with an argument last,
  // which takes the rest of the word or the next one.
  error read_short(const std::string &arg) {
    for (std::size_t k = 1; k < arg.size(); ++k) {
      const option_entry *entry = nullptr;
      for (const option_entry &candidate : option_table)
        if (candidate.short_name == arg[k])
          entry = &candidate;
      if (entry == nullptr)
        return std::string("unknown option '-") + arg[k] + "'";
      std::string name = std::string("-") + arg[k];
      if (entry->argument == takes::nothing) {
        if (auto e = use(*entry, name, std::nullopt))
          return e;
        continue;
      }
      return use(*entry, name, k + 1 < arg.size() ? std::optional<std::string>(arg.substr(k + 1)) : std::nullopt);
    }
    return {};
  }
};

// Reads options from `args` into `s`, noting `source` as their origin.
// `in_file`: a configuration line, where only settings are allowed.
error read_words(const std::vector<std::string> &args, settings &s, const std::string &source, bool in_file) {
  word_reader r{args, 0, s, source, in_file};
  for (; r.i < args.size(); ++r.i) {
    const std::string &arg = args[r.i];
    if (arg == "--" && !in_file) {
      ++r.i;
      break;
    }
    if (arg.size() < 2 || arg[0] != '-') {
      if (in_file)
        return "'" + arg + "' is not an option";
      break;
    }
    if (auto e = arg[1] == '-' ? r.read_long(arg) : r.read_short(arg))
      return e;
  }
  s.command_at = std::min(r.i, args.size());
  return std::nullopt;
}

// A configuration line as words: "--opt=value" or "--opt" alone is one
// word; "--opt value" is two, the value being the rest of the line as it is.
std::vector<std::string> line_words(std::string_view line) {
  // A '=' in the first word settles it: "--pre=a b" stays one word with its blank, while "--style
  // bold, red" becomes "--style" and "bold, red".
  std::size_t blank = line.find_first_of(" \t");
  std::string_view head = line.substr(0, blank);
  if (blank == std::string_view::npos || head.find('=') != std::string_view::npos)
    return {std::string(line)};
  // Relies on a trimmed line: a blank inside it is followed by something else, so the search
  // cannot come back empty and substr stays in range.
  std::size_t value = line.find_first_not_of(" \t", blank);
  return {std::string(head), std::string(line.substr(value))};
}

// Returns a view into `s`, so the text behind it must outlive the result. Dropping '\r' lets files
// with CRLF line ends work; a blank line comes back empty.
std::string_view trimmed(std::string_view s) {
  std::size_t start = s.find_first_not_of(" \t\r");
  if (start == std::string_view::npos)
    return {};
  return s.substr(start, s.find_last_not_of(" \t\r") - start + 1);
}

// The file's settings, line by line; an error names the file and the line.
std::optional<std::string> read_file(const config_file &file, settings &s) {
  std::string_view text = file.text;
  int number = 0;
  while (!text.empty()) {
    std::size_t newline = text.find('\n');
    std::string_view line = trimmed(text.substr(0, newline));
    // Takes the line and its newline off the front. A last line without a newline takes all that
    // is left, which ends the loop.
    text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
    // Counted before blank and comment lines are skipped, so the number agrees with what an editor
    // shows.
    ++number;
    if (line.empty() || line.front() == '#')
      continue;
    // Serves twice, as the origin noted for each setting on the line and as the prefix of an
    // error, for example "PATH:3".
    std::string where = file.path + ":" + std::to_string(number);
    if (auto e = read_words(line_words(line), s, where, true))
      return where + ": " + *e;
  }
  return std::nullopt;
}

// Marker strings from one source's --style/--pre/--post.
std::optional<std::string> settle_markers(settings &s) {
  // Looks at one source only: --style in the file and --pre on the command line do not clash, as
  // the command line's markers replace the file's.
  if (s.style && s.pre)
    return std::string("--style and --pre both set the text before marked output; give one");
  if (s.style)
    s.o.pre = *style_sequence(*s.style).value;
  else if (s.pre)
    s.o.pre = s.pre;
  // True for --post alone too, which is enough to keep the file's --style and --pre out of the
  // merge.
  s.o.markers_given = s.o.pre.has_value() || s.o.post.has_value();
  return std::nullopt;
}

// Whether `bytes` holds an SGR sequence that resets every attribute:
// "\e[m", or "\e[...m" with a parameter 0.
bool holds_reset(std::string_view bytes) {
  for (std::size_t at = bytes.find("\033["); at != std::string_view::npos; at = bytes.find("\033[", at + 1)) {
    // Starts after the escape byte and '[' and runs over digits and semicolons to the byte that
    // ends the sequence. Only 'm' makes it one that sets the look, so "\e[2J" is passed over.
    std::size_t end = bytes.find_first_not_of("0123456789;", at + 2);
    if (end == std::string_view::npos || bytes[end] != 'm')
      continue;
    std::string_view params = bytes.substr(at + 2, end - at - 2);
    if (params.empty())
      return true;
    // Goes through the parameters one at a time: "0;1" is a reset at its first one, while "1;31"
    // holds no zero and the search moves on to the next sequence.
    while (!params.empty()) {
      std::size_t semi = params.find(';');
      std::string_view p = params.substr(0, semi);
      // A parameter left out before a semicolon counts as 0, as in "\e[;1m", and so does one of
      // several zeros such as "00".
      if (p.empty() || p.find_first_not_of('0') == std::string_view::npos)
        return true;
      params.remove_prefix(semi == std::string_view::npos ? params.size() : semi + 1);
    }
  }
  return false;
}

// The settings of the configuration file `file` into `o`, where the
// command line (`cli`) leaves them to it.
void take_file_settings(options &o, const settings &cli, const settings &file) {
  const options &f = file.o;
  auto take_origin = [&](const char *key) {
    if (auto it = f.origin.find(key); it != f.origin.end())
      o.origin[key] = it->second;
  };
  if (!cli.fds && file.fds) {
    o.fds = f.fds;
    take_origin("fds");
  }
  if (!cli.supervise && file.supervise) {
    o.supervise = f.supervise;
    take_origin("supervise");
  }
  if (!o.color_given && f.color_given) {
    o.color = f.color;
    o.color_given = true;
    take_origin("color");
  }
  // The markers go together: a command line --pre replaces the file's
  // --style and --post as well.
  if (!o.markers_given && f.markers_given) {
    o.pre = f.pre;
    o.post = f.post;
    o.markers_given = true;
    take_origin("markers");
  }
  if (!f.ignore.empty()) {
    o.ignore.insert(o.ignore.begin(), f.ignore.begin(), f.ignore.end());
    auto from = o.origin.find("ignore");
    o.origin["ignore"] = f.origin.at("ignore") + (from != o.origin.end() ? ", " + from->second : "");
  }
  o.quiet = o.quiet || file.quiet;
  o.verbose = o.verbose || file.verbose;
}

}  // namespace

std::vector<std::string> option_words_without(const std::vector<std::string> &words, std::string_view long_name) {
  const option_entry *entry = nullptr;
  for (const option_entry &candidate : option_table)
    if (candidate.long_name == long_name)
      entry = &candidate;
  if (entry == nullptr)
    return words;
  const bool takes_word = entry->argument == takes::argument;
  std::vector<std::string> out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string &w = words[i];
    bool long_use = false;
    for (std::string_view name : {entry->long_name, entry->other_long_name})
      long_use = long_use || (!name.empty() && (w == name || (w.starts_with(name) && w[name.size()] == '=')));
    // A short option alone ("-i", argument next) or with its argument ("-igcc").
    bool short_use = entry->short_name != 0 && w.size() >= 2 && w[0] == '-' && w[1] == entry->short_name;
    if (!long_use && !short_use) {
      out.push_back(w);
      continue;
    }
    bool argument_follows = takes_word && (long_use ? w.find('=') == std::string::npos : w.size() == 2);
    if (argument_follows)
      ++i;
  }
  return out;
}

result<options> parse_options(const std::vector<std::string> &args, const config_file *config) {
  settings cli;
  if (auto e = read_words(args, cli, std::string(from_command_line), false))
    return parsed::fail(*e + std::string(try_help));
  options o = cli.o;
  o.command.assign(args.begin() + static_cast<std::ptrdiff_t>(cli.command_at), args.end());
  for (std::size_t i = 0; i < cli.command_at; ++i)
    if (args[i] != "--check" && args[i] != "--")
      o.option_words.push_back(args[i]);
  if (cli.help || cli.version) {
    o.what = cli.help ? action::help : action::version;
    return parsed::ok(std::move(o));
  }
  if (auto e = settle_markers(cli))
    return parsed::fail(*e + std::string(try_help));
  o.pre = cli.o.pre;
  o.markers_given = cli.o.markers_given;

  if (config != nullptr) {
    settings file;
    if (auto e = read_file(*config, file))
      return parsed::fail(*e);
    if (auto e = settle_markers(file))
      return parsed::fail(config->path + ": " + *e);
    take_file_settings(o, cli, file);
  }

  if (o.post && !holds_reset(*o.post) && o.pre.value_or(std::string(vantorel::default_pre)).find("\033[") != std::string::npos)
    o.warnings.push_back("the post text '" + visible(*o.post) +
                         "' resets nothing (as \\e[0m does): what follows marked output keeps its look");

  int modes = int(cli.print) + int(cli.check) + int(cli.shell);
  if (modes > 1)
    return parsed::fail("--print-env, --check and --shell cannot be combined" + std::string(try_help));
  if (cli.shell) {
    if (!o.command.empty())
      return parsed::fail("--shell takes no command (got '" + o.command.front() + "')" + std::string(try_help));
    o.what = action::shell;
  } else if (cli.check) {
    if (o.command.empty())
      return parsed::fail("--check needs a command to look at" + std::string(try_help));
    o.what = action::check;
  } else if (cli.print) {
    o.what = action::print_env;
  } else if (o.command.empty()) {
    return parsed::fail("no command given" + std::string(try_help));
  }
  return parsed::ok(std::move(o));
}

}  // namespace vantorel_cli
