/*
 * Turns script text into tokens and picks out the exec commands among them. read_handover drives
 * this: commands_of joins and cuts the lines, tokens_of splits each into words and operators, and
 * exec_at tries to read an exec wherever a command can start. Tokens keep their quotes and
 * backslashes; literal takes them off late, so that a word a shell would expand can still be told
 * from a plain one. shebang_words and env_program work on a #! line and share nothing with that
 * path.
 */
#include "script_reader.hpp"

#include <algorithm>
#include <cctype>

#include "text.hpp"

namespace vantorel_cli {

std::optional<std::vector<std::string>> shebang_words(std::string_view text) {
  if (!text.starts_with("#!"))
    return std::nullopt;
  // The cap bounds the end position, not the length, and also covers text with no newline, where
  // find gives npos. For "#!/bin/sh\n" the newline is at 9, so 7 bytes remain: "/bin/sh".
  std::string_view line = text.substr(2, std::min<std::size_t>(text.find('\n'), 256) - 2);
  // With \r among the separators, a script with CRLF line ends does not get an interpreter name
  // ending in \r.
  return split(line, " \t\r", empty_pieces::drop);
}

std::string env_program(const std::vector<std::string> &words) {
  // For the words -S -u LANG A=1 bash -e the result is "bash": -S is skipped as an option, LANG as
  // the argument of -u, A=1 for its equals sign.
  for (std::size_t k = 0; k < words.size(); ++k) {
    const std::string &w = words[k];
    if (w == "-u" || w == "--unset" || w == "-C" || w == "--chdir")
      ++k;  // the option's argument
    else if (!w.starts_with("-") && w.find('=') == std::string::npos)
      return w;
  }
  return {};
}

bool is_shell_interpreter(std::string_view name) {
  for (std::string_view shell : {"sh", "bash", "dash", "zsh", "ksh", "ksh93", "mksh", "ash", "posh", "yash", "busybox"})
    if (name == shell)
      return true;
  return false;
}

namespace {

// `text` is the source as written, quotes included. A redirection sets both flags, so code looking
// for the end of a command has to test `op && !redirection`.
struct token {
  std::string text;
  bool op = false;  // a control operator: ; ;; & && | || ( ) or a redirection
  bool redirection = false;
};

// The end of a $(...) or `...` span that starts at `at`.
std::size_t span_end(std::string_view line, std::size_t at) {
  if (line[at] == '`') {
    std::size_t end = line.find('`', at + 1);
    return end == std::string_view::npos ? line.size() : end + 1;
  }
  // `at` is the $, so the first parenthesis met raises depth to 1. In $(a (b) c) the first )
  // brings it back to 1 and the second ends the span; one left open runs to the end of the line.
  int depth = 0;
  for (std::size_t i = at + 1; i < line.size(); ++i) {
    if (line[i] == '(')
      ++depth;
    else if (line[i] == ')' && --depth == 0)
      return i + 1;
  }
  return line.size();
}

// The tokens of one logical line, up to a comment.
std::vector<token> tokens_of(std::string_view line) {
  std::vector<token> out;
  std::string word;
  bool in_word = false;
  auto finish = [&] {
    if (in_word)
      out.push_back({word});
    word.clear();
    in_word = false;
  };
  // The loop header does not advance i: each branch must move it past what it consumed, or the
  // loop would not end.
  for (std::size_t i = 0; i < line.size();) {
    char c = line[i];
    if (c == ' ' || c == '\t' || c == '\r') {
      finish();
      ++i;
    } else if (c == '#' && !in_word) {
      // A # starts a comment only where a word could start, so a#b and $# stay words.
      break;
    } else if (c == '\'' || c == '"') {
      // A backslash hides the next byte in double quotes only; in single quotes it is an ordinary
      // byte.
      std::size_t end = i + 1;
      while (end < line.size() && line[end] != c)
        end += (c == '"' && line[end] == '\\') ? 2 : 1;
      // Takes in the closing quote. The bound is needed because the quote may be missing and the
      // step of 2 can pass the end.
      end = std::min(end + 1, line.size());
      word.append(line.substr(i, end - i));
      in_word = true;
      i = end;
    } else if (c == '\\') {
      word.append(line.substr(i, 2));
      in_word = true;
      i += 2;
    } else if ((c == '$' && i + 1 < line.size() && line[i + 1] == '(') || c == '`') {
      // The span is copied whole, so the blank and the ; in $(cd a; pwd)/x do not split the word.
      std::size_t end = span_end(line, i);
      word.append(line.substr(i, end - i));
      in_word = true;
      i = end;
    } else if (c == '<' || c == '>') {
      // A redirection, with the descriptor number written before it.
      bool number = in_word && std::all_of(word.begin(), word.end(), [](char d) { return d >= '0' && d <= '9'; });
      // `make 2>log` gives make, 2> and log, the digits joining the operator. In `make>log` the
      // word before the operator is not a number, so finish() pushes it first.
      std::string op = number ? word : "";
      if (op.empty())
        finish();
      word.clear();
      in_word = false;
      std::size_t end = i + 1;
      while (end < line.size() && std::string_view("<>|").find(line[end]) != std::string_view::npos)
        ++end;  // >> << <> >|
      if (end < line.size() && line[end] == '&') {  // >&2, <&-
        for (++end; end < line.size() && (std::isdigit(static_cast<unsigned char>(line[end])) || line[end] == '-');)
          ++end;
      } else if (end < line.size() && line[end] == '-' && line.substr(i, end - i) == "<<") {
        ++end;  // <<-
      }
      out.push_back({op + std::string(line.substr(i, end - i)), true, true});
      i = end;
    } else if (c == ';' || c == '&' || c == '|' || c == '(' || c == ')') {
      finish();
      std::size_t length = (i + 1 < line.size() && line[i + 1] == c && c != '(' && c != ')') ? 2 : 1;
      out.push_back({std::string(line.substr(i, length)), true});
      i += length;
    } else {
      word += c;
      in_word = true;
      ++i;
    }
  }
  finish();
  return out;
}

// `word` without its quotes and backslashes; nullopt when a shell would
// expand something in it (a variable, a substitution, a glob, a tilde).
std::optional<std::string> literal(std::string_view word) {
  std::string out;
  if (word.starts_with("~"))
    return std::nullopt;
  for (std::size_t i = 0; i < word.size(); ++i) {
    char c = word[i];
    if (c == '\'') {
      std::size_t end = word.find('\'', i + 1);
      out.append(word.substr(i + 1, end == std::string_view::npos ? std::string_view::npos : end - i - 1));
      i = end == std::string_view::npos ? word.size() : end;
    } else if (c == '"') {
      for (++i; i < word.size() && word[i] != '"'; ++i) {
        if (word[i] == '$' || word[i] == '`')
          return std::nullopt;
        // An escaped $ or backquote is stepped over before the test above sees it, so "\$x" is the
        // plain text $x.
        if (word[i] == '\\' && i + 1 < word.size())
          ++i;
        out += word[i];
      }
    } else if (c == '\\' && i + 1 < word.size()) {
      out += word[++i];
    } else if (c == '$' || c == '`' || c == '*' || c == '?' || c == '[') {
      return std::nullopt;
    } else {
      out += c;
    }
  }
  return out;
}

bool is_assignment(std::string_view word) {
  std::size_t eq = word.find('=');
  if (eq == 0 || eq == std::string_view::npos)
    return false;
  for (char c : word.substr(0, eq))
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_'))
      return false;
  return !std::isdigit(static_cast<unsigned char>(word[0]));
}

// Words after which a command starts (")" ends a case pattern).
bool opens_command(const token &t) {
  // A word after a redirection is its file or delimiter, so a command cannot start there.
  if (t.op)
    return !t.redirection;
  // Compared as written: a quoted "then" is not a keyword, and does not match.
  for (std::string_view w : {"then", "do", "else", "elif", "if", "while", "until", "!", "{", "time"})
    if (t.text == w)
      return true;
  return false;
}

// The program of an exec whose command starts at `at` (after any
// assignments), and where the command ends.
std::optional<exec_target> exec_at(const std::vector<token> &tokens, std::size_t at, bool path_set) {
  while (at < tokens.size() && !tokens[at].op && is_assignment(tokens[at].text))
    ++at;
  if (at >= tokens.size() || tokens[at].op || tokens[at].text != "exec")
    return std::nullopt;
  std::size_t i = at + 1;
  for (; i < tokens.size() && !(tokens[i].op && !tokens[i].redirection); ++i) {
    const token &t = tokens[i];
    if (t.redirection) {
      // `> log` and `>& log` leave the file as the next token, which is skipped. In `2>&1` the
      // descriptor is part of the operator itself, so the token after it must be kept.
      if (t.text.find('&') == std::string::npos || t.text.back() == '&')
        ++i;  // its file
    } else if (t.text == "-a") {
      ++i;
    } else if (t.text == "--" || t.text == "-c" || t.text == "-l" || t.text == "-cl" || t.text == "-lc") {
    } else {
      break;
    }
  }
  if (i >= tokens.size() || tokens[i].op)
    return std::nullopt;  // exec with redirections only: no hand-over
  exec_target target;
  target.word = tokens[i].text;
  if (auto plain = literal(tokens[i].text)) {
    if (plain->starts_with("/"))
      target.how = exec_target::kind::path;
    else if (plain->find('/') == std::string::npos && !path_set)
      target.how = exec_target::kind::name;
    // A computed target keeps the word as written; read_handover runs literal on it again to learn
    // why it is computed.
    if (target.how != exec_target::kind::computed)
      target.word = *plain;
  }
  for (++i; i < tokens.size() && !(tokens[i].op && !tokens[i].redirection); ++i)
    if (!tokens[i].redirection)
      target.args.push_back(tokens[i].text);
  return target;
}

// The script's logical lines, here-documents left out.
std::vector<std::vector<token>> commands_of(std::string_view text) {
  std::vector<std::vector<token>> lines;
  std::string pending;
  std::optional<std::pair<std::string, bool>> here;  // delimiter, tabs stripped (<<-)
  // Empty lines are kept because one ends a continuation: dropped, the line after it would be
  // joined to the command before.
  for (std::string_view line : split(text, "\n", empty_pieces::keep)) {
    // Tested before the backslash check, so a here-document line ending in a backslash cannot
    // swallow the delimiter line.
    if (here) {
      std::string_view l = line;
      while (here->second && l.starts_with("\t"))
        l.remove_prefix(1);
      if (l == here->first)
        here.reset();
      continue;
    }
    if (line.ends_with("\\")) {
      pending.append(line.substr(0, line.size() - 1));
      continue;
    }
    pending.append(line);
    std::vector<token> tokens = tokens_of(pending);
    pending.clear();
    // The delimiter is compared unquoted, so <<'EOF' ends at EOF. With <<A <<B the later one
    // replaces the first, and the text up to B is skipped. <<< has no body to skip.
    for (std::size_t i = 0; i + 1 < tokens.size(); ++i)
      if (tokens[i].redirection && tokens[i].text.find("<<") != std::string::npos &&
          tokens[i].text.find("<<<") == std::string::npos)
        here.emplace(literal(tokens[i + 1].text).value_or(tokens[i + 1].text),
                     tokens[i].text.find("<<-") != std::string::npos);
    // Blank and comment lines are dropped here, which lets read_handover take the last element as
    // the last line holding a command.
    if (!tokens.empty())
      lines.push_back(std::move(tokens));
  }
  return lines;
}

}  // namespace

script_handover read_handover(std::string_view text) {
  std::vector<std::vector<token>> lines = commands_of(text);
  // Settled over the whole script before any exec is read, whatever the order of the two. The word
  // counts as an argument too, as in `export PATH=/opt/bin`.
  bool path_set = false;
  for (const auto &line : lines)
    for (const token &t : line)
      path_set = path_set || (!t.op && t.text.starts_with("PATH="));
  script_handover out;
  std::optional<std::string> expanded, looked_up;  // the first of each, elsewhere
  for (std::size_t l = 0; l < lines.size(); ++l) {
    const auto &tokens = lines[l];
    // The start of the last command of the line: after its last ; or &.
    std::size_t last_start = 0;
    // && and || do not move the start: in `test -x a && exec b` the last command starts at test,
    // so that exec is not reported as `last`, since it may not run.
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      if (tokens[i].op && (tokens[i].text == ";" || tokens[i].text == "&" || tokens[i].text == ";;"))
        last_start = i + 1;
    }
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      if (i > 0 && !opens_command(tokens[i - 1]))
        continue;
      if (l + 1 == lines.size() && i == last_start)
        continue;  // the last command, read below
      auto target = exec_at(tokens, i, path_set);
      if (!target || target->how != exec_target::kind::computed)
        continue;
      // exec "$TOOL" has no literal form and goes to `expanded`; exec ./tool has one and goes to
      // `looked_up`.
      std::optional<std::string> &first = literal(target->word) ? looked_up : expanded;
      if (!first)
        first = target->word;
    }
    if (l + 1 == lines.size())
      out.last = exec_at(tokens, last_start, path_set);
  }
  out.computed_elsewhere = expanded ? expanded : looked_up;
  return out;
}

}  // namespace vantorel_cli
