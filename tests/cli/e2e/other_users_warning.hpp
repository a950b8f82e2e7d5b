// The session set-up's warning that other users cannot read the library: it
// is right for a build tree under a directory they may not search (a
// checkout under /root, or in a Debian 12 home of mode 0700), and it names
// the dynamic linker's error. Tests that look for complaints in a session's
// output leave it out first (session_library tests the warning itself).
#pragma once

#include <string>

// `output` without those warnings; any other warning stays.
inline std::string without_other_users_warning(std::string output) {
  const std::string start = "vantorel: warning: the library ", end = "install vantorel where others can read it";
  for (std::size_t at; (at = output.find(start)) != std::string::npos;) {
    std::size_t stop = output.find(end, at);
    if (stop == std::string::npos || output.find("cannot be read by other users", at) > stop)
      break;
    output.erase(at, stop + end.size() - at);
  }
  return output;
}
