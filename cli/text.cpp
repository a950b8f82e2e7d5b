/*
 * Converts between text a user types or reads and stricter forms: descriptor lists, escapes,
 * styles, shell words and printable output. The parsers walk a shrinking view from left to right
 * and stop at the first bad item, returning a failed result that carries a message, while the
 * quoting and display functions accept whatever bytes they get. descriptor_list writes the form
 * that descriptor_numbers reads back, and sh_export builds on sh_quote. No function keeps state
 * between calls, so they can be called in any order.
 */
#include "text.hpp"

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <climits>
#include <utility>
#include <vector>

namespace vantorel_cli {

namespace {

// Strips spaces and tabs only, so a newline stays part of an item. The result points into the
// caller's text and lives no longer than it.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  return s;
}

// Stricter than from_chars, which would take a leading minus and stop quietly at the first other
// character. An empty item is no number.
bool all_digits(std::string_view s) {
  if (s.empty())
    return false;
  for (char c : s)
    if (c < '0' || c > '9')
      return false;
  return true;
}

// -1 for a character that is no hex digit, which ends the digit loop in expand_escapes.
int hex_value(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

// Bytes that change a terminal when printed, or cannot be pasted as they are.
bool is_control(unsigned char c) { return (c < 0x20 && c != '\n' && c != '\t') || c == 0x7f; }

}  // namespace

result<std::string> descriptor_list(std::string_view text) {
  std::string_view rest = text;
  // One trailing comma is forgiven: "1,2," reads as "1,2". Only one is, so "1,,": leaves an empty
  // item and fails below.
  if (!rest.empty() && rest.back() == ',')
    rest.remove_suffix(1);
  if (trim(rest).empty())
    return result<std::string>::fail("empty descriptor list");
  std::vector<int> seen;
  std::string out;
  for (;;) {
    std::size_t comma = rest.find(',');
    std::string_view item = trim(rest.substr(0, comma));
    int fd = 0;
    auto [end, ec] = std::from_chars(item.data(), item.data() + item.size(), fd);
    // A number too large for int passes all_digits and is caught by ec.
    if (!all_digits(item) || ec != std::errc() || end != item.data() + item.size())
      return result<std::string>::fail("bad descriptor '" + std::string(item) +
                                       "' in list '" + std::string(text) +
                                       "' (expected numbers like 1,2)");
    // Compared by value, not spelling: "1,01" yields a single 1. The first occurrence fixes the
    // order.
    bool duplicate = false;
    for (int s : seen)
      duplicate = duplicate || s == fd;
    if (!duplicate) {
      seen.push_back(fd);
      out += std::to_string(fd) + vantorel::fds_terminator;
    }
    if (comma == std::string_view::npos)
      break;
    rest.remove_prefix(comma + 1);
  }
  return result<std::string>::ok(std::move(out));
}

// Finds the first byte at or after `from` that is one of `bytes`, or npos, also when `from` is
// past the end.
std::size_t find_any(std::string_view text, std::string_view bytes, std::size_t from) {
  // One look-up per byte of text in a table of the bytes wanted:
  // find_first_of asks memchr once per byte of text.
  std::uint64_t wanted[4] = {};
  // The top two bits of a byte choose the word, the low six the bit: 'A' (65) is word 1, bit 1.
  // The unsigned casts matter, as a negative char would index outside the table.
  for (char b : bytes)
    wanted[static_cast<unsigned char>(b) >> 6] |= std::uint64_t(1) << (static_cast<unsigned char>(b) & 63);
  for (std::size_t i = from; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if ((wanted[c >> 6] >> (c & 63)) & 1)
      return i;
  }
  return std::string_view::npos;
}

// With empty_pieces::keep, "a,,b" split at "," gives "a", "" and "b", "a," gives "a" and "", and
// an empty text gives one empty piece; otherwise the empty ones are dropped.
std::vector<std::string> split(std::string_view text, std::string_view separators, empty_pieces empty) {
  std::vector<std::string> out;
  for (;;) {
    std::size_t end = find_any(text, separators);
    std::string_view piece = text.substr(0, end);
    if (!piece.empty() || empty == empty_pieces::keep)
      out.emplace_back(piece);
    if (end == std::string_view::npos)
      return out;
    text.remove_prefix(end + 1);
  }
}

// Lenient where descriptor_list is strict: an item without a leading number is skipped without an
// error, and duplicates are kept.
std::vector<int> descriptor_numbers(std::string_view library_form) {
  std::vector<int> out;
  while (!library_form.empty()) {
    std::size_t comma = library_form.find(vantorel::fds_terminator);
    std::string_view item = library_form.substr(0, comma);
    int fd = 0;
    if (std::from_chars(item.data(), item.data() + item.size(), fd).ec == std::errc())
      out.push_back(fd);
    // Without a further terminator the whole rest is consumed, which ends the loop.
    library_form.remove_prefix(comma == std::string_view::npos ? library_form.size() : comma + 1);
  }
  return out;
}

std::string describe_fds(const std::vector<int> &fds) {
  std::string out;
  for (int fd : fds)
    out += (out.empty() ? "" : ",") + std::to_string(fd);
  return out;
}

result<std::string> expand_escapes(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c != '\\') {
      out += c;
      continue;
    }
    // Checked before the next character is read, since a lone backslash at the end has none.
    if (i + 1 == text.size())
      return result<std::string>::fail("trailing backslash in '" + std::string(text) + "'");
    char e = text[++i];
    switch (e) {
      case 'e': out += '\033'; break;
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case 'a': out += '\a'; break;
      case '\\': out += '\\'; break;
      case 'x': {
        int value = 0, digits = 0;
        // Takes two digits at most, so the value fits a byte: "\x414" is 'A' followed by a plain
        // '4'.
        while (digits < 2 && i + 1 < text.size() && hex_value(text[i + 1]) >= 0) {
          value = value * 16 + hex_value(text[++i]);
          ++digits;
        }
        if (digits == 0)
          return result<std::string>::fail("\\x without hex digits in '" + std::string(text) + "'");
        if (value == 0)
          return result<std::string>::fail("NUL byte in '" + std::string(text) + "'");
        out += static_cast<char>(value);
        break;
      }
      default:
        if (e >= '0' && e <= '7') {
          int value = e - '0', digits = 1;
          // Up to three digits, counting the one already read: "\101" is 65, 'A'. Three digits can
          // exceed a byte, so "\400" (256) is refused below, as is zero.
          while (digits < 3 && i + 1 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '7') {
            value = value * 8 + (text[++i] - '0');
            ++digits;
          }
          if (value == 0 || value > 0xff)
            return result<std::string>::fail("bad octal escape in '" + std::string(text) + "'");
          out += static_cast<char>(value);
          break;
        }
        return result<std::string>::fail(std::string("unknown escape \\") + e + " in '" +
                                         std::string(text) + "'");
    }
  }
  return result<std::string>::ok(std::move(out));
}

namespace {

// One item of a style as SGR parameters, or nullopt.
std::optional<std::string> style_item(std::string_view item) {
  // The order is the meaning: a colour's index is added to the base, so red is 31 and white 37.
  static constexpr std::string_view colours[] = {"black", "red",     "green", "yellow",
                                                 "blue",  "magenta", "cyan",  "white"};
  static constexpr std::pair<std::string_view, int> attributes[] = {
      {"bold", 1}, {"dim", 2}, {"italic", 3}, {"underline", 4}, {"reverse", 7}};
  for (auto [name, code] : attributes)
    if (item == name)
      return std::to_string(code);
  // [on-|bg-][bright-]COLOUR
  int base = 30;
  std::string_view name = item;
  if (name.starts_with("on-") || name.starts_with("bg-")) {
    name.remove_prefix(3);
    base = 40;
  }
  // Tested after the background prefix, so "on-bright-red" is 40 + 60 + 1 = 101, while
  // "bright-on-red" matches no colour.
  if (name.starts_with("bright-")) {
    name.remove_prefix(7);
    base += 60;
  }
  for (int i = 0; i < 8; ++i)
    if (name == colours[i])
      return std::to_string(base + i);
  // Raw parameters: numbers 0 to 255 separated by single semicolons.
  if (item.empty())
    return std::nullopt;
  std::string_view rest = item;
  for (;;) {
    std::size_t semi = rest.find(';');
    std::string_view number = rest.substr(0, semi);
    int value = 0;
    if (!all_digits(number) || number.size() > 3 ||
        std::from_chars(number.data(), number.data() + number.size(), value).ec != std::errc() || value > 255)
      return std::nullopt;
    // Returned as written once each number has passed, so "1;33" stays one item with two
    // parameters.
    if (semi == std::string_view::npos)
      return std::string(item);
    rest.remove_prefix(semi + 1);
  }
}

}  // namespace

// Joins the items into one escape sequence: "bold, red" gives parameters 1;31. An empty item
// fails, so a trailing comma is an error here, unlike in descriptor_list.
result<std::string> style_sequence(std::string_view style) {
  std::string params;
  std::string_view rest = style;
  for (;;) {
    std::size_t comma = rest.find(',');
    std::string_view item = trim(rest.substr(0, comma));
    auto code = style_item(item);
    if (!code)
      return result<std::string>::fail(
          "unknown style '" + std::string(item) +
          "' (colours: black red green yellow blue magenta cyan white, each also as bright-COLOUR, "
          "on-COLOUR or bg-COLOUR (background) and on-bright-COLOUR; bold, dim, italic, underline, "
          "reverse; or SGR numbers 0-255 separated by ';', like 1;33)");
    if (!params.empty())
      params += ';';
    params += *code;
    if (comma == std::string_view::npos)
      break;
    rest.remove_prefix(comma + 1);
  }
  return result<std::string>::ok("\033[" + params + "m");
}

// Builds one shell word from adjoining parts: it's becomes 'it'\''s'. `in_quote` says whether a
// single quote is open in `out`, and each part that must stand outside closes it first.
std::string sh_quote(std::string_view text) {
  if (text.empty())
    return "''";
  std::string out;
  bool in_quote = false;
  std::size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (is_control(c)) {
      if (in_quote)
        out += '\'';
      in_quote = false;
      // Double quotes around the substitution keep its output from being split into words.
      // Newlines never come this way, as is_control leaves them out: a substitution strips those
      // at its end.
      out += "\"$(printf '";
      // Takes a whole run of control bytes into one printf and advances `i` itself, hence the
      // continue that skips the increment below.
      while (i < text.size() && is_control(static_cast<unsigned char>(text[i]))) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\%03o", static_cast<unsigned char>(text[i]));
        out += buf;
        ++i;
      }
      out += "')\"";
      continue;
    }
    if (c == '\'') {
      if (in_quote)
        out += '\'';
      in_quote = false;
      out += "\\'";
    } else {
      if (!in_quote)
        out += '\'';
      in_quote = true;
      out += static_cast<char>(c);
    }
    ++i;
  }
  if (in_quote)
    out += '\'';
  return out;
}

// `name` goes in unquoted, so it must already be a valid variable name.
std::string sh_export(std::string_view name, std::string_view value) {
  std::string word = sh_quote(value);
  // Assigned apart from the export when a substitution computes the value,
  // so that its status is not masked by export's.
  if (word.find("$(") != std::string::npos)
    return std::string(name) + "=" + word + "; export " + std::string(name);
  return "export " + std::string(name) + "=" + word;
}

std::string fish_quote(std::string_view text) {
  if (text.empty())
    return "''";
  std::string out;
  bool in_quote = false;
  for (char ch : text) {
    unsigned char c = static_cast<unsigned char>(ch);
    // Newline and tab are escaped here too, unlike in sh_quote. The escape must stand outside the
    // quotes, where fish interprets it.
    if (c < 0x20 || c == 0x7f) {
      if (in_quote)
        out += '\'';
      in_quote = false;
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
      continue;
    }
    if (!in_quote)
      out += '\'';
    in_quote = true;
    // Inside fish's single quotes a backslash escapes a quote or another backslash, so the quote
    // can stay open: it's becomes 'it\'s'.
    if (c == '\'' || c == '\\')
      out += '\\';
    out += ch;
  }
  if (in_quote)
    out += '\'';
  return out;
}

// For display only, not to be parsed back: a backslash is left as it is, so a newline and a typed
// "\n" look alike. Bytes from 0x80 up pass unchanged, which keeps UTF-8 readable.
std::string visible(std::string_view bytes) {
  std::string out;
  for (char ch : bytes) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c == '\033')
      out += "\\e";
    else if (c == '\n')
      out += "\\n";
    else if (c < 0x20 || c == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else
      out += ch;
  }
  return out;
}

}  // namespace vantorel_cli
