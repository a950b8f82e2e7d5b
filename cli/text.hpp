// Text conversions of the command line: descriptor lists, escapes in marker
// strings, styles as SGR sequences, and quoting for the shells.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vantorel/contract.hpp"

namespace vantorel_cli {

// A conversion that either gives a value or says, in one line, what is wrong.
template <typename T>
struct result {
  std::optional<T> value;
  std::string error;
  explicit operator bool() const { return value.has_value(); }
  static result ok(T v) { return {std::move(v), {}}; }
  static result fail(std::string message) { return {std::nullopt, std::move(message)}; }
};

// "1,2", "2", "2,", " 1 , 2 " -> "1,2," (the library's form: each descriptor
// followed by a comma, duplicates dropped, order kept). An empty list or an
// item that is not a decimal descriptor number is an error naming the item.
result<std::string> descriptor_list(std::string_view text);

// Whether split keeps the empty pieces: in PATH an empty item is the
// current directory; in the other lists it is nothing.
enum class empty_pieces { drop, keep };

// The first position at or after `from` of any of `bytes` in `text`, or npos:
// find_first_of for the few bytes of a separator list.
std::size_t find_any(std::string_view text, std::string_view bytes, std::size_t from = 0);

// The pieces of `text` between any of the bytes of `separators`.
std::vector<std::string> split(std::string_view text, std::string_view separators, empty_pieces empty);

// The numbers of a list in the library's form ("1,2,").
std::vector<int> descriptor_numbers(std::string_view library_form);

// "2" or "1,2", for messages.
std::string describe_fds(const std::vector<int> &fds);

// Expands \e, \033 (octal, 1 to 3 digits), \xHH (1 or 2 hex digits), \n,
// \t, \r, \a and \\. An unknown escape, a trailing backslash or a NUL byte
// (which an environment variable cannot hold) is an error.
result<std::string> expand_escapes(std::string_view text);

// "red", "bright-blue", "on-red", "bg-bright-white", "bold,yellow",
// "1;33", "underline,36" -> the SGR sequence "\033[...m". Items are separated
// by commas; each is a colour name (foreground; bright-, on- or bg- for
// background, on-bright-), bold, dim, italic, underline, reverse, or raw SGR
// parameters: numbers 0 to 255 separated by single ';'.
result<std::string> style_sequence(std::string_view style);

// One word for sh, bash, zsh and dash: printable text in single quotes;
// text with control bytes as a $(printf ...) substitution (no $'...', which
// dash lacks), kept exact also when it ends in a newline.
std::string sh_quote(std::string_view text);

// Assigns `value` to `name` and exports it, for sh, bash, zsh and dash.
std::string sh_export(std::string_view name, std::string_view value);

// One word for fish: single-quoted runs with control bytes as \xHH escapes.
std::string fish_quote(std::string_view text);

// `bytes` with control bytes written as \e, \n or \xHH, for messages.
std::string visible(std::string_view bytes);

}  // namespace vantorel_cli
