// Descriptor lists, escapes, styles and quoting; quoted words are checked by
// the real shells that will read them.
#include <gtest/gtest.h>

#include "../../require_tool.hpp"

#include "temp_dir.hpp"
#include "text.hpp"

using namespace vantorel_cli;

namespace {

// The result ends each number with a comma, drops repeats and keeps the order of first appearance:
// "1,2,1,2" gives "1,2,". Blanks round an item and leading zeros go, one trailing comma is
// accepted, and 2147483647, the largest int, is the upper bound.
TEST(descriptor_list, turns_a_persons_list_into_the_librarys_form) {
  const std::pair<std::string, std::string> cases[] = {
      {"2", "2,"},       {"2,", "2,"},         {"1,2", "1,2,"},       {"2,1", "2,1,"},
      {" 1 , 2 ", "1,2,"}, {"1,2,1,2", "1,2,"}, {"0", "0,"},           {"300", "300,"},
      {"007", "7,"},     {"2147483647", "2147483647,"}};
  for (const auto &[in, out] : cases) {
    auto r = descriptor_list(in);
    ASSERT_TRUE(r) << in << ": " << r.error;
    EXPECT_EQ(*r.value, out) << in;
  }
}

// The error must quote the item as typed, so that a person can find it in a long list. An empty
// item between commas is quoted as '', while a list with no items at all is called empty.
TEST(descriptor_list, bad_items_are_named) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "empty"},       {",", "empty"},    {"a", "'a'"},        {"1,,2", "''"},
      {"-1", "'-1'"},      {"2x", "'2x'"},    {"1.5", "'1.5'"},    {"2147483648", "'2147483648'"},
      {"+2", "'+2'"},      {"1,two", "'two'"}};
  for (const auto &[in, part] : cases) {
    auto r = descriptor_list(in);
    ASSERT_FALSE(r) << in << " gave " << *r.value;
    EXPECT_NE(r.error.find(part), std::string::npos) << in << ": " << r.error;
  }
}

// Octal takes up to three digits, the leading 0 included, so \0331 is ESC followed by the digit 1.
// Hex takes one or two, so \x7g is byte 7 and a g. A doubled backslash yields one and does not
// start a new escape: \\e stays a backslash and an e.
TEST(expand_escapes, expands_every_escape) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},       {"\\e[31m", "\033[31m"},  {"\\033[0m", "\033[0m"},
      {"\\33x", "\033x"},        {"\\0331", "\0331"},      {"\\x1b[1m", "\033[1m"},
      {"\\x1B", "\033"},         {"\\x7g", "\x07g"},       {"a\\nb", "a\nb"},
      {"\\t\\r\\a", "\t\r\a"},   {"\\\\e", "\\e"},         {"", ""},
      {"\\xff", "\xff"}};
  for (const auto &[in, out] : cases) {
    auto r = expand_escapes(in);
    ASSERT_TRUE(r) << in << ": " << r.error;
    EXPECT_EQ(*r.value, out) << in;
  }
}

// NUL is refused in octal and in hex alike, and \400 because 256 does not fit in a byte.
TEST(expand_escapes, refuses_unknown_escapes_a_trailing_backslash_and_nul) {
  for (const char *in : {"\\", "ab\\", "\\q", "\\x", "\\xg", "\\0", "\\x00", "\\400"}) {
    auto r = expand_escapes(in);
    // The streamed part runs only when the expectation fails, so the value is not read from a
    // result that has none.
    EXPECT_FALSE(r) << in << " gave " << visible(*r.value);
  }
}

// Colours count from 30, a background adds 10 and bright adds 60, so on-bright-white is 37 + 10 +
// 60 = 107. Parameters keep the order they were given in, and raw numbers may stand among the
// names.
TEST(style_sequence, turns_names_combinations_and_raw_parameters_into_sgr) {
  const std::pair<std::string, std::string> cases[] = {
      {"red", "\033[31m"},           {"black", "\033[30m"},        {"white", "\033[37m"},
      {"bright-red", "\033[91m"},    {"bright-white", "\033[97m"}, {"bold", "\033[1m"},
      {"underline", "\033[4m"},      {"bold,yellow", "\033[1;33m"}, {"1;33", "\033[1;33m"},
      {"underline,36", "\033[4;36m"}, {"bold, bright-cyan", "\033[1;96m"},
      {"38;5;208", "\033[38;5;208m"}, {"dim", "\033[2m"},           {"italic", "\033[3m"},
      {"reverse", "\033[7m"},         {"on-red", "\033[41m"},        {"bg-blue", "\033[44m"},
      {"on-bright-white", "\033[107m"}, {"bg-bright-black", "\033[100m"},
      {"bold,on-yellow,black", "\033[1;43;30m"}, {"0", "\033[0m"}, {"255", "\033[255m"}};
  for (const auto &[in, out] : cases) {
    auto r = style_sequence(in);
    ASSERT_TRUE(r) << in << ": " << r.error;
    EXPECT_EQ(*r.value, out) << in;
  }
  // The prefixes go with colours only and in one order, on- before bright-. A blank may follow a
  // comma between names but not stand inside raw parameters.
  for (const char *bad : {"", "purple", "bright-bold", "bright-", "red,", ";1", "1;", "1m", "bold,,red",
                          // raw parameters: 0 to 255, single semicolons only
                          "256", "1;;2", "1;-2", "0001", "1 ;2", "on-", "on-bold", "bright-on-red",
                          "bg-bright-", "1;999"}) {
    auto r = style_sequence(bad);
    EXPECT_FALSE(r) << bad << " gave " << visible(*r.value);
  }
}

// Words that are hard to quote: quotes, blanks, globs, expansions, control
// bytes, trailing newlines, non-ASCII.
const std::vector<std::string> &awkward_words() {
  static const std::vector<std::string> words = {
      "plain", "", "it's", "'", "''", "a b", "*", "$HOME", "`id`", "$(id)", "\\", "a\\nb",
      "line\n", "\n\n", "\033[31m", "\033[1;33m\033[0m", "\x01\x7f", "tab\there", "\"q\"",
      "caf\xc3\xa9", "-n", "%s%d", "!x", "~", "a;b|c&d"};
  return words;
}

// The word is printf's argument and not its format, so %s%d stays plain text. printf repeats its
// format for each argument, so a word that the shell split shows: "a b" would come back as a|b|.
TEST(sh_quote, every_posix_shell_reads_the_word_back) {
  VANTOREL_REQUIRE_TOOL("dash:sh", "bash", "zsh");
  for (const char *shell : {"sh", "bash", "zsh"}) {
    for (const std::string &word : awkward_words()) {
      // Starts at -1 so that a run that never sets it cannot pass for success.
      int status = -1;
      std::string out = capture_output({shell, "-c", "printf '%s|' " + sh_quote(word)}, &status);
      EXPECT_EQ(status, 0) << shell << ": " << sh_quote(word);
      EXPECT_EQ(out, word + "|") << shell << ": " << sh_quote(word);
    }
  }
}

// Newline and tab may stand as they are. The cast matters where char is signed: the bytes of the é
// would be negative and count as below 0x20.
TEST(sh_quote, printed_text_holds_no_control_bytes) {
  for (const std::string &word : awkward_words())
    for (char c : sh_quote(word))
      EXPECT_FALSE((static_cast<unsigned char>(c) < 0x20 && c != '\n' && c != '\t') || c == 0x7f)
          << visible(sh_quote(word));
}

TEST(sh_export, exports_the_exact_value) {
  for (const std::string &word : awkward_words()) {
    int status = -1;
    // The inner sh is a separate process, so it sees the variable only if it was exported, not
    // merely set. Its script is in single quotes to keep the outer shell from expanding the name
    // first.
    std::string out =
        capture_output({"sh", "-c", sh_export("VANTOREL_TEST_V", word) + "\nsh -c 'printf %s \"$VANTOREL_TEST_V\"'"},
                       &status);
    EXPECT_EQ(status, 0) << sh_export("VANTOREL_TEST_V", word);
    EXPECT_EQ(out, word) << sh_export("VANTOREL_TEST_V", word);
  }
}

// fish needs quoting of its own: inside its single quotes a backslash still escapes a quote or
// another backslash, which in a POSIX shell it does not.
TEST(fish_quote, fish_reads_the_word_back) {
  VANTOREL_REQUIRE_TOOL("fish");
  temp_dir home;
  for (const std::string &word : awkward_words()) {
    int status = -1;
    std::string out =
        capture_output(in_home(home, {"fish", "--no-config", "-c", "printf '%s|' " + fish_quote(word)}), &status);
    EXPECT_EQ(status, 0) << fish_quote(word);
    EXPECT_EQ(out, word + "|") << fish_quote(word);
  }
}

}  // namespace

namespace {

// The second argument is a set of single characters, any of which separates. When empty pieces are
// kept, n separators give n + 1 pieces: the four colons in the PATH example give five.
TEST(split, drops_or_keeps_empty_pieces) {
  using v = std::vector<std::string>;
  // LD_PRELOAD and the comma lists: nothing between two separators is nothing.
  EXPECT_EQ(split("/a.so: /b.so::\t/c.so", ": \t", empty_pieces::drop), (v{"/a.so", "/b.so", "/c.so"}));
  EXPECT_EQ(split(",,/x,", ",", empty_pieces::drop), (v{"/x"}));
  EXPECT_EQ(split("", ",", empty_pieces::drop), v{});
  // PATH: an empty item is the current directory, at either end too.
  EXPECT_EQ(split(":/bin::/usr/bin:", ":", empty_pieces::keep), (v{"", "/bin", "", "/usr/bin", ""}));
  // Empty input differs between the modes: one empty piece when kept, none when dropped.
  EXPECT_EQ(split("", ":", empty_pieces::keep), v{""});
}

}  // namespace
