// What a script's text says: its #! line, and the program a shell script
// hands over to with exec, read from scripts as people write them.
#include <gtest/gtest.h>

#include "script_reader.hpp"

using namespace vantorel_cli;

namespace {

using kind = exec_target::kind;

// One script and what read_handover must say of it. The two answers are checked separately: `last`
// with `word` describes the script's final command, `elsewhere` a computed exec in some other
// place.
struct handover_case {
  // Becomes part of the test's name through the generator at the end of the suite, so it must be
  // unique among the rows and hold only letters, digits and underscores.
  const char *label;
  std::string text;
  std::optional<kind> last;  // none: the last command is no hand-over
  // Compared only when `last` is set. A literal program is expected without its quotes,
  // '/usr/bin/tool' as /usr/bin/tool, while a computed one keeps them as written: "$REAL" with
  // both quotes.
  std::string word;          // its program
  std::string elsewhere;     // a computed exec elsewhere, as written; empty: none
};

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of
// handover_case.
void PrintTo(const handover_case &c, std::ostream *out) { *out << c.label; }

class handover : public ::testing::TestWithParam<handover_case> {};

TEST_P(handover, is_read_from_the_last_command) {
  const handover_case &c = GetParam();
  script_handover h = read_handover(c.text);
  // An ASSERT, since the checks below dereference h.last: when only one side has a value the case
  // ends here.
  ASSERT_EQ(h.last.has_value(), c.last.has_value()) << c.text;
  if (c.last) {
    EXPECT_EQ(h.last->how, *c.last) << c.text;
    EXPECT_EQ(h.last->word, c.word) << c.text;
  }
  EXPECT_EQ(h.computed_elsewhere.value_or(""), c.elsewhere) << c.text;
}

// The kind depends on whether the text alone fixes the program. `exec python3` is a name, but
// `exec tool` after PATH=/opt/bin:$PATH is computed, because the lookup follows the new PATH. The
// same holds elsewhere: in case_branch the bare tool---version is passed over and "$command_path"
// is reported, while helper is reported because PATH was set before it.
INSTANTIATE_TEST_SUITE_P(
    scripts, handover,
    ::testing::Values(
        handover_case{"path", "#!/bin/sh\nexec /opt/go/bin/tool \"$@\"\n", kind::path, "/opt/go/bin/tool", ""},
        handover_case{"quoted_path", "#!/bin/bash\nset -e\nexec \"/root/.pyenv/libexec/pyenv\" exec \"$program\" \"$@\"\n",
                      kind::path, "/root/.pyenv/libexec/pyenv", ""},
        handover_case{"options_and_redirections", "exec -a tool 2>&1 >/dev/null '/usr/bin/tool' -x\n", kind::path,
                      "/usr/bin/tool", ""},
        handover_case{"assignment_first", "LANG=C exec /usr/bin/tool\n", kind::path, "/usr/bin/tool", ""},
        handover_case{"fallback_after_it", "exec /usr/bin/tool \"$@\" || exit 1\n", kind::path, "/usr/bin/tool", ""},
        handover_case{"continued_line", "exec \\\n  /usr/bin/tool \\\n  --flag\n", kind::path, "/usr/bin/tool", ""},
        handover_case{"after_a_semicolon", "cd /tmp; exec /usr/bin/tool\n", kind::path, "/usr/bin/tool", ""},
        handover_case{"comment_after", "exec /usr/bin/tool # the real one\n\n# end\n", kind::path, "/usr/bin/tool", ""},
        handover_case{"name", "#!/bin/sh\nexec python3 -m tool \"$@\"\n", kind::name, "python3", ""},
        handover_case{"name_with_path_set", "PATH=/opt/bin:$PATH\nexec tool\n", kind::computed, "tool", ""},
        handover_case{"variable", "exec \"$REAL\" \"$@\"\n", kind::computed, "\"$REAL\"", ""},
        handover_case{"substitution", "exec \"$(dirname \"$0\")/real\" \"$@\"\n", kind::computed,
                      "\"$(dirname \"$0\")/real\"", ""},
        handover_case{"relative", "exec ./real\n", kind::computed, "./real", ""},
        handover_case{"tilde", "exec ~/bin/real\n", kind::computed, "~/bin/real", ""},
        // Not a hand-over as the last command.
        handover_case{"redirections_only", "exec 2>&1\nexec >/tmp/log\n", std::nullopt, "", ""},
        handover_case{"in_a_block", "if true; then\n  exec /usr/bin/tool\nfi\n", std::nullopt, "", ""},
        handover_case{"in_a_function", "main() {\n  exec /usr/bin/tool\n}\nmain \"$@\"\n", std::nullopt, "", ""},
        handover_case{"exec_then_more", "exec /usr/bin/tool; echo never\n", std::nullopt, "", ""},
        handover_case{"not_at_command_position", "echo exec /usr/bin/tool\n", std::nullopt, "", ""},
        handover_case{"here_document", "cat <<EOF\nexec /usr/bin/tool\nEOF\n", std::nullopt, "", ""},
        handover_case{"here_document_tabs", "cat <<-'EOF'\n\texec /usr/bin/tool\n\tEOF\nexec /bin/true\n",
                      kind::path, "/bin/true", ""},
        handover_case{"quoted_word", "echo 'exec /usr/bin/tool'\n", std::nullopt, "", ""},
        // A hand-over elsewhere, to a program named at run time.
        handover_case{"case_branch", "case \"$1\" in\n-v | --version ) exec tool---version ;;\n"
                                     "* ) exec \"$command_path\" \"$@\" ;;\nesac\n",
                      std::nullopt, "", "\"$command_path\""},
        handover_case{"bare_name_under_a_set_path", "export PATH=\"/x:$PATH\"\nif a; then exec helper; fi\n",
                      std::nullopt, "", "helper"},
        handover_case{"literal_elsewhere_is_not_counted", "[ -n \"$1\" ] || exec /usr/bin/usage\nmake \"$@\"\n",
                      std::nullopt, "", ""}),
    [](const auto &info) { return info.param.label; });

TEST(shebang_words, are_the_words_of_the_first_line_only) {
  EXPECT_EQ(shebang_words("#!/usr/bin/env -S python3 -u\nrest"),
            (std::vector<std::string>{"/usr/bin/env", "-S", "python3", "-u"}));
  // The blank after #! is skipped and the carriage return of a CRLF script dropped, which would
  // otherwise end up in the program's name.
  EXPECT_EQ(shebang_words("#! /bin/sh\r\n"), (std::vector<std::string>{"/bin/sh"}));
  // A #! with nothing after it gives an empty list, which differs from the missing value for a
  // text without #!.
  EXPECT_EQ(shebang_words("#!\n"), std::vector<std::string>{});
  EXPECT_FALSE(shebang_words("echo hi\n"));
}

TEST(env_program, skips_options_and_assignments) {
  // The words are those after env itself. -u and -C take the next word as their value, so HOME and
  // /tmp are passed over before ruby is reached; after -S the next word is already the program.
  // Assignments alone name no program, and the answer is an empty string.
  const std::pair<std::vector<std::string>, std::string> rows[] = {
      {{"python3"}, "python3"},
      {{"-S", "python3", "-u"}, "python3"},
      {{"-i", "LANG=C", "node"}, "node"},
      {{"-u", "HOME", "-C", "/tmp", "ruby"}, "ruby"},
      {{"A=1"}, ""},
  };
  for (const auto &[words, program] : rows)
    EXPECT_EQ(env_program(words), program) << ::testing::PrintToString(words);
}

}  // namespace
