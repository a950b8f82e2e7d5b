/*
 * Builds three lists of C library function names: one compiled in from the .inc file, one filtered
 * from it, and one written out by hand.
 */
#include "library_functions.hpp"

#include <algorithm>
#include <string_view>

namespace vantorel_cli {

const std::vector<std::string> &interposed_functions() {
  // The list the link test checks the library's exports against.
  static const std::vector<std::string> names = {
#include "interposer_names.inc"
  };
  return names;
}

const std::vector<std::string> &marked_output_functions() {
  // The lambda runs on the first call only; later calls return a reference to the same vector.
  static const std::vector<std::string> names = [] {
    // The descriptor and exec functions pass tracking on but write nothing.
    static constexpr std::string_view bookkeeping[] = {
        "dup", "dup2", "dup3", "fcntl", "fcntl64", "close", "fclose", "freopen", "freopen64", "close_range",
        "closefrom", "execve", "execv", "execvp", "execl", "execlp", "execle", "execvpe", "fexecve", "execveat",
        "posix_spawn", "posix_spawnp"};
    std::vector<std::string> out;
    // This filters by exclusion: a name added to the .inc file counts as marked output unless it
    // is also put in `bookkeeping`. "dup2" is dropped, for example, and the names kept stay in the
    // .inc file's order.
    for (const std::string &f : interposed_functions())
      if (std::find(std::begin(bookkeeping), std::end(bookkeeping), f) == std::end(bookkeeping))
        out.push_back(f);
    return out;
  }();
  return names;
}

const std::vector<std::string> &unmarked_output_functions() {
  // Nothing here compares these names with the .inc file, so one that is added there must be
  // removed here, or it appears as both marked and unmarked.
  static const std::vector<std::string> names = {
      "writev", "pwrite", "pwrite64", "pwritev", "pwritev2", "send", "sendmsg", "dprintf",
      "vdprintf", "__dprintf_chk", "__vdprintf_chk", "wprintf", "fwprintf", "vwprintf",
      "vfwprintf", "__wprintf_chk", "__fwprintf_chk", "__vwprintf_chk", "__vfwprintf_chk",
      "fputws", "fputwc", "putwc", "putwchar", "fputws_unlocked", "fputwc_unlocked",
      "putwc_unlocked", "putwchar_unlocked", "syscall"};
  return names;
}

}  // namespace vantorel_cli
