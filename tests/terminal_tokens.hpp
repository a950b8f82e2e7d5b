// Terminal text as tests read it, apart from the library's own parser:
// escape sequences (CSI, OSC and the other strings up to BEL or ST, ESC with
// intermediates and a final byte), C1 CSI, and characters by their UTF-8
// lead byte; and a check of where markers stand in marked output.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace terminal_tokens {

struct token {
  std::size_t begin, end;
  bool text;  // a character (or control) of text; else a sequence
};

inline std::vector<token> tokens_of(std::string_view s) {
  std::vector<token> out;
  auto at = [&](std::size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0u; };
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t begin = i;
    unsigned c = at(i);
    bool text = true;
    if (c == 0x1b || (c == 0xc2 && at(i + 1) == 0x9b)) {
      text = false;
      bool csi = c == 0xc2 || at(i + 1) == '[';
      i += csi ? 2 : 1;
      if (csi) {
        while (i < s.size() && !(at(i) >= 0x40 && at(i) <= 0x7e))
          ++i;
        ++i;
      } else if (at(i) == ']' || at(i) == 'P' || at(i) == '_' || at(i) == '^' || at(i) == 'X') {
        bool osc = at(i) == ']';
        ++i;
        while (i < s.size() && !(osc && at(i) == 0x07) && !(at(i) == 0x1b && at(i + 1) == '\\'))
          ++i;
        i += at(i) == 0x07 ? 1 : 2;
      } else {
        while (i < s.size() && at(i) >= 0x20 && at(i) <= 0x2f)
          ++i;
        ++i;
      }
    } else if (c >= 0xf0) {
      i += 4;
    } else if (c >= 0xe0) {
      i += 3;
    } else if (c >= 0xc2) {
      i += 2;
    } else {
      i += 1;
    }
    if (i > s.size())
      i = s.size();
    out.push_back({begin, i, text});
  }
  return out;
}

// Whether an SGR sequence leaves the program's own colour set: anything but
// a reset ("", "0", or a list ending in 0); -1 for a sequence that is no
// SGR.
inline int sets_colour(std::string_view sequence) {
  bool csi = sequence.starts_with("\033[") || sequence.starts_with("\xc2\x9b");
  if (!csi || sequence.size() < 3 || sequence.back() != 'm' || sequence[2] == '>' || sequence[2] == '?')
    return -1;
  std::string_view params = sequence.substr(2, sequence.size() - 3);
  if (params.find_first_of(" !\"#$%&'()*+,-./") != std::string_view::npos)
    return -1;
  return params.empty() || params == "0" || params.ends_with(";0") ? 0 : 1;
}

// What is wrong with `marked` (the output with markers `pre` and `post`)
// against the unmarked text: a marker inside a sequence or a character, a
// pre marker inside an open pair, a post marker without a pre, a pair left
// open; with `own_colours`, also a pre marker while the program's own colour
// or the alternate screen is set. Empty when nothing.
inline std::string marker_fault(std::string_view marked, std::string_view pre, std::string_view post,
                                bool own_colours = true) {
  std::string bytes;
  struct marker {
    std::size_t at;
    bool pre;
  };
  std::vector<marker> markers;
  for (std::size_t i = 0; i < marked.size();) {
    if (!pre.empty() && marked.substr(i).starts_with(pre)) {
      markers.push_back({bytes.size(), true});
      i += pre.size();
    } else if (!post.empty() && marked.substr(i).starts_with(post)) {
      markers.push_back({bytes.size(), false});
      i += post.size();
    } else {
      bytes += marked[i++];
    }
  }
  std::vector<token> tokens = tokens_of(bytes);
  std::vector<int> state(bytes.size() + 1, 0);  // at each boundary: 1 own colour, 2 alternate screen, -1 inside
  for (std::size_t i = 0; i <= bytes.size(); ++i)
    state[i] = -1;
  bool colour = false, alternate = false;
  for (const token &t : tokens) {
    state[t.begin] = (colour ? 1 : 0) | (alternate ? 2 : 0);
    if (!t.text) {
      std::string_view piece = std::string_view(bytes).substr(t.begin, t.end - t.begin);
      if (int set = sets_colour(piece); set >= 0)
        colour = set == 1;
      if (piece.starts_with("\033[?") && (piece.find("1049") != std::string_view::npos ||
                                          piece.find("1047") != std::string_view::npos || piece == "\033[?47h" ||
                                          piece == "\033[?47l"))
        alternate = piece.back() == 'h';
    }
  }
  state[bytes.size()] = (colour ? 1 : 0) | (alternate ? 2 : 0);
  bool open = false;
  for (const marker &m : markers) {
    std::string where = " at byte " + std::to_string(m.at);
    if (state[m.at] < 0)
      return "marker inside a sequence or character" + where;
    if (m.pre && open)
      return "pre marker inside an open pair" + where;
    if (!m.pre && !open)
      return "post marker without a pre marker" + where;
    if (own_colours && m.pre && state[m.at] != 0)
      return "pre marker over the program's own colour or full screen" + where;
    open = m.pre;
  }
  return open ? "pair left open at the end" : "";
}

}  // namespace terminal_tokens
