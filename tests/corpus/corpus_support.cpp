/*
 * Helpers that let tests run in a directory, compare what it holds before and after, and check the
 * markers in captured output. list_directory turns each entry into one line of text, so
 * listing_difference needs only string comparison to find a change of mode, type or content.
 * scan_markers walks the output once and separates the program's own bytes from the markers,
 * noting the first fault in their pairing. The current directory belongs to the whole process, so
 * a working_directory affects other threads too.
 */
#include "corpus_support.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

// The old directory is saved before the change. If the change throws, no object exists and no
// destructor runs, but the process has not moved either.
working_directory::working_directory(const std::string &dir) : saved_(fs::current_path().string()) {
  fs::current_path(dir);
}

working_directory::~working_directory() {
  std::error_code ignored;
  // The overload with an error code does not throw on a failed change; an exception leaving a
  // destructor would end the process.
  fs::current_path(saved_, ignored);
}

dir_listing list_directory(const std::string &dir) {
  dir_listing out;
  for (const fs::directory_entry &e : fs::recursive_directory_iterator(dir)) {
    const std::string name = fs::relative(e.path(), dir).string();
    struct stat st {};
    // lstat describes a link itself, so a dangling one is listed instead of failing.
    if (::lstat(e.path().c_str(), &st) != 0)
      throw std::runtime_error("lstat " + e.path().string() + ": " + std::strerror(errno));
    std::ostringstream entry;
    // The mask keeps setuid, setgid and sticky besides the permissions. Without the return to
    // decimal, a file of 10 bytes would be listed as 12.
    entry << "mode " << std::oct << (st.st_mode & 07777) << std::dec << ' ';
    if (S_ISLNK(st.st_mode)) {
      entry << "link -> " << fs::read_symlink(e.path()).string();
    } else if (S_ISDIR(st.st_mode)) {
      entry << "dir";
    } else if (S_ISREG(st.st_mode)) {
      std::ifstream in(e.path(), std::ios::binary);
      std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      entry << "file " << bytes.size() << " bytes: " << bytes;
    } else {
      entry << "other type " << (st.st_mode & S_IFMT);
    }
    out[name] = entry.str();
  }
  return out;
}

// Empty when the listings agree. The first pass finds missing and changed names, the second only
// names that were not expected, so no name is reported twice.
std::string listing_difference(const dir_listing &expected, const dir_listing &actual) {
  auto shorten = [](const std::string &s) {
    std::string e = escaped(s);
    // The cut applies to the escaped text and only to what is printed; entries are compared whole.
    return e.size() > 400 ? e.substr(0, 400) + "..." : e;
  };
  std::string out;
  for (const auto &[name, entry] : expected) {
    auto it = actual.find(name);
    if (it == actual.end())
      out += "\n  missing: " + name + " (" + shorten(entry) + ")";
    else if (it->second != entry)
      out += "\n  differs: " + name + "\n    expected " + shorten(entry) + "\n    actual   " +
             shorten(it->second);
  }
  for (const auto &[name, entry] : actual)
    if (!expected.contains(name))
      out += "\n  extra: " + name + " (" + shorten(entry) + ")";
  return out;
}

namespace {

// The length of the escape sequence at the start of `rest` (ESC [ ... final,
// ESC ] ... BEL or ESC \\, ESC and one more byte), or 0.
std::size_t sequence_length(std::string_view rest) {
  if (rest.size() < 2 || rest[0] != '\033')
    return 0;
  if (rest[1] == '[') {
    // Parameter bytes such as digits and semicolons lie below 0x40, so the first byte in this
    // range ends the sequence: ESC [ 1 ; 3 1 m has length 7. One cut off by the end of the output
    // takes all that is left.
    for (std::size_t i = 2; i < rest.size(); ++i)
      if (rest[i] >= 0x40 && rest[i] <= 0x7e)
        return i + 1;
    return rest.size();
  }
  if (rest[1] == ']') {
    for (std::size_t i = 2; i < rest.size(); ++i) {
      if (rest[i] == '\a')
        return i + 1;
      if (rest[i] == '\033' && i + 1 < rest.size() && rest[i + 1] == '\\')
        return i + 2;
    }
    return rest.size();
  }
  return 2;
}

// Whether an SGR sequence (ESC [ params m) leaves the program's own colour
// set: anything but a reset ("", "0", or a list ending in 0).
bool opens_colour(std::string_view sequence) {
  // Drops ESC, [ and the final m, so the caller must pass at least three bytes.
  std::string_view params = sequence.substr(2, sequence.size() - 3);
  return !(params.empty() || params == "0" || params.ends_with(";0"));
}

}  // namespace

// With markers < and >, "a<b>" gives the text "ab", one pair and "a" as unmarked. Both markers
// need at least one byte, as the scan advances by their length. They are tried before escape
// sequences because a marker may be one itself.
marker_scan scan_markers(std::string_view bytes, std::string_view pre, std::string_view post) {
  marker_scan scan;
  bool open = false;
  bool own_colour = false;  // the program's own SGR colour is set
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::string_view rest = bytes.substr(i);
    if (rest.starts_with(pre)) {
      // Only the first fault is kept, since later ones often follow from it.
      if (open && scan.fault.empty())
        scan.fault = "pre string inside an open pair at byte " + std::to_string(i);
      open = true;
      i += pre.size();
    } else if (rest.starts_with(post)) {
      if (!open && scan.fault.empty())
        scan.fault = "post string without a pre string at byte " + std::to_string(i);
      if (open)
        ++scan.pairs;
      open = false;
      i += post.size();
    } else if (std::size_t length = sequence_length(rest); length > 0) {
      // The program's own sequences, and what it colours itself, are its
      // own: the library leaves them unmarked.
      std::string_view sequence = rest.substr(0, length);
      // Only SGR sequences change the colour state; a cursor movement or a title leaves it as it
      // was.
      if (sequence.size() >= 3 && sequence[1] == '[' && sequence.back() == 'm')
        own_colour = opens_colour(sequence);
      scan.text += sequence;
      i += length;
    } else {
      scan.text += bytes[i];
      // A line's newline may stand after its post marker, where a
      // line-buffered stream flushes.
      if (!open && !own_colour && bytes[i] != '\n')
        scan.unmarked += bytes[i];
      ++i;
    }
  }
  if (open && scan.fault.empty())
    scan.fault = "pair left open at the end";
  return scan;
}
