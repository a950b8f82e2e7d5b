// Helpers for running real programs with and without the library: a scratch
// directory to run them in, a listing of what they left there, and a check
// of the marker pairs in what they wrote.
#pragma once

#include "harness.hpp"

#include <map>
#include <ostream>
#include <string>
#include <string_view>

// Markers that no program of the corpus writes by itself, so that every
// occurrence in the output is the library's.
inline constexpr std::string_view corpus_pre = "\x01<";
inline constexpr std::string_view corpus_post = ">\x02";

// While it lives, the test process (and so every program it starts) runs in
// `dir`.
class working_directory {
 public:
  explicit working_directory(const std::string &dir);
  working_directory(const working_directory &) = delete;
  working_directory &operator=(const working_directory &) = delete;
  ~working_directory();

 private:
  std::string saved_;
};

// Every entry below a directory, by relative path: its type, permission bits
// and, for a file, its bytes, for a symbolic link, its target. Times, inode
// numbers and sizes of directories are left out: they differ between two
// runs of the same program without the library too.
using dir_listing = std::map<std::string, std::string>;
dir_listing list_directory(const std::string &dir);

// The entries that differ between two listings, for failure messages.
std::string listing_difference(const dir_listing &expected, const dir_listing &actual);

// The result of splitting output at the markers.
struct marker_scan {
  std::string text;        // the output with every marker removed
  std::size_t pairs = 0;   // pre strings each closed by its post string
  std::string unmarked;    // the text outside every pair, in order, but
                           // for newlines and what the program colours itself
  std::string fault;       // empty, or what is wrong: a pre inside an open
                           // pair, a post without a pre, a pair left open
};

// Walks `bytes`: a pre string opens a pair, the next post string closes it.
marker_scan scan_markers(std::string_view bytes, std::string_view pre = corpus_pre,
                         std::string_view post = corpus_post);
