// The command line: which words become which settings, and which are errors.
#include <gtest/gtest.h>

#include <cctype>

#include <functional>
#include <map>

#include "options.hpp"

using namespace vantorel_cli;

namespace {

// Tables of argument words drive parse_options: accepted rows list the settings they must give,
// rejected rows a piece of the error they must raise. Plain tests then cover what the tables leave
// out, such as the shell name, the flags that note a setting was given, warnings, supervision and
// the help text. The later tests lay the command line over a configuration file through with_file,
// and check which source wins, what is recorded as the origin, and how errors in the file are
// worded. A result is tested for success before its value is used wherever failure is plausible,
// because a failed parse carries only an error.
struct accepted_case {
  std::vector<std::string> argv;
  action what;
  // The descriptors as one string with a comma after each number, in the order first given and
  // without repeats: "2,1,2" becomes "2,1,". With no -d or --fds it is "2,".
  std::string fds;
  color_when color;
  // Marker texts after decoding, so the escape byte itself and not the typed "\\e". --style fills
  // pre with a colour sequence, and nullopt means that side was not set.
  std::optional<std::string> pre, post;
  std::vector<std::string> ignore;
  std::vector<std::string> command;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of the
// type. Without it a failing row is shown as raw bytes. The brackets keep an empty word visible
// and show where each word ends.
void PrintTo(const accepted_case &c, std::ostream *out) {
  for (const auto &a : c.argv)
    *out << '[' << a << ']';
}

// A test's name from its words: its place in the table, then the words
// with anything but letters and digits as '_'.
template <typename Case>
std::string argv_name(const ::testing::TestParamInfo<Case> &info) {
  // The index keeps names unique, which GoogleTest demands: words that differ only in punctuation
  // would otherwise collide once they are replaced. Row 6, {"--color", "cmd"}, becomes
  // "6___color_cmd".
  std::string name = std::to_string(info.index);
  for (const auto &word : info.param.argv) {
    name += '_';
    // The cast in the loop body matters, because std::isalnum is undefined for a negative char
    // other than EOF.
    for (char ch : word)
      name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
  }
  return name;
}

// An empty fixture that only ties the suite to its row type. TEST_P and INSTANTIATE_TEST_SUITE_P
// both refer to it by name.
class accepted : public ::testing::TestWithParam<accepted_case> {};

TEST_P(accepted, gives_the_settings) {
  const accepted_case &c = GetParam();
  auto r = parse_options(c.argv);
  // This must be an ASSERT: the next line dereferences the value, which a failed parse does not
  // have.
  ASSERT_TRUE(r) << r.error;
  const options &o = *r.value;
  // All the fields of the row are compared, including those its words do not touch, so a row also
  // proves that an option leaves the other settings at their defaults.
  EXPECT_EQ(o.what, c.what);
  EXPECT_EQ(o.fds, c.fds);
  EXPECT_EQ(o.color, c.color);
  EXPECT_EQ(o.pre, c.pre);
  EXPECT_EQ(o.post, c.post);
  EXPECT_EQ(o.ignore, c.ignore);
  EXPECT_EQ(o.command, c.command);
}

using A = accepted_case;
// Stands both for no --color at all and for an explicit auto, tty or if-tty, so these rows cannot
// tell the two apart; color_given is what records that the option was used.
const auto automatic = color_when::automatic;
const std::optional<std::string> none;

// Rows are positional, in the order of the fields of accepted_case, so a new field there means a
// change to each row here. Short options may be bundled: in "-vd" "1" the v is a flag and d takes
// the next word. Styles add up in the order given, bold, on-red and bright-white making 1;41;97.
// An action such as -h does not stop the parse, so "-d 1 -h ls" still yields "1," and the command.
INSTANTIATE_TEST_SUITE_P(
    table, accepted,
    ::testing::Values(
        A{{"ls", "-l"}, action::run, "2,", automatic, none, none, {}, {"ls", "-l"}},
        // Options end at the command: its own options stay its own.
        A{{"-d", "1", "ls", "-d", "x"}, action::run, "1,", automatic, none, none, {}, {"ls", "-d", "x"}},
        A{{"--fds=1,2", "--", "-x"}, action::run, "1,2,", automatic, none, none, {}, {"-x"}},
        A{{"--fds", "2,1,2", "cmd"}, action::run, "2,1,", automatic, none, none, {}, {"cmd"}},
        A{{"-d2", "cmd"}, action::run, "2,", automatic, none, none, {}, {"cmd"}},
        A{{"--color=always", "cmd"}, action::run, "2,", color_when::always, none, none, {}, {"cmd"}},
        A{{"--color", "cmd"}, action::run, "2,", color_when::always, none, none, {}, {"cmd"}},
        A{{"--color=never", "cmd"}, action::run, "2,", color_when::never, none, none, {}, {"cmd"}},
        A{{"--color=auto", "cmd"}, action::run, "2,", automatic, none, none, {}, {"cmd"}},
        A{{"-s", "bold,yellow", "cmd"}, action::run, "2,", automatic, "\033[1;33m", none, {}, {"cmd"}},
        A{{"--style=1;33", "cmd"}, action::run, "2,", automatic, "\033[1;33m", none, {}, {"cmd"}},
        A{{"--pre", "\\e[7m", "--post=\\x1b[27m", "cmd"}, action::run, "2,", automatic, "\033[7m",
          "\033[27m", {}, {"cmd"}},
        // Repeated styles combine; GNU's words and the British spelling.
        A{{"-s", "bold", "--style=on-red", "-sbright-white", "cmd"}, action::run, "2,", automatic,
          "\033[1;41;97m", none, {}, {"cmd"}},
        A{{"--colour=always", "cmd"}, action::run, "2,", color_when::always, none, none, {}, {"cmd"}},
        A{{"--colour", "cmd"}, action::run, "2,", color_when::always, none, none, {}, {"cmd"}},
        A{{"--color=yes", "cmd"}, action::run, "2,", color_when::always, none, none, {}, {"cmd"}},
        A{{"--color=force", "cmd"}, action::run, "2,", color_when::always, none, none, {}, {"cmd"}},
        A{{"--color=no", "cmd"}, action::run, "2,", color_when::never, none, none, {}, {"cmd"}},
        A{{"--colour=none", "cmd"}, action::run, "2,", color_when::never, none, none, {}, {"cmd"}},
        A{{"--color=tty", "cmd"}, action::run, "2,", automatic, none, none, {}, {"cmd"}},
        A{{"--color=if-tty", "cmd"}, action::run, "2,", automatic, none, none, {}, {"cmd"}},
        A{{"-i", "bash", "--ignore", "/bin/sh", "-ifoo", "cmd"}, action::run, "2,", automatic, none,
          none, {"bash", "/bin/sh", "foo"}, {"cmd"}},
        A{{"-vd", "1", "cmd"}, action::run, "1,", automatic, none, none, {}, {"cmd"}},
        A{{"--print-env"}, action::print_env, "2,", automatic, none, none, {}, {}},
        A{{"--print-env", "ls", "/x"}, action::print_env, "2,", automatic, none, none, {}, {"ls", "/x"}},
        A{{"--check", "-d", "1", "ls"}, action::check, "1,", automatic, none, none, {}, {"ls"}},
        A{{"--shell"}, action::shell, "2,", automatic, none, none, {}, {}},
        A{{"--shell", "-d", "1"}, action::shell, "1,", automatic, none, none, {}, {}},
        A{{"-d", "1", "-h", "ls"}, action::help, "1,", automatic, none, none, {}, {"ls"}},
        A{{"--version"}, action::version, "2,", automatic, none, none, {}, {}}),
    argv_name<accepted_case>);

// The shell name is optional, and the next word is taken for it only when it is not an option: the
// table's "--shell -d 1" still reads -d as the descriptor option.
TEST(options, shell_name_inline_or_next_word_and_flags_are_noted) {
  auto next = parse_options({"--shell", "zsh"});
  ASSERT_TRUE(next) << next.error;
  EXPECT_EQ(next.value->shell, "zsh");
  auto inline_name = parse_options({"--shell=fish"});
  ASSERT_TRUE(inline_name) << inline_name.error;
  EXPECT_EQ(inline_name.value->shell, "fish");
  EXPECT_TRUE(parse_options({"-v", "cmd"}).value->verbose);
  // The same word after the command belongs to the command, so it must not switch on verbose.
  EXPECT_FALSE(parse_options({"cmd", "-v"}).value->verbose);
  // markers_given follows --style here, while --fds alone leaves it false.
  EXPECT_TRUE(parse_options({"--style", "red", "cmd"}).value->markers_given);
  EXPECT_FALSE(parse_options({"--fds", "1", "cmd"}).value->markers_given);
  // Even never counts as given: the flag says the option was present, not that colour is on.
  EXPECT_TRUE(parse_options({"--color=never", "cmd"}).value->color_given);
}

// An argument list that must fail, with a substring to look for. Matching only a part leaves the
// rest of the wording free to change.
struct rejected_case {
  std::vector<std::string> argv;
  std::string message_part;  // the error must name this
};

void PrintTo(const rejected_case &c, std::ostream *out) {
  for (const auto &a : c.argv)
    *out << '[' << a << ']';
}

// A fixture of its own, since a parameterised fixture has a single row type and these rows hold a
// message instead of settings.
class rejected : public ::testing::TestWithParam<rejected_case> {};

TEST_P(rejected, with_a_message_naming_the_problem) {
  // No configuration file is passed, so the errors here come from the words alone and must end
  // with the pointer to --help.
  auto r = parse_options(GetParam().argv);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error.find(GetParam().message_part), std::string::npos) << r.error;
  // One line saying what is wrong, then the pointer to --help.
  std::size_t newline = r.error.find('\n');
  // Stops here when there is no newline, since substr with npos as its start would throw
  // std::out_of_range.
  ASSERT_NE(newline, std::string::npos) << r.error;
  // Comparing the whole remainder from the first newline, and not just searching it, also proves
  // that the problem itself takes a single line and that nothing follows the pointer.
  EXPECT_EQ(r.error.substr(newline), "\nTry 'vantorel --help' for more information.") << r.error;
}

// An option that needs an argument takes the next word even when it starts with a dash, so "-d -1"
// is a bad descriptor '-1' and not an unknown option. An empty argument is present but still
// refused. The message repeats the spelling that was typed, hence "--colour: 'sometimes'". The
// last two rows give --style and --pre in both orders, since the clash must not depend on which
// comes first.
INSTANTIATE_TEST_SUITE_P(
    table, rejected,
    ::testing::Values(rejected_case{{}, "no command"},
                      rejected_case{{"-d", "1"}, "no command"},
                      rejected_case{{"--frobnicate", "ls"}, "--frobnicate"},
                      rejected_case{{"-x", "ls"}, "-x"},
                      rejected_case{{"-d"}, "needs an argument"},
                      rejected_case{{"--fds"}, "needs an argument"},
                      rejected_case{{"--fds=1,x", "ls"}, "'x'"},
                      rejected_case{{"-d", "-1", "ls"}, "'-1'"},
                      rejected_case{{"-d", "", "ls"}, "empty"},
                      rejected_case{{"--color=sometimes", "ls"}, "sometimes"},
                      rejected_case{{"--style", "purple", "ls"}, "purple"},
                      rejected_case{{"--pre", "\\q", "ls"}, "\\q"},
                      rejected_case{{"--post", "ab\\", "ls"}, "trailing backslash"},
                      rejected_case{{"-i", "", "ls"}, "empty program name"},
                      rejected_case{{"--shell", "bash", "ls"}, "takes no command"},
                      rejected_case{{"--check"}, "needs a command"},
                      rejected_case{{"--check", "--print-env", "ls"}, "cannot be combined"},
                      rejected_case{{"--shell", "--check"}, "cannot be combined"},
                      rejected_case{{"--colour=sometimes", "ls"}, "--colour: 'sometimes'"},
                      rejected_case{{"--style", "1;;2", "ls"}, "1;;2"},
                      rejected_case{{"--style", "300", "ls"}, "300"},
                      // --style and --pre both say what comes before: no silent choice.
                      rejected_case{{"--pre", "<", "-s", "red", "cmd"}, "--style and --pre"},
                      rejected_case{{"-s", "red", "--pre=<", "cmd"}, "--style and --pre"}),
    argv_name<rejected_case>);

// A warning does not fail the parse: the settings are still returned, with the text added to
// warnings.
TEST(options, post_text_without_a_reset_gets_a_warning) {
  struct row {
    std::vector<std::string> argv;
    bool warned;
  };
  // A reset is a sequence with a zero or empty parameter, so "\\e[0m", "\\e[00m" and "\\e[m" all
  // count, as does "\\e[1;0m!", where the zero follows another parameter and text comes after.
  // "\\e[27m" is no full reset and warns even without a --pre. Plain text on both sides, as in the
  // last row, needs none.
  const row rows[] = {
      {{"--post", "\\e[27m", "cmd"}, true},
      {{"-s", "red", "--post", "]", "cmd"}, true},
      {{"--post", "\\e[0m", "cmd"}, false},
      {{"--post", "\\e[m", "cmd"}, false},
      {{"--post", "\\e[1;0m!", "cmd"}, false},
      {{"--post", "\\e[00m", "cmd"}, false},
      {{"-s", "red", "cmd"}, false},                         // the library's own reset
      {{"--pre", ">> ", "--post", " <<", "cmd"}, false},  // nothing to reset
  };
  for (const row &r : rows) {
    auto parsed = parse_options(r.argv);
    ASSERT_TRUE(parsed) << parsed.error;
    // The exact count is checked, so the same warning given twice would fail as well.
    EXPECT_EQ(parsed.value->warnings.size(), r.warned ? 1u : 0u) << ::testing::PrintToString(r.argv);
  }
}

TEST(options, supervise_takes_auto_always_or_never) {
  // The last row repeats the option: the later auto replaces never, so it gives automatic again
  // and not an error.
  const std::pair<std::vector<std::string>, supervise_when> rows[] = {
      {{"ls"}, supervise_when::automatic},
      {{"--supervise=always", "ls"}, supervise_when::always},
      {{"--supervise", "never", "ls"}, supervise_when::never},
      {{"--supervise=never", "--supervise=auto", "ls"}, supervise_when::automatic},
  };
  for (const auto &[args, when] : rows) {
    auto parsed = parse_options(args);
    ASSERT_TRUE(parsed) << args.front() << ": " << parsed.error;
    // The message shows only the first word, which is enough to tell these rows apart.
    EXPECT_EQ(parsed.value->supervise, when) << args.front();
    // Proves that the value was consumed: in "--supervise never ls" the word never must not end up
    // as the command.
    EXPECT_EQ(parsed.value->command, std::vector<std::string>{"ls"}) << args.front();
  }
  // The newline in the expected text pins the whole first line, so nothing may be added after the
  // list of choices.
  EXPECT_TRUE(parse_options({"--supervise=sometimes", "ls"})
                  .error.starts_with("--supervise: 'sometimes' is not auto, always or never\n"));
  // Unlike --color, which may stand alone, --supervise has no default value to fall back on.
  EXPECT_TRUE(parse_options({"--supervise"}).error.starts_with("option '--supervise' needs an argument\n"));
}

TEST(options, help_names_every_option) {
  std::string help = help_text();
  // Plain substring search, so each entry has to match the help's own layout, such as "-d, --fds"
  // with its comma and blank. The environment variables and the numbers are part of what the help
  // must mention.
  for (const char *option : {"-d, --fds", "--color=WHEN", "-s, --style", "--pre", "--post",
                             "-i, --ignore", "--print-env", "--check", "--shell", "--supervise=WHEN", "-v, --verbose",
                             "-h, --help", "--version", "--exec", "-q, --quiet", "--colour", "NO_COLOR", "TERM=dumb", "VANTOREL_LIBRARY",
                             "125", "126", "127"})
    EXPECT_NE(help.find(option), std::string::npos) << option;
}

}  // namespace

namespace {

// The command line `argv` over a configuration file of `text`.
result<options> with_file(std::vector<std::string> argv, const std::string &text) {
  // The text is handed over directly, so nothing has to exist at this path; it serves as the name
  // shown in origins and errors. The object is local and lives only until this function returns.
  config_file file{"/home/u/.config/vantorel/config", text};
  return parse_options(argv, &file);
}

TEST(config_file, gives_defaults_that_the_command_line_overrides) {
  const std::string text =
      "# defaults\n"
      "\n"
      "--style=bold,yellow\n"
      "  --fds 1,2  \n"
      "--ignore=less\n"
      "--colour=always\n"
      "-q\n";
  auto alone = with_file({"cmd"}, text);
  ASSERT_TRUE(alone) << alone.error;
  EXPECT_EQ(alone.value->fds, "1,2,");
  EXPECT_EQ(alone.value->pre, "\033[1;33m");
  EXPECT_EQ(alone.value->color, color_when::always);
  EXPECT_EQ(alone.value->ignore, std::vector<std::string>{"less"});
  EXPECT_TRUE(alone.value->quiet);
  const std::string file = "/home/u/.config/vantorel/config";
  EXPECT_EQ(alone.value->origin, (std::map<std::string, std::string>{{"markers", file + ":3"},
                                                                     {"fds", file + ":4"},
                                                                     {"ignore", file + ":5"},
                                                                     {"color", file + ":6"}}));

  // The command line wins; its --pre replaces the file's --style (no
  // conflict between the two sources); --ignore entries of both count.
  auto over = with_file({"-d", "2", "--pre", ">", "--color=never", "-i", "vim", "cmd"}, text);
  ASSERT_TRUE(over) << over.error;
  EXPECT_EQ(over.value->fds, "2,");
  EXPECT_EQ(over.value->pre, ">");
  // The file's --style leaves nothing behind when --pre replaces it, and no text after the output
  // is made up.
  EXPECT_EQ(over.value->post, std::nullopt);
  EXPECT_EQ(over.value->color, color_when::never);
  EXPECT_EQ(over.value->ignore, (std::vector<std::string>{"less", "vim"}));
  EXPECT_EQ(over.value->origin.at("fds"), "command line");
  EXPECT_EQ(over.value->origin.at("markers"), "command line");
  // The list setting names both of its sources, the file first, in the same order as the entries.
  EXPECT_EQ(over.value->origin.at("ignore"), file + ":5, command line");
  EXPECT_EQ(over.value->command, std::vector<std::string>{"cmd"});
}

// Each setting the file may hold reaches the options, and the command line
// wins over each.
TEST(config_file, every_setting_it_allows_reaches_the_options_unless_the_command_line_gives_it) {
  // One line of the file, with the words that compete with it. Each line is parsed twice, once
  // alone and once under those words.
  struct row {
    std::string line;
    std::vector<std::string> argv;  // before "cmd"
    // Predicates, because the settings have different types. The first must hold with the file
    // alone, the second with the command line added.
    std::function<bool(const options &)> from_file, from_command_line;
  };
  // Most rows expect replacement, but three do not. --ignore collects the entries of both sources,
  // and --quiet and --verbose are separate flags, so -v on the command line leaves the file's
  // quiet on. A new option allowed in the file belongs here as a further row.
  const row rows[] = {
      {"--fds=1", {"-d", "3"}, [](const options &o) { return o.fds == "1,"; },
       [](const options &o) { return o.fds == "3,"; }},
      {"--style=blue", {"-s", "red"}, [](const options &o) { return o.pre == "\033[34m"; },
       [](const options &o) { return o.pre == "\033[31m"; }},
      {"--pre=<", {"--pre", ">"}, [](const options &o) { return o.pre == "<"; },
       [](const options &o) { return o.pre == ">"; }},
      {"--post=>", {"--post", "]"}, [](const options &o) { return o.post == ">"; },
       [](const options &o) { return o.post == "]"; }},
      {"--color=always", {"--color=never"}, [](const options &o) { return o.color == color_when::always; },
       [](const options &o) { return o.color == color_when::never; }},
      {"--supervise=never", {"--supervise=always"},
       [](const options &o) { return o.supervise == supervise_when::never; },
       [](const options &o) { return o.supervise == supervise_when::always; }},
      {"--supervise always", {"--supervise", "auto"},
       [](const options &o) { return o.supervise == supervise_when::always; },
       [](const options &o) { return o.supervise == supervise_when::automatic; }},
      {"--ignore=less", {"-i", "vim"}, [](const options &o) { return o.ignore == std::vector<std::string>{"less"}; },
       [](const options &o) { return o.ignore == std::vector<std::string>{"less", "vim"}; }},
      {"--quiet", {"-v"}, [](const options &o) { return o.quiet && !o.verbose; },
       [](const options &o) { return o.quiet && o.verbose; }},
      {"--verbose", {"-q"}, [](const options &o) { return o.verbose && !o.quiet; },
       [](const options &o) { return o.verbose && o.quiet; }},
  };
  for (const row &r : rows) {
    auto alone = with_file({"cmd"}, r.line + "\n");
    ASSERT_TRUE(alone) << r.line << ": " << alone.error;
    EXPECT_TRUE(r.from_file(*alone.value)) << r.line;
    // A copy, since the rows are const and the command has to be added at the end.
    std::vector<std::string> argv = r.argv;
    argv.push_back("cmd");
    auto over = with_file(argv, r.line + "\n");
    ASSERT_TRUE(over) << r.line << ": " << over.error;
    EXPECT_TRUE(r.from_command_line(*over.value)) << r.line << " under " << argv.front();
  }
}

TEST(config_file, a_bad_line_is_an_error_naming_file_and_line) {
  const std::string file = "/home/u/.config/vantorel/config";
  struct row {
    std::string text;
    std::string error;
  };
  // The first two rows put a good line or a comment ahead of the bad one, to prove the line is
  // counted and not assumed to be the first. --check and --exec are known options but say what to
  // do, so the file may not hold them. The last error has no line number, because each line is
  // valid alone and only the pair conflicts.
  const row rows[] = {
      {"--fds=2\n--bogus\n", file + ":2: unknown option '--bogus'"},
      {"# c\n--style purple\n", file + ":2: --style: unknown style 'purple'"},
      {"--check\n", file + ":1: '--check' is not a setting"},
      {"--exec\n", file + ":1: '--exec' is not a setting"},
      {"ls\n", file + ":1: 'ls' is not an option"},
      {"--fds\n", file + ":1: option '--fds' needs an argument"},
      {"--style=red\n--pre=<\n", file + ": --style and --pre both set"},
  };
  for (const row &r : rows) {
    auto parsed = with_file({"cmd"}, r.text);
    ASSERT_FALSE(parsed) << r.text;
    EXPECT_TRUE(parsed.error.starts_with(r.error)) << parsed.error;
    // The pointer to --help is kept for mistakes on the command line; here the file and line
    // already say where to look.
    EXPECT_EQ(parsed.error.find("Try 'vantorel --help'"), std::string::npos) << parsed.error;
  }
  // A command line error is the command line's, whatever the file holds.
  auto cli = with_file({"--bogus", "cmd"}, "--fds=2\n");
  ASSERT_FALSE(cli);
  // starts_with also proves that no file name is put in front, even though a valid file was read.
  EXPECT_TRUE(cli.error.starts_with("unknown option '--bogus'\nTry")) << cli.error;
}

// The options of a command line less one of them, for the command lines of
// what to do: every spelling, with its argument.
TEST(option_words_without, drops_every_use_of_the_option_and_its_argument) {
  // Holds the four ways to give an argument: "-i gcc", "--ignore=ld", "--ignore as" and "-igold".
  // It also has a bare --colour followed by another option.
  const std::vector<std::string> words = {"-i", "gcc", "--ignore=ld", "-q", "--ignore", "as", "-igold",
                                          "--color=never", "--colour", "-d", "1"};
  // The separate arguments gcc and as must go with their options; left behind, they would read as
  // the command.
  EXPECT_EQ(option_words_without(words, "--ignore"),
            (std::vector<std::string>{"-q", "--color=never", "--colour", "-d", "1"}));
  // Asking for --color removes --colour too. The value of --color can only be inline, so "-d" "1"
  // after the bare --colour stays.
  EXPECT_EQ(option_words_without(words, "--color"),
            (std::vector<std::string>{"-i", "gcc", "--ignore=ld", "-q", "--ignore", "as", "-igold", "-d", "1"}));
  // The long name also finds the short form, so "-d" goes together with its "1".
  EXPECT_EQ(option_words_without(words, "--fds"),
            (std::vector<std::string>{"-i", "gcc", "--ignore=ld", "-q", "--ignore", "as", "-igold", "--color=never",
                                      "--colour"}));
  // A name that is no option changes nothing and is not an error.
  EXPECT_EQ(option_words_without(words, "--no-such"), words);
  // The options as given before COMMAND, --check left out.
  EXPECT_EQ(parse_options({"-d", "1", "--check", "--", "ls", "-l"}).value->option_words,
            (std::vector<std::string>{"-d", "1"}));
}

}  // namespace
