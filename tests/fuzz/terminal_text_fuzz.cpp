// Marker placement on any bytes, in two calls split where the first byte
// says, unbuffered and line-buffered: the program's bytes come out whole and
// in order, markers pair up (a post only after a pre, never two pre in a
// row), no run opens over the program's colours, and the state packs and
// unpacks to itself.
#include "marker_placement.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

struct checking_sink {
  const unsigned char *base;
  std::string out;
  bool open;
  void text(std::size_t from, std::size_t to) {
    if (from >= to)
      std::abort();
    out.append(reinterpret_cast<const char *>(base) + from, to - from);
  }
  void marker(bool pre) {
    if (pre == open)
      std::abort();  // a pre inside a run, or a post outside one
    open = pre;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size == 0)
    return 0;
  std::size_t split = 1 + data[0] % size;
  const unsigned char *text = data + 1;
  std::size_t n = size - 1;
  if (split > n)
    split = n;
  for (bool line_buffered : {false, true}) {
    terminal_text s;
    checking_sink sink{text, {}, false};
    s = place_markers(s, text, split, line_buffered, sink);
    if ((s.marker_open != 0) != sink.open)
      std::abort();
    sink.base = text + split;
    s = place_markers(s, text + split, n - split, line_buffered, sink);
    if (sink.out != std::string(reinterpret_cast<const char *>(text), n))
      std::abort();
    if (terminal_text::unpacked(s.packed()).packed() != s.packed())
      std::abort();
    // Following the same bytes without markers ends in the same parser state.
    terminal_text followed = follow_text(follow_text(terminal_text{}, text, split), text + split, n - split);
    if (followed.parser != s.parser || followed.attributes != s.attributes || followed.alternate != s.alternate)
      std::abort();
  }
  return 0;
}
